/*
 * Prepares a modem for SMS by sending AT commands through the Device it is given, and keeps no
 * state of its own. Where success is checked, one line of the answer has to be exactly OK.
 */
#include "lib/Mobile/HuaweiMessaging.h"

#include <algorithm>
#include <string>
#include <vector>

#include "platform/clock/Clock.h"

namespace KC::Mobile::Huawei {

namespace {

constexpr int kStorageTries = 12;
constexpr uint64_t kStoragePauseMs = 2000;

bool HasOk(const std::vector<std::wstring>& lines) {
  return std::find(lines.begin(), lines.end(), L"OK") != lines.end();
}

}  // namespace

bool SetSmsIndication(Device& device, bool on) {
  std::vector<std::wstring> lines;
  return device.SendCommand(on ? L"AT+CNMI=1,1,0,1,1" : L"AT+CNMI=0,1,0,1,1", lines) &&
         HasOk(lines);
}

void SetUpMessaging(Device& device) {
  std::vector<std::wstring> lines;
  for (int attempt = 0; attempt < kStorageTries; ++attempt) {
    lines.clear();
    if (device.SendCommand(L"AT+CPMS=\"SM\",\"SM\",\"SM\"", lines) && lines.size() >= 2 &&
        HasOk(lines)) {
      break;
    }
    // No pause follows the last try, so twelve refusals cost 11 pauses, 22 s, before the remaining
    // commands are sent all the same.
    if (attempt + 1 < kStorageTries) plat::clock::SleepFor(kStoragePauseMs);
  }
  for (const wchar_t* command : {L"AT+CMGF=0", L"AT+CGSMS=3;+CGSMS?", L"AT+CREG=0"}) {
    lines.clear();
    device.SendCommand(command, lines);
  }
}

}  // namespace KC::Mobile::Huawei
