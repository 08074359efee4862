/*
 * Drives a modem through a COM server that is started, connected, disconnected and stopped in
 * slots running on the device's window thread. Public calls send the window a message and turn the
 * slot's 1 or 0 into their answer, with the connect settings passed through a member under the
 * lock. State and traffic queries skip the window: they take their own reference to the server and
 * convert its kilobyte figures to bytes. A set server pointer is the one sign that the server is
 * started, so each path tests it first.
 */
#include "lib/Mobile/ZTEDevice.h"

#include <cstring>
#include <limits>
#include <vector>

#include "platform/core/Error.h"
#include "platform/cp/CodePage.h"
#include "platform/win/Window.h"

namespace KC::Mobile {

namespace ZTE {

const plat::Guid CLSID_ConnectionServer = {
    0x04C21FD5, 0x8E46, 0x4FED, {0xB2, 0x8A, 0x98, 0xC3, 0x90, 0x71, 0xCC, 0x93}};
const plat::Guid IID_IConnectionServer = {
    0x55D20C45, 0x41A8, 0x4E9B, {0x83, 0x03, 0x6F, 0x06, 0xFE, 0x11, 0x31, 0xDB}};

// Builds the flags by addition, each bit added at most once. A user name, a password and both
// protocols give 0x240 + 0x400 + 0x100 = 0x740; with none of them the flags stay 0x40.
ConnectArguments MakeConnectArguments(const ConnectSettings& settings) {
  ConnectArguments arguments;
  arguments.flags = settings.Username.empty() ? 0x40 : 0x240;
  if (!settings.Password.empty()) arguments.flags += 0x400;
  if (settings.PAPEnabled || settings.CHAPEnabled) {
    arguments.flags += 0x100;
    // PAP alone is 0 here, the same bytes as no authentication; the 0x100 flag is what tells the
    // two apart. The number is stored least significant byte first.
    const uint32_t authentication =
        settings.PAPEnabled && settings.CHAPEnabled ? 2 : (settings.CHAPEnabled ? 1 : 0);
    for (size_t i = 0; i < 4; ++i)
      arguments.record[kAuthenticationOffset + i] = static_cast<uint8_t>(authentication >> (8 * i));
  }
  return arguments;
}

}  // namespace ZTE

namespace {

using Lines = std::vector<std::wstring>;

constexpr int kTimeout = 10;

// Kilobytes as bytes in a signed 32-bit field: negative or not a number
// gives 0, too much the largest value.
int32_t BytesClamped32(double kilobytes) {
  const double bytes = kilobytes * 1024.0;
  // Written as a negated comparison because every comparison with NaN is false, so NaN lands here
  // as well. The range checks come before the cast, which is undefined for a value that does not
  // fit: 2097152 KB is 2^31 bytes and gives 2147483647.
  if (!(bytes > 0)) return 0;
  if (bytes >= static_cast<double>(std::numeric_limits<int32_t>::max()))
    return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(bytes);
}

// Kilobytes as 64-bit bytes; false for a negative value or not a number.
bool Bytes64(double kilobytes, uint64_t& bytes) {
  const double value = kilobytes * 1024.0;
  // Zero is accepted and NaN fails the test along with negatives. A fraction of a byte is dropped
  // by the cast, so 0.5 KB gives exactly 512.
  if (!(value >= 0)) return false;
  // 2^64 is the first value that does not fit.
  bytes = value >= 18446744073709551616.0 ? std::numeric_limits<uint64_t>::max()
                                          : static_cast<uint64_t>(value);
  return true;
}

}  // namespace

ZTEDevice::ZTEDevice(Key key, std::shared_ptr<KC::Device::Device> devicePort)
    : ZTEDeviceBase(key, std::move(devicePort)) {}

ZTEDevice::~ZTEDevice() {
  // The stop has released the server already; this covers a stop that
  // could not reach the window.
  ReleaseServer();
}

void ZTEDevice::OnStarted() {
  // A busy or missing port gets no command: the device still exists, to
  // tell that the modem is in use.
  if (!IsPortUnavailable()) {
    Lines lines;
    SendCommand(L"AT_OSQI=1", lines, kTimeout);
  }
  // SendMessage returns only after the slot has run, so the server is started, or has failed to,
  // before the adapter is looked up. The slot's result is not needed: later calls test the server
  // pointer.
  plat::win::SendMessage(GetWindow(), kVendorCreateMessage, 0, 0);
  m_adapterId = FindAdapterId(kAdapterName);
}

void ZTEDevice::OnStopping() {
  SendDebugText(L"~ZTEDevice() start");
  plat::win::SendMessage(GetWindow(), kVendorReleaseMessage, 0, 0);
  SendDebugText(L"~ZTEDevice() end");
  ReleaseServer();  // only when the window could not do it
}

int ZTEDevice::GetDeviceType() {
  return 2;
}

void ZTEDevice::Test() {
  SendDebugText(L"ZTE Test\r\n");
}

// The copy is made under the lock and carries its own reference, so the caller can use the server
// after the lock is gone, even if another thread clears m_server meanwhile.
ZTEDevice::ServerPtr ZTEDevice::Acquire() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_server;
}

void ZTEDevice::ReleaseServer() {
  // Declared outside the locked block, so the final release happens after the mutex is free and
  // the COM call never runs under it.
  ServerPtr server;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    server = std::move(m_server);
  }
}

