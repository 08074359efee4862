// The readers of the ZTE dialect over the answers ZTE modems give (the
// forms ModemManager's ZTE support and ZTE's command references record),
// cut into lines as the engine cuts them.

#include <gtest/gtest.h>

#include <boost/lexical_cast.hpp>

#include <string>
#include <vector>

#include "lib/Mobile/ZTEParse.h"
#include "tests/lib/Mobile/RealAnswers.h"

namespace {

namespace ZTE = KC::Mobile::At::ZTE;
using real_answers::Framed;
using real_answers::LinesOf;

// Runs the ZTE readers over tables of modem answers and checks both what they return and what they
// write. Each raw answer is cut by LinesOf and handed to one reader, and SCOPED_TRACE names the
// row when a check fails. Outputs are mostly seeded with -1 or "kept", so a row can tell a reader
// that writes 0 from one that leaves its argument alone. The tests share no state and may run in
// any order.
TEST(ZTEParse, SimAnswers) {
  struct Row {
    std::string raw;
    // The expected return value: true only for rows with both a state and a +ZPINPUK line. False
    // does not mean the status is untouched, since "SIM busy" returns false and still sets pinType
    // 2 and inserted.
    bool decided;
    int pinType;
    bool inserted;
    // -1 means the counts were left as seeded. "+ZPINPUK: 3" carries just one count, and then
    // neither is written, not even the 3.
    int pinTries, pukTries;
  } rows[] = {
      {Framed({"+CPIN: READY", "+ZPINPUK: 3,10"}), true, 3, true, 3, 10},
      {Framed({"+CPIN: SIM PIN", "+ZPINPUK: 2,10"}), true, 4, true, 2, 10},
      {Framed({"+CPIN: SIM PUK", "+ZPINPUK: 0,9"}), true, 6, true, 0, 9},
      {Framed({"+CPIN: SIM PIN2", "+ZPINPUK: 3,10"}), true, 5, true, 3, 10},
      {Framed({"+cpin: ready", "+zpinpuk: 03, 10"}), true, 3, true, 3, 10},  // case, blanks, zeros
      {Framed({"+CPIN: READY", "+ZPINPUK: 3"}), true, 3, true, -1, -1},      // tries kept
      {Framed({"+CPIN: READY"}), false, 0, false, -1, -1},                   // no +ZPINPUK
      {"\r\n+CME ERROR: SIM busy\r\n", false, 2, true, -1, -1},
      {"\r\n+CME ERROR: sim BUSY\r\n", false, 2, true, -1, -1},
      {"\r\n+CME ERROR: SIM not inserted\r\n", false, 1, false, -1, -1},
      {"\r\n+CME ERROR: SIM failure\r\n", false, 1, false, -1, -1},
      {"\r\n+CME ERROR: 10\r\n", false, 0, false, -1, -1},  // numeric errors tell nothing
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.raw);
    MBB::SimStatus status;
    // pinType and simInserted are not seeded, so for them a row cannot tell a default from a
    // written 0 or false.
    status.pinTriesRemaining = -1;
    status.pukTriesRemaining = -1;
    EXPECT_EQ(ZTE::ApplySimAnswer(LinesOf(row.raw), status), row.decided);
    EXPECT_EQ(status.pinType, row.pinType);
    EXPECT_EQ(status.simInserted, row.inserted);
    EXPECT_EQ(status.pinTriesRemaining, row.pinTries);
    EXPECT_EQ(status.pukTriesRemaining, row.pukTries);
  }
  MBB::SimStatus status;
  // A count that is no number throws instead of returning false, so callers need to be ready for
  // the exception.
  EXPECT_THROW(ZTE::ApplySimAnswer(LinesOf(Framed({"+CPIN: READY", "+ZPINPUK: x,10"})), status),
               boost::bad_lexical_cast);
}

TEST(ZTEParse, TechnologyPreferenceRoundTrip) {
  // Every code goes out as the modem's (mode, order) and reads back as itself.
  for (int code = 1; code <= 6; ++code) {
    SCOPED_TRACE(code);
    const auto [mode, order] = ZTE::ZsntArguments(code);
    // For example, if code 3 goes out as (0, 1), the answer becomes "+ZSNT: 0,0,1", which the
    // table of the next test also reads as 3.
    int read = -1;
    ASSERT_TRUE(ZTE::ParseZsnt(
        LinesOf(Framed({"+ZSNT: " + std::to_string(mode) + ",0," + std::to_string(order)})), read));
    EXPECT_EQ(read, code);
  }
  // Codes on either side of 1 to 6 fall back to (0, 0), which reads back as 1, so the round trip
  // holds only inside that range.
  EXPECT_EQ(ZTE::ZsntArguments(0), std::make_pair(0, 0));
  EXPECT_EQ(ZTE::ZsntArguments(7), std::make_pair(0, 0));
}

