// The Sony Ericsson (Ericsson MBM) answer readers, in tables of answers.
// Lines marked "real" are replies of Ericsson MBM modems (MD300, MD400,
// F3507g) as other modem programs quote them in their tests and comments:
// "*ERINFO: 0,0,2", "*ERINFO: 0,2,0", "*EPIN: 3, 10, 3, 10" (PIN, PUK,
// PIN2, PUK2), "*E2SSN: <ICCID>", "+CFUN: 5" / "+CFUN: 6" (2G / 3G only).

#include <gtest/gtest.h>

#include <boost/lexical_cast.hpp>

#include <string>
#include <vector>

#include "lib/Mobile/SonyEricssonParse.h"

namespace {

namespace Se = KC::Mobile::At::SonyEricsson;
using Lines = std::vector<std::wstring>;

// The reader accepts an answer only when its last line is OK and the line directly before that
// carries the wanted prefix. The prefix is matched without regard to case, so "+cfun:" finds
// "+CFUN: 5", and the line comes back in its own spelling.
TEST(SonyEricssonParseTest, TheAnswerLineIsTheOneJustBeforeOk) {
  std::wstring line = L"kept";
  EXPECT_TRUE(Se::FindAnswerLine({L"+CFUN: 5", L"OK"}, L"+cfun:", line));
  EXPECT_EQ(line, L"+CFUN: 5");
  line = L"kept";
  EXPECT_FALSE(Se::FindAnswerLine({L"OK"}, L"+CFUN:", line));  // one line
  EXPECT_FALSE(Se::FindAnswerLine({L"+CFUN: 5", L"ERROR"}, L"+CFUN:", line));
  EXPECT_FALSE(Se::FindAnswerLine({L"OK", L"+CFUN: 5"}, L"+CFUN:", line));  // OK first
  // The value is there, but another line stands between it and OK. The reader does not search
  // further up, so this is refused.
  EXPECT_FALSE(Se::FindAnswerLine({L"+CFUN: 5", L"*EMWI: 0", L"OK"}, L"+CFUN:", line));
  // The marker was set once before the four refusals, so this one check proves that none of them
  // wrote to the output.
  EXPECT_EQ(line, L"kept");
  // Each character of the second argument separates, and a run of separators yields no empty
  // field. A value left out therefore moves the later ones forward: "3,, 10" gives 3 and 10, with
  // no gap between them.
  EXPECT_EQ(Se::SplitFields(L",,*EPIN: 3,, 10\r\n", L" :,\r\n"), (Lines{L"*EPIN", L"3", L"10"}));
}

// Two questions are asked of the same lines: whether the answer is complete, and whether it
// settles the SIM state. READY without its *EPIN line settles the state but is not complete, which
// lets a caller ask again before making do with it.
TEST(SonyEricssonParseTest, SimAnswers) {
  struct Case {
    const char* what;
    Lines lines;
    bool complete;
    // True as soon as a line settles the PIN type, even for an unknown code, which gives type 0.
    bool decided;
    int pinType;
    bool inserted;
    int pinTries;  // 99: left as it was
    int pukTries;
  };
  // The first two *EPIN values are the PIN and PUK counters, taken only when five values are
  // present. "*EPIN: 2,10,3,10,1" gives 2 and 10, while the same kind of line with four values
  // leaves both at 99.
  const Case cases[] = {
      {"ready, five values",
       {L"+CPIN: READY", L"*EPIN: 3, 10, 3, 10, 0", L"OK"},
       true,
       true,
       3,
       true,
       3,
       10},
      {"PIN asked, no blanks",
       {L"+CPIN: SIM PIN", L"*EPIN: 2,10,3,10,1", L"OK"},
       true,
       true,
       4,
       true,
       2,
       10},
      {"PUK asked, leading zeros",
       {L"+CPIN: SIM PUK", L"*EPIN:0,09,3,10,0", L"OK"},
       true,
       true,
       6,
       true,
       0,
       9},
      {"PIN2 is not PIN",
       {L"+cpin: SIM PIN2", L"*EPIN: 3, 10, 2, 10, 0", L"OK"},
       true,
       true,
       5,
       true,
       3,
       10},
      // real: four values only; the counters stay.
      {"four values",
       {L"+CPIN: READY", L"*EPIN: 3, 10, 3, 10", L"OK"},
       true,
       true,
       3,
       true,
       99,
       99},
      {"no *EPIN line", {L"+CPIN: READY", L"OK"}, false, true, 3, true, 99, 99},
      {"an unknown code",
       {L"+CPIN: PH-NET PIN", L"*EPIN: 3, 10, 3, 10, 0", L"OK"},
       true,
       true,
       0,
       true,
       3,
       10},
      {"SIM busy", {L"+CME ERROR: SIM busy"}, false, true, 2, true, 99, 99},
      {"no SIM", {L"+CME ERROR: SIM not inserted"}, false, true, 1, false, 99, 99},
      {"a later line wins",
       {L"+CME ERROR: SIM busy", L"+CME ERROR: SIM failure"},
       false,
       true,
       1,
       false,
       99,
       99},
      {"nothing that decides", {L"ERROR"}, false, false, 99, false, 99, 99},
      {"no answer", {}, false, false, 99, false, 99, 99},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MBB::SimStatus status;
    // 99 is a result no row expects from a real answer, so a field that was left alone can be told
    // from one that was written.
    status.pinType = 99;
    status.pinTriesRemaining = 99;
    status.pukTriesRemaining = 99;
    EXPECT_EQ(Se::IsCompleteSimAnswer(c.lines), c.complete);
    EXPECT_EQ(Se::ApplySimAnswer(c.lines, status), c.decided);
    EXPECT_EQ(status.pinType, c.pinType);
    EXPECT_EQ(status.simInserted, c.inserted);
    EXPECT_EQ(status.pinTriesRemaining, c.pinTries);
    EXPECT_EQ(status.pukTriesRemaining, c.pukTries);
  }
  // A counter that is not a number is not taken for one.
  MBB::SimStatus status;
  // Five values are needed to get as far as the counters. The failed conversion reaches the caller
  // as an exception, not as a false return.
  EXPECT_THROW(Se::ApplySimAnswer({L"+CPIN: READY", L"*EPIN: x, 10, 3, 10, 0", L"OK"}, status),
               boost::bad_lexical_cast);
}

// The return value says whether a CFUN value was read, not whether it names a preference. "+CFUN:
// 4" returns true and leaves the preference as it was, so a caller has to give it a starting
// value.
TEST(SonyEricssonParseTest, TechnologyPreferenceBothWays) {
  struct Case {
    Lines lines;
    bool read;
    int preference;  // 77: left as it was
  };
  const Case cases[] = {
      {{L"+CFUN: 5", L"OK"}, true, 4},       // real: GSM only
      {{L"+CFUN: 6", L"OK"}, true, 2},       // real: WCDMA only
      {{L"+CFUN: 1", L"OK"}, true, 1},       // real
      {{L"+CFUN:1", L"OK"}, true, 1},        // no blank
      {{L"+CFUN: 4", L"OK"}, true, 77},      // radio off
      {{L"+CFUN: 0", L"OK"}, true, 77},      // minimum functionality
      {{L"+CFUN: ", L"OK"}, false, 77},      // no value
      {{L"+CFUN: 5", L"ERROR"}, false, 77},  // no OK
      {{L"OK"}, false, 77},
  };
  for (const auto& c : cases) {
    // front() needs at least one line, so this table cannot hold an empty answer as the SIM table
    // does.
    SCOPED_TRACE(c.lines.front());
    int preference = 77;
    EXPECT_EQ(Se::ParseTechnologyPreference(c.lines, preference), c.read);
    EXPECT_EQ(preference, c.preference);
  }
  EXPECT_EQ(Se::CfunOfPreference(4), 5);
  EXPECT_EQ(Se::CfunOfPreference(2), 6);
  EXPECT_EQ(Se::CfunOfPreference(1), 1);
  // 5 and 6 are CFUN values, not preferences; refusing them shows that the two number ranges are
  // not mixed up.
  for (int refused : {0, 3, 5, 6, -1}) EXPECT_EQ(Se::CfunOfPreference(refused), -1) << refused;
  // A set preference reads back as itself.
  for (int preference : {1, 2, 4}) {
    // 0 is none of the preferences tried, so a match can only come from the parser. Preference 4,
    // for example, becomes "+CFUN: 5" and is read back as 4.
    int back = 0;
    const std::wstring line = L"+CFUN: " + std::to_wstring(Se::CfunOfPreference(preference));
    ASSERT_TRUE(Se::ParseTechnologyPreference({line, L"OK"}, back));
    EXPECT_EQ(back, preference);
  }
}

// Only 0 and 4 count as off. 5 and 6 are a radio that is on with a restricted technology, and
// treating them as off would lose the user's choice.
TEST(SonyEricssonParseTest, TheRadioIsTurnedOnOnlyWhenItIsOff) {
  struct Case {
    Lines lines;
    bool read;
    int value;
    bool off;
  };
  const Case cases[] = {
      {{L"+CFUN: 0", L"OK"}, true, 0, true},  {{L"+CFUN: 4", L"OK"}, true, 4, true},
      {{L"+CFUN: 1", L"OK"}, true, 1, false}, {{L"+CFUN: 5", L"OK"}, true, 5, false},
      {{L"+CFUN: 6", L"OK"}, true, 6, false}, {{L"+CFUN: on", L"OK"}, false, -1, false},
      {{L"+CFUN:5", L"OK"}, true, 5, false},  // no blank
      {{L"ERROR"}, false, -1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines.front());
    int value = -1;
    // Text in place of the number, as in "+CFUN: on", gives false and leaves -1; unlike a bad SIM
    // counter it does not throw.
    EXPECT_EQ(Se::ParseCfunValue(c.lines, value), c.read);
    EXPECT_EQ(value, c.value);
    // The value is judged only after a successful read, so an unreadable answer never counts as
    // radio off.
    EXPECT_EQ(c.read && Se::IsRadioOff(value), c.off);
  }
}

TEST(SonyEricssonParseTest, RadioTechnology) {
  struct Case {
    Lines lines;
    bool read;
    int networkCap;
  };
  // The third value decides when it is not 0: 1 gives 4 and 2 gives 5. Otherwise the second does:
  // 1 gives 2 and 2 gives 3. So "0,2,1" ends as 4, although its second value alone would give 3.
  const Case cases[] = {
      {{L"*ERINFO: 0,0,2", L"OK"}, true, 5},  // real: HSDPA
      {{L"*ERINFO: 0,2,0", L"OK"}, true, 3},  // real: EDGE
      {{L"*ERINFO: 1,1,1", L"OK"}, true, 4},  // UMTS wins over GPRS
      {{L"*ERINFO: 0,2,1", L"OK"}, true, 4},   {{L"*ERINFO: 0,1,0", L"OK"}, true, 2},  // GPRS
      {{L"*ERINFO: 0,0,0", L"OK"}, true, 0},                                           // no service
      {{L"*ERINFO:0, 02, 0", L"OK"}, true, 3},  // blanks and a leading zero
      {{L"*ERINFO: 0,2", L"OK"}, true, 0},      // too few values: read, nothing known
      {{L"*ERINFO:", L"OK"}, false, 0},        {{L"*ERINFO: 0,0,2", L"ERROR"}, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines.front());
    // Starting from 0, a refused answer and one without service end with the same number; only the
    // return value tells them apart.
    int32_t networkCap = 0;
    EXPECT_EQ(Se::ParseRadioTechnology(c.lines, networkCap), c.read);
    EXPECT_EQ(networkCap, c.networkCap);
  }
}

TEST(SonyEricssonParseTest, IccidAndDriverState) {
  std::wstring iccid = L"kept";
  EXPECT_TRUE(Se::ParseIccid({L"*E2SSN: 8946204604400010712", L"OK"}, iccid));  // the real form
  EXPECT_EQ(iccid, L"8946204604400010712");
  // Quotes around the number are dropped, so both forms give the same plain digits.
  EXPECT_TRUE(Se::ParseIccid({L"*E2SSN: \"89014103211118510720\"", L"OK"}, iccid));
  EXPECT_EQ(iccid, L"89014103211118510720");
  iccid = L"kept";
  EXPECT_TRUE(Se::ParseIccid({L"*E2SSN:89014103211118510721", L"OK"}, iccid));
  EXPECT_EQ(iccid, L"89014103211118510721");
  iccid = L"kept";
  EXPECT_FALSE(Se::ParseIccid({L"*E2SSN: ", L"OK"}, iccid));
  EXPECT_FALSE(Se::ParseIccid({L"+CME ERROR: SIM not inserted"}, iccid));
  EXPECT_EQ(iccid, L"kept");

  MBB::ConnectionStatus status;
  // Two 32-bit numbers, lowest byte first: bytes 1, 0, 0, 0 are the status 1, and 0x34, 0x12, 0, 0
  // are the reason 0x1234.
  const uint8_t connected[8] = {1, 0, 0, 0, 0x34, 0x12, 0, 0};
  ASSERT_TRUE(Se::ParseConnectionState(connected, 8, status));
  EXPECT_EQ(status.Status, 1);
  EXPECT_EQ(status.Reason, 0x1234);
  // 8 differs from the 1 in the buffer, so a refused call that still wrote the status would show.
  status.Status = 8;
  // One byte short of the two numbers is refused, and so is a null buffer even when the stated
  // size is right.
  EXPECT_FALSE(Se::ParseConnectionState(connected, 7, status));
  EXPECT_FALSE(Se::ParseConnectionState(nullptr, 8, status));
  EXPECT_EQ(status.Status, 8);
}

}  // namespace
