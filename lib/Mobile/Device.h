#pragma once
// One attached modem driven by AT commands over its COM port.
//
// A device owns its serial port (KC::CSerialWnd) and a hidden message-only
// window (class "KCMobileDeviceProc") on a thread of its own
// (DeviceSerialWndThrd) that receives the port's data. A small engine on
// that thread splits the modem's output into lines, files each answer under
// the command line the modem echoed, and turns unsolicited result codes into
// signals. Callers send a command and wait for its answer (SendCommand); the
// operations below and the modem families are built on that.
//
// The engine needs the modem's command echo: the device turns echo on
// ("ATE1") when it starts and again after every command that got no answer.
//
// Construction never fails for a busy or missing port: the object then
// exists but is unusable (IsPortUnavailable), and every operation throws
// DeviceInUseException. Every operation throws DeviceNotFoundException once
// the modem's port interface has gone.
//
// Life span (start and stop in two phases): a device, generic or of a
// family, is made only by Device::Create<T>(port, ...), which constructs the
// whole object first and then starts it (Start: the window thread, echo on,
// then the family's OnStarted). The shared pointer it answers stops the
// device when the last owner lets go, before any destructor runs (Stop: the
// family's OnStopping, then the window thread is joined and the port
// closed). So the window thread, which calls the virtual vendor slots,
// never meets an object that is half built or half destroyed. A family
// constructor takes the Key (only Create can make one) and passes it on:
//
//   class FooDevice : public Device {
//    public:
//     FooDevice(Key key, std::shared_ptr<KC::Device::Device> port)
//         : Device(key, std::move(port)) {}
//     ...
//   };
//   std::shared_ptr<FooDevice> device = Device::Create<FooDevice>(port);
//
// A thread that calls the device holds a copy of that pointer, so that the
// stop never meets a command under way. The last owner may let go on any
// thread, the window thread included (a slot of the device's signals): the
// stop and the delete then run on a thread of their own once the slot has
// returned.
//
// What the engine guarantees beyond the plain exchange:
//   - a command only ever receives the answer whose echo arrived after it
//     was written: answers of an earlier command with the same text (one
//     that timed out, or a SendRaw) are dropped, never handed out;
//   - a known unsolicited code that arrives in the middle of an answer
//     raises its signal and is not kept as an answer line (unless the
//     answer's own command carries that code, as AT+CREG? does "+CREG");
//   - a new echo of a command written while an answer is open starts a new
//     answer (the open one had lost its final line);
//   - received text is decoded as UTF-8 with a character split across two
//     reads kept whole; pending text (64 Ki characters), the answer list
//     (32 answers) and one answer (4,096 lines) are bounded;
//   - "ATE1" is never written in the middle of a wait (a long network scan
//     or selection would be aborted by it), only after a time-out;
//   - a command, raw command or PDU that holds CR, LF, Ctrl-Z, ESC or
//     another control character is refused with std::invalid_argument
//     before anything is written (it could carry a second command);
//   - traces never carry a PIN, a PUK or a password (echoes of "AT+CPIN=",
//     "AT+CLCK=" and "AT*EIAAUW=" are cut after the "="), nor PDUs or the
//     lines of an SMS listing; nothing the engine receives goes into a log.
//
// Threads: the window thread runs the engine, the unsolicited signals and
// DeviceRemoved; callers' threads run the operations, one exchange at a
// time (the command lock). DebugText is raised on both.

#include <boost/signals2/signal.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "lib/Mobile/Exceptions.h"
#include "lib/Mobile/MBB.h"
#include "platform/win/Window.h"

namespace KC::Device {
class Device;
}
namespace KC::Network {
class Adapter;
}
namespace KC::Mobile::WWAN {
class CMbnConnection;
}

namespace KC::Mobile {

// What a family's connect needs.
struct ConnectSettings {
  std::wstring APN;
  std::wstring Username;
  std::wstring Password;
  bool PAPEnabled = false;
  bool CHAPEnabled = false;
};

namespace Impl {
class Device;
}

class Device {
 public:
  // Messages between the device and its window.
  static constexpr plat::win::UINT kSerialEventMessage = 3034;  // wParam: events | errors << 16
  static constexpr plat::win::UINT kWakeUpMessage = 3035;
  static constexpr plat::win::UINT kVendorCreateMessage = 1180;
  static constexpr plat::win::UINT kVendorConnectMessage = 1181;
  static constexpr plat::win::UINT kVendorDisconnectMessage = 1182;
  static constexpr plat::win::UINT kVendorReleaseMessage = 1183;

