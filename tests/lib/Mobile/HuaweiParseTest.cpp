// The Huawei readers on answers as Huawei modems send them (E220, E1550,
// E173, E3131; lines quoted by other modem programs' logs and tests), and
// the NDIS connect record.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/Mobile/HuaweiParse.h"

namespace {

namespace hw = KC::Mobile::Huawei;
using Lines = std::vector<std::wstring>;

// The answer as SendCommand hands it: the information line, then OK.
Lines Answer(const std::wstring& line) {
  return {line, L"OK"};
}

TEST(HuaweiParseTest, CpinGivesTheStateAndTheTriesLeft) {
  struct Case {
    Lines lines;
    bool decided;
    int pinType, pinTries, pukTries;
    bool inserted;
  };
  const Case cases[] = {
      // Five fields once the empty <times> is dropped.
      {Answer(L"^CPIN: READY,,10,3,10,3"), true, 3, 3, 10, true},
      // Six fields: the current code's own count comes first.
      {Answer(L"^CPIN: SIM PIN,3,10,3,10,3"), true, 4, 3, 10, true},
      {Answer(L"^CPIN: SIM PIN,2,10,2,10,3"), true, 4, 2, 10, true},
      {Answer(L"^CPIN: SIM PUK,10,10,0,10,3"), true, 6, 0, 10, true},
      {Answer(L"^CPIN: SIM PIN2,3,10,3,10,3"), true, 5, 3, 10, true},
      {Answer(L"^CPIN:READY,,10,3,10,3"), true, 3, 3, 10, true},  // no blank
      {Answer(L"^CPIN: READY,, 010, 03,10,3"), true, 3, 3, 10, true},
      {Answer(L"^cpin: ready,,10,3,10,3"), true, 3, 3, 10, true},
      // Not a number: the counter stays as it was (-1 here).
      {Answer(L"^CPIN: READY,,x,y,10,3"), true, 3, -1, -1, true},
      {{L"+CME ERROR: SIM busy"}, false, 2, -1, -1, true},
      {{L"+CME ERROR: SIM not inserted"}, false, 1, -1, -1, false},
      {{L"+CME ERROR: SIM failure"}, false, 1, -1, -1, false},
      {{L"ERROR"}, false, 0, -1, -1, false},
      {{L"^CPIN: READY,,10,3,10,3"}, false, 0, -1, -1, false},  // no OK
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.lines));
    MBB::SimStatus status;
    status.pinTriesRemaining = -1;
    status.pukTriesRemaining = -1;
    EXPECT_EQ(hw::ApplyCpin(c.lines, status), c.decided);
    EXPECT_EQ(status.pinType, c.pinType);
    EXPECT_EQ(status.pinTriesRemaining, c.pinTries);
    EXPECT_EQ(status.pukTriesRemaining, c.pukTries);
    EXPECT_EQ(status.simInserted, c.inserted);
  }
}

TEST(HuaweiParseTest, SyscfgReadsThePreferenceAndSetRoundTrips) {
  struct Case {
    std::wstring line;
    bool read;
    int preference;  // 9: unchanged
  };
  const Case cases[] = {
      {L"^SYSCFG:2,2,3FFFFFFF,1,2", true, 1},
      {L"^SYSCFG:2,1,3FFFFFFF,1,2", true, 3},
      {L"^SYSCFG:13,1,3FFFFFFF,1,2", true, 4},
      {L"^SYSCFG:14,2,3FFFFFFF,1,2", true, 2},
      {L"^SYSCFG: 2,1,400000,0,3", true, 3},
      {L"^SYSCFG: 13,0,400000,0,3", true, 4},
      {L"^SYSCFG: 14,0,400000,0,3", true, 2},
      {L"^SYSCFG: 2,0,400000,0,3", true, 9},  // automatic order: unchanged
      {L"^SYSCFG:2,0,3FFFFFFF,1,2", true, 9},
      {L"^SYSCFG:16,2,3FFFFFFF,1,2", true, 9},
      {L"^SYSCFG:2,2", false, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.line));
    int preference = 9;
    EXPECT_EQ(hw::ParseSyscfg(Answer(c.line), preference), c.read);
    EXPECT_EQ(preference, c.preference);
  }
  // What SetTechnologyPreference sends reads back as the code it was given.
  for (int code = 1; code <= 4; ++code) {
    const auto [mode, order] = hw::SyscfgModeAndOrder(code);
    int preference = 0;
    ASSERT_TRUE(hw::ParseSyscfg(Answer(L"^SYSCFG:" + std::to_wstring(mode) + L"," +
                                       std::to_wstring(order) + L",3FFFFFFF,1,2"),
                                preference));
    EXPECT_EQ(preference, code);
  }
  EXPECT_EQ(hw::SyscfgModeAndOrder(7), std::make_pair(2, 2));
}

