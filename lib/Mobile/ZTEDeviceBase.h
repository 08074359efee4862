#pragma once
// The AT dialect that both ZTE modem families speak: the SIM state with
// the PIN and PUK tries ("AT+CPIN?;+ZPINPUK=?"), the technology preference
// (+ZSNT, with the two codes of ZTE modems: 5 automatic with acquisition
// order 3, 6 LTE only), the radio technology and service domain (+ZPAS),
// the hardware version (+GMR), new-message indications and the SMS
// storage set-up. The families add their way of connecting.
//
// Every command waits up to 10 seconds for its answer. The operations throw
// as Device::SendCommand (a busy or missing port, a port that has gone) and
// let a number field that is not a number out as boost::bad_lexical_cast.

#include <memory>
#include <string>

#include "lib/Mobile/Device.h"

namespace KC::Mobile {

class ZTEDeviceBase : public Device {
 public:
  ZTEDeviceBase(Key key, std::shared_ptr<KC::Device::Device> devicePort);

  // Up to 3 tries of "AT+CPIN?;+ZPINPUK=?", 5 s apart, until the answer
  // decides the state (At::ZTE::ApplySimAnswer); with the SIM ready, the
  // IMSI, ICCID, own number and PIN lock are read as well, and messaging
  // is set up. True when the last command was answered.
  bool GetSimStatus(MBB::SimStatus& status) override;
  // "AT+ZSNT?" (At::ZTE::ParseZsnt).
  bool GetTechnologyPreference(int& preference) override;
  // Always "AT+CNMI=3,1,0,2,0", whatever `on` says: these modems keep their
  // indications on. True on OK.
  bool SetSmsIndication(bool on) override;
  // "AT+ZSNT=<mode>,0,<order>" (At::ZTE::ZsntArguments); on OK the modem is
  // given 10 s to settle; true then.
  bool SetTechnologyPreference(int& preference) override;
  // "AT+GMR": hardwareVersion = its first field.
  bool GetHardwareVersion(MBB::DeviceCaps& caps) override;
  // "AT+ZPAS?" (At::ZTE::ParseZpas).
  bool GetRadioTechnology(int32_t& networkCap, int32_t& domainCap) override;
  // Once per device: after 3 s, the storages ("SM","ME","ME"), then
  // ("SM","SM","ME"), then ("SM","SM","SM"), 5 s apart, each tried up to 12
  // times (2 s apart) until it is answered with OK, so that a modem without
  // phone memory ends with SIM storage throughout; then PDU mode, SMS over
  // the packet domain, the radio switched on when it is off, and
  // registration reports off. False when it was done before.
  bool InitMessaging() override;

 protected:
  // The connect settings both families accept: an APN of the characters
  // of TS 23.003 (letters, digits, '-', '.'; at most 100), a user name and a
  // password without double quotes or control characters. A refusal is
  // traced (never the value).
  bool AcceptConnectSettings(const ConnectSettings& settings);
  // The NetCfgInstanceId of the present network adapter whose description
  // holds `name`; empty when there is none.
  static std::wstring FindAdapterId(const wchar_t* name);
  // Overwrites memory that held a secret (a password) with zeros, in a way
  // the compiler keeps.
  static void Wipe(void* data, size_t bytes);
  template <typename Text>
  static void WipeText(Text& text) {
    Wipe(&text[0], text.size() * sizeof(text[0]));
    text.clear();
  }
};

}  // namespace KC::Mobile
