// The Option answer readers on the answers Option GlobeTrotter modems give
// (as modem programs' logs and tests quote them), and the driver's buffers.

#include "lib/Mobile/OptionParse.h"

#include <gtest/gtest.h>

#include <boost/lexical_cast.hpp>

#include <climits>
#include <string>
#include <vector>

namespace {

namespace Option = KC::Mobile::At::Option;
using Lines = std::vector<std::wstring>;

// A false return does not mean an untouched status: the "SIM busy" row returns false and still
// expects pinType 2 and simInserted true. An answer of the wrong shape, with its lines swapped or
// ending in ERROR, has to end at pinType 0 and not inserted.
TEST(OptionParseTest, SimAnswer) {
  struct Case {
    Lines lines;
    bool decided;
    int pinType;
    bool inserted;
    // -1 means the count was left alone, since the loop stores -1 before the call; 0 would not do,
    // as it is a real count in the SIM PUK row.
    int pinTries, pukTries;
  };
  const Case cases[] = {
      // Decided: the +CPIN value whole, the tries of _OERCN, blanks or none.
      {{L"+CPIN: READY", L"_OERCN: 3, 10", L"OK"}, true, 3, true, 3, 10},
      {{L"+CPIN: SIM PIN", L"_OERCN: 2, 10", L"OK"}, true, 4, true, 2, 10},
      {{L"+CPIN: SIM PIN2", L"_OERCN: 3,10", L"OK"}, true, 5, true, 3, 10},
      {{L"+CPIN: SIM PUK", L"_OERCN: 0, 9", L"OK"}, true, 6, true, 0, 9},
      {{L"+CPIN: PH-CORP PIN", L"_OERCN:03,010", L"OK"}, true, 7, true, 3, 10},
      {{L"+CPIN:READY", L"_OERCN: 3", L"OK"}, true, 3, true, -1, -1},  // one value: tries kept
      {{L"+CPIN: PH-NET PIN", L"_OERCN: 3, 10", L"OK"}, true, 0, true, 3, 10},
      // Not decided: the first line that names the SIM's trouble.
      {{L"+CME ERROR: SIM busy"}, false, 2, true, -1, -1},
      {{L"+CME ERROR: SIM not inserted"}, false, 1, false, -1, -1},
      {{L"+CME ERROR: SIM failure"}, false, 1, false, -1, -1},
      {{L"+CPIN: READY", L"OK"}, false, 0, false, -1, -1},  // no _OERCN line
      {{L"_OERCN: 3, 10", L"+CPIN: READY", L"OK"}, false, 0, false, -1, -1},
      {{L"+CPIN: READY", L"_OERCN: 3, 10", L"ERROR"}, false, 0, false, -1, -1},
      {{}, false, 0, false, -1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines.empty() ? L"(none)" : c.lines[0]);
    MBB::SimStatus status;
    status.pinTriesRemaining = -1;
    status.pukTriesRemaining = -1;
    EXPECT_EQ(Option::ApplySimAnswer(c.lines, status), c.decided);
    EXPECT_EQ(status.pinType, c.pinType);
    EXPECT_EQ(status.simInserted, c.inserted);
    EXPECT_EQ(status.pinTriesRemaining, c.pinTries);
    EXPECT_EQ(status.pukTriesRemaining, c.pukTries);
  }
  MBB::SimStatus status;
  // A count that is not a number throws instead of returning false, so a caller has to be ready
  // for both ways of failing.
  EXPECT_THROW(Option::ApplySimAnswer({L"+CPIN: READY", L"_OERCN: x, 10", L"OK"}, status),
               boost::bad_lexical_cast);
}

TEST(OptionParseTest, TechnologyPreference) {
  // The number before the comma picks the preference: 0 gives 4, 2 gives 3, 1 gives 2, 3 gives 1
  // and 5 gives 0. The last row shows that the second value may be missing.
  const std::pair<const wchar_t*, int> gets[] = {
      {L"_OPSYS: 0,2", 4}, {L"_OPSYS: 2,2", 3}, {L"_OPSYS: 1,2", 2},
      {L"_OPSYS: 3,2", 1}, {L"_OPSYS: 5,2", 0}, {L"_OPSYS:3", 1},
  };
  for (const auto& [line, preference] : gets) {
    int value = -1;
    EXPECT_TRUE(Option::ParsePreference({line, L"OK"}, value)) << line;
    EXPECT_EQ(value, preference) << line;
  }
  int value = -1;
  EXPECT_FALSE(Option::ParsePreference({L"_OPSYS:", L"OK"}, value));
  // A line with the right tag and no number fails and still overwrites the caller's value: -1 has
  // become 0.
  EXPECT_EQ(value, 0);
  EXPECT_FALSE(Option::ParsePreference({L"ERROR"}, value));
  EXPECT_FALSE(Option::ParsePreference({L"+COPS: 0", L"OK"}, value));
  // Set, and the round trip through the modem's mode.
  const std::pair<int, int> sets[] = {{4, 0}, {3, 2}, {2, 1}, {1, 3}, {0, 3}, {9, 3}};
  for (const auto& [preference, mode] : sets) EXPECT_EQ(Option::OpsysModeOf(preference), mode);
  // Starts at 1 because 0 does not survive the trip: it is sent as mode 3, which reads back as 1.
  // Preference 4, by contrast, becomes mode 0, the line "_OPSYS: 0,2" and 4 again.
  for (int preference = 1; preference <= 4; ++preference) {
    const std::wstring line =
        L"_OPSYS: " + std::to_wstring(Option::OpsysModeOf(preference)) + L",2";
    ASSERT_TRUE(Option::ParsePreference({line, L"OK"}, value));
    EXPECT_EQ(value, preference);
  }
}

// The two results come from different lines. A non-zero _OWCTI value decides networkCap (1, 2, 3,
// 4 give 4, 6, 7, 8); at 0 the second value of _OCTI does, so "1,2" gives 2. The second value of
// _OPSYS decides domainCap: 0, 1, 2 give 1, 2, 3, and 7 gives 0.
TEST(OptionParseTest, RadioTechnologyAndDomain) {
  struct Case {
    Lines lines;
    // One of the two values is enough for true, as the rows with an empty _OWCTI or a short _OPSYS
    // show.
    bool read;
    int networkCap, domainCap;
  };
  const Case cases[] = {
      {{L"_OCTI: 1,3", L"_OWCTI: 4", L"_OPSYS: 3,2", L"OK"}, true, 8, 3},
      {{L"_OCTI: 1,3", L"_OWCTI: 3", L"_OPSYS: 3,0", L"OK"}, true, 7, 1},
      {{L"_OCTI: 1,3", L"_OWCTI: 2", L"_OPSYS: 3,1", L"OK"}, true, 6, 2},
      {{L"_OCTI: 1,0", L"_OWCTI: 1", L"_OPSYS: 1,2", L"OK"}, true, 4, 3},
      {{L"_OCTI:1,3", L"_OWCTI:4", L"_OPSYS:3,2", L"OK"}, true, 8, 3},  // no blanks
      // No 3G cell: the 2G technology.
      {{L"_OCTI: 1,3", L"_OWCTI: 0", L"_OPSYS: 0,2", L"OK"}, true, 3, 3},
      {{L"_OCTI: 1,2", L"_OWCTI: 0", L"_OPSYS: 0,2", L"OK"}, true, 2, 3},
      {{L"_OCTI: 0, 1", L"_OWCTI: 0", L"_OPSYS: 0, 2", L"OK"}, true, 1, 3},
      {{L"_OCTI: 1,0", L"_OWCTI: 0", L"_OPSYS: 0,7", L"OK"}, true, 0, 0},
      // An _OCTI line without an _OWCTI value: no technology, the domain
      // is still read.
      {{L"_OCTI: 1,3", L"_OWCTI:", L"_OPSYS: 3,2", L"OK"}, true, 0, 3},
      {{L"_OCTI: 1,3", L"_OWCTI: 4", L"_OPSYS: 3", L"OK"}, true, 8, 0},
      {{L"_OCTI: 1", L"_OWCTI:", L"_OPSYS:", L"OK"}, false, 0, 0},
      {{L"_OCTI: 1,3", L"_OPSYS: 3,2", L"OK"}, false, 0, 0},  // fewer than four lines
      {{L"_OCTI: 1,3", L"_OWCTI: 4", L"_OPSYS: 3,2", L"ERROR"}, false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines[0] + L" / " + c.lines[1]);
    // 99 is expected nowhere, so the refused rows prove that both outputs are set to 0 even then.
    int32_t networkCap = 99, domainCap = 99;
    EXPECT_EQ(Option::ParseRadio(c.lines, networkCap, domainCap), c.read);
    EXPECT_EQ(networkCap, c.networkCap);
    EXPECT_EQ(domainCap, c.domainCap);
  }
}

TEST(OptionParseTest, HardwareVersionAndCallPolls) {
  std::wstring version = L"kept";
  // The version is the text up to the comma, and the tag matches in either case, as the lower-case
  // _ohwv below shows.
  EXPECT_TRUE(Option::ParseHardwareVersion({L"_OHWV: 2.0, 0", L"OK"}, version));
  EXPECT_EQ(version, L"2.0");
  EXPECT_TRUE(Option::ParseHardwareVersion({L"_ohwv:1.1", L"OK"}, version));
  EXPECT_EQ(version, L"1.1");
  EXPECT_FALSE(Option::ParseHardwareVersion({L"_OHWV:", L"OK"}, version));
  EXPECT_FALSE(Option::ParseHardwareVersion({L"ERROR"}, version));
  // Both failed reads above must leave the last good version in place, unlike the preference
  // reader.
  EXPECT_EQ(version, L"1.1");

  // Here 0 means ready, the reverse of _OWANDATA below, where 1 does.
  EXPECT_TRUE(Option::IsCallAddressReady({L"_OHCIP: 0", L"OK"}));
  EXPECT_FALSE(Option::IsCallAddressReady({L"_OHCIP: 1", L"OK"}));
  EXPECT_FALSE(Option::IsCallAddressReady({L"ERROR"}));
  EXPECT_FALSE(Option::IsCallAddressReady({}));

  const struct {
    Lines lines;
    bool ready;
  } wanData[] = {
      {{L"_OWANDATA: 1, 10.167.20.238, 0.0.0.0, 139.130.4.4, 203.50.2.71, 0.0.0.0, 0.0.0.0, "
        L"72000",
        L"OK"},
       true},
      {{L"_OWANDATA: 1, 49.179.102.244, 0.0.0.0, 211.29.132.12, 61.88.88.88, 0.0.0.0, "
        L"0.0.0.0,144000",
        L"OK"},
       true},
      {{L"_OWANDATA:1,10.0.0.1", L"OK"}, true},
      {{L"_OWANDATA: 2, 10.0.0.1", L"OK"}, false},
      {{L"_OWANDATA:", L"OK"}, false},
      {{L"ERROR"}, false},
      {{L"+CME ERROR: 30"}, false},
  };
  for (const auto& c : wanData) EXPECT_EQ(Option::IsWanDataReady(c.lines), c.ready) << c.lines[0];

  EXPECT_TRUE(Option::IsStorageReady({L"+CPMS: 0,30,0,30,0,30", L"OK"}));
  EXPECT_FALSE(Option::IsStorageReady({L"+CME ERROR: SIM busy"}));
  EXPECT_FALSE(Option::IsStorageReady({L"OK"}));
}

TEST(OptionParseTest, DriverBuffersGoIntoTheirFields) {
  // Six 32-bit numbers with the low byte first: 10 27 00 00 is 0x2710, or 10000. The last is
  // 4294967295, beyond a signed 32-bit field, so INT32_MAX is expected rather than -1.
  const uint8_t statistics[24] = {0x04, 0x03, 0x02, 0x01,   // bytes sent
                                  0x10, 0x27, 0x00, 0x00,   // bytes received 10000
                                  0x03, 0x00, 0x00, 0x00,   // frames sent
                                  0x04, 0x00, 0x00, 0x00,   // frames received
                                  0x05, 0x00, 0x00, 0x00,   // errors
                                  0xFF, 0xFF, 0xFF, 0xFF};  // duration: clamped
  MBB::ConnectionStatus status;
  Option::ApplyDriverStatistics(statistics, status);
  EXPECT_EQ(status.BytesXmited, 0x01020304);
  EXPECT_EQ(status.BytesRcved, 10000);
  EXPECT_EQ(status.FramesXmited, 3);
  EXPECT_EQ(status.FramesRcved, 4);
  EXPECT_EQ(status.Errors, 5);
  EXPECT_EQ(status.ConnectDuration, INT32_MAX);
  EXPECT_EQ(status.Status, 8);  // not touched by the statistics

  // Two such numbers, the status and the reason. 34 12 00 80 is 0x80001234, or 2147488308, just
  // above INT32_MAX, so it is clamped as well.
  const uint8_t state[8] = {0x01, 0, 0, 0, 0x34, 0x12, 0, 0x80};
  Option::ApplyDriverState(state, status);
  EXPECT_EQ(status.Status, 1);
  EXPECT_EQ(status.Reason, INT32_MAX);
  EXPECT_EQ(status.BytesRcved, 10000);
}

}  // namespace
