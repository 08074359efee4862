/*
 * Drives a modem over two paths: AT commands whose answers go to parser functions, and a vendor
 * SDK reached through wrapper objects. Starting opens the common session, enters the device in a
 * process-wide table, registers the event callback and attaches. Connect, disconnect and the state
 * query call Attach first, so an attach that failed at start is tried again, and then each opens a
 * connection session on top of the common one. SDK events come in through a static callback, which
 * shares the table and its lock with start and release.
 */
#include "lib/Mobile/NovatelDevice.h"
#include "lib/Mobile/ConnectCheck.h"

#include <boost/format.hpp>

#include <array>
#include <map>
#include <mutex>
#include <vector>

#include "lib/Mobile/HuaweiMessaging.h"
#include "lib/Mobile/NovatelParse.h"
#include "lib/Mobile/NovatelSdk.h"
#include "platform/clock/Clock.h"
#include "platform/debug/Debug.h"

namespace KC::Mobile {

namespace {

using Lines = std::vector<std::wstring>;
namespace Sdk = Novatel;
namespace Parse = At::Novatel;

// Record layouts.
constexpr size_t kCallApn = 0;
constexpr size_t kCallReserved = 260;  // u32 0
constexpr size_t kCallProfile = 264;   // u32 1
constexpr size_t kSettingsName = 0;
constexpr size_t kSettingsUser = 260;
constexpr size_t kSettingsPassword = 520;
constexpr size_t kSettingsNumber = 780;
constexpr size_t kSettingsFlags = 1324;  // u32 0

// The devices the SDK's callback may reach, by the number each one gave the
// SDK as the callback's context. Never destroyed: a callback may come at
// any time.
struct CallbackTable {
  std::mutex lock;
  std::map<uintptr_t, NovatelDevice*> devices;
  // Starts at 1 because a device whose m_callbackId is 0 is not in the table.
  uintptr_t next = 1;
};

// The local static is built once even when several threads call first. Being on the heap, it has
// no destructor run at exit, so the mutex stays usable for a late callback.
CallbackTable& Callbacks() {
  static auto* table = new CallbackTable();
  return *table;
}

}  // namespace

NovatelDevice::NovatelDevice(Key key, std::shared_ptr<KC::Device::Device> port)
    : Device(key, std::move(port)), m_sdk(std::make_unique<Sdk::SdkWrapper>()) {}

NovatelDevice::~NovatelDevice() {
  // Covers a device destroyed without OnStopping. After an earlier release m_callbackId is 0, so
  // the table is left alone.
  ReleaseSdk();
}

void NovatelDevice::OnStarted() {
  if (!m_sdk->IsLoaded() || m_sdk->CreateSession() != Sdk::kOk) return;
  {
    // The entry has to be in the table before the callback is registered, or an early event would
    // find no device. The block ends the lock before the SDK is called, since an event delivered
    // during registration needs the same lock.
    CallbackTable& table = Callbacks();
    std::lock_guard<std::mutex> hold(table.lock);
    m_callbackId = table.next++;
    table.devices[m_callbackId] = this;
  }
  m_sdk->RegisterEventCallback(&NovatelDevice::OnSdkEvent, reinterpret_cast<void*>(m_callbackId));
  Attach();
}

void NovatelDevice::OnStopping() {
  ReleaseSdk();
}

void NovatelDevice::ReleaseSdk() {
  // The session first, so that the SDK stops calling; then no callback may
  // reach this object any more.
  if (m_sdk->HasSession()) m_sdk->ReleaseSession();
  // Zero means the device never entered the table or has already left it.
  if (m_callbackId == 0) return;
  // The lock is taken only after the session release. Held across it, it could block a callback
  // that the release is waiting for.
  CallbackTable& table = Callbacks();
  std::lock_guard<std::mutex> hold(table.lock);
  table.devices.erase(m_callbackId);
  m_callbackId = 0;
}

uint32_t NovatelDevice::OnSdkEvent(void* context, uint32_t type, uintptr_t /*unused*/,
                                   uint32_t* value) {
  CallbackTable& table = Callbacks();
  // Held until the handler returns, so the erase in ReleaseSdk waits for a running event and the
  // device cannot leave the table halfway through one. The mutex is not recursive: code run by the
  // handler must not start or release a device on this thread. Events of all devices queue on this
  // one lock.
  std::lock_guard<std::mutex> hold(table.lock);
  auto found = table.devices.find(reinterpret_cast<uintptr_t>(context));
  if (found != table.devices.end()) found->second->HandleSdkEvent(type, value ? *value : 0);
  return 0;
}

void NovatelDevice::HandleSdkEvent(uint32_t type, uint32_t value) {
  const wchar_t* line = nullptr;
  switch (type) {
    case 0:
      SignalChanged();
      line = L"Signal Strength Received = %1%\n";
      break;
    case 1:
      line = L"Roaming Status Received = %1%\n";
      break;
    case 2:
      line = L"Device State Recevied = %1%\n";
      break;
    case 4:
      line = L"EVENT NETWORK = %1%\n";
      break;
    case 5:
      line = L"EVENT SERVER ERROR = %1%\n";
      break;
    case 12:
      plat::debug::Output(L"A new device was detected\n");
      return;
    case 13:
      plat::debug::Output(L"A device was removed\n");
      return;
    default:
      return;
  }
  // Only the cases that set a line get here; the others return from the switch, so the format is
  // never null. A new case that breaks must set one.
  plat::debug::Output((boost::wformat(line) % value).str());
}

bool NovatelDevice::Attach() {
  if (m_attached) return true;
  if (!m_sdk->HasSession()) return false;
  std::vector<unsigned char> list(Sdk::kDeviceListSize, 0);
  // Goes in as the room in the list and is read afterwards as the number of devices found.
  uint32_t count = Sdk::kDeviceListCapacity;
  if (m_sdk->GetAvailableDevices(list.data(), &count) != Sdk::kOk || count == 0) return false;
  if (m_sdk->AttachDevice(list.data()) != Sdk::kOk) return false;
  std::vector<unsigned char> info(Sdk::kDeviceInfoSize, 0);
  if (m_sdk->GetDeviceInfo(info.data()) != Sdk::kOk) return false;
  m_hardwareVersion = Sdk::GetText(info.data() + Sdk::kHardwareVersionOffset, Sdk::kTextSize - 1);
  // Set only when every step has worked, so after any failure the next call starts again from the
  // device list.
  m_attached = true;
  return true;
}

int NovatelDevice::GetDeviceType() {
  return 6;
}

void NovatelDevice::Test() {
  SendDebugText(L"Novatel Test\r\n");
}

bool NovatelDevice::GetSimStatus(MBB::SimStatus& status) {
  return ReadSimStatus(L"AT+CPIN?;$NWPINR?", Parse::ApplySimAnswer, status);
}

bool NovatelDevice::GetTechnologyPreference(int& preference) {
  return Exchange(L"AT$NWRAT?", Final::kAny, [&](const Lines& lines) {
    return Parse::ParseNwratPreference(lines, preference);
  });
}

bool NovatelDevice::SetTechnologyPreference(int& preference) {
  const std::wstring command =
      (boost::wformat(L"AT$NWRAT=%1%,2") % Parse::NwratModeOfPreference(preference)).str();
  // The pause blocks the caller for 10 s, and only after the modem has accepted the command.
  if (!Exchange(command, Final::kOk)) return false;
  plat::clock::SleepFor(kAfterPreferenceMs);
  return true;
}

bool NovatelDevice::GetRadioTechnology(int32_t& networkCap, int32_t& domainCap) {
  // Cleared before the exchange, so a failed query cannot leave the values of an earlier one.
  networkCap = 0;
  domainCap = 0;
  return Exchange(L"AT$CNTI=0;$NWRAT?", Final::kAny, [&](const Lines& lines) {
    return Parse::ParseRadioTechnology(lines, networkCap, domainCap);
  });
}

bool NovatelDevice::GetHardwareVersion(MBB::DeviceCaps& caps) {
  // No query is made: this is the text Attach stored, empty until an attach has worked.
  caps.hardwareVersion = m_hardwareVersion;
  return true;
}

bool NovatelDevice::SetSmsIndication(bool on) {
  return Huawei::SetSmsIndication(*this, on);
}

bool NovatelDevice::InitMessaging() {
  // False here means that the set-up was done before, not that it failed.
  if (IsMessagingInitialised()) return false;
  Huawei::SetUpMessaging(*this);
  // Comes last, so a set-up that throws does not reach the base class step and can be run again.
  Device::InitMessaging();
  return true;
}

bool NovatelDevice::Connect(const ConnectSettings& settings) {
  // A value is refused rather than cut: a cut password fails the login
  // without saying why.
  if (!IsSafeApn(settings.APN) || !IsSafeCredential(settings.Username) ||
      !IsSafeCredential(settings.Password) || !Sdk::FitsText(settings.Username) ||
      !Sdk::FitsText(settings.Password)) {
    SendDebugText(
        L"Connect refused: the APN, user name or password has characters the SDK's "
        L"settings cannot carry, or does not fit them\r\n");
    return false;
  }
  if (!Attach()) return false;
  Sdk::ConnectionSdkWrapper connection;
  if (!connection.IsLoaded() || connection.CreateSession(m_sdk->Session()) != Sdk::kOk)
    return false;

  bool ethernet = false;
  // The mode is switched only when the query itself succeeds and reports Ethernet as available;
  // otherwise the SDK's mode is left as it is.
  if (connection.EthernetModeAvailable(ethernet) == Sdk::kOk && ethernet)
    connection.ConnectionMode(1);

  std::array<unsigned char, Sdk::kCallSettingsSize> call{};
  Sdk::PutText(call.data() + kCallApn, settings.APN);
  Sdk::PutU32(call.data() + kCallReserved, 0);
  Sdk::PutU32(call.data() + kCallProfile, 1);
  // Lives until the connect has been made; zeroed as soon as the SDK has
  // taken it, since it holds the password.
  std::array<unsigned char, Sdk::kConnectionSettingsSize> account{};
  if (connection.CallSettings(call.data()) == Sdk::kOk) {
    Sdk::PutText(account.data() + kSettingsName, L"3G Connection");
    Sdk::PutText(account.data() + kSettingsUser, settings.Username);
    Sdk::PutText(account.data() + kSettingsPassword, settings.Password);
    Sdk::PutText(account.data() + kSettingsNumber, L"*99#");
    Sdk::PutU32(account.data() + kSettingsFlags, 0);
    connection.ConnectionSettings(account.data());
    Sdk::Wipe(account.data(), account.size());
  }

  // The call's own result is not used; the status polls below decide what is returned.
  connection.Connect();
  // The state after Connect: 3 connected, 4 ended, 1 or 2 on the way; any
  // other state after the third poll is taken as a failure.
  bool connected = false;
  // With ten polls and a pause of 1 s after each, the wait is about 10 s at most, plus the time of
  // the SDK calls. A connect still on its way after the last poll is reported as false.
  for (int i = 0; i < kStatusPolls; ++i) {
    std::array<unsigned char, Sdk::kConnectionStatusSize> status{};
    if (connection.GetConnectionStatus(status.data()) != Sdk::kOk) break;
    const uint32_t state = Sdk::GetU32(status.data());
    if (state == Sdk::kStateConnected) {
      connected = true;
      break;
    }
    if (state == Sdk::kStateEnded) break;
    // i counts from 0, so an unexpected state is tolerated on polls 0, 1 and 2 and ends the loop
    // on the fourth, after 3 s of pauses. This gives the SDK time to leave its earlier state.
    if (state != Sdk::kStateConnecting && state != Sdk::kStateAuthenticating && i > 2) break;
    plat::clock::SleepFor(kStatusPollMs);
  }
  // The loop is left by break, never by return, so the library is unloaded after success and
  // failure alike.
  connection.Unload();
  return connected;
}

bool NovatelDevice::Disconnect() {
  if (!Attach()) return false;
  Sdk::ConnectionSdkWrapper connection;
  if (!connection.IsLoaded() || connection.CreateSession(m_sdk->Session()) != Sdk::kOk)
    return false;
  // What the SDK answered: a disconnect it refused is not reported as done.
  const bool disconnected = connection.Disconnect() == Sdk::kOk;
  connection.Unload();
  return disconnected;
}

bool NovatelDevice::GetConnectionState(MBB::ConnectionStatus& status) {
  if (!Attach()) return false;
  Sdk::ConnectionSdkWrapper connection;
  if (!connection.IsLoaded() || connection.CreateSession(m_sdk->Session()) != Sdk::kOk)
    return false;
  std::array<unsigned char, Sdk::kConnectionStatusSize> record{};
  // On this and the earlier failures status is untouched, so the caller keeps its previous values.
  if (connection.GetConnectionStatus(record.data()) != Sdk::kOk) return false;
  // Only Status is written: connected gives 1, both states on the way give 4, and anything else,
  // an ended call included, gives 0.
  switch (Sdk::GetU32(record.data())) {
    case Sdk::kStateConnected:
      status.Status = 1;
      break;
    case Sdk::kStateConnecting:
    case Sdk::kStateAuthenticating:
      status.Status = 4;
      break;
    default:
      status.Status = 0;
  }
  return true;
}

}  // namespace KC::Mobile
