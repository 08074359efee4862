// The connect checks: what may go into an AT command or a vendor record as
// an access point name, a user name or a password.

#include <gtest/gtest.h>

#include <string>

#include "lib/Mobile/ConnectCheck.h"

namespace {

struct Case {
  std::wstring text;
  bool safe;
};

TEST(ConnectCheckTest, AccessPointNames) {
  const Case cases[] = {
      {L"", true},  // the network's default
      {L"internet", true},
      {L"web.vodafone.de", true},
      {L"internet.t-mobile", true},
      {L"INTERNET.Example-1.mnc001.mcc262.gprs", true},
      {std::wstring(63, L'a') + L"." + std::wstring(36, L'b'), true},  // 100 in all
      {std::wstring(101, L'a'), false},
      {std::wstring(64, L'a'), false},  // one label too long
      {L"internet\",\"evil", false},    // closes the quoted field
      {L"internet\r\nAT+CFUN=0", false},
      {L"internet;+CFUN=0", false},
      {L"internet\x1A", false},
      {L"inter net", false},
      {L".internet", false},
      {L"internet.", false},
      {L"web..de", false},
      {L".", false},
      {L"internet_1", false},
      {L"intérnet", false},
      {L"internet\\22", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KC::Mobile::IsSafeApn(c.text), c.safe) << ::testing::PrintToString(c.text);
  }
}

TEST(ConnectCheckTest, Credentials) {
  const Case cases[] = {
      {L"", true},
      {L"user@example.net", true},
      {L"pa ss-W0rd!#$%&'()*+/:<=>?[\\]^_`{|}~", true},
      {L"pässwörd€", true},
      {L"pass\"word", false},
      {L"pass,word", true},  // data between quotes
      {L"pass;word", true},
      {L"pass\rAT+CFUN=0", false},
      {L"pass\nword", false},
      {L"pass\x1A", false},
      {L"pass\x1B", false},
      {L"pass\tword", false},
      {std::wstring(L"pass") + L'\0', false},
      {L"pass\x7F", false},
      {L"pass\x85", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KC::Mobile::IsSafeCredential(c.text), c.safe) << ::testing::PrintToString(c.text);
  }
}

}  // namespace
