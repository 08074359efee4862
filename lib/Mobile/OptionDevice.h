#pragma once
// An Option GlobeTrotter modem (device type 2), found by its
// "GlobeTrotter ... Application Interface" port.
//
// Its data connection runs through the Option NDIS driver: the call is set
// up with Option AT commands (_OCHAP, $QCPDPP, +CGDCONT, _OWANCALL; then
// _OHCIP? and _OWANDATA? are polled until the modem has its address), and
// the driver's device "\\.\GTNDIS0" (plat::driver) starts, ends and reports
// the connection with four control codes. The device is opened for one
// operation and closed at its end; without it Connect, Disconnect and
// GetConnectionState answer false.
//
// Its other commands: SIM state and PIN/PUK tries "AT+CPIN?;_OERCN?",
// technology preference "AT_OPSYS?" / "AT_OPSYS=<mode>,2", radio technology
// and service domain "AT_OCTI?;_OWCTI?;_OPSYS?", hardware version
// "AT_OHWV", messages in SIM storage. Once started on a usable port it
// switches on the modem's signal reports ("AT_OSQI=1", "_OSIGQ:"); a busy
// or missing port is left alone, so the device is still made (and detection
// still finds it) and reports itself unusable (IsPortUnavailable).
//
// Connect sends the APN only when it is a 3GPP TS 23.003 name (letters,
// digits, '-', '.', 1 to 100 characters); anything else is refused before a
// command is sent. This family uses only the CHAP flag of the settings: the
// user name, the password and the PAP flag do not reach the modem.
//
// Bounds: a connect takes at most about 10 + 12 polls of the modem 1 s
// apart, 3 s after the start code, 12 state polls 1 s apart and the wait for
// the address of WaitForIP; unsolicited codes are ignored while it runs.
// Called from one thread (the modem service's worker).

#include <memory>
#include <string>

#include "lib/Mobile/Device.h"

namespace KC::Mobile {

class OptionDevice : public Device {
 public:
  static constexpr int kDeviceType = 2;
  // The driver's device and the connection's network adapter.
  static constexpr const char* kDriverDevice = "\\\\.\\GTNDIS0";
  static constexpr const wchar_t* kAdapterPattern = L"GlobeTrotter(.*)Network Interface(.*)";

  OptionDevice(Key key, std::shared_ptr<KC::Device::Device> devicePort);

  int GetDeviceType() override;
  void Test() override;
  bool GetSimStatus(MBB::SimStatus& status) override;
  bool GetTechnologyPreference(int& preference) override;
  bool GetConnectionState(MBB::ConnectionStatus& status) override;
  bool Connect(const ConnectSettings& settings) override;
  bool Disconnect() override;
  bool SetTechnologyPreference(int& preference) override;
  bool GetHardwareVersion(MBB::DeviceCaps& caps) override;
  bool GetRadioTechnology(int32_t& networkCap, int32_t& domainCap) override;
  bool InitMessaging() override;

 protected:
  void OnStarted() override;
};

}  // namespace KC::Mobile