TEST(ZTEParse, TechnologyPreferenceAnswers) {
  struct Row {
    std::string raw;
    // Tells whether the line was taken as a +ZSNT answer, not whether its values are known:
    // "0,0,7" is read, with preference 0.
    bool read;
    int preference;
  } rows[] = {
      {Framed({"+ZSNT: 0,0,0"}), true, 1},  // automatic
      {Framed({"+ZSNT: 0,0,2"}), true, 1},  // WCDMA first
      {Framed({"+ZSNT: 0,0,1"}), true, 3},  // GSM first
      {Framed({"+ZSNT: 0,0,3"}), true, 5},
      {Framed({"+ZSNT: 1,0,0"}), true, 4},  // GSM only
      {Framed({"+ZSNT: 2,0,0"}), true, 2},  // WCDMA only
      {Framed({"+ZSNT: 6,0,0"}), true, 6},  // LTE only
      {Framed({"+ZSNT:0,0,2"}), true, 1},   // no blank after the colon
      {Framed({"+ZSNT: 0,0,7"}), true, 0},  // an order it does not know
      {Framed({"+ZSNT: 5,0,0"}), true, 0},
      {Framed({"+ZSNT: 0,0"}), false, 0},   // fewer than four fields
      {Framed({"+CSQ: 17,99"}), false, 0},  // not its answer
      {Framed({"+ZSNT: 0,0,2"}, "ERROR"), false, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.raw);
    // Rows that are not read expect 0 rather than -1: the reader resets its output even when it
    // returns false.
    int preference = -1;
    EXPECT_EQ(ZTE::ParseZsnt(LinesOf(row.raw), preference), row.read);
    EXPECT_EQ(preference, row.preference);
  }
}

TEST(ZTEParse, RadioTechnologies) {
  struct Row {
    std::string line;
    // The two are judged separately: "GPRS/EDGE" with "CS_ONLY" gives network 0 but still domain
    // 1. A missing domain gives 0.
    int network, domain;
  } rows[] = {
      {R"(+ZPAS: "UMTS","CS_PS")", 4, 3},
      {R"(+ZPAS: "HSDPA","CS_PS")", 6, 3},
      {R"(+ZPAS: "HSUPA","CS_PS")", 7, 3},
      {R"(+ZPAS: "HSPA","CS_PS")", 5, 3},
      {R"(+ZPAS: "HSPA+","PS_ONLY")", 10, 2},
      {R"(+ZPAS: "DC-HSPA+","PS_ONLY")", 11, 2},
      {R"(+ZPAS: "EDGE","CS_ONLY")", 3, 1},
      {R"(+ZPAS: "GPRS","CS_PS")", 2, 3},
      {R"(+ZPAS: "GSM","CS_ONLY")", 1, 1},
      {R"(+ZPAS: "LTE","PS_ONLY")", 12, 2},
      {R"(+ZPAS: "lte","PS_ONLY")", 0, 2},  // compared exactly
      {R"(+ZPAS: "GPRS/EDGE","CS_ONLY")", 0, 1},
      {R"(+ZPAS: "No Service","CS_ONLY")", 0, 1},
      {R"(+ZPAS: "Limited Service")", 0, 0},
      {R"(+ZPAS:"UMTS","CS_PS")", 4, 3},  // no blank after the colon
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    int32_t network = -1, domain = -1;
    EXPECT_TRUE(ZTE::ParseZpas(LinesOf(Framed({row.line})), network, domain));
    EXPECT_EQ(network, row.network);
    EXPECT_EQ(domain, row.domain);
  }
  int32_t network = -1, domain = -1;
  // Without any fields the reader returns false, yet it has already set both outputs to 0.
  EXPECT_FALSE(ZTE::ParseZpas(LinesOf(Framed({"+ZPAS"})), network, domain));
  EXPECT_EQ(network, 0);
  EXPECT_EQ(domain, 0);
  EXPECT_FALSE(ZTE::ParseZpas(LinesOf("\r\nERROR\r\n"), network, domain));
}

TEST(ZTEParse, HardwareVersionAndRadio) {
  std::wstring version = L"kept";
  // The version ends at the first blank, so the build number and date are dropped; quotes, as in
  // the next answer, stay.
  EXPECT_TRUE(ZTE::ParseGmr(LinesOf(Framed({"BD_MF821DV1.0.0B03 1 [Jan 01 2011]"})), version));
  EXPECT_EQ(version, L"BD_MF821DV1.0.0B03");
  EXPECT_TRUE(ZTE::ParseGmr(LinesOf(Framed({"\"MF821D\""})), version));
  EXPECT_EQ(version, L"\"MF821D\"");
  version = L"kept";
  // Unlike ParseZsnt and ParseZpas, a failed ParseGmr leaves the caller's value as it was.
  EXPECT_FALSE(ZTE::ParseGmr(LinesOf("\r\nOK\r\n"), version));
  EXPECT_FALSE(ZTE::ParseGmr(LinesOf("\r\nERROR\r\n"), version));
  EXPECT_EQ(version, L"kept");

  // Modes 0 and 4 count as off. False is also the result for an error or an unsplit line, so it
  // does not prove that the radio is on.
  EXPECT_FALSE(ZTE::CfunIsOff(LinesOf(Framed({"+CFUN: 1"}))));
  EXPECT_TRUE(ZTE::CfunIsOff(LinesOf(Framed({"+CFUN: 4"}))));
  EXPECT_TRUE(ZTE::CfunIsOff(LinesOf(Framed({"+CFUN: 0"}))));
  EXPECT_FALSE(ZTE::CfunIsOff(LinesOf(Framed({"+CFUN:4"}))));  // one field: not judged
  EXPECT_FALSE(ZTE::CfunIsOff(LinesOf("\r\nERROR\r\n")));
}

}  // namespace