  // The time-out of every exchange unless an operation names another.
  static constexpr int kDefaultTimeout = 10;

  // The own-number service code that GetOwnNumber sends with AT+CUSD=1. No
  // standard code exists; "*#100#" is the code many operators answer with
  // the subscriber's number. Families answer others from
  // OwnNumberServiceCode.
  static constexpr const wchar_t* kOwnNumberServiceCode = L"*#100#";

  // The pass of a device's constructor: only Create makes one.
  class Key {
   private:
    Key() {}
    friend class Device;
  };

  // Constructs a T (Device or a family derived from it) with (Key, args...)
  // and starts it: the window thread checks and opens the port named by the
  // device's "PortName" (KC::Device::Port::GetPortName) and Create waits
  // until it is ready; then, unless the port is busy or missing, echo is
  // turned on and the modem's Mobile Broadband interface looked up; then
  // OnStarted runs. An exception of any step stops and destroys the device
  // again and leaves Create. The answer stops the device (OnStopping, the
  // window thread joined, the port closed) before it is destroyed.
  template <typename T = Device, typename... Args>
  static std::shared_ptr<T> Create(Args&&... args);

  // Keeps the port device; starts nothing (see Create). Throws
  // DeviceNotFoundException for a null port device.
  Device(Key key, std::shared_ptr<KC::Device::Device> devicePort);
  // Stops the device if it still runs (Create's owner has stopped it
  // already), then releases it.
  virtual ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // --- Signals -------------------------------------------------------------
  boost::signals2::signal<void()> SimRemoved;
  boost::signals2::signal<void()> NetworkChanged;
  boost::signals2::signal<void()> NewSms;
  boost::signals2::signal<void()> SignalChanged;
  boost::signals2::signal<void()> DeviceRemoved;
  // Every trace line of the device.
  boost::signals2::signal<void(const std::wstring&)> DebugText;

  // --- The virtual operations (the families override most) ------------------
  virtual int GetDeviceType();                        // 1
  virtual void Test();                                // "Test\r\n" to DebugText
  virtual bool GetSimStatus(MBB::SimStatus& status);  // AT+CPIN?
  virtual bool GetByteCounters(uint64_t& bytesSent, uint64_t& bytesReceived);  // false
  virtual bool GetSignalQuality(MBB::SignalQuality& quality);      // AT+CSQ, then GetSignalDetails
  virtual bool GetSignalDetails(MBB::SignalQuality& quality);      // false
  virtual bool GetTechnologyPreference(int& preference);           // false
  virtual bool GetConnectionState(MBB::ConnectionStatus& status);  // false
  virtual bool SetSmsIndication(bool on);                          // AT+CNMI
  virtual bool Connect(const ConnectSettings& settings);           // false
  virtual bool Disconnect();                                       // false
  virtual bool SetTechnologyPreference(int& preference);           // false
  virtual bool GetIccid(MBB::SimStatus& status);                   // AT+CRSM
  virtual bool GetHardwareVersion(MBB::DeviceCaps& caps);          // false
  virtual bool GetRadioTechnology(int32_t& networkCap, int32_t& domainCap);  // false
  virtual bool InitMessaging();      // marks messaging initialised, false
  virtual int OnVendorCreate();      // message 1180: 0
  virtual int OnVendorRelease();     // message 1183: 0
  virtual int OnVendorConnect();     // message 1181: 0
  virtual int OnVendorDisconnect();  // message 1182: 0

