#define KC_SOURCE_FILE L"..\\..\\Network\\Wireless"

#include "lib/WLAN/WLANNotifications.h"

#include "lib/Logging/Logger.h"
#include "lib/WLAN/WLanAPIWrapper.h"

namespace KC::Network::WLAN {

namespace {

bool Begin(const wchar_t* function, WLanAPIWrapper::Binding& binding) {
  WLanAPIWrapper& wrapper = WLanAPIWrapper::Instance();
  if (!wrapper.EnsureLoaded()) {
    KC::Logging::Logger().TraceCoreError(KC_HERE(function), L"Could not initialize WLanAPIWrapper");
    return false;
  }
  binding = wrapper.Get();
  if (binding.clientHandle == 0) {
    KC::Logging::Logger().TraceCoreError(KC_HERE(function), L"Could not retrieve ClientHandle");
    return false;
  }
  return true;
}

}  // namespace

CNotifications::CNotifications(INotifications* receiver, uint32_t sources) : m_receiver(receiver) {
  WLanAPIWrapper::Binding b;
  if (!Begin(L"KC::Network::WLAN::CNotifications::CNotifications", b)) return;
  if (!b.entry.WlanRegisterNotification) return;
  // The result is not looked at: without a registration no event arrives.
  b.entry.WlanRegisterNotification(b.clientHandle, sources, true, &CNotifications::Forward, this);
  m_registered = true;
}

CNotifications::~CNotifications() {
  WLanAPIWrapper::Binding b;
  if (!Begin(L"KC::Network::WLAN::CNotifications::~CNotifications", b)) return;
  // Ends the handle's registration only when this object made it; the
  // platform waits for a callback under way, so none reaches a receiver
  // that is gone.
  if (m_registered && b.entry.WlanRegisterNotification) {
    b.entry.WlanRegisterNotification(b.clientHandle, plat::wlan::kSourceNone, false, nullptr,
                                     nullptr);
  }
}

void CNotifications::Forward(const plat::wlan::Notification* data, void* context) {
  if (!context) return;
  CNotifications* self = static_cast<CNotifications*>(context);
  if (self->m_receiver) self->m_receiver->OnNotification(data);
}

}  // namespace KC::Network::WLAN