TEST(HuaweiParseTest, SysinfoTakesTheSubModeOnlyFromTheSevenValueForm) {
  struct Case {
    std::wstring line;
    bool read;
    int networkCap, domainCap;
  };
  const Case cases[] = {
      {L"^SYSINFO:2,3,0,5,1,,4", true, 4, 3},  // WCDMA, lock state empty
      {L"^SYSINFO:2,2,0,5,1,,4", true, 4, 2},
      {L"^SYSINFO:2,3,0,3,1,,3", true, 3, 3},  // EDGE
      {L"^SYSINFO:2,2,1,3,1,0,3", true, 3, 2},
      {L"^SYSINFO:2,3,0,5,1,0,4", true, 4, 3},
      {L"^SYSINFO:2,3,0,5,1,1,0", true, 0, 3},   // no service sub-mode
      {L"^SYSINFO: 2,4,5,3,1,0,6", true, 7, 0},  // HSUPA; domain 4 is none of 1-3
      {L"^SYSINFO:2,3,0,5,1,,5", true, 6, 3},    // HSDPA
      {L"^SYSINFO:2,3,0,5,1,,7", true, 8, 3},
      {L"^SYSINFO:2,3,0,15,1,,8", true, 9, 3},  // TD-SCDMA
      {L"^SYSINFO:2,3,0,5,1,,9", true, 10, 3},  // HSPA+
      {L"^SYSINFO:2,3,0,5,1,,17", true, 0, 3},
      // Without a sub-mode the last value is the SIM state or the lock
      // state, not a technology.
      {L"^SYSINFO:2,3,0,5,1", true, 0, 3},
      {L"^SYSINFO:2,4,5,3,1,6", true, 0, 0},
      {L"^SYSINFO:2,4,5,3,1,", true, 0, 0},
      {L"^SYSINFO:2,4,5,3,1,,", true, 0, 0},
      {L"^SYSINFO:2", true, 0, 0},
      {L"^SYSINFO:", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.line));
    int32_t networkCap = 99, domainCap = 99;
    EXPECT_EQ(hw::ParseSysinfo(Answer(c.line), networkCap, domainCap), c.read);
    EXPECT_EQ(networkCap, c.networkCap);
    EXPECT_EQ(domainCap, c.domainCap);
  }
}

TEST(HuaweiParseTest, HwverAndAnswerLines) {
  std::wstring version = L"old";
  EXPECT_TRUE(hw::ParseHwver(Answer(L"^HWVER:\"CD6ATCPU\""), version));
  EXPECT_EQ(version, L"CD6ATCPU");
  EXPECT_TRUE(hw::ParseHwver(Answer(L"^HWVER: \"CH1E3531SM\""), version));
  EXPECT_EQ(version, L"CH1E3531SM");
  EXPECT_FALSE(hw::ParseHwver(Answer(L"^HWVER:"), version));
  EXPECT_FALSE(hw::ParseHwver({L"ERROR"}, version));
  EXPECT_EQ(version, L"CH1E3531SM");

  // The line just before the first OK, when it holds the prefix.
  std::wstring line;
  EXPECT_TRUE(hw::FindAnswerLine({L"^SYSINFO:2,3,0,5,1,,4", L"OK"}, L"^sysinfo:", line));
  EXPECT_FALSE(
      hw::FindAnswerLine({L"^SYSINFO:2,3,0,5,1,,4", L"^RSSI:17", L"OK"}, L"^SYSINFO:", line));
  EXPECT_FALSE(hw::FindAnswerLine({L"OK"}, L"", line));
}

