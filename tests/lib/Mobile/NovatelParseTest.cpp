// The Novatel answers as the modems write them ("$NWPINR: PIN1, 3",
// "$NWRAT: 0,2,3", "$CNTI: 0,HSDPA", as quoted by other modem programs'
// Novatel support), with and without blanks.

#include <gtest/gtest.h>

#include "lib/Mobile/NovatelParse.h"

namespace {

namespace Novatel = KC::Mobile::At::Novatel;
using Lines = std::vector<std::wstring>;

// Each row feeds one complete answer, final result line included, to ApplySimAnswer and checks
// both the return value and what was left in the status. A row counts as decided only when the
// +CPIN line comes first, the $NWPINR line follows and OK ends the answer; the same lines swapped,
// or one of them missing, give false.
TEST(NovatelParseTest, SimAnswerOfCpinAndNwpinr) {
  // Must stay a number that no row expects as a real count: 0 is a valid result (PIN1, 0), so zero
  // could not show that a field was left alone.
  constexpr int kUnset = -7;
  struct Case {
    const char* what;
    Lines lines;
    // False does not mean the status is untouched: the "SIM busy" error still yields type 2 with
    // the SIM inserted, and "SIM failure" yields type 1 without one.
    bool decided;
    int pinType;
    bool inserted;
    int pinTries;
    int pukTries;
  };
  const Case cases[] = {
      {"ready", {L"+CPIN: READY", L"$NWPINR: PIN1, 3", L"OK"}, true, 3, true, 3, kUnset},
      {"PIN asked", {L"+CPIN: SIM PIN", L"$NWPINR: PIN1, 2", L"OK"}, true, 4, true, 2, kUnset},
      // The answer counts the PIN only: the PUK's tries are not taken from it.
      {"PUK asked", {L"+CPIN: SIM PUK", L"$NWPINR: PIN1, 0", L"OK"}, true, 6, true, 0, kUnset},
      {"no blanks, lower case",
       {L"+cpin:SIM PIN", L"$nwpinr:PIN1,1", L"OK"},
       true,
       4,
       true,
       1,
       kUnset},
      {"PIN2 tries are not the PIN's",
       {L"+CPIN: SIM PIN2", L"$NWPINR: PIN2, 3", L"OK"},
       true,
       5,
       true,
       kUnset,
       kUnset},
      {"a PUK count where a firmware gives one",
       {L"+CPIN: SIM PUK", L"$NWPINR: PUK1, 9", L"OK"},
       true,
       6,
       true,
       kUnset,
       9},
      {"tries that are no number",
       {L"+CPIN: READY", L"$NWPINR: PIN1, x", L"OK"},
       true,
       3,
       true,
       kUnset,
       kUnset},
      {"corporate PIN",
       {L"+CPIN: PH-CORP PIN", L"$NWPINR: PIN1, 3", L"OK"},
       true,
       7,
       true,
       3,
       kUnset},
      {"no SIM", {L"+CME ERROR: SIM not inserted"}, false, 1, false, kUnset, kUnset},
      {"SIM failure", {L"+CME ERROR: SIM failure"}, false, 1, false, kUnset, kUnset},
      {"SIM busy", {L"+CME ERROR: SIM busy"}, false, 2, true, kUnset, kUnset},
      {"firmware without $NWPINR", {L"+CPIN: READY", L"ERROR"}, false, 0, false, kUnset, kUnset},
      {"$NWPINR line missing", {L"+CPIN: READY", L"OK"}, false, 0, false, kUnset, kUnset},
      {"lines swapped",
       {L"$NWPINR: PIN1, 3", L"+CPIN: READY", L"OK"},
       false,
       0,
       false,
       kUnset,
       kUnset},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MBB::SimStatus status;
    // Both counts are preset because an answer fills at most one of them: "PIN1, 2" sets the PIN's
    // to 2 and must leave the PUK's at -7, while "PUK1, 9" does the reverse.
    status.pinTriesRemaining = kUnset;
    status.pukTriesRemaining = kUnset;
    EXPECT_EQ(Novatel::ApplySimAnswer(c.lines, status), c.decided);
    EXPECT_EQ(status.pinType, c.pinType);
    EXPECT_EQ(status.simInserted, c.inserted);
    EXPECT_EQ(status.pinTriesRemaining, c.pinTries);
    EXPECT_EQ(status.pukTriesRemaining, c.pukTries);
  }
}

TEST(NovatelParseTest, TechnologyPreferenceOfNwrat) {
  struct Case {
    Lines lines;
    // Tells whether the answer had the right form, not whether its mode was understood: "3,2,0" is
    // read successfully yet leaves the preference as it was.
    bool read;
    int preference;  // starts at 9
  };
  const Case cases[] = {
      {{L"$NWRAT: 0,2,3", L"OK"}, true, 1},  // automatic
      {{L"$NWRAT: 1,2,4", L"OK"}, true, 4},  // GSM only
      {{L"$NWRAT: 2,2,3", L"OK"}, true, 2},  // WCDMA only
      {{L"$NWRAT:2,1,0", L"OK"}, true, 2},
      {{L"$NWRAT: 3,2,0", L"OK"}, true, 9},  // a mode it does not know: unchanged
      {{L"$NWRAT: x,2,0", L"OK"}, true, 9},
      {{L"$NWRAT: 0,2", L"OK"}, true, 1},  // three fields with the prefix
      {{L"$NWRAT: 0", L"OK"}, false, 9},
      {{L"$NWRAT: 0,2,3", L"ERROR"}, false, 9},
      {{L"OK"}, false, 9},
      {{L"+CSQ: 17,99", L"OK"}, false, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.lines));
    // 9 is no preference that a known mode maps to, so finding it afterwards proves that nothing
    // was written.
    int preference = 9;
    EXPECT_EQ(Novatel::ParseNwratPreference(c.lines, preference), c.read);
    EXPECT_EQ(preference, c.preference);
  }
}

