// Device-interface events for windows: a subscription to the machine
// model's changes per registration, whose thread sends WM_DEVICECHANGE to
// the window (see Window.h).

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "platform/core/Error.h"
#include "platform/core/Fault.h"
#include "platform/model/Model.h"
#include "platform/win/Window.h"

namespace plat::win {

namespace {

// How long (scaled ms) a send may wait for a window thread that does not
// look at its queue before it is withdrawn and the registration checked.
constexpr UINT kSendSliceMs = 100;

struct Registration {
  HWND window = kNoWindow;
  Guid classGuid{};
  bool allClasses = false;
  std::atomic<bool> cancelled{false};
};

struct Registry {
  std::mutex lock;
  std::map<HDEVNOTIFY,
           std::pair<std::shared_ptr<Registration>, std::unique_ptr<plat::model::Subscription>>>
      entries;
  HDEVNOTIFY next = 0xD0000;
};

Registry& R() {
  static Registry* registry = new Registry();  // never destroyed: used at exit
  return *registry;
}

// Sends one event until it was handled, the window went, or the
// registration ended.
void Deliver(const Registration& reg, WPARAM event, const plat::model::DeviceInterface& itf) {
  DevBroadcastDeviceInterface record;
  record.size = static_cast<DWORD>(sizeof(record));
  record.deviceType = DBT_DEVTYP_DEVICEINTERFACE;
  record.classGuid = itf.interfaceClass;
  record.name = itf.path;
  while (!reg.cancelled.load()) {
    uintptr_t result = 0;
    if (SendMessageTimeout(reg.window, WM_DEVICECHANGE, event, reinterpret_cast<LPARAM>(&record),
                           SMTO_ABORTIFHUNG, kSendSliceMs, &result) != 0)
      return;
    if (plat::GetLastError() != err::kTimeout) return;  // the window has gone
  }
}

void OnChange(const Registration& reg, const plat::model::Change& change) {
  using plat::model::ChangeKind;
  WPARAM event = 0;
  switch (change.kind) {
    case ChangeKind::kDeviceArrived:
    case ChangeKind::kDeviceEnabled:
      event = DBT_DEVICEARRIVAL;
      break;
    case ChangeKind::kDeviceRemoved:
    case ChangeKind::kDeviceDisabled:
      event = DBT_DEVICEREMOVECOMPLETE;
      break;
    default:
      return;
  }
  for (const auto& itf : change.interfaces) {
    if (reg.cancelled.load()) return;
    if (!reg.allClasses && itf.interfaceClass != reg.classGuid) continue;
    Deliver(reg, event, itf);
  }
}

}  // namespace

HDEVNOTIFY RegisterDeviceNotification(HWND recipient, const Guid& classGuid, DWORD flags) {
  uint32_t code = 0;
  if (plat::fault::Take("win.RegisterDeviceNotification", code)) {
    plat::SetLastError(code);
    return 0;
  }
  if ((flags & DEVICE_NOTIFY_SERVICE_HANDLE) != 0) {
    plat::SetLastError(err::kInvalidParameter);
    return 0;
  }
  if (!IsWindow(recipient)) {
    plat::SetLastError(kInvalidWindowHandle);
    return 0;
  }
  auto reg = std::make_shared<Registration>();
  reg->window = recipient;
  reg->classGuid = classGuid;
  reg->allClasses = (flags & DEVICE_NOTIFY_ALL_INTERFACE_CLASSES) != 0;
  uint32_t error = 0;
  std::unique_ptr<plat::model::Subscription> subscription = plat::model::Subscribe(
      [reg](const plat::model::Change& change) { OnChange(*reg, change); }, &error);
  if (!subscription) {
    plat::SetLastError(error ? error : err::kGenFailure);
    return 0;
  }
  auto& r = R();
  std::lock_guard<std::mutex> lock(r.lock);
  HDEVNOTIFY handle = ++r.next;
  r.entries[handle] = std::make_pair(reg, std::move(subscription));
  plat::SetLastError(err::kSuccess);
  return handle;
}

bool UnregisterDeviceNotification(HDEVNOTIFY handle) {
  std::shared_ptr<Registration> reg;
  std::unique_ptr<plat::model::Subscription> subscription;
  {
    auto& r = R();
    std::lock_guard<std::mutex> lock(r.lock);
    auto it = r.entries.find(handle);
    if (it == r.entries.end()) {
      plat::SetLastError(err::kInvalidHandle);
      return false;
    }
    reg = it->second.first;
    subscription = std::move(it->second.second);
    r.entries.erase(it);
  }
  reg->cancelled.store(true);
  // Waits for a delivery under way; a send to this thread is withdrawn
  // within kSendSliceMs because this thread does not look at its queue now.
  subscription.reset();
  plat::SetLastError(err::kSuccess);
  return true;
}

}  // namespace plat::win
