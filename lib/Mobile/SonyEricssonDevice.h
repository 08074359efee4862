#pragma once
// Sony Ericsson MD400 modems (Ericsson MBM firmware): the generic device with
// the family's own commands.
//
// The data connection is the modem's own network adapter, switched on by
// the account commands (*EIAD, *EIAC, *EIAPSW, *EIAAUW) and *ENAP; its
// state comes from the modem's driver through control code 0x001B2034 on
// the open COM port (8 bytes: status, reason; status 1 is connected). A
// port whose driver does not answer that code (a plain tty) reports no
// state.
//
// Values from outside reach no command unchecked: Connect refuses (false,
// nothing sent) an APN other than letters, digits, '-' and '.' (at most
// 100), and a user name or password that holds a double quote or a control
// character; user name and password go to the modem quoted, so a comma or
// semicolon in them is data, never a field or command separator. The
// password appears in no trace (the engine cuts the echo of "AT*EIAAUW=").
//
// InitMessaging turns the radio on only when it is off (+CFUN 0 or 4): the
// user's 2G-only (5) or 3G-only (6) choice stays.
//
// Called from the modem service's worker thread only.

#include <memory>

#include "lib/Mobile/Device.h"

namespace KC::Mobile {

class SonyEricssonDevice : public Device {
 public:
  // The connection-state request of the modem's driver: serial port device,
  // function 0x80D, buffered, any access.
  static constexpr uint32_t kConnectionStateCode = 0x001B2034;
  // Network adapters of the modem, tried in this order.
  static constexpr const wchar_t* kAdapterPattern = L"(.*)Ericsson(.*)Network Adapter(.*)";
  static constexpr const wchar_t* kAdapterFallbackPattern = L"(.*)Ericsson(.*)Mobile Broadband(.*)";
  // Polls of the driver's state after the connect commands, 1 s apart.
  static constexpr int kConnectPolls = 12;

  SonyEricssonDevice(Key key, std::shared_ptr<KC::Device::Device> port);

  int GetDeviceType() override;  // 4
  void Test() override;
  bool GetSimStatus(MBB::SimStatus& status) override;
  bool GetTechnologyPreference(int& preference) override;
  bool GetConnectionState(MBB::ConnectionStatus& status) override;
  bool Connect(const ConnectSettings& settings) override;
  bool Disconnect() override;
  bool SetTechnologyPreference(int& preference) override;
  bool GetIccid(MBB::SimStatus& status) override;
  bool GetRadioTechnology(int32_t& networkCap, int32_t& domainCap) override;
  bool InitMessaging() override;
};

}  // namespace KC::Mobile