TEST(NovatelParseTest, PreferenceRoundTripsThroughNwratModes) {
  // Sent, then read back as the modem keeps it: automatic with 2G
  // preferred (3) has no mode of its own and comes back as automatic.
  const struct {
    // Preferences outside 1 to 4 are covered too: 0 and 7 fall back to mode 0 and so come back as
    // 1.
    int asked, mode, readBack;
  } cases[] = {{1, 0, 1}, {2, 2, 2}, {3, 0, 1}, {4, 1, 4}, {0, 0, 1}, {7, 0, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    EXPECT_EQ(Novatel::NwratModeOfPreference(c.asked), c.mode);
    // Takes the mode from the table, not from the call above, so a fault in one direction is not
    // reported as a fault in the other.
    EXPECT_EQ(Novatel::PreferenceOfNwratMode(c.mode), c.readBack);
  }
}

// Checks the name table by itself first, then whole answers, in which the technology comes from
// the $CNTI line and the domain from the second value of $NWRAT.
TEST(NovatelParseTest, RadioTechnologyOfCntiAndNwrat) {
  const struct {
    const wchar_t* name;
    int code;
  } names[] = {{L"HSPA+", 10}, {L"HSPA+DC", 11}, {L"HSUPA", 7}, {L"HSDPA", 6}, {L"UMTS", 4},
               {L"EDGE", 3},   {L"GPRS", 2},     {L"GSM", 1},   {L"hsdpa", 6}, {L"Edge", 3},
               {L"HSPA", 0},   {L"LTE", 0},      {L"NONE", 0},  {L"GSM ", 0},  {L"", 0}};
  // Names match whole and regardless of case: "hsdpa" gives 6, but "GSM " with its trailing blank
  // gives 0, and "HSPA" is not taken for "HSPA+".
  for (const auto& n : names) EXPECT_EQ(Novatel::RadioTechnologyOfCnti(n.name), n.code) << n.name;

  struct Case {
    Lines lines;
    bool known;
    // In the well-formed rows the domain is the second $NWRAT value plus one, so 0, 1 and 2 give
    // 1, 2 and 3, while 7 gives 0. It is filled even where the technology is unknown, as the NONE
    // row shows.
    int network, domain;
  };
  const Case cases[] = {
      {{L"$CNTI: 0,HSDPA", L"$NWRAT: 0,2,3", L"OK"}, true, 6, 3},
      {{L"$CNTI: 0,UMTS", L"$NWRAT: 2,1,3", L"OK"}, true, 4, 2},
      {{L"$CNTI:0,EDGE", L"$NWRAT:1,0,4", L"OK"}, true, 3, 1},
      {{L"$CNTI: 0,HSPA+", L"$NWRAT: 0,2,3", L"OK"}, true, 10, 3},
      {{L"$CNTI: 0,NONE", L"$NWRAT: 0,2,0", L"OK"}, false, 0, 3},
      {{L"$CNTI: 0,GSM", L"$NWRAT: 0,7,4", L"OK"}, true, 1, 0},
      {{L"$CNTI: 0,GSM", L"ERROR"}, false, 0, 0},
      {{L"$NWRAT: 0,2,3", L"$CNTI: 0,GSM", L"OK"}, false, 0, 0},
      {{L"$CNTI: 0,GSM", L"OK"}, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.lines));
    // Both start at 5, which no row expects, so the rows ending in 0,0 show that a malformed
    // answer clears the outputs instead of leaving old values behind.
    int32_t network = 5, domain = 5;
    EXPECT_EQ(Novatel::ParseRadioTechnology(c.lines, network, domain), c.known);
    EXPECT_EQ(network, c.network);
    EXPECT_EQ(domain, c.domain);
  }
}

}  // namespace
