#include "lib/Mobile/SonyEricssonDevice.h"
#include "lib/Mobile/ConnectCheck.h"

#include <string.h>  // explicit_bzero

#include <boost/format.hpp>

#include <functional>
#include <string>
#include <vector>

#include "lib/Device/Device.h"
#include "lib/Mobile/AtParse.h"
#include "lib/Mobile/SonyEricssonParse.h"
#include "lib/System/Exception.h"
#include "platform/clock/Clock.h"

namespace KC::Mobile {

namespace {

namespace Se = At::SonyEricsson;
using Lines = std::vector<std::wstring>;

constexpr int kSimAttempts = 3;
constexpr uint64_t kSimPauseMs = 5000;
constexpr uint64_t kAfterPreferenceMs = 10000;
constexpr uint64_t kAfterDisconnectMs = 3000;
constexpr uint64_t kBeforeMessagingMs = 5000;
constexpr int kStorageTries = 12;
constexpr uint64_t kStoragePauseMs = 2000;
constexpr uint64_t kBeforeStatePollsMs = 4000;
constexpr uint64_t kStatePollMs = 1000;
constexpr uint64_t kAfterConnectMs = 4000;

// Wipes a text that held a password; the compiler may not drop the stores.
void Wipe(std::wstring& text) {
  if (!text.empty()) explicit_bzero(&text[0], text.size() * sizeof(wchar_t));
  text.clear();
}

// The GUID of the modem's network adapter: by the first pattern, else by
// the second; empty when neither is there.
std::wstring FindAdapterId() {
  for (const wchar_t* pattern :
       {SonyEricssonDevice::kAdapterPattern, SonyEricssonDevice::kAdapterFallbackPattern}) {
    try {
      KC::Device::NetworkAdapter adapter(KC::Device::FindPresent, KC::Device::MatchDescriptionRegex,
                                         pattern);
      return adapter.GetAdapterGuid();
    } catch (const KC::Exception&) {
      // Not there: the next pattern, or no adapter to wait for.
    }
  }
  return std::wstring();
}

}  // namespace

SonyEricssonDevice::SonyEricssonDevice(Key key, std::shared_ptr<KC::Device::Device> port)
    : Device(key, std::move(port)) {}

int SonyEricssonDevice::GetDeviceType() {
  return 4;
}

void SonyEricssonDevice::Test() {
  SendDebugText(L"SonyEricsson Test\r\n");
}

bool SonyEricssonDevice::GetSimStatus(MBB::SimStatus& status) {
  status.pinType = MBB::kPinUnknown;
  CheckDevice();
  bool answered = false;
  for (int attempt = 0; attempt < kSimAttempts; ++attempt) {
    Lines lines;
    answered = SendCommand(L"AT+CPIN?;*EPIN?", lines);
    // An answer without its *EPIN line waits for a later attempt; the last
    // one is taken as it comes.
    bool done = false;
    if (Se::IsCompleteSimAnswer(lines) || attempt + 1 == kSimAttempts) {
      done = Se::ApplySimAnswer(lines, status);
      if (status.pinType == MBB::kPinReady) {
        GetImsi(status);
        GetIccid(status);
        GetOwnNumber(status);
        GetPinLockState(status);
      }
    }
    if (done) break;
    if (attempt + 1 < kSimAttempts) plat::clock::SleepFor(kSimPauseMs);
  }
  if (status.pinType == MBB::kPinReady) InitMessaging();
  return answered;
}

bool SonyEricssonDevice::GetTechnologyPreference(int& preference) {
  preference = 0;
  return Exchange(L"AT+CFUN?", Final::kAny, [&](const Lines& lines) {
    return Se::ParseTechnologyPreference(lines, preference);
  });
}

bool SonyEricssonDevice::SetTechnologyPreference(int& preference) {
  const int cfun = Se::CfunOfPreference(preference);
  if (cfun < 0) return false;
  if (!Exchange((boost::wformat(L"AT+CFUN=%1%") % cfun).str(), Final::kOk)) return false;
  plat::clock::SleepFor(kAfterPreferenceMs);
  return true;
}

bool SonyEricssonDevice::GetConnectionState(MBB::ConnectionStatus& status) {
  status.Status = 0;
  status.Reason = 0;
  uint8_t answer[8] = {};
  uint32_t returned = 0;
  if (PortControl(kConnectionStateCode, nullptr, 0, answer, sizeof answer, &returned) != 0)
    return false;
  return Se::ParseConnectionState(answer, returned, status);
}

bool SonyEricssonDevice::Connect(const ConnectSettings& settings) {
  if (!IsSafeApn(settings.APN) || !IsSafeCredential(settings.Username) ||
      !IsSafeCredential(settings.Password)) {
    SendDebugText(
        L"Connect refused: the APN, user name or password holds characters the modem's "
        L"commands cannot carry\r\n");
    return false;
  }
  UnsolicitedSuspension suspended(*this);

  // User name and password are quoted: a comma or semicolon in them stays
  // data. The command is wiped once sent; the engine traces its echo
  // without the arguments.
  std::wstring account =
      L"AT*EIAAUW=1,1,\"" + settings.Username + L"\",\"" + settings.Password + L"\",00111,0";
  const std::wstring commands[] = {
      L"AT+CGDCONT=1,\"IP\",\"" + settings.APN + L"\",\"\",0,0",
      L"AT+CGQREQ=1,0,0,3,0,0",
      L"AT+CGQMIN=1,0,0,0,0,0",
      L"AT*EIAD=0",
      L"AT*EIAC=1, \"Sony Ericsson\"",
      L"AT*EIAPSW=1,1,\"" + settings.APN + L"\"",
  };
  Lines lines;
  try {
    for (const auto& command : commands) SendCommand(command, lines);
    SendCommand(account, lines);
  } catch (...) {
    Wipe(account);
    throw;
  }
  Wipe(account);
  SendCommand(L"AT*ENAP=1,1", lines);
  SendCommand(L"AT*ENAP?", lines);

  plat::clock::SleepFor(kBeforeStatePollsMs);
  SendCommand(L"AT*ENAP?", lines);

  for (int poll = 0; poll < kConnectPolls; ++poll) {
    MBB::ConnectionStatus state;
    if (GetConnectionState(state) && state.Status == 1) {
      WaitForIP(FindAdapterId());
      plat::clock::SleepFor(kAfterConnectMs);
      return true;
    }
    plat::clock::SleepFor(kStatePollMs);
  }
  return false;
}

bool SonyEricssonDevice::Disconnect() {
  const bool done = Exchange(L"AT*ENAP=0", Final::kOk);
  plat::clock::SleepFor(kAfterDisconnectMs);
  return done;
}

bool SonyEricssonDevice::GetIccid(MBB::SimStatus& status) {
  return Exchange(L"AT*E2SSN", Final::kAny,
                  [&](const Lines& lines) { return Se::ParseIccid(lines, status.iccid); });
}

bool SonyEricssonDevice::GetRadioTechnology(int32_t& networkCap, int32_t& domainCap) {
  networkCap = 0;
  domainCap = 0;
  return Exchange(L"AT*ERINFO?", Final::kAny,
                  [&](const Lines& lines) { return Se::ParseRadioTechnology(lines, networkCap); });
}

bool SonyEricssonDevice::InitMessaging() {
  if (IsMessagingInitialised()) return false;
  plat::clock::SleepFor(kBeforeMessagingMs);
  Lines lines;
  for (int attempt = 0; attempt < kStorageTries; ++attempt) {
    if (SendCommand(L"AT+CPMS=\"ME\",\"ME\",\"ME\"", lines) && lines.size() >= 2 &&
        At::HasOk(lines))
      break;
    plat::clock::SleepFor(kStoragePauseMs);
  }
  for (const wchar_t* command : {L"AT*EMWI=0", L"AT+CMGF=0", L"AT+CGSMS=3;+CGSMS?"})
    SendCommand(command, lines);
  // The radio is turned on when it is off; 2G only (5) and 3G only (6) are
  // the user's technology choice and stay.
  int cfun = 0;
  if (SendCommand(L"AT+CFUN?", lines) && Se::ParseCfunValue(lines, cfun) && Se::IsRadioOff(cfun))
    SendCommand(L"AT+CFUN=1", lines);
  SendCommand(L"AT+CREG=0", lines);
  Device::InitMessaging();  // marks messaging as set up
  return true;
}

}  // namespace KC::Mobile