  // --- The engine -----------------------------------------------------------
  // The port was found busy (held by another program) or missing.
  bool IsPortUnavailable() const;
  // Sends `command` + CR and waits up to `timeoutSeconds` for its answer;
  // true when it came, with its lines (the final result line included).
  // Throws std::invalid_argument (nothing written) for a command with a
  // control character, and the device exceptions.
  bool SendCommand(const std::wstring& command, std::vector<std::wstring>& lines,
                   int timeoutSeconds = kDefaultTimeout);
  // Sends `command` + CR without waiting (and without the command lock);
  // true. Throws as SendCommand.
  bool SendRaw(const std::wstring& command);
  // SendRaw("ATE1").
  bool EchoOn();
  // Throws DeviceNotFoundException when the port's interface is no longer
  // present, DeviceInUseException when the port was found busy or missing.
  void CheckDevice();
  // The prompted write of one SMS PDU (hexadecimal text) of `length` TPDU
  // octets with AT+CMGW; true when its answer came, with its lines. Throws
  // std::invalid_argument for a PDU that is not hexadecimal or a length
  // outside 1..255.
  bool WritePdu(const std::wstring& pdu, int length, std::vector<std::wstring>& lines);
  // Waits (up to 20 checks 2 s apart) until the adapter whose GUID text is
  // `adapterPattern` has a usable IPv4 address; nothing for an empty
  // pattern. Logs every check.
  void WaitForIP(const std::wstring& adapterPattern);
  // True while the adapter (null: not found) has no IPv4 address, 0.0.0.0 or
  // an automatic private address (169.254.0.0/16).
  static bool IsWaitingForIP(const KC::Network::Adapter* adapter);
  // On Windows 7 and later, finds the Mobile Broadband interface whose
  // manufacturer and model are this modem's (ignoring case).
  void FindMbnInterface();
  void SendDebugText(const std::wstring& text);
  void SendDebugText(const wchar_t* text);  // null is ignored

  // --- Operations (standard AT commands) ------------------------------------
  bool GetDeviceInfo(MBB::DeviceCaps& caps);
  bool GetImsi(MBB::SimStatus& status);
  // AT+CUSD=1 with kOwnNumberServiceCode; msisdn = the number in the quoted
  // text of an immediate "+CUSD:" answer.
  bool GetOwnNumber(MBB::SimStatus& status);
  bool GetPinLockState(MBB::SimStatus& status);
  // False before anything is sent unless the PIN has 4-8 digits and the PUK
  // (when given) 8 digits.
  bool EnterPinPuk(const std::wstring& code, const std::wstring& puk);
  bool EnterPin(const std::wstring& pin);
  bool SetPinLock(bool enable, const std::wstring& pin);
  bool SendSimpleCommand(const std::wstring& command);
  bool SetRegistrationReporting(bool withLocation);
  bool GetNetworkInfo(MBB::NetworkRegistration& registration);
  bool ScanNetworks(std::vector<MBB::AvailableNetwork>& networks);
  bool SelectNetworkAutomatic();
  // False before anything is sent unless `oper` has 5-6 digits and `act` is
  // -1 (none) or 0-9.
  bool SelectNetworkManual(const std::wstring& oper, int act);
  bool GetSmsStorageInfo(MBB::SmsStorageInfo& info);
  bool GetSmsList(std::vector<MBB::SmsListItem>& list);
  bool DeleteSms(const std::vector<int>& indices);
  bool DeleteAllSms();
  // False before anything is sent for an empty or invalid number, an empty
  // message, or a message the SMS codec cannot build.
  bool SendSms(const std::wstring& smscNumber, const std::wstring& destinationNumber,
               const std::wstring& message, bool classZero);

  // --- State ----------------------------------------------------------------
  // The Mobile Broadband interface id; empty until found.
  std::wstring GetMbnInterfaceId() const;
  // The message-only window (0 once the window thread has ended).
  plat::win::HWND GetWindow() const;
  // The COM port name ("COM7") in UTF-8.
  std::string GetPortName() const;

 protected:
  // --- Start and stop hooks of the families --------------------------------
  // Runs on Create's thread once the device has started (also with a busy
  // or missing port: IsPortUnavailable tells); the window thread is
  // running, so a vendor message may be sent to GetWindow(). An exception
  // leaves Create (the device is stopped and destroyed). Base: nothing.
  virtual void OnStarted();
  // Runs on the releasing thread before the window thread stops, while the
  // whole object still exists, when OnStarted has been called; exceptions
  // are swallowed. Base: nothing.
  virtual void OnStopping();
  // The code GetOwnNumber asks for. Base: kOwnNumberServiceCode.
  virtual std::wstring OwnNumberServiceCode() const;

