#pragma once
// A Huawei USB modem (its AT port is the "HUAWEI Mobile Connect - 3G PC UI
// Interface"): the generic device with the Huawei AT dialect (^CPIN,
// ^SYSCFG, ^SYSINFO, ^HWVER) and three ways to bring the data connection up,
// chosen in this order at every connect, disconnect and state read:
//
//   1. Mobile Broadband, on Windows 7 and later when the modem has a Mobile
//      Broadband interface: a temporary profile named "Connection";
//   2. the Huawei NDIS library, when the modem's network card ("HUAWEI
//      Mobile Connect - 3G Network Card") is present: the maker's library
//      (libNDISAPI.so in the family's vendor folder, loaded at each use
//      through plat::dl; missing or refused: that path fails);
//   3. RAS dial-up of "*99#" through the RAS device "HUAWEI Mobile Connect -
//      3G Modem".
//
// Outside values are checked before they are used: a connect with an APN
// that is no 3GPP access point name, or a user name or password that could
// end or change a field (ConnectCheck.h), answers false and sends nothing;
// a text longer than the NDIS record's field (256 bytes in UTF-8) refuses
// the NDIS connect rather than being cut. The NDIS record is wiped once the
// library has it; no secret goes into a trace or a log entry.
//
// While Connect or Disconnect runs, unsolicited codes are suspended; the
// Mobile Broadband connect under way is the device's connectionInProgress,
// so that the removal of the modem cancels it. Called from the modem
// service's worker only.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "lib/Mobile/Device.h"

namespace KC::Mobile {

class HuaweiDevice : public Device {
 public:
  static constexpr int kDeviceType = 3;
  static constexpr const wchar_t* kNetworkCard = L"HUAWEI Mobile Connect - 3G Network Card";
  static constexpr const wchar_t* kRasDevice = L"HUAWEI Mobile Connect - 3G Modem";
  static constexpr const wchar_t* kProfileName = L"Connection";
  static constexpr const wchar_t* kDialString = L"*99#";
  // RAS entry options: RemoteDefaultGateway, ModemLights, RequireEncryptedPw,
  // SecureLocalFiles, Custom, PreviewPhoneNumber, RequireCHAP; with PAP also
  // RequirePAP.
  static constexpr uint32_t kRasOptions = 0x08310510;
  static constexpr uint32_t kRasOptionsWithPap = 0x08350510;
  // The NDIS library below the program-files folder.
  static constexpr const wchar_t* kNdisFolder = L"HUAWEI/Mobile Connect";
  static constexpr const wchar_t* kNdisLibrary = L"libNDISAPI.so";
  // NDIS connect: state polls, one second apart, after a first second.
  static constexpr int kNdisPolls = 40;

  HuaweiDevice(Key key, std::shared_ptr<KC::Device::Device> port);
  ~HuaweiDevice() override;

  // The NDIS library's path ("<program files>/HUAWEI/Mobile Connect/
  // libNDISAPI.so").
  static std::wstring NdisLibraryPath();

  int GetDeviceType() override;  // 3
  void Test() override;          // "Huawei Test\r\n" to DebugText
  bool GetSimStatus(MBB::SimStatus& status) override;
  bool GetTechnologyPreference(int& preference) override;
  bool GetConnectionState(MBB::ConnectionStatus& status) override;
  bool SetSmsIndication(bool on) override;
  bool Connect(const ConnectSettings& settings) override;
  bool Disconnect() override;
  bool SetTechnologyPreference(int& preference) override;
  bool GetHardwareVersion(MBB::DeviceCaps& caps) override;
  bool GetRadioTechnology(int32_t& networkCap, int32_t& domainCap) override;
  bool InitMessaging() override;

  // The network card's adapter id (its NetCfgInstanceId) as the last card
  // check found it; empty before.
  std::wstring GetAdapterId() const;

 private:
  enum class Path { kMobileBroadband, kNdis, kDialUp };
  // Looks the Mobile Broadband interface up when it is not known yet, then
  // picks the path.
  Path ChoosePath();
  // The network card is present: keeps its adapter id; true.
  bool CheckCard();

  bool ConnectMobileBroadband(const ConnectSettings& settings);
  bool ConnectNdis(const ConnectSettings& settings);
  bool ConnectDialUp(const ConnectSettings& settings);
  bool DisconnectMobileBroadband();
  bool DisconnectNdis();
  bool DisconnectDialUp();
  bool MobileBroadbandState(MBB::ConnectionStatus& status);
  bool NdisState(MBB::ConnectionStatus& status);
  bool DialUpState(MBB::ConnectionStatus& status);

  std::wstring m_adapterId;
};

}  // namespace KC::Mobile
