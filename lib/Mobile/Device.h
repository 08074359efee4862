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
#include <memory>
#include <string>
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
  // the subscriber's number. Families override GetOwnNumber for others.
  static constexpr const wchar_t* kOwnNumberServiceCode = L"*#100#";

  // Starts the window thread, which checks and opens the port named by the
  // device's "PortName" (KC::Device::Port::GetPortName), and waits until it
  // is ready; then, unless the port is busy or missing, turns echo on and
  // looks for the modem's Mobile Broadband interface.
  explicit Device(std::shared_ptr<KC::Device::Device> devicePort);
  // Stops the window thread and closes the port.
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
  virtual int GetDeviceType();                                        // 1
  virtual void Test();                                                // "Test\r\n" to DebugText
  virtual bool GetSimStatus(MBB::SimStatus& status);                  // AT+CPIN?
  virtual bool GetByteCounters(uint64_t& bytesSent, uint64_t& bytesReceived);  // false
  virtual bool GetSignalQuality(MBB::SignalQuality& quality);         // AT+CSQ, then GetSignalDetails
  virtual bool GetSignalDetails(MBB::SignalQuality& quality);         // false
  virtual bool GetTechnologyPreference(int& preference);              // false
  virtual bool GetConnectionState(MBB::ConnectionStatus& status);     // false
  virtual bool SetSmsIndication(bool on);                             // AT+CNMI
  virtual bool Connect(const ConnectSettings& settings);              // false
  virtual bool Disconnect();                                          // false
  virtual bool SetTechnologyPreference(int& preference);              // false
  virtual bool GetIccid(MBB::SimStatus& status);                      // AT+CRSM
  virtual bool GetHardwareVersion(MBB::DeviceCaps& caps);             // false
  virtual bool GetRadioTechnology(int32_t& networkCap, int32_t& domainCap);  // false
  virtual bool InitMessaging();           // marks messaging initialised, false
  virtual int OnVendorCreate();           // message 1180: 0
  virtual int OnVendorRelease();          // message 1183: 0
  virtual int OnVendorConnect();          // message 1181: 0
  virtual int OnVendorDisconnect();       // message 1182: 0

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
  // Unsolicited result codes (raises the signal; true when recognised or
  // while suspended).
  bool HandleUnsolicited(const std::wstring& line);

  // For the families.
  std::shared_ptr<KC::Device::Device> GetDevicePort() const;
  std::wstring GetConnectionName() const;  // "Mobile Broadband" at first
  void SetConnectionName(const std::wstring& name);
  void SetUnsolicitedSuspended(bool suspended);
  bool IsUnsolicitedSuspended() const;
  bool IsMessagingInitialised() const;
  // The byte counters the ZTE families keep.
  void StoreByteCounters(uint64_t bytesSent, uint64_t bytesReceived);
  void LoadByteCounters(uint64_t& bytesSent, uint64_t& bytesReceived) const;
  // The Mobile Broadband connect under way (cancelled when the modem is
  // removed); null when none. Guarded by the hook lock.
  void SetConnectionInProgress(const std::shared_ptr<KC::Mobile::WWAN::CMbnConnection>& connection);

 private:
  friend class Impl::Device;
  std::shared_ptr<Impl::Device> m_impl;
};

}  // namespace KC::Mobile