TEST(HuaweiParseTest, StateCodes) {
  const int activation[][2] = {{0, 8}, {1, 1}, {2, 4}, {3, 2}, {4, 6}, {5, 0}};
  for (const auto& [state, status] : activation) EXPECT_EQ(hw::StatusOfActivation(state), status);
  const int ndis[][2] = {{1, 1}, {2, 4}, {0, 2}, {3, 6}, {4, 0}, {-1, 0}};
  for (const auto& [state, status] : ndis) EXPECT_EQ(hw::StatusOfNdisState(state), status);
}

// The record's text fields read back up to their NUL.
std::string Field(const hw::NdisRecord& record, size_t offset) {
  return std::string(reinterpret_cast<const char*>(record.data() + offset));
}

uint32_t AuthWord(const hw::NdisRecord& record) {
  const uint8_t* p = record.data() + hw::kNdisAuthOffset;
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

TEST(HuaweiParseTest, NdisRecordLayout) {
  struct Case {
    bool pap, chap;
    uint32_t auth;
  };
  for (const Case& c :
       {Case{false, false, 0}, Case{true, false, 1}, Case{false, true, 2}, Case{true, true, 3}}) {
    KC::Mobile::ConnectSettings settings{L"internet.example", L"user", L"pässwörd", c.pap, c.chap};
    hw::NdisRecord record;
    record.fill(0xAA);
    ASSERT_EQ(hw::FillNdisRecord(settings, record), hw::NdisRecordFault::kNone);
    EXPECT_EQ(AuthWord(record), c.auth);
    EXPECT_EQ(Field(record, hw::kNdisApnOffset), "internet.example");
    EXPECT_EQ(Field(record, hw::kNdisUserOffset), "user");
    EXPECT_EQ(Field(record, hw::kNdisPasswordOffset), std::string("p\xC3\xA4ssw\xC3\xB6rd"));
    for (size_t i = 0; i < hw::kNdisApnOffset; ++i) ASSERT_EQ(record[i], 0) << i;
  }
}

TEST(HuaweiParseTest, NdisRecordFieldsAreNeverCut) {
  const std::wstring full(256, L'a');       // 256 bytes: fits with its NUL
  const std::wstring over(129, L'\u00E4');  // 258 bytes in UTF-8
  struct Case {
    KC::Mobile::ConnectSettings settings;
    hw::NdisRecordFault fault;
  };
  const Case cases[] = {
      {{full, full, full, true, true}, hw::NdisRecordFault::kNone},
      {{full + L"a", L"u", L"p"}, hw::NdisRecordFault::kApnTooLong},
      {{L"internet", over, L"p"}, hw::NdisRecordFault::kUserTooLong},
      {{L"internet", L"u", over}, hw::NdisRecordFault::kPasswordTooLong},
  };
  for (const Case& c : cases) {
    hw::NdisRecord record;
    EXPECT_EQ(hw::FillNdisRecord(c.settings, record), c.fault);
    if (c.fault == hw::NdisRecordFault::kNone) {
      // Each field ends with its NUL before the next begins.
      EXPECT_EQ(Field(record, hw::kNdisUserOffset), std::string(256, 'a'));
      EXPECT_EQ(record[hw::kNdisUserOffset + 256], 0);
      EXPECT_EQ(record[hw::kNdisPasswordOffset + 256], 0);
      EXPECT_EQ(AuthWord(record), 3u);
    } else {
      for (uint8_t byte : record) ASSERT_EQ(byte, 0);
    }
  }
}

}  // namespace
