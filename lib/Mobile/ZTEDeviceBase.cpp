/*
 * Runs the operations that ZTE modems share by sending AT commands and handing the answer lines to
 * the At::ZTE parsers. A query is one exchange, and it returns false when either the sending or
 * the parsing fails. Setting up messaging is instead a long blocking sequence that marks the
 * device at its end, so that later calls return at once. The remaining helpers check connect
 * settings, look up an adapter and clear memory.
 */
#include "lib/Mobile/ZTEDeviceBase.h"
#include "lib/Mobile/ConnectCheck.h"

#include <boost/format.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "lib/Device/Device.h"
#include "lib/Mobile/AtParse.h"
#include "lib/Mobile/ZTEParse.h"
#include "lib/System/Exception.h"
#include "platform/clock/Clock.h"

namespace KC::Mobile {

namespace {

using Lines = std::vector<std::wstring>;

constexpr int kTimeout = 10;
constexpr uint64_t kSettleAfterPreferenceMs = 10000;
constexpr uint64_t kBeforeMessagingMs = 3000;
constexpr uint64_t kBetweenStorageGroupsMs = 5000;
constexpr uint64_t kStorageRetryMs = 2000;
constexpr uint64_t kAfterStorageMs = 2000;
constexpr int kStorageTries = 12;

}  // namespace

ZTEDeviceBase::ZTEDeviceBase(Key key, std::shared_ptr<KC::Device::Device> devicePort)
    : Device(key, std::move(devicePort)) {}

bool ZTEDeviceBase::GetSimStatus(MBB::SimStatus& status) {
  return ReadSimStatus(L"AT+CPIN?;+ZPINPUK=?", At::ZTE::ApplySimAnswer, status);
}

bool ZTEDeviceBase::GetTechnologyPreference(int& preference) {
  preference = 0;
  Lines lines;
  if (!SendCommand(L"AT+ZSNT?", lines, kTimeout)) return false;
  return At::ZTE::ParseZsnt(lines, preference);
}

bool ZTEDeviceBase::SetSmsIndication(bool /*on*/) {
  Lines lines;
  return SendCommand(L"AT+CNMI=3,1,0,2,0", lines, kTimeout) && At::HasOk(lines);
}

// Code 5, for instance, becomes (0, 3) and sends AT+ZSNT=0,0,3. An unlisted code sends
// AT+ZSNT=0,0,0, which ParseZsnt would read back as 1.
bool ZTEDeviceBase::SetTechnologyPreference(int& preference) {
  const auto [mode, order] = At::ZTE::ZsntArguments(preference);
  Lines lines;
  if (!SendCommand((boost::wformat(L"AT+ZSNT=%1%,0,%2%") % mode % order).str(), lines, kTimeout) ||
      !At::HasOk(lines))
    return false;
  SendDebugText(L"Technology preference set, the modem settles\r\n");
  plat::clock::SleepFor(kSettleAfterPreferenceMs);
  return true;
}

bool ZTEDeviceBase::GetHardwareVersion(MBB::DeviceCaps& caps) {
  Lines lines;
  if (!SendCommand(L"AT+GMR", lines, kTimeout)) return false;
  return At::ZTE::ParseGmr(lines, caps.hardwareVersion);
}

bool ZTEDeviceBase::GetRadioTechnology(int32_t& networkCap, int32_t& domainCap) {
  networkCap = 0;
  domainCap = 0;
  Lines lines;
  if (!SendCommand(L"AT+ZPAS?", lines, kTimeout)) return false;
  return At::ZTE::ParseZpas(lines, networkCap, domainCap);
}

bool ZTEDeviceBase::InitMessaging() {
  // False here means that nothing was sent, not that a command failed.
  if (IsMessagingInitialised()) return false;
  plat::clock::SleepFor(kBeforeMessagingMs);
  // Each accepted group replaces the one before, so the order decides which storages stay in
  // force.
  static const wchar_t* const kStorageGroups[] = {L"AT+CPMS=\"SM\",\"ME\",\"ME\"",
                                                  L"AT+CPMS=\"SM\",\"SM\",\"ME\"",
                                                  L"AT+CPMS=\"SM\",\"SM\",\"SM\""};
  Lines lines;
  bool first = true;
  for (const wchar_t* group : kStorageGroups) {
    if (!first) plat::clock::SleepFor(kBetweenStorageGroupsMs);
    first = false;
    // A group that fails every try does not stop the sequence. Its pauses alone take 12 x 2 = 24
    // s, because one also follows the last try.
    for (int attempt = 0; attempt < kStorageTries; ++attempt) {
      if (SendCommand(group, lines, kTimeout) && lines.size() >= 2 && At::HasOk(lines)) break;
      plat::clock::SleepFor(kStorageRetryMs);
    }
  }
  plat::clock::SleepFor(kAfterStorageMs);
  // From here on the answers do not affect the result: true means that the sequence ran to its
  // end.
  SendCommand(L"AT+CMGF=0", lines, kTimeout);
  SendCommand(L"AT+CGSMS=1;+CGSMS?", lines, kTimeout);
  if (SendCommand(L"AT+CFUN?", lines, kTimeout) && At::ZTE::CfunIsOff(lines))
    SendCommand(L"AT+CFUN=1", lines, kTimeout);
  SendCommand(L"AT+CREG=0", lines, kTimeout);
  // Comes last, so that an exception from a command above leaves the device unmarked and the next
  // call starts over.
  Device::InitMessaging();  // marks messaging set up
  return true;
}

bool ZTEDeviceBase::AcceptConnectSettings(const ConnectSettings& settings) {
  if (!IsSafeApn(settings.APN)) {
    SendDebugText(L"Connect refused: the APN holds characters an APN cannot have\r\n");
    return false;
  }
  if (!IsSafeCredential(settings.Username) || !IsSafeCredential(settings.Password)) {
    SendDebugText(
        L"Connect refused: the user name or password holds a quote or a control "
        L"character\r\n");
    return false;
  }
  return true;
}

// A KC::Exception from the lookup becomes an empty string, so callers test for that; other
// exceptions pass through.
std::wstring ZTEDeviceBase::FindAdapterId(const wchar_t* name) {
  try {
    KC::Device::NetworkAdapter adapter(KC::Device::FindPresent, KC::Device::MatchDescription, name);
    return adapter.GetAdapterGuid();
  } catch (const KC::Exception&) {
    return std::wstring();
  }
}

void ZTEDeviceBase::Wipe(void* data, size_t bytes) {
  // Volatile writes have to be carried out even if nothing reads the memory afterwards.
  volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
  for (size_t i = 0; i < bytes; ++i) p[i] = 0;
}

}  // namespace KC::Mobile
