// Drives a modem over a serial port: each device has a thread whose message-only window gets port
// events, removal notices and vendor messages, while callers on other threads write commands and
// poll the shared engine for answers. Received bytes go from that window to the engine, which
// hands lines back to be raised as signals. Start comes before any command, because it waits until
// the port is open or flagged unavailable; Stop ends the thread before it closes the port. One
// lock serialises exchanges and another guards port access, so a raw write can go out while an
// exchange waits.
#define KC_SOURCE_FILE L"..\\..\\Mobile\\MobileBroadbandDevice"

#include "lib/Mobile/Device.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/format.hpp>
#include <boost/thread/thread.hpp>

#include <atomic>
#include <mutex>
#include <stdexcept>

#include "lib/Com/COM.h"
#include "lib/Device/Device.h"
#include "lib/Device/Port.h"
#include "lib/Logging/Logger.h"
#include "lib/Mobile/AtParse.h"
#include "lib/Mobile/DeviceEngine.h"
#include "lib/Mobile/WWAN.h"
#include "lib/Network/Adapter.h"
#include "lib/Serial/Serial.h"
#include "lib/System/System.h"
#include "lib/Thread/ThreadGroup.h"
#include "platform/clock/Clock.h"
#include "platform/cp/CodePage.h"

namespace KC::Mobile {

namespace {

constexpr const char* kFile = "..\\..\\Mobile\\MobileBroadbandDevice";
constexpr const wchar_t* kClassName = L"KCMobileDeviceProc";
constexpr const char* kThreadName = "KC::Mobile::Device::DeviceSerialWndThrd";

// The receive buffer and the most one read takes.
constexpr size_t kReceiveBufferSize = 20000;
// Less than the buffer size, so the terminator that Receive writes behind the last byte, at index
// 19990 at most, stays inside the 20000 bytes.
constexpr uint32_t kReadSize = 19990;

// Polls of an exchange, 100 ms apart.
constexpr uint64_t kPollMs = 100;
// The polls of a PDU write's answer (60 s) and the prompt waits (5 x 1 s).
constexpr int kPduAnswerPolls = 600;
constexpr int kPromptWaits = 5;
constexpr uint64_t kPromptWaitMs = 1000;
// WaitForIP: checks and the pause between them; from this check on the
// entry is a warning.
constexpr int kIpChecks = 20;
constexpr uint64_t kIpCheckPauseMs = 2000;
constexpr int kIpSlowCheck = 13;

void RequireSafeCommand(const std::wstring& command) {
  if (!At::IsSafeCommandText(command))
    throw std::invalid_argument("AT command refused: it holds a control character");
}

bool IsHexText(const std::wstring& text) {
  if (text.empty()) return false;
  for (wchar_t c : text) {
    const bool hex =
        (c >= L'0' && c <= L'9') || (c >= L'A' && c <= L'F') || (c >= L'a' && c <= L'f');
    if (!hex) return false;
  }
  return true;
}

// The first IPv4 address of an adapter record, empty when it has none.
std::wstring FirstIpv4(const KC::Network::Adapter& adapter) {
  auto first = [](const KC::Network::IPHelper::AddressList& list) -> std::wstring {
    for (const auto& pair : list) {
      if (!pair.First.empty() && pair.First.find(L':') == std::wstring::npos) return pair.First;
    }
    return std::wstring();
  };
  // The unicast list is asked only when IpInfo is not filled or holds no IPv4 address.
  if (adapter.IpInfo.Filled) {
    std::wstring address = first(adapter.IpInfo.IpAddressList);
    if (!address.empty()) return address;
  }
  if (adapter.IpAddresses.Filled) return first(adapter.IpAddresses.Unicast);
  return std::wstring();
}

}  // namespace

// ---------------------------------------------------------------------------------
// The implementation: engine, window thread, serial port.

namespace Impl {

// The private half of a device, shared by the window thread and the callers' threads. Where locks
// nest, m_commandLock is the outermost and m_presenceLock comes before m_stateLock; none of them
// is recursive.
class Device {
 public:
  Device(KC::Mobile::Device& owner, std::shared_ptr<KC::Device::Device> devicePort);
  ~Device() = default;