int ZTEDevice::OnVendorCreate() {
  // A second create leaves the running server alone and answers 0, as no new one was started.
  if (Acquire()) return 0;
  void* object = nullptr;
  if (!plat::hr::Succeeded(plat::com::CoCreateInstance(ZTE::CLSID_ConnectionServer, nullptr,
                                                       plat::com::CLSCTX_ALL,
                                                       plat::com::IID_IUnknown, &object)) ||
      object == nullptr)
    return 0;
  plat::com::Ptr<plat::com::IUnknown> unknown;
  // Attach takes over the reference CoCreateInstance returned without adding one, so each early
  // return below releases it exactly once.
  unknown.Attach(static_cast<plat::com::IUnknown*>(object));
  if (!plat::hr::Succeeded(plat::com::OleRun(unknown.Get()))) return 0;
  object = nullptr;
  if (!plat::hr::Succeeded(unknown->QueryInterface(ZTE::IID_IConnectionServer, &object)) ||
      object == nullptr)
    return 0;
  ServerPtr server;
  server.Attach(static_cast<ZTE::IConnectionServer*>(object));
  unknown.Reset();
  // The pointer is published only after Initialise succeeds; until then other threads see no
  // server, and a failure drops the local reference.
  if (!plat::hr::Succeeded(server->Initialise())) return 0;
  std::lock_guard<std::mutex> lock(m_lock);
  m_server = std::move(server);
  return 1;
}

int ZTEDevice::OnVendorRelease() {
  ServerPtr server;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // Moving the pointer out first makes new calls fail at once, while calls already holding a
    // reference keep the object alive past the reset below.
    server = std::move(m_server);
  }
  if (!server) return 0;
  const int32_t result = server->Uninitialise();
  server.Reset();
  return plat::hr::Succeeded(result) ? 1 : 0;
}

int ZTEDevice::OnVendorConnect() {
  ServerPtr server = Acquire();
  if (!server) return 0;
  ConnectSettings settings;
  {
    // Settings are copied so that the lock is not held during the server's connect, which would
    // block Acquire on other threads.
    std::lock_guard<std::mutex> lock(m_lock);
    settings = m_settings;
  }
  const ZTE::ConnectArguments arguments = ZTE::MakeConnectArguments(settings);
  const std::u16string apn = plat::cp::ToUtf16(settings.APN);
  const std::u16string userName = plat::cp::ToUtf16(settings.Username);
  std::u16string password = plat::cp::ToUtf16(settings.Password);
  const int32_t result = server->Connect(arguments.flags, arguments.record.data(), apn.c_str(),
                                         userName.c_str(), password.c_str());
  // Both local copies of the password are wiped before the result is looked at, so a failed
  // connect clears them too; Connect clears the one in m_settings.
  WipeText(password);
  WipeText(settings.Password);
  // Only 0 counts as connected; a positive success code such as S_FALSE is a failure here, unlike
  // in the checks made with Succeeded.
  if (result != 0) return 0;
  double sent = 0;
  double received = 0;
  server->GetTraffic(&sent, &received);
  return 1;
}

int ZTEDevice::OnVendorDisconnect() {
  ServerPtr server = Acquire();
  if (!server) return 0;
  return server->Disconnect() == 0 ? 1 : 0;
}

bool ZTEDevice::Connect(const ConnectSettings& settings) {
  if (!AcceptConnectSettings(settings)) return false;
  StoreByteCounters(0, 0);
  {
    // The lock ends before the message is sent: OnVendorConnect takes the same non-recursive mutex
    // on the window thread while this thread waits, so holding it would deadlock.
    std::lock_guard<std::mutex> lock(m_lock);
    m_settings = settings;
  }
  const plat::win::LRESULT result =
      plat::win::SendMessage(GetWindow(), kVendorConnectMessage, 0, 0);
  {
    std::lock_guard<std::mutex> lock(m_lock);
    WipeText(m_settings.Password);
    m_settings = ConnectSettings();
  }
  if (result != 1) return false;
  // Reached only after a successful connect; the outcome of the wait does not change the answer.
  WaitForIP(m_adapterId);
  return true;
}

bool ZTEDevice::Disconnect() {
  return plat::win::SendMessage(GetWindow(), kVendorDisconnectMessage, 0, 0) == 1;
}

bool ZTEDevice::GetConnectionState(MBB::ConnectionStatus& status) {
  ServerPtr server = Acquire();
  if (!server) return false;
  // Starts as not connected, so a server that succeeds without writing a state is not taken for a
  // live connection.
  uint32_t state = 1;
  if (!plat::hr::Succeeded(server->GetConnectionState(&state))) return false;
  if (state != 0) {
    status.Status = 0;
    return true;
  }
  double sent = 0;
  double received = 0;
  if (!plat::hr::Succeeded(server->GetTraffic(&sent, &received))) return false;
  status.Status = 1;
  status.BytesXmited = BytesClamped32(sent);
  status.BytesRcved = BytesClamped32(received);
  return true;
}

bool ZTEDevice::GetByteCounters(uint64_t& bytesSent, uint64_t& bytesReceived) {
  ServerPtr server = Acquire();
  if (!server) return false;
  double sent = 0;
  double received = 0;
  if (!plat::hr::Succeeded(server->GetTraffic(&sent, &received))) return false;
  uint64_t sentBytes = 0;
  uint64_t receivedBytes = 0;
  // Both figures are converted before anything is stored, so one bad value leaves the stored
  // counters and the caller's variables as they were.
  if (!Bytes64(sent, sentBytes) || !Bytes64(received, receivedBytes)) return false;
  StoreByteCounters(sentBytes, receivedBytes);
  bytesSent = sentBytes;
  bytesReceived = receivedBytes;
  return true;
}

}  // namespace KC::Mobile