  // --- One exchange of an operation ------------------------------------------
  // How the final result of an answer is judged before its lines are parsed.
  enum class Final {
    kAny,  // any final result; the parser judges the lines
    kOk,   // a line of the answer must be "OK"
  };
  using AnswerParser = std::function<bool(const std::vector<std::wstring>&)>;
  // CheckDevice, then SendCommand(command, lines, timeoutSeconds). False
  // when no answer came or, with Final::kOk, none of its lines is "OK";
  // otherwise what `parse` says of the lines (true without a parser). Adds
  // no trace of its own; throws as CheckDevice and SendCommand.
  bool Exchange(const std::wstring& command, Final final, const AnswerParser& parse = nullptr,
                int timeoutSeconds = kDefaultTimeout);

  // The SIM check of a family: pinType 0, CheckDevice, then up to three
  // times, 5 s apart, `command`; once `apply` says an answered command
  // decided the state, a ready SIM gets its IMSI, ICCID, own number and lock
  // state read and the loop ends. A ready SIM then has messaging set up
  // (InitMessaging). Answers whether the last command was answered.
  using SimAnswer = std::function<bool(const std::vector<std::wstring>&, MBB::SimStatus&)>;
  bool ReadSimStatus(const std::wstring& command, const SimAnswer& apply, MBB::SimStatus& status);

  // DeviceIoControl on the open COM port (KC::CSerial::DeviceControl) under
  // the port lock, for a family whose driver answers control codes (a
  // connection state, for example). 6 when the port is not open.
  uint32_t PortControl(uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize,
                       uint32_t* returned = nullptr);

  // Unsolicited result codes (raises the signal; true when recognised or
  // while suspended).
  bool HandleUnsolicited(const std::wstring& line);

  // For the families.
  std::shared_ptr<KC::Device::Device> GetDevicePort() const;
  std::wstring GetConnectionName() const;  // "Mobile Broadband" at first
  void SetConnectionName(const std::wstring& name);
  void SetUnsolicitedSuspended(bool suspended);
  bool IsUnsolicitedSuspended() const;
  // Unsolicited codes are not handled while one lives (a connect or a
  // disconnect under way), however the operation ends.
  class UnsolicitedSuspension {
   public:
    explicit UnsolicitedSuspension(Device& device) : m_device(device) {
      m_device.SetUnsolicitedSuspended(true);
    }
    ~UnsolicitedSuspension() { m_device.SetUnsolicitedSuspended(false); }
    UnsolicitedSuspension(const UnsolicitedSuspension&) = delete;
    UnsolicitedSuspension& operator=(const UnsolicitedSuspension&) = delete;

   private:
    Device& m_device;
  };
  bool IsMessagingInitialised() const;
  // The byte counters the ZTE families keep.
  void StoreByteCounters(uint64_t bytesSent, uint64_t bytesReceived);
  void LoadByteCounters(uint64_t& bytesSent, uint64_t& bytesReceived) const;
  // The Mobile Broadband connect under way (cancelled when the modem is
  // removed); null when none. Guarded by the hook lock.
  void SetConnectionInProgress(const std::shared_ptr<KC::Mobile::WWAN::CMbnConnection>& connection);

 private:
  friend class Impl::Device;
  // The two phases of Create and of the last owner's release.
  void Start();
  void Stop() noexcept;
  // The deleter of Create's pointer: Stop, then delete; on the device's own
  // window thread both run on a thread of their own.
  static void Release(Device* device) noexcept;

  std::shared_ptr<Impl::Device> m_impl;
};

template <typename T, typename... Args>
std::shared_ptr<T> Device::Create(Args&&... args) {
  static_assert(std::is_base_of<Device, T>::value, "Create makes modem devices only");
  std::shared_ptr<T> device(new T(Key(), std::forward<Args>(args)...), &Device::Release);
  static_cast<Device&>(*device).Start();  // on an exception the pointer stops and deletes it
  return device;
}

}  // namespace KC::Mobile