  void Start();
  void Stop();
  bool OnWindowThread() const;
  void SerialWndThrd();
  static plat::win::LRESULT WindowProc(plat::win::HWND hwnd, plat::win::UINT message,
                                       plat::win::WPARAM wParam, plat::win::LPARAM lParam);
  plat::win::LRESULT HandleMessage(plat::win::HWND hwnd, plat::win::UINT message,
                                   plat::win::WPARAM wParam, plat::win::LPARAM lParam);
  void Receive();
  void OnDeviceChange(plat::win::WPARAM wParam, plat::win::LPARAM lParam);
  void DestroyOwnWindow();
  bool UnsolicitedHook(const std::wstring& line);
  // Writes bytes under the port lock; the result of the port's Write.
  uint32_t WriteBytes(const std::string& bytes);
  // Notes the command and writes it with its CR.
  void WriteCommand(const std::wstring& command);
  std::wstring InterfacePath() const;

  KC::Mobile::Device& m_owner;
  std::shared_ptr<KC::Device::Device> m_devicePort;
  std::string m_portName;
  AtEngine m_engine;

  std::mutex m_commandLock;  // one exchange at a time
  std::mutex m_portLock;     // every Read and Write of the port
  std::mutex m_hookLock;     // m_connectionInProgress
  std::shared_ptr<KC::Mobile::WWAN::CMbnConnection> m_connectionInProgress;

  mutable std::mutex m_stateLock;  // the texts below
  std::wstring m_connectionName = L"Mobile Broadband";
  std::wstring m_mbnInterfaceId;
  std::wstring m_interfacePath;
  std::mutex m_presenceLock;  // calls into m_devicePort

  std::atomic<bool> m_serialReady{false};
  std::atomic<bool> m_portBusy{false};
  std::atomic<bool> m_portMissing{false};
  std::atomic<bool> m_unsolicitedSuspended{false};
  std::atomic<bool> m_messagingInitialised{false};
  std::atomic<bool> m_stopping{false};
  std::atomic<bool> m_hooksStarted{false};  // OnStarted has been called: OnStopping is due
  std::atomic<uint64_t> m_bytesSent{0};
  std::atomic<uint64_t> m_bytesReceived{0};

  std::shared_ptr<KC::CSerialWnd> m_port;  // made by the window thread, closed by Stop
  std::atomic<plat::win::HWND> m_window{plat::win::kNoWindow};
  plat::win::HDEVNOTIFY m_notification = 0;  // window thread only
  boost::thread m_thread;
  std::vector<char> m_receiveBuffer;
};

Device::Device(KC::Mobile::Device& owner, std::shared_ptr<KC::Device::Device> devicePort)
    : m_owner(owner),
      m_devicePort(std::move(devicePort)),
      m_engine([this](const std::wstring& text) { m_owner.SendDebugText(text); },
               [this](const std::wstring& line) { return UnsolicitedHook(line); }),
      m_receiveBuffer(kReceiveBufferSize, 0) {
  m_portName = plat::cp::Utf8(KC::Device::Port::GetPortName(*m_devicePort));
  m_interfacePath = m_devicePort->GetInterfacePath();
}

// Returns once the window thread has set m_serialReady. The busy and missing flags are stored
// before that, so IsPortUnavailable can be relied on from here on.
void Device::Start() {
  m_thread = boost::thread([this] { SerialWndThrd(); });
  while (!m_serialReady.load()) plat::clock::SleepFor(1);
}

bool Device::OnWindowThread() const {
  return m_thread.get_id() == boost::this_thread::get_id();
}

// The wake-up message is needed because a thread waiting in GetMessage does not notice a boost
// interruption; the loop then sees m_stopping and destroys the window. The port is closed after
// the join, when the thread can no longer be reading it. A second call finds nothing to join and
// returns.
void Device::Stop() {
  if (!m_thread.joinable()) return;
  m_stopping.store(true);
  m_thread.interrupt();
  const plat::win::HWND window = m_window.load();
  if (window != plat::win::kNoWindow)
    plat::win::PostMessage(window, KC::Mobile::Device::kWakeUpMessage, 0, 0);
  m_thread.join();
  std::lock_guard<std::mutex> lock(m_portLock);
  if (m_port) m_port->Close();
}

// The window comes first, since the port is opened with its handle for events, then the port, then
// the message loop. Both early ways out set their flag before m_serialReady; without the latter
// Start would wait for ever.
void Device::SerialWndThrd() {
  KC::SetThreadName(0xFFFFFFFF, kThreadName);
  std::unique_ptr<KC::COM::Init> apartment;
  try {
    apartment = std::make_unique<KC::COM::Init>(KC::COM::COINIT_APARTMENTTHREADED);
  } catch (const KC::Exception&) {
    // The thread works without an apartment; nothing here needs one.
  }

  plat::win::WndClassEx wc;
  wc.lpfnWndProc = &Device::WindowProc;
  wc.hbrBackground = 5 + 1;  // COLOR_WINDOW + 1
  wc.lpszClassName = kClassName;
  plat::win::RegisterClassEx(wc);  // a second device finds it registered
  // Hands this object to WindowProc through the creation parameters. A message-only window gets no
  // broadcasts, so removal notices have to be asked for by the registration below.
  const plat::win::HWND window = plat::win::CreateWindowEx(0, kClassName, kClassName, 0, 0, 0, 0, 0,
                                                           plat::win::HWND_MESSAGE, 0, 0, this);
  if (window == plat::win::kNoWindow) {
    // Without a window nothing can be received: the port counts as missing.
    m_portMissing.store(true);
    m_serialReady.store(true);
    return;
  }
  m_window.store(window);
  m_notification = plat::win::RegisterDeviceNotification(
      window, plat::Guid{},
      plat::win::DEVICE_NOTIFY_WINDOW_HANDLE | plat::win::DEVICE_NOTIFY_ALL_INTERFACE_CLASSES);

  auto port = std::make_shared<KC::CSerialWnd>();
  {
    std::lock_guard<std::mutex> lock(m_portLock);
    m_port = port;
  }
  // Windows needs this prefix for port numbers above 9: COM12 becomes \\.\COM12.
  const std::string path = "\\\\.\\" + m_portName;
  const int check = KC::CheckPort(path);
  uint32_t opened = 0;
  if (check == 0) {
    std::lock_guard<std::mutex> lock(m_portLock);
    opened = port->OpenForWindow(path, window, KC::Mobile::Device::kSerialEventMessage,
                                 reinterpret_cast<plat::win::LPARAM>(&m_owner), 0, 0);
    if (opened == 0) {
      port->SetLineFormat(9600, 8, 0, 0);
      port->SetHandshaking(1);
    }
  }
  if (check != 0 || opened != 0) {
    // Held by another program (or taken between the check and the open), or
    // not there at all.
    if (check == 2 || opened == 5) {
      m_portBusy.store(true);
    } else {
      m_portMissing.store(true);
    }
    DestroyOwnWindow();
    m_serialReady.store(true);
    return;
  }
  m_serialReady.store(true);

  plat::win::Msg msg;
  while (plat::win::GetMessage(&msg, plat::win::kNoWindow, 0, 0) > 0) {
    plat::win::TranslateMessage(msg);
    plat::win::DispatchMessage(msg);
    // Destroying the window posts WM_QUIT from WM_DESTROY, which ends the loop on its next turn;
    // the window test keeps this from being done twice.
    if ((m_stopping.load() || boost::this_thread::interruption_requested()) &&
        m_window.load() != plat::win::kNoWindow)
      DestroyOwnWindow();
  }
  m_serialReady.store(false);
}

// Must run on the window thread, as Windows lets only the creating thread destroy a window. The
// notification is given up while its window still exists, and the exchange makes a repeated call
// do nothing.
void Device::DestroyOwnWindow() {
  if (m_notification != 0) {
    plat::win::UnregisterDeviceNotification(m_notification);
    m_notification = 0;
  }
  const plat::win::HWND window = m_window.exchange(plat::win::kNoWindow);
  if (window != plat::win::kNoWindow) plat::win::DestroyWindow(window);
}

// Finds the object behind the window. Windows sends some messages before WM_CREATE, when no
// pointer is stored yet; those go to the default procedure.
plat::win::LRESULT Device::WindowProc(plat::win::HWND hwnd, plat::win::UINT message,
                                      plat::win::WPARAM wParam, plat::win::LPARAM lParam) {
  if (message == plat::win::WM_CREATE) {
    const auto* create = reinterpret_cast<const plat::win::CreateStruct*>(lParam);
    plat::win::SetWindowLongPtr(hwnd, plat::win::GWLP_USERDATA,
                                reinterpret_cast<intptr_t>(create->lpCreateParams));
    return 0;
  }
  auto* device =
      reinterpret_cast<Device*>(plat::win::GetWindowLongPtr(hwnd, plat::win::GWLP_USERDATA));
  if (!device) return plat::win::DefWindowProc(hwnd, message, wParam, lParam);
  try {
    return device->HandleMessage(hwnd, message, wParam, lParam);
  } catch (const boost::thread_interrupted&) {
    device->m_stopping.store(true);  // a slot was interrupted: the device stops
  } catch (const std::exception&) {
    // A slot's failure must not unwind through the message loop.
  }
  return 0;
}

plat::win::LRESULT Device::HandleMessage(plat::win::HWND hwnd, plat::win::UINT message,
                                         plat::win::WPARAM wParam, plat::win::LPARAM lParam) {
  switch (message) {
    case plat::win::WM_DESTROY:
      plat::win::PostQuitMessage(0);
      return 0;
    case plat::win::WM_CLOSE:
      DestroyOwnWindow();
      return 0;
    case plat::win::WM_DEVICECHANGE:
      OnDeviceChange(wParam, lParam);
      return 1;
    case KC::Mobile::Device::kVendorCreateMessage:
      return m_owner.OnVendorCreate();
    case KC::Mobile::Device::kVendorReleaseMessage:
      return m_owner.OnVendorRelease();
    case KC::Mobile::Device::kVendorConnectMessage:
      return m_owner.OnVendorConnect();
    case KC::Mobile::Device::kVendorDisconnectMessage:
      return m_owner.OnVendorDisconnect();
    case KC::Mobile::Device::kWakeUpMessage:
      return 0;
    case KC::Mobile::Device::kSerialEventMessage:
      // Data may come with an error or break event: it is read all the same.
      if ((wParam & 0xFFFF & KC::EV_RXCHAR) != 0) Receive();
      return 0;
    default:
      return plat::win::DefWindowProc(hwnd, message, wParam, lParam);
  }
}

// Empties the port in pieces: with 25000 bytes waiting, the first read takes 19990, the second
// 5010, and the short count ends the loop. An error ends it too, after the bytes that came with it
// were passed on.
void Device::Receive() {
  for (;;) {
    uint32_t read = 0;
    uint32_t result = 0;
    {
      std::lock_guard<std::mutex> lock(m_portLock);
      if (!m_port) return;
      result = m_port->Read(m_receiveBuffer.data(), kReadSize, &read, nullptr, KC::kInfinite);
    }
    if (read > kReadSize) read = 0;
    m_receiveBuffer[read] = 0;
    // The port lock is free again here, so a callback of the engine can write to the port without
    // blocking on this thread's own lock.
    if (read > 0) m_engine.Receive(m_receiveBuffer.data(), read);
    // A full read may have left more behind.
    if (result != 0 || read < kReadSize) return;
  }
}

std::wstring Device::InterfacePath() const {
  std::lock_guard<std::mutex> lock(m_stateLock);
  return m_interfacePath;
}

// Reacts only to the finished removal of this device's own interface. Notices for all interface
// classes arrive here, hence the comparison with the path; an empty path matches nothing.
void Device::OnDeviceChange(plat::win::WPARAM wParam, plat::win::LPARAM lParam) {
  if (wParam != plat::win::DBT_DEVICEREMOVECOMPLETE || lParam == 0) return;
  const auto* header = reinterpret_cast<const plat::win::DevBroadcastHdr*>(lParam);
  if (header->deviceType != plat::win::DBT_DEVTYP_DEVICEINTERFACE) return;
  const auto* broadcast = static_cast<const plat::win::DevBroadcastDeviceInterface*>(header);
  const std::wstring path = InterfacePath();
  if (path.empty() || !boost::algorithm::iequals(broadcast->name, path)) return;
  {
    // A connect still under way is cancelled before the signal goes out. The lock ends with this
    // block, so a slot of DeviceRemoved may call SetConnectionInProgress.
    std::lock_guard<std::mutex> lock(m_hookLock);
    if (m_connectionInProgress) m_connectionInProgress->CancelAnyActions();
  }
  m_owner.DeviceRemoved();
}

bool Device::UnsolicitedHook(const std::wstring& line) {
  try {
    return m_owner.HandleUnsolicited(line);
  } catch (const boost::thread_interrupted&) {
    m_stopping.store(true);
  } catch (const std::exception&) {
    // A slot failed; the code was recognised all the same.
  }
  return true;
}

uint32_t Device::WriteBytes(const std::string& bytes) {
  std::lock_guard<std::mutex> lock(m_portLock);
  if (!m_port) return plat::err::kInvalidHandle;
  uint32_t written = 0;
  return m_port->Write(bytes.data(), static_cast<uint32_t>(bytes.size()), &written, nullptr,
                       KC::kInfinite);
}

void Device::WriteCommand(const std::wstring& command) {
  // Noted first, because the echo may reach the window thread before the write returns.
  m_engine.NoteWritten(command);
  WriteBytes(plat::cp::Utf8(command) + "\r");
}

}  // namespace Impl

// ---------------------------------------------------------------------------------
// Construction.

Device::Device(Key /*key*/, std::shared_ptr<KC::Device::Device> devicePort) {
  if (!devicePort) throw DeviceNotFoundException(L"KC::Mobile::Device::Device", kFile, __LINE__);
  m_impl = std::make_shared<Impl::Device>(*this, std::move(devicePort));
}

// Create's pointer has stopped the device already; this only covers a
// device whose Start failed before the pointer existed.
Device::~Device() {
  m_impl->Stop();
}

// With the port unavailable only the hook runs. m_hooksStarted is set before OnStarted, so that
// Stop calls OnStopping even when OnStarted throws part way.
void Device::Start() {
  m_impl->Start();
  if (!IsPortUnavailable()) {
    plat::clock::SleepFor(100);
    SendRaw(L"ATE1");
    FindMbnInterface();
  }
  m_impl->m_hooksStarted.store(true);
  OnStarted();
}

// OnStopping runs before the window thread is ended and the port closed, so an override can still
// send commands. The exchange keeps a repeated Stop from calling it again.
void Device::Stop() noexcept {
  if (m_impl->m_hooksStarted.exchange(false)) {
    try {
      OnStopping();
    } catch (...) {
      // The device stops all the same.
    }
  }
  m_impl->Stop();
}

// Stops before deleting, so that OnStopping reaches the override of a derived class, which would
// be gone by the time the base destructor runs.
void Device::Release(Device* device) noexcept {
  if (!device) return;
  if (device->m_impl->OnWindowThread()) {
    // A slot on the window thread let go of the last owner: the thread
    // cannot wait for itself, so another one stops and deletes the device
    // once the slot has returned.
    try {
      boost::thread([device] {
        device->Stop();
        delete device;
      }).detach();
      return;
    } catch (...) {
      // No thread to be had: stopping here would wait for ever. The device
      // is left to run rather than be deleted under its own thread.
      return;
    }
  }
  device->Stop();
  delete device;
}

void Device::OnStarted() {}

void Device::OnStopping() {}

std::wstring Device::OwnNumberServiceCode() const {
  return kOwnNumberServiceCode;
}

// ---------------------------------------------------------------------------------
// The base of the virtual operations.

int Device::GetDeviceType() {
  return 1;
}

void Device::Test() {
  SendDebugText(L"Test\r\n");
}

bool Device::GetByteCounters(uint64_t& /*bytesSent*/, uint64_t& /*bytesReceived*/) {
  return false;
}

bool Device::GetSignalDetails(MBB::SignalQuality& /*quality*/) {
  return false;
}

bool Device::GetTechnologyPreference(int& /*preference*/) {
  return false;
}

bool Device::GetConnectionState(MBB::ConnectionStatus& /*status*/) {
  return false;
}

bool Device::SetSmsIndication(bool on) {
  return Exchange(on ? L"AT+CNMI=2,1,0,1" : L"AT+CNMI=0,1,0,1", Final::kOk);
}

bool Device::Connect(const ConnectSettings& /*settings*/) {
  return false;
}

bool Device::Disconnect() {
  return false;
}

bool Device::SetTechnologyPreference(int& /*preference*/) {
  return false;
}

bool Device::GetHardwareVersion(MBB::DeviceCaps& /*caps*/) {
  return false;
}

bool Device::GetRadioTechnology(int32_t& /*networkCap*/, int32_t& /*domainCap*/) {
  return false;
}

// The flag is set although the base answers false, so IsMessagingInitialised tells that this was
// called, not that a setup succeeded.
bool Device::InitMessaging() {
  m_impl->m_messagingInitialised.store(true);
  return false;
}

int Device::OnVendorCreate() {
  return 0;
}
int Device::OnVendorRelease() {
  return 0;
}
int Device::OnVendorConnect() {
  return 0;
}
int Device::OnVendorDisconnect() {
  return 0;
}

// ---------------------------------------------------------------------------------
// The engine.

bool Device::IsPortUnavailable() const {
  // Both flags are set while the port is being opened and not cleared again, so a device found
  // unavailable stays so for its lifetime.
  return m_impl->m_portBusy.load() || m_impl->m_portMissing.load();
}

// Throws instead of returning a status, which is how a waiting exchange ends when the modem is
// pulled out. The interface path is refreshed while the device is present, so that OnDeviceChange
// compares a removal with the latest one. An absent device is reported before an unavailable port.
void Device::CheckDevice() {
  bool present = false;
  {
    std::lock_guard<std::mutex> lock(m_impl->m_presenceLock);
    present = m_impl->m_devicePort->IsPresent();
    if (present) {
      const std::wstring path = m_impl->m_devicePort->GetInterfacePath();
      std::lock_guard<std::mutex> state(m_impl->m_stateLock);
      m_impl->m_interfacePath = path;
    }
  }
  if (!present) throw DeviceNotFoundException(L"KC::Mobile::Device::CheckDevice", kFile, __LINE__);
  if (IsPortUnavailable())
    throw DeviceInUseException(L"KC::Mobile::Device::CheckDevice", kFile, __LINE__);
}

// Gives false after a time-out and throws for a refused text, an absent device or an unavailable
// port. Must not be called on the window thread, where slots and vendor hooks run: that thread
// reads the port, so no answer could come in while it waits here.
bool Device::SendCommand(const std::wstring& command, std::vector<std::wstring>& lines,
                         int timeoutSeconds) {
  RequireSafeCommand(command);
  std::lock_guard<std::mutex> exchange(m_impl->m_commandLock);
  lines.clear();
  plat::clock::SleepFor(kPollMs);
  CheckDevice();

  Impl::AtEngine& engine = m_impl->m_engine;
  // The mark is taken before the write, so that TakeAnswer can tell this exchange's answer from an
  // older one to the same command.
  const uint64_t since = engine.BeginExchange(command);
  m_impl->WriteCommand(command);

  // No "ATE1" goes out during the wait: it would abort a long-running
  // command such as a network scan. Echo is requested after a time-out.
  // The time-out is kept on the clock too, so that slow presence checks do
  // not stretch it.
  bool found = false;
  // 30 seconds make 300 polls and a deadline 30000 ms away; whichever is reached first ends the
  // wait. Zero or less makes no polls, leaving the single look after the loop.
  const int polls = timeoutSeconds > 0 ? timeoutSeconds * 10 : 0;
  const uint64_t deadline = plat::clock::Ticks() + static_cast<uint64_t>(polls) * kPollMs;
  for (int i = 0; i < polls && plat::clock::Ticks() < deadline; ++i) {
    if (engine.TakeAnswer(command, since, lines)) {
      found = true;
      break;
    }
    if (i % 50 != 0) CheckDevice();
    plat::clock::SleepFor(kPollMs);
  }
  // An answer that came during the last pause still counts.
  if (!found) found = engine.TakeAnswer(command, since, lines);
  if (!found) {
    SendDebugText((boost::wformat(L"Failed to receive response in %1% seconds, device check and "
                                  L"echo on to double check nothing funny has happened") %
                   timeoutSeconds)
                      .str());
    CheckDevice();
    // Works with the exchange lock still held, because SendRaw does not take it.
    EchoOn();
  }
  plat::clock::SleepFor(kPollMs);
  return found;
}

// True needs an answer in time, an OK line when final asks for one, and the parser's consent; an
// empty parser consents. The parser runs after SendCommand has let go of the exchange lock, so it
// may send a command of its own. What it throws goes on to the caller.
bool Device::Exchange(const std::wstring& command, Final final, const AnswerParser& parse,
                      int timeoutSeconds) {
  CheckDevice();
  std::vector<std::wstring> lines;
  if (!SendCommand(command, lines, timeoutSeconds)) return false;
  if (final == Final::kOk && !At::HasOk(lines)) return false;
  return !parse || parse(lines);
}

uint32_t Device::PortControl(uint32_t code, const void* in, uint32_t inSize, void* out,
                             uint32_t outSize, uint32_t* returned) {
  if (returned) *returned = 0;
  std::lock_guard<std::mutex> lock(m_impl->m_portLock);
  if (!m_impl->m_port) return plat::err::kInvalidHandle;
  return m_impl->m_port->DeviceControl(code, in, inSize, out, outSize, returned);
}

// Neither takes the exchange lock nor waits for an answer. It gives true whenever it returns: the
// result of the write is not looked at, and a refused text or an absent device throws.
bool Device::SendRaw(const std::wstring& command) {
  RequireSafeCommand(command);
  plat::clock::SleepFor(kPollMs);
  CheckDevice();
  m_impl->WriteCommand(command);
  plat::clock::SleepFor(kPollMs);
  return true;
}

bool Device::EchoOn() {
  return SendRaw(L"ATE1");
}

// Stores a message in two steps: the command with its length, then, after the modem's prompt, the
// PDU closed by Ctrl-Z. The length goes into the command as given, 20 making AT+CMGW=20; by the
// standard it counts the octets without the service centre address in front, so it is not the
// length of the text.
bool Device::WritePdu(const std::wstring& pdu, int length, std::vector<std::wstring>& lines) {
  if (!IsHexText(pdu) || length < 1 || length > 255)
    throw std::invalid_argument("PDU refused: not hexadecimal, or a length outside 1-255");
  std::lock_guard<std::mutex> exchange(m_impl->m_commandLock);
  lines.clear();
  plat::clock::SleepFor(kPollMs);
  CheckDevice();

  Impl::AtEngine& engine = m_impl->m_engine;
  const std::wstring command = (boost::wformat(L"AT+CMGW=%1%") % length).str();
  const std::string data = plat::cp::Utf8(pdu) + "\x1A\r";
  // Resets both engine states on every way out, including an exception from CheckDevice in the
  // wait below.
  struct Open {
    Impl::AtEngine& engine;
    ~Open() {
      engine.SetPromptAwaited(false);
      engine.SetPduWriteOpen(false);
    }
  } open{engine};
  engine.SetPduWriteOpen(true);
  const uint64_t since = engine.BeginExchange(command);
  // Set before the command is written, or a quick prompt could pass unnoticed.
  engine.SetPromptAwaited(true);
  m_impl->WriteCommand(command);
  // Each look follows a pause of one second, so the PDU goes out after about one second at the
  // earliest and five at the latest, with or without a prompt.
  for (int i = 0; i < kPromptWaits; ++i) {
    plat::clock::SleepFor(kPromptWaitMs);
    if (engine.IsPromptSeen()) break;
  }
  // A PDU written without a prompt is taken by the modem as a command line;
  // it is hexadecimal text only, so it can never be one that does harm.
  m_impl->WriteBytes(data);
  engine.SetPromptAwaited(false);

  bool found = false;
  const uint64_t deadline = plat::clock::Ticks() + kPduAnswerPolls * kPollMs;
  for (int i = 0; i < kPduAnswerPolls && plat::clock::Ticks() < deadline; ++i) {
    if (engine.TakeAnswerStartingWith(L"AT+CMGW", since, lines)) {
      found = true;
      break;
    }
    if (i % 50 != 0) CheckDevice();
    plat::clock::SleepFor(kPollMs);
  }
  plat::clock::SleepFor(kPollMs);
  return found;
}

// Waits for a usable IPv4 address through at most 20 checks with 2 seconds after each, about 40
// seconds plus the lookups. It returns in the same way whether the address came or not, so a
// caller that needs to know must look for itself.
void Device::WaitForIP(const std::wstring& adapterPattern) {
  if (adapterPattern.empty()) return;
  std::unique_ptr<KC::COM::Init> apartment;
  try {
    apartment = std::make_unique<KC::COM::Init>(KC::COM::COINIT_MULTITHREADED);
  } catch (const KC::Exception&) {
  }
  KC::Logging::Logger log;
  for (int i = 0; i < kIpChecks; ++i) {
    // Checks 0 to 12 are information; check 13 comes after 13 pauses, some 26 seconds in, and is
    // the first warning.
    if (i < kIpSlowCheck) {
      log.Write(KC_HERE(L"KC::Mobile::Device::WaitForIP"), KC::Logging::Type::Trace,
                KC::Logging::Severity::Info, KC::Logging::Module::App,
                (boost::wformat(L"Waiting IP... %1%") % i).str());
    } else {
      log.Write(KC_HERE(L"KC::Mobile::Device::WaitForIP"), KC::Logging::Type::Trace,
                KC::Logging::Severity::Warning, KC::Logging::Module::App,
                (boost::wformat(L"Waiting IP %1%... (Taking longer than expected)") % i).str());
    }
    KC::Network::Adapter adapter;
    bool found = false;
    try {
      KC::Network::CAdapterManager manager;
      found = manager.GetAdapterByNetCfgID(adapterPattern, adapter);
    } catch (const KC::Exception&) {
      found = false;  // the adapter list cannot be read now: keep waiting
    }
    if (!IsWaitingForIP(found ? &adapter : nullptr)) return;
    plat::clock::SleepFor(kIpCheckPauseMs);
  }
}

bool Device::IsWaitingForIP(const KC::Network::Adapter* adapter) {
  if (!adapter) return true;
  const std::wstring address = FirstIpv4(*adapter);
  if (address.empty() || address == L"0.0.0.0") return true;
  // Automatic private addressing is 169.254.0.0/16 only.
  return boost::algorithm::starts_with(address, L"169.254.");
}

// Finds the Windows broadband interface of this modem by comparing manufacturer and model, and
// keeps the id of the first match; without one the id stays empty. The system has this interface
// API from Windows 7 on.
void Device::FindMbnInterface() {
  if (KC::System::GetOSVersion() < KC::System::Windows7) return;
  KC::Mobile::WWAN::CMbnInterfaceManager manager;
  std::vector<std::shared_ptr<KC::Mobile::WWAN::CMbnInterface>> interfaces;
  if (!manager.GetInterfaces(interfaces)) return;
  MBB::DeviceCaps caps;
  bool identified = false;
  bool asked = false;
  for (const auto& itf : interfaces) {
    KC::Mobile::WWAN::InterfaceCaps interfaceCaps;
    if (!itf || !itf->GetInterfaceCaps(interfaceCaps)) continue;
    // The modem is asked once at most, and only when there is an interface to compare it with.
    if (!asked) {
      asked = true;
      identified = GetDeviceInfo(caps);
    }
    if (!identified) return;  // an unknown identity matches no interface
    if (boost::algorithm::iequals(interfaceCaps.manufacturer, caps.manufacturer) &&
        boost::algorithm::iequals(interfaceCaps.model, caps.model)) {
      const std::wstring id = itf->GetInterfaceID();
      std::lock_guard<std::mutex> lock(m_impl->m_stateLock);
      m_impl->m_mbnInterfaceId = id;
      return;
    }
  }
}

void Device::SendDebugText(const std::wstring& text) {
  DebugText(text);
}

void Device::SendDebugText(const wchar_t* text) {
  if (text) DebugText(std::wstring(text));
}

// Turns a recognised line into its signal, whose slots run on the calling thread before this
// returns. While suspended, each line counts as handled, whatever it holds, and no signal goes
// out.
bool Device::HandleUnsolicited(const std::wstring& line) {
  if (m_impl->m_unsolicitedSuspended.load()) return true;
  switch (Impl::MatchUnsolicited(line)) {
    case Impl::Unsolicited::kNewSms:
      NewSms();
      return true;
    case Impl::Unsolicited::kNetworkChanged:
      NetworkChanged();
      return true;
    case Impl::Unsolicited::kSignalChanged:
      SignalChanged();
      return true;
    case Impl::Unsolicited::kSimRemoved:
      SimRemoved();
      return true;
    case Impl::Unsolicited::kNone:
      break;
  }
  return false;
}

// ---------------------------------------------------------------------------------
// State.

std::wstring Device::GetMbnInterfaceId() const {
  std::lock_guard<std::mutex> lock(m_impl->m_stateLock);
  return m_impl->m_mbnInterfaceId;
}

plat::win::HWND Device::GetWindow() const {
  return m_impl->m_window.load();
}

// Needs no lock: the name is set in the constructor and not changed after it.
std::string Device::GetPortName() const {
  return m_impl->m_portName;
}

std::shared_ptr<KC::Device::Device> Device::GetDevicePort() const {
  return m_impl->m_devicePort;
}

std::wstring Device::GetConnectionName() const {
  std::lock_guard<std::mutex> lock(m_impl->m_stateLock);
  return m_impl->m_connectionName;
}

void Device::SetConnectionName(const std::wstring& name) {
  std::lock_guard<std::mutex> lock(m_impl->m_stateLock);
  m_impl->m_connectionName = name;
}

void Device::SetUnsolicitedSuspended(bool suspended) {
  m_impl->m_unsolicitedSuspended.store(suspended);
}

bool Device::IsUnsolicitedSuspended() const {
  return m_impl->m_unsolicitedSuspended.load();
}

bool Device::IsMessagingInitialised() const {
  return m_impl->m_messagingInitialised.load();
}

// Each counter is atomic by itself, but the pair is not stored as one: a load at the same moment
// may give one new and one old value.
void Device::StoreByteCounters(uint64_t bytesSent, uint64_t bytesReceived) {
  m_impl->m_bytesSent.store(bytesSent);
  m_impl->m_bytesReceived.store(bytesReceived);
}

void Device::LoadByteCounters(uint64_t& bytesSent, uint64_t& bytesReceived) const {
  bytesSent = m_impl->m_bytesSent.load();
  bytesReceived = m_impl->m_bytesReceived.load();
}

// Keeps the connection alive so that OnDeviceChange can cancel it; a null pointer clears it. The
// shared lock makes this wait while a cancel is running.
void Device::SetConnectionInProgress(
    const std::shared_ptr<KC::Mobile::WWAN::CMbnConnection>& connection) {
  std::lock_guard<std::mutex> lock(m_impl->m_hookLock);
  m_impl->m_connectionInProgress = connection;
}

}  // namespace KC::Mobile
