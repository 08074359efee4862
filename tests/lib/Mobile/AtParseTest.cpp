// The AT answer readers and the argument checks, over tables of answers as
// a modem gives them (the final line included) and the records they give.
// SMS listings carry PDUs built by an independent implementation, libgammu
// through its Python binding.

#include <gtest/gtest.h>

#include <boost/lexical_cast.hpp>

#include <sstream>
#include <string>
#include <vector>

#include "lib/Mobile/AtParse.h"
#include "platform/cp/CodePage.h"
#include "tests/support/Support.h"

namespace {

namespace At = KC::Mobile::At;
using Lines = std::vector<std::wstring>;

// Each wide character is cut down to one char, which keeps ASCII only. It serves trace output for
// rows in plain ASCII; tables with other text use plat::cp::Utf8.
std::string Narrow(const std::wstring& ascii) {
  return std::string(ascii.begin(), ascii.end());
}

// The brackets make blanks at the ends visible, so that " OK" and "OK " can be told apart in a
// failure message. An empty answer shows as empty text.
std::string Show(const Lines& lines) {
  std::string out;
  for (const auto& line : lines) out += "[" + plat::cp::Utf8(line) + "]";
  return out;
}

// ---------------------------------------------------------------------------
// OK and the line before it

TEST(AtParseLines, OkIsAWholeLineAndTheFirstOneCounts) {
  // One index drives all the expectations: -1 means no OK and 0 means an OK with nothing before
  // it, and both give an empty line before. In {"x", "OK", "y", "OK"} the index is 1, so the line
  // before is "x" and the later pair is ignored.
  struct Row {
    Lines lines;
    int ok;
    std::wstring before;
    bool read;  // ReadLineBeforeOk
  };
  const Row rows[] = {
      {{}, -1, L"", false},
      {{L"OK"}, 0, L"", false},
      {{L"ERROR"}, -1, L"", false},
      {{L"460011234567890", L"OK"}, 1, L"460011234567890", true},
      {{L"a", L"b", L"OK"}, 2, L"b", true},
      {{L"OKAY", L"ok", L" OK", L"OK "}, -1, L"", false},  // only "OK" exactly
      {{L"x", L"OK", L"y", L"OK"}, 1, L"x", true},
      {{L"OK", L"stray"}, 0, L"", false},
      {{L"+CME ERROR: 10"}, -1, L"", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(Show(row.lines));
    EXPECT_EQ(At::FindOk(row.lines), row.ok);
    EXPECT_EQ(At::HasOk(row.lines), row.ok >= 0);
    EXPECT_EQ(At::LineBeforeOk(row.lines), row.before);
    // The preset text tells "left alone" from "set to empty". ReadLineBeforeOk may write only when
    // it returns true, which needs the OK at index 1 or later.
    std::wstring value = L"unchanged";
    EXPECT_EQ(At::ReadLineBeforeOk(row.lines, value), row.read);
    EXPECT_EQ(value, row.read ? row.before : L"unchanged");
  }
}

// The fields are taken by position: manufacturer, model, serial number, revision. What the answer
// does not carry must survive the call, hence the port and the hardware version set beforehand.
TEST(AtParseIdentity, FourLinesBeforeOk) {
  MBB::DeviceCaps caps;
  caps.port = L"COM7";
  caps.hardwareVersion = L"hw";
  ASSERT_TRUE(At::ParseIdentity(
      {L"Generic", L"GM-3G", L"356938035643809", L"11.608.12.00.00", L"OK"}, caps));
  EXPECT_EQ(caps.manufacturer, L"Generic");
  EXPECT_EQ(caps.model, L"GM-3G");
  EXPECT_EQ(caps.imei, L"356938035643809");
  EXPECT_EQ(caps.hardwareRevision, L"11.608.12.00.00");
  EXPECT_EQ(caps.port, L"COM7");  // not the answer's to set
  EXPECT_EQ(caps.hardwareVersion, L"hw");

  // No OK, or before OK neither a serial number nor four lines: nothing is
  // read.
  const Lines refused[] = {
      {L"Generic", L"GM-3G", L"11.608.12.00.00", L"OK"},
      {L"Generic", L"GM-3G", L"356938035643809", L"11.608", L"ERROR"},
      {L"Generic", L"OK", L"356938035643809", L"11.608", L"x"},
      {L"+CME ERROR: 10"},
  };
  // In the third row OK stands at index 1, so only "Generic" counts as the answer and the lines
  // behind it are out of reach. The empty manufacturer afterwards shows that a refused answer is
  // not copied in part.
  for (const auto& lines : refused) {
    SCOPED_TRACE(Show(lines));
    MBB::DeviceCaps other;
    EXPECT_FALSE(At::ParseIdentity(lines, other));
    EXPECT_TRUE(other.manufacturer.empty());
  }
}

// ---------------------------------------------------------------------------
// SIM

TEST(AtParseSim, CpinValuesAreComparedWhole) {
  const std::pair<std::wstring, int> rows[] = {
      {L"READY", MBB::kPinReady},        {L"ready", MBB::kPinReady},
      {L"SIM PIN", MBB::kPinSimPin},     {L"SIM PIN2", MBB::kPinSimPin2},
      {L"sim pin2", MBB::kPinSimPin2},   {L"SIM PUK", MBB::kPinSimPuk},
      {L"SIM PUK2", MBB::kPinUnknown},   {L"PH-CORP PIN", MBB::kPinCorporate},
      {L"PH-SIM PIN", MBB::kPinUnknown}, {L"SIM PIN ", MBB::kPinUnknown},
      {L"", MBB::kPinUnknown},           {L"READY2", MBB::kPinUnknown},
  };
  // Case is ignored but length is not. A prefix match would take "SIM PIN2" for "SIM PIN", and
  // "SIM PIN " with its trailing blank must stay unknown rather than be trimmed.
  for (const auto& [value, type] : rows) EXPECT_EQ(At::PinTypeOfCpin(value), type) << Narrow(value);
}

// The return value and the status say different things. "SIM busy" returns false, yet sets
// kPinSimBusy and marks the card as present. A +CPIN value with no type of its own, such as PH-NET
// PIN, returns true with kPinUnknown, since the modem did answer and a card is there.
TEST(AtParseSim, CpinAnswers) {
  struct Row {
    Lines lines;
    bool decided;
    int pinType;
    bool simInserted;
  };
  // The status starts as pinType 0, simInserted false, as GetSimStatus
  // starts its attempts.
  const Row rows[] = {
      {{L"+CPIN: READY", L"OK"}, true, MBB::kPinReady, true},
      {{L"+CPIN: SIM PIN", L"OK"}, true, MBB::kPinSimPin, true},
      {{L"+CPIN: SIM PIN2", L"OK"}, true, MBB::kPinSimPin2, true},
      {{L"+CPIN: PH-CORP PIN", L"OK"}, true, MBB::kPinCorporate, true},
      {{L"+CPIN: SIM PUK", L"OK"}, true, MBB::kPinSimPuk, true},
      {{L"+cpin: sim puk", L"OK"}, true, MBB::kPinSimPuk, true},
      {{L"+CPIN: PH-NET PIN", L"OK"}, true, MBB::kPinUnknown, true},
      // An unsolicited line inside the answer does not hide the one before OK.
      {{L"+CREG: 1", L"+CPIN: READY", L"OK"}, true, MBB::kPinReady, true},
      // Undecided: the caller asks again.
      {{L"+CME ERROR: SIM not inserted"}, false, MBB::kPinNoSim, false},
      {{L"+CME ERROR: SIM failure"}, false, MBB::kPinNoSim, false},
      {{L"+CME ERROR: SIM busy"}, false, MBB::kPinSimBusy, true},
      {{L"^SIMST: 1", L"+CME ERROR: SIM busy"}, false, MBB::kPinSimBusy, true},
      {{L"+CME ERROR: 10"}, false, MBB::kPinUnknown, false},
      {{L"+CPIN: READY"}, false, MBB::kPinUnknown, false},  // no OK
      {{L"OK"}, false, MBB::kPinUnknown, false},            // one line
      {{}, false, MBB::kPinUnknown, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(Show(row.lines));
    MBB::SimStatus status;
    EXPECT_EQ(At::ApplyCpinAnswer(row.lines, status), row.decided);
    EXPECT_EQ(status.pinType, row.pinType);
    EXPECT_EQ(status.simInserted, row.simInserted);
  }

  // The first busy/absent line decides; a later answer overrides an earlier one.
  MBB::SimStatus status;
  // This status is carried through the three calls below on purpose. simInserted has to go true,
  // false and true again, so each of these answers must write the flag itself and not rely on a
  // fresh record.
  EXPECT_FALSE(At::ApplyCpinAnswer({L"SIM busy", L"+CME ERROR: SIM failure"}, status));
  EXPECT_EQ(status.pinType, MBB::kPinSimBusy);
  EXPECT_TRUE(status.simInserted);
  EXPECT_FALSE(At::ApplyCpinAnswer({L"+CME ERROR: SIM not inserted"}, status));
  EXPECT_EQ(status.pinType, MBB::kPinNoSim);
  EXPECT_FALSE(status.simInserted);
  EXPECT_TRUE(At::ApplyCpinAnswer({L"+CPIN: READY", L"OK"}, status));
  EXPECT_EQ(status.pinType, MBB::kPinReady);
  EXPECT_TRUE(status.simInserted);
}

// The result tells whether the modem answered, not whether a state was found: "+CLCK:" with OK
// returns true and leaves the flag as it was. Of the numbers tried, only 1 means enabled; 2 reads
// as disabled.
TEST(AtParseSim, PinLockState) {
  struct Row {
    Lines lines;
    bool result;
    int enabled;  // -1: left as it was
  };
  const Row rows[] = {
      {{L"+CLCK: 1", L"OK"}, true, 1},
      {{L"+CLCK: 0", L"OK"}, true, 0},
      {{L"+CLCK:1", L"OK"}, true, 1},
      {{L"+CLCK: 2", L"OK"}, true, 0},
      {{L"+CLCK: 1,7", L"OK"}, true, 0},  // "1,7" is not a number: see below
      {{L"+CLCK:", L"OK"}, true, -1},
      {{L"+CLCK: 1"}, false, -1},
      {{L"+CME ERROR: SIM PIN required"}, false, -1},
      {{L"OK"}, false, -1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(Show(row.lines));
    // This row leaves the loop early, so its result and enabled columns are not compared.
    // boost::lexical_cast converts a text only as a whole, so the 1 in front of the comma is not
    // accepted and the exception reaches the caller.
    if (row.lines[0] == L"+CLCK: 1,7") {
      bool enabled = false;
      EXPECT_THROW(At::ParsePinLock(row.lines, enabled), boost::bad_lexical_cast);
      continue;
    }
    // Each row runs from both starting values. With only one of them, a reader that never wrote
    // the flag could pass by luck, and the -1 rows could not prove that the flag is kept.
    for (bool initial : {false, true}) {
      bool enabled = initial;
      EXPECT_EQ(At::ParsePinLock(row.lines, enabled), row.result);
      EXPECT_EQ(enabled, row.enabled < 0 ? initial : row.enabled == 1);
    }
  }
}

// The card stores the digits with each pair swapped. "981014301211811570F2" becomes
// "8901410321111851072F", and dropping the filler F leaves 19 digits. The order matters: with F
// removed first, the pairs behind it would shift by one, so "98F1" has to become "891F" and then
// "891".
TEST(AtParseSim, IccidFromTheCardsResponseData) {
  EXPECT_EQ(At::IccidFromResponseData(L"98101430121181157002"), L"89014103211118510720");
  EXPECT_EQ(At::IccidFromResponseData(L"981014301211811570F2"), L"8901410321111851072");
  EXPECT_EQ(At::IccidFromResponseData(L"98F1"), L"891");     // F wherever it stands
  EXPECT_EQ(At::IccidFromResponseData(L"12345"), L"21435");  // odd last character stays
  EXPECT_EQ(At::IccidFromResponseData(L"FFFF"), L"");
  EXPECT_EQ(At::IccidFromResponseData(L""), L"");

  struct Row {
    Lines lines;
    bool result;
    std::wstring iccid;
  };
  // The response data is the field after the two status numbers, with or without quotes. The
  // digits on a line of their own are refused, because the +CRSM prefix is required, in either
  // case of letters.
  const Row rows[] = {
      {{L"+CRSM: 144,0,\"98101430121181157002\"", L"OK"}, true, L"89014103211118510720"},
      {{L"+CRSM: 144,0,\"981014301211811570F2\"", L"OK"}, true, L"8901410321111851072"},
      {{L"+CRSM: 144, 0, 98101430121181157002", L"OK"}, true, L"89014103211118510720"},
      {{L"+crsm: 144,0,\"98101430121181157002\"", L"OK"}, true, L"89014103211118510720"},
      {{L"+CRSM: 148,4", L"OK"}, false, L"old"},                    // no response data
      {{L"+CRSM: 144,0,\"98101430121181157002\""}, false, L"old"},  // no OK
      {{L"98101430121181157002", L"OK"}, false, L"old"},
      {{L"+CME ERROR: 3"}, false, L"old"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(Show(row.lines));
    // A failed read must keep the number the caller already has, so the refused rows expect "old"
    // again.
    std::wstring iccid = L"old";
    EXPECT_EQ(At::ParseIccid(row.lines, iccid), row.result);
    EXPECT_EQ(iccid, row.iccid);
  }
}

// ---------------------------------------------------------------------------
// Signal

TEST(AtParseSignal, CsqBarsRssiAndDbm) {
  constexpr int kUnchanged = 12345;
  // The rows sit on the edges of the bars: 0 gives none, 1 to 6 one, 7 to 12 two, 13 to 18 three,
  // 19 to 24 four and 25 to 31 five. dBm is -113 plus twice the RSSI, so 12 gives -113 + 24 = -89
  // and 31 gives -51.
  struct Row {
    std::wstring line;
    int bars, rssi, dbm;
  };
  const Row rows[] = {
      {L"+CSQ: 0,99", 0, 0, -113},
      {L"+CSQ: 1,99", 1, 1, -111},
      {L"+CSQ: 6,99", 1, 6, -101},
      {L"+CSQ: 7,0", 2, 7, -99},
      {L"+CSQ: 12,99", 2, 12, -89},
      {L"+CSQ: 13,99", 3, 13, -87},
      {L"+CSQ: 17,99", 3, 17, -79},
      {L"+CSQ: 18,99", 3, 18, -77},
      {L"+CSQ: 19,99", 4, 19, -75},
      {L"+CSQ: 24,99", 4, 24, -65},
      {L"+CSQ: 25,99", 5, 25, -63},
      {L"+CSQ: 31,99", 5, 31, -51},
      // 99 is "not known or not detectable": no bars, dBm left as it was.
      {L"+CSQ: 99,99", 0, 99, kUnchanged},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(Narrow(row.line));
    MBB::SignalQuality quality;
    quality.signalQualitydBm = kUnchanged;
    // +CSQ says nothing about this field, so the 7 must still be there after the call; the record
    // is updated, not rebuilt.
    quality.signalRscp = 7;
    EXPECT_TRUE(At::ApplyCsq({row.line, L"OK"}, quality));
    EXPECT_EQ(quality.signalStrength, row.bars);
    EXPECT_EQ(quality.signalQualityRssi, row.rssi);
    EXPECT_EQ(quality.signalQualitydBm, row.dbm);
    EXPECT_EQ(quality.signalRscp, 7);
  }

  // Shapes without a reading.
  MBB::SignalQuality quality;
  // All the calls below share this record. The 4 is checked after them, so one stray write by a
  // refused answer is enough to fail the test.
  quality.signalStrength = 4;
  EXPECT_FALSE(At::ApplyCsq({L"+CSQ: 17,99"}, quality));
  EXPECT_FALSE(At::ApplyCsq({L"OK"}, quality));
  EXPECT_FALSE(At::ApplyCsq({L"ERROR"}, quality));
  // True here means only that the modem answered. A caller cannot take it as proof that the fields
  // are new.
  EXPECT_TRUE(At::ApplyCsq({L"+CSQ:", L"OK"}, quality));  // answered, one token: nothing read
  EXPECT_EQ(quality.signalStrength, 4);
  // Values out of the standard's ranges, or no numbers, are no reading.
  EXPECT_FALSE(At::ApplyCsq({L"+CSQ: high,99", L"OK"}, quality));
  // This number does not fit a 32-bit int. The reader has to turn the failed conversion into
  // false, unlike ApplyCops and ParsePinLock, which let boost::bad_lexical_cast through.
  EXPECT_FALSE(At::ApplyCsq({L"+CSQ: 99999999999,99", L"OK"}, quality));
  // Twice this value is -2147483650, two below the smallest 32-bit int. The range therefore has to
  // be checked before the dBm is worked out, or the arithmetic would overflow.
  EXPECT_FALSE(At::ApplyCsq({L"+CSQ: -1073741825,99", L"OK"}, quality));
  EXPECT_EQ(quality.signalStrength, 4);
}

// ---------------------------------------------------------------------------
// Registration

TEST(AtParseRegistration, CopsNumericAndLongName) {
  // The answer is a pair of lines: format 2 carries the numeric code and format 0 the long name. A
  // mode of -1 is what a fresh record holds, and "+COPS: 0" leaves it so although the line does
  // contain a mode.
  struct Row {
    Lines lines;
    bool result;
    std::wstring opCode, name;
    int mode;
  };
  // The two lines are found by counting back from OK, which is why a +CREG line in front does no
  // harm. One +COPS line before OK is too few, even when it is complete.
  const Row rows[] = {
      {{L"+COPS: 0,2,\"26201\",2", L"+COPS: 0,0,\"Example Net\",2", L"OK"},
       true,
       L"26201",
       L"Example Net",
       0},
      {{L"+COPS: 1,2,\"262011\"", L"+COPS: 1,0,\"Other\"", L"OK"}, true, L"262011", L"Other", 1},
      // An unsolicited line before the pair is not read.
      {{L"+CREG: 1", L"+COPS: 0,2,\"26201\",2", L"+COPS: 0,0,\"Example Net\",2", L"OK"},
       true,
       L"26201",
       L"Example Net",
       0},
      // Not registered: "+COPS: 0" carries no operator.
      {{L"+COPS: 0", L"+COPS: 0", L"OK"}, true, L"", L"", -1},
      // Too short, or no OK.
      {{L"+COPS: 0,0,\"Example Net\",2", L"OK"}, false, L"", L"", -1},
      {{L"+COPS: 0,2,\"26201\",2", L"+COPS: 0,0,\"Example Net\",2", L"ERROR"}, false, L"", L"", -1},
      {{L"+CME ERROR: SIM failure"}, false, L"", L"", -1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(Show(row.lines));
    MBB::NetworkRegistration reg;
    EXPECT_EQ(At::ApplyCops(row.lines, reg), row.result);
    EXPECT_EQ(reg.opCode, row.opCode);
    EXPECT_EQ(reg.networkName, row.name);
    EXPECT_EQ(reg.networkMode, row.mode);
    EXPECT_EQ(reg.registrationStatus, 4);  // not this command's to set
  }

  MBB::NetworkRegistration reg;
  // A mode that is not a number is not reported as false: the exception goes to the caller, who
  // has to catch it.
  EXPECT_THROW(At::ApplyCops({L"+COPS: auto,2,\"26201\"", L"+COPS: 0,0,\"N\"", L"OK"}, reg),
               boost::bad_lexical_cast);

  // The words are looked for in every line and in any case. A card that is not inserted is a
  // different condition and must not count as a failure.
  EXPECT_TRUE(At::ContainsSimFailure({L"+CME ERROR: SIM failure"}));
  EXPECT_TRUE(At::ContainsSimFailure({L"x", L"+cme error: sim FAILURE"}));
  EXPECT_FALSE(At::ContainsSimFailure({L"+CME ERROR: SIM not inserted", L"ERROR"}));
  EXPECT_FALSE(At::ContainsSimFailure({}));
}

// One reader serves both commands. The command name counts as a token, so "+CGREG:
// 2,1,\"1A2B\",\"0001A2B3\"" has five: the name, the mode, the status, the area and the cell. Area
// and cell are taken together or not at all. Of the cell only the last four characters are kept,
// so "0001A2B3" gives "A2B3", while the shorter "B3" stays whole.
TEST(AtParseRegistration, CregAndCgreg) {
  struct Row {
    Lines lines;
    bool result;
    int status;
    std::wstring lac, cell;
  };
  const Row rows[] = {
      {{L"+CGREG: 2,1,\"1A2B\",\"0001A2B3\"", L"OK"}, true, 1, L"1A2B", L"A2B3"},
      {{L"+CREG: 2,5,\"1A2B\",\"0001A2B3\",2", L"OK"}, true, 5, L"1A2B", L"A2B3"},
      {{L"+CGREG: 2,1,1A2B,A2B3", L"OK"}, true, 1, L"1A2B", L"A2B3"},
      {{L"+CGREG: 2,1,\"1A2B\",\"B3\"", L"OK"}, true, 1, L"1A2B", L"B3"},
      {{L"+CGREG: 0,2", L"OK"}, true, 2, L"", L""},
      {{L"+CGREG: 2,3,\"1A2B\"", L"OK"}, true, 3, L"", L""},  // four tokens: no cell
      // One value: the unsolicited form's status.
      {{L"+CGREG: 1", L"OK"}, true, 1, L"", L""},
      // No status: it stays 4.
      {{L"+CGREG: x", L"OK"}, true, 4, L"", L""},
      {{L"+COPS: 0", L"OK"}, true, 4, L"", L""},
      {{L"+CGREG: 0,1"}, false, 4, L"", L""},
      {{L"OK"}, false, 4, L"", L""},
      {{L"ERROR"}, false, 4, L"", L""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(Show(row.lines));
    // A new record has status 4, so the rows expecting 4 show that the reader wrote no status,
    // even where it returned true because an OK was there.
    MBB::NetworkRegistration reg;
    EXPECT_EQ(At::ApplyCreg(row.lines, reg), row.result);
    EXPECT_EQ(reg.registrationStatus, row.status);
    EXPECT_EQ(reg.locationAreaCode, row.lac);
    EXPECT_EQ(reg.cellId, row.cell);
  }
}

// ---------------------------------------------------------------------------
// Operator scan

TEST(AtParseScan, OperatorGroups) {
  // The fields of a group come as status, long name, short name, numeric code and access
  // technology. The list "(0,1,2,3,4)" at the end also has five fields, so counting fields alone
  // would turn it into a third network.
  std::vector<MBB::AvailableNetwork> networks;
  ASSERT_TRUE(At::ParseScan(
      {L"+COPS: (2,\"Example Net\",\"ExNet\",\"26201\",2),(3,\"Other Net\",\"Oth\",\"26202\",0)"
       L",,(0,1,2,3,4),(0,1,2)",
       L"OK"},
      networks));
  ASSERT_EQ(networks.size(), 2u);
  EXPECT_EQ(networks[0].stat, 2);
  EXPECT_EQ(networks[0].longName, L"Example Net");
  EXPECT_EQ(networks[0].shortName, L"ExNet");
  EXPECT_EQ(networks[0].oper, L"26201");
  EXPECT_EQ(networks[0].act, 2);
  EXPECT_EQ(networks[1].stat, 3);
  EXPECT_EQ(networks[1].longName, L"Other Net");
  EXPECT_EQ(networks[1].shortName, L"Oth");
  EXPECT_EQ(networks[1].oper, L"26202");
  EXPECT_EQ(networks[1].act, 0);

  // A comma inside a quoted name, and an empty short name.
  networks = At::ParseScan(
      {L"+COPS: (1,\"Net, North\",\"\",\"26203\",7),(0,\"B\",\"b\",\"26204\",2),,(0-4),(0-2)",
       L"OK"});
  // Cutting at every comma would split "Net, North" in two and shift the fields behind it. The
  // quotes have to be followed, and an empty quoted name still has to hold its place.
  ASSERT_EQ(networks.size(), 2u);
  EXPECT_EQ(networks[0].stat, 1);
  EXPECT_EQ(networks[0].longName, L"Net, North");
  EXPECT_EQ(networks[0].shortName, L"");
  EXPECT_EQ(networks[0].oper, L"26203");
  EXPECT_EQ(networks[0].act, 7);
  EXPECT_EQ(networks[1].longName, L"B");

  // No networks in range, or an answer without the shape: an empty list.
  EXPECT_TRUE(At::ParseScan({L"+COPS: ,,(0-4),(0-2)", L"OK"}, networks));
  EXPECT_TRUE(networks.empty());
  // The list is filled again before the failing call. A false result must also empty it, or the
  // caller would show networks from an earlier scan.
  networks.resize(3);
  EXPECT_FALSE(At::ParseScan({L"+COPS: (2,\"A\",\"a\",\"26201\",2)"}, networks));  // no OK
  EXPECT_TRUE(networks.empty());
  EXPECT_FALSE(At::ParseScan({L"OK"}, networks));
  EXPECT_FALSE(At::ParseScan({L"+CME ERROR: 30"}, networks));
  EXPECT_TRUE(At::ParseScan({L"+CME ERROR: 30"}).empty());

  // Groups that are broken give no network; the others still count. A
  // group without its access technology is a network all the same.
  struct Row {
    std::wstring line;
    std::vector<std::wstring> opers;
  };
  // A group is dropped as a whole when its status or technology is present but not a usable
  // number: "x", "UMTS", or 99999999999, which overflows an int. A group without its closing
  // parenthesis is dropped too. The rows place a good group beside a bad one to show that reading
  // goes on.
  const Row rows[] = {
      {L"+COPS: (2,\"Example Net\",\"ExNet\",\"26201\"),,(0-4),(0-2)", {L"26201"}},
      {L"+COPS: 2,\"Example Net\",\"ExNet\",\"26201\",2", {}},  // no parentheses
      {L"+COPS: (2,\"Example Net\",\"ExNet\",\"26201\",2),(1,\"Cut", {L"26201"}},
      {L"+COPS: (2,\"A\\q\",\"a\",\"26201\",2)", {L"26201"}},  // a backslash is text
      {L"+COPS: (x,\"A\",\"a\",\"26201\",2),(1,\"B\",\"b\",\"26202\",2)", {L"26202"}},
      {L"+COPS: (2,\"A\",\"a\",\"26201\",UMTS),(1,\"B\",\"b\",\"26202\",2)", {L"26202"}},
      {L"+COPS: (2,\"A\",\"a\",\"26201\",99999999999),(1,\"B\",\"b\",\"26202\")", {L"26202"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(Narrow(row.line));
    std::vector<std::wstring> opers;
    for (const auto& network : At::ParseScan({row.line, L"OK"})) opers.push_back(network.oper);
    EXPECT_EQ(opers, row.opers);
  }
  // A missing technology is -1, because 0 is a real value, as in the second network of the first
  // answer above.
  EXPECT_EQ(At::ParseScan({L"+COPS: (2,\"A\",\"a\",\"26201\")", L"OK"}).at(0).act, -1);
}

// ---------------------------------------------------------------------------
// SMS storage, listing and writing

TEST(AtParseSms, StoragesAndCentre) {
  // The +CPMS line holds three triples of name, used and total, in the order read, write and third
  // store. Each triple has different values here, so a mix-up of positions cannot go unseen.
  MBB::SmsStorageInfo info;
  ASSERT_TRUE(At::ApplyCpmsCsca(
      {L"+CPMS: \"SM\",3,30,\"ME\",1,100,\"MT\",4,130", L"+CSCA: \"+491710760000\",145", L"OK"},
      info));
  EXPECT_EQ(info.memRead, L"SM");
  EXPECT_EQ(info.memReadSlotsUsed, 3);
  // In spite of the name this is the size of the store, not what is free: 3 of 30 are used, which
  // leaves 27.
  EXPECT_EQ(info.memReadSlotsAvailable, 30);
  EXPECT_EQ(info.memWrite, L"ME");
  EXPECT_EQ(info.memWriteSlotsUsed, 1);
  EXPECT_EQ(info.memWriteSlotsAvailable, 100);
  EXPECT_EQ(info.mem3, L"MT");
  EXPECT_EQ(info.smscNumber, L"+491710760000");

  // Only the storages, or only the centre.
  MBB::SmsStorageInfo partial;
  EXPECT_TRUE(At::ApplyCpmsCsca({L"+CPMS: \"SM\",0,30,\"SM\",0,30,\"SM\",0,30", L"OK"}, partial));
  EXPECT_EQ(partial.memRead, L"SM");
  EXPECT_EQ(partial.memReadSlotsAvailable, 30);
  EXPECT_TRUE(partial.smscNumber.empty());  // no +CSCA line
  MBB::SmsStorageInfo centre;
  // A +CPMS line too short for its triples is passed over without an error and without setting
  // even the name it has, while the centre is still read from the next line.
  EXPECT_TRUE(At::ApplyCpmsCsca({L"+CPMS: \"SM\"", L"+CSCA: \"+4917\",145", L"OK"}, centre));
  EXPECT_TRUE(centre.memRead.empty());
  EXPECT_EQ(centre.smscNumber, L"+4917");

  MBB::SmsStorageInfo none;
  EXPECT_FALSE(At::ApplyCpmsCsca({L"OK"}, none));
  EXPECT_FALSE(At::ApplyCpmsCsca({L"+CPMS: \"SM\",3,30,\"SM\",3,30,\"SM\",3,30", L"ERROR"}, none));
  EXPECT_FALSE(At::ApplyCpmsCsca({}, none));
  EXPECT_TRUE(none.memRead.empty());
  // Too few fields are passed over, but a full line with a bad count throws. Callers need to
  // handle the exception as well as the false result.
  EXPECT_THROW(At::ApplyCpmsCsca({L"+CPMS: \"SM\",x,30,\"SM\",3,30,\"SM\",3,30", L"OK"}, none),
               boost::bad_lexical_cast);
}

// The index is taken from the +CMGW line, so an echoed PDU before it does not matter. The text
// after the colon must be a non-negative number from end to end: reading just the leading digits
// would accept "3;+CMGD=0,4" as 3 and hide that the line is malformed.
TEST(AtParseSms, StorageIndexOfAWrite) {
  struct Row {
    Lines lines;
    bool result;
    int index;
  };
  const Row rows[] = {
      {{L"> 0011000B919471...", L"+CMGW: 3", L"OK"}, true, 3},
      {{L"+CMGW: 17", L"OK"}, true, 17},
      {{L"+CMGW:0", L"OK"}, true, 0},
      {{L"+CMGW: 3", L"ERROR"}, false, -5},
      {{L"+CMGW:", L"OK"}, false, -5},
      {{L"OK"}, false, -5},
      {{L"+CMS ERROR: 322"}, false, -5},
      // Not a usable index: nothing of it may reach AT+CMSS.
      {{L"+CMGW: 3;+CMGD=0,4", L"OK"}, false, -5},
      {{L"+CMGW: -1", L"OK"}, false, -5},
      {{L"+CMGW: x", L"OK"}, false, -5},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(Show(row.lines));
    // -5 appears in no row's answer, so an untouched index cannot be mistaken for one that was
    // read. With -1 the row "+CMGW: -1" would prove nothing.
    int index = -5;
    EXPECT_EQ(At::ParseStorageIndex(row.lines, index), row.result);
    EXPECT_EQ(index, row.index);
  }
}

// DELIVER and stored SUBMIT PDUs built by libgammu. Each argument is
// "Type|number hex|text hex|7 or u"; each output line "PDU<TAB>TPDU length".
const char kGammuPeer[] = R"PY(
import sys, binascii, datetime
try:
    import gammu
except ImportError:
    sys.path.append('/usr/lib/python3/dist-packages')
    import gammu

for spec in sys.argv[1:]:
    kind, number, text, coding = spec.split('|')
    number = bytes.fromhex(number).decode('utf-8')
    text = bytes.fromhex(text).decode('utf-8')
    m = gammu.EncodeSMS({'Unicode': coding == 'u', 'Entries': [{'ID': 'Text', 'Buffer': text}]})[0]
    m.update({'SMSC': {'Number': '+491710760000', 'Location': 0}, 'Number': number,
              'Type': kind, 'DateTime': datetime.datetime(2024, 3, 5, 14, 7, 9)})
    pdu = gammu.EncodePDU(m, kind)
    print(binascii.hexlify(pdu).decode().upper(), len(pdu) - (pdu[0] + 1), sep='\t')
)PY";

// The first four members are the input. The last two are filled in by BuildWithGammu, and their
// default values let the tables leave them out.
struct PeerSms {
  std::string kind, number;
  std::wstring text;
  bool ucs2;
  std::wstring pdu = {};
  int length = 0;
};

// The ASSERT macros return from the function they stand in, which is why this one returns void.
// They do not stop the calling test, so the caller has to check HasFatalFailure before it uses the
// PDUs.
void BuildWithGammu(std::vector<PeerSms>& messages) {
  std::vector<std::string> args;
  // Number and text travel as hex, so "|" stays free as the separator and text beyond ASCII does
  // not depend on how the system passes arguments. The number "12345" goes out as 3132333435.
  for (const auto& m : messages)
    args.push_back(m.kind + "|" + kc::test::Hex(m.number) + "|" +
                   kc::test::Hex(plat::cp::Utf8(m.text)) + "|" + (m.ucs2 ? "u" : "7"));
  std::string out;
  ASSERT_EQ(kc::test::RunPython(kGammuPeer, args, &out), 0) << out;
  const auto lines = kc::test::Lines(out);
  // Lines and messages are matched by position alone, so the counts must agree before the loop
  // indexes into messages.
  ASSERT_EQ(lines.size(), messages.size()) << out;
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto tab = lines[i].find('\t');
    ASSERT_NE(tab, std::string::npos) << lines[i];
    messages[i].pdu = kc::test::W(lines[i].substr(0, tab));
    // The script's length leaves out the service centre part, as the +CMGL header does. The first
    // byte of the PDU counts the centre bytes behind it: +491710760000 takes one type byte and six
    // bytes of digit pairs, so that byte is 7 and 8 are subtracted.
    messages[i].length = std::stoi(lines[i].substr(tab + 1));
  }
}

TEST(AtParseSms, ListingWithPdusFromAnIndependentEncoder) {
  // The three messages cover different decoding paths. The braces and the euro sign need the
  // escape code of the GSM 7-bit alphabet, Cyrillic and Chinese need UCS-2, and the Submit is a
  // stored message with no sender of its own.
  std::vector<PeerSms> messages{
      {"Deliver", "+4915112345678", L"Hello {world} \u20AC5", false},
      {"Deliver", "12345", L"\u041F\u0440\u0438\u0432\u0435\u0442 \u4F60\u597D", true},
      {"Submit", "+491700000001", L"Draft", false},
  };
  BuildWithGammu(messages);
  if (HasFatalFailure()) return;

  // In PDU mode 1 is a received message already read, 0 one not yet read and 2 a stored one not
  // sent. The indices below have gaps, so a reader that counted entries instead of reading the
  // header would fail.
  const int stats[] = {1, 0, 2};
  const int indices[] = {1, 4, 12};
  Lines lines;
  for (size_t i = 0; i < messages.size(); ++i) {
    // The header is index, status, alpha and length. The alpha field is empty, which gives the two
    // commas in a row, and it must still count as a field.
    lines.push_back(L"+CMGL: " + std::to_wstring(indices[i]) + L"," + std::to_wstring(stats[i]) +
                    L",," + std::to_wstring(messages[i].length));
    lines.push_back(messages[i].pdu);
  }
  lines.push_back(L"OK");

  bool listed = false;
  const auto items = At::ParseCmgl(lines, listed);
  EXPECT_TRUE(listed);
  ASSERT_EQ(items.size(), messages.size());
  for (size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(messages[i].number);
    EXPECT_EQ(items[i].index, indices[i]);
    EXPECT_EQ(items[i].type, stats[i]);
    EXPECT_EQ(items[i].pdu, messages[i].pdu);
    EXPECT_FALSE(items[i].message.isUnknownMessageType);
    EXPECT_EQ(items[i].message.text, messages[i].text);
    // The reader drops the plus sign, so +4915112345678 is expected as 4915112345678. For the
    // Submit, senderNumber holds the number the message is addressed to.
    const std::string number =
        messages[i].number[0] == '+' ? messages[i].number.substr(1) : messages[i].number;
    EXPECT_EQ(items[i].message.senderNumber, number);
  }
  // These values are one above the type bits in the PDU itself, where DELIVER is 0 and SUBMIT is
  // 1.
  EXPECT_EQ(items[0].message.messageTypeIndicator, 1);
  // The time is written as year, month, day, hour, minute and second with two digits each, from
  // the fixed date in the script: 24 03 05 14 07 09.
  EXPECT_EQ(items[0].message.timestamp, "240305140709");
  EXPECT_EQ(items[2].message.messageTypeIndicator, 2);
}

TEST(AtParseSms, ListingShapes) {
  // A known DELIVER PDU: "hellohello" from +27838890001.
  const std::wstring pdu =
      L"07917283010010F5040BC87238880900F10000993092516195800AE8329BFD4697D9EC37";

  // Look at listed and items apart. In these rows listed is true just when the first line is a
  // +CMGL header and a final OK is there. With an unsolicited line in front it is false although
  // the message is still returned, so false does not mean an empty list.
  struct Row {
    const char* name;
    Lines lines;
    bool listed;
    std::vector<std::pair<int, int>> items;  // index, type
    std::vector<bool> withPdu;
  };
  const Row rows[] = {
      {"empty store", {L"OK"}, false, {}, {}},
      {"error", {L"+CMS ERROR: 321"}, false, {}, {}},
      {"no final OK", {L"+CMGL: 1,1,,23", pdu}, false, {}, {}},
      {"lower case header", {L"+cmgl: 2,1,,23", pdu, L"OK"}, true, {{2, 1}}, {true}},
      {"header without a PDU before the next",
       {L"+CMGL: 1,0,,23", L"+CMGL: 2,1,,23", pdu, L"OK"},
       true,
       {{1, 0}, {2, 1}},
       {false, true}},
      {"header last before OK",
       {L"+CMGL: 1,0,,23", pdu, L"+CMGL: 5,1,,23", L"OK"},
       true,
       {{1, 0}, {5, 1}},
       {true, false}},
      {"unsolicited line first",
       {L"+CREG: 1", L"+CMGL: 3,1,,23", pdu, L"OK"},
       false,
       {{3, 1}},
       {true}},
      {"header with an alpha field",
       {L"+CMGL: 7,1,\"Mum\",23", pdu, L"OK"},
       true,
       {{7, 1}},
       {true}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Starting from the opposite of the expected value proves that ParseCmgl sets the flag on
    // every path, including the ones with no items.
    bool listed = !row.listed;
    const auto items = At::ParseCmgl(row.lines, listed);
    EXPECT_EQ(listed, row.listed);
    ASSERT_EQ(items.size(), row.items.size());
    for (size_t i = 0; i < items.size(); ++i) {
      EXPECT_EQ(items[i].index, row.items[i].first);
      EXPECT_EQ(items[i].type, row.items[i].second);
      // A header with no PDU still gives an entry with its index and type. The line after it, be
      // it another header or the OK, must not be taken for the PDU, or the next message would be
      // lost.
      if (row.withPdu[i]) {
        EXPECT_EQ(items[i].pdu, pdu);
        EXPECT_EQ(items[i].message.text, L"hellohello");
        EXPECT_EQ(items[i].message.senderNumber, "27838890001");
      } else {
        EXPECT_TRUE(items[i].pdu.empty());
        EXPECT_TRUE(items[i].message.text.empty());
      }
    }
  }

  // A PDU that does not decode is kept, marked as unknown.
  bool listed = false;
  // The first byte, 07, promises seven bytes of service centre address, but only one follows. The
  // failure stays inside the entry instead of ending the whole listing.
  auto items = At::ParseCmgl({L"+CMGL: 9,1,,5", L"07FF", L"OK"}, listed);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].pdu, L"07FF");
  EXPECT_TRUE(items[0].message.isUnknownMessageType);

  // Headers that are not numbers, or too short, throw.
  EXPECT_THROW(At::ParseCmgl({L"+CMGL: x,1,,23", pdu, L"OK"}, listed), boost::bad_lexical_cast);
  // A header that is too short gives a different exception from one with a bad number, so a caller
  // has to be ready for both types.
  EXPECT_THROW(At::ParseCmgl({L"+CMGL: 1", pdu, L"OK"}, listed), At::ParseError);
  // Empty fields must keep their place. If they were skipped, the status 1 would move up and be
  // read as the index.
  EXPECT_THROW(At::ParseCmgl({L"+CMGL: ,1,,23", pdu, L"OK"}, listed), boost::bad_lexical_cast);
}

// ---------------------------------------------------------------------------
// Argument checks

TEST(AtParseChecks, CommandText) {
  EXPECT_TRUE(At::IsSafeCommandText(L"AT+COPS=1,2,\"26201\""));
  EXPECT_TRUE(At::IsSafeCommandText(L"AT\tI"));
  EXPECT_TRUE(At::IsSafeCommandText(L"AT+CUSD=1,\"*135#\",15"));
  EXPECT_TRUE(At::IsSafeCommandText(L""));
  EXPECT_TRUE(At::IsSafeCommandText(L"AT*EIAC=1, \"Caf\u00E9\""));
  // The character is put inside the command, after "AT+C", so checking only the ends of the text
  // would not be enough. A carriage return, for one, ends a command line, and what follows it
  // would be read as a new command.
  for (wchar_t c = 0; c < 0x20; ++c) {
    if (c == L'\t') continue;
    std::wstring text = L"AT+CPIN=\"1234\"";
    text.insert(text.begin() + 4, c);
    EXPECT_FALSE(At::IsSafeCommandText(text)) << static_cast<int>(c);
  }
  EXPECT_FALSE(At::IsSafeCommandText(L"AT+CMGS=1\x1A"));
  // The length is given because a string built from the literal alone would stop at the zero
  // character, and the check would see just "AT".
  EXPECT_FALSE(At::IsSafeCommandText(std::wstring(L"AT\0Z", 4)));
}

// Each value goes through all six checks, so a rule that is loosened for one kind of argument
// shows up beside the others. The two rows of foreign digits make sure that a digit means ASCII 0
// to 9 and not whatever the character tables call a digit.
TEST(AtParseChecks, Values) {
  struct Row {
    std::wstring value;
    bool pin, puk, oper, phone, apn, credential;
  };
  const Row rows[] = {
      //                          pin    puk    oper   phone  apn    credential
      {L"1234", /*            */ true, false, false, true, true, true},
      {L"12345678", /*        */ true, true, false, true, true, true},
      {L"123456789", /*       */ false, false, false, true, true, true},
      {L"123", /*             */ false, false, false, true, true, true},
      {L"26201", /*           */ true, false, true, true, true, true},
      {L"262011", /*          */ true, false, true, true, true, true},
      {L"2620111", /*         */ true, false, false, true, true, true},
      {L"1234\"\rATD123;", /* */ false, false, false, false, false, false},
      {L"12a4", /*            */ false, false, false, false, true, true},
      {L"12 4", /*            */ false, false, false, false, false, true},
      {L"1234\x1A", /*        */ false, false, false, false, false, false},
      {L"\u0661\u0662\u0663\u0664", false, false, false, false, false,
       true},  // Arabic-Indic digits
      {L"\uFF11\uFF12\uFF13\uFF14", false, false, false, false, false, true},  // full-width digits
      {L"+491710760000", /*   */ false, false, false, true, false, true},
      {L"+", /*               */ false, false, false, false, false, true},
      {L"++4917", /*          */ false, false, false, false, false, true},
      {L"4917+", /*           */ false, false, false, false, false, true},
      {L"12345678901234567890", false, false, false, true, true, true},
      {L"+12345678901234567890", false, false, false, true, false, true},
      {L"123456789012345678901", false, false, false, false, true, true},
      {L"internet.example-net_1", false, false, false, false, true, true},
      {L"web.vodafone.de", /* */ false, false, false, false, true, true},
      {L"apn\",\"x", /*       */ false, false, false, false, false, false},
      {L"apn;+CFUN=0", /*     */ false, false, false, false, false, true},
      {L"caf\u00E9", /*       */ false, false, false, false, false, true},
      {L"p@ss w0rd!#$%", /*   */ false, false, false, false, false, true},
      {L"back\\slash", /*     */ false, false, false, false, false, true},
      {L"", /*                */ false, false, false, false, false, true},
      {L"tab\there", /*       */ false, false, false, false, false, false},
      {L"del\x7F", /*         */ false, false, false, false, false, false},
      {L"c1\u0085", /*        */ false, false, false, false, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(plat::cp::Utf8(row.value));
    // The PIN rows mark both ends of the range: four and eight digits pass, three and nine do not.
    EXPECT_EQ(At::IsValidPin(row.value), row.pin);
    // A PUK has exactly eight digits, so a value that passes here also passes as a PIN, but not
    // the other way round.
    EXPECT_EQ(At::IsValidPuk(row.value), row.puk);
    // Five or six digits: a three-digit country code with a network code of two or three, as in
    // 262 01.
    EXPECT_EQ(At::IsValidOperatorCode(row.value), row.oper);
    // Up to 20 digits with at most one plus sign, which must come first and does not count towards
    // the 20. A plus sign alone is refused.
    EXPECT_EQ(At::IsValidPhoneNumber(row.value), row.phone);
    // Letters, digits, dot, hyphen and underscore in ASCII, and at least one of them; blanks and
    // the plus sign are out.
    EXPECT_EQ(At::IsValidApn(row.value), row.apn);
    // This is the widest check: blanks, semicolons, backslashes, accents and even empty text pass.
    // Quotes and control characters do not, and the latter include DEL and the range from U+0080,
    // such as U+0085.
    EXPECT_EQ(At::IsValidCredential(row.value), row.credential);
  }

  // Lengths at the limits.
  EXPECT_TRUE(At::IsValidApn(std::wstring(100, L'a')));
  EXPECT_FALSE(At::IsValidApn(std::wstring(101, L'a')));
  EXPECT_TRUE(At::IsValidCredential(std::wstring(64, L'x')));
  EXPECT_FALSE(At::IsValidCredential(std::wstring(65, L'x')));
  // Half of a surrogate pair is not a character by itself, and the value in the next line lies
  // above U+10FFFF, the last code point.
  EXPECT_FALSE(At::IsValidCredential(std::wstring(1, static_cast<wchar_t>(0xD800))));
  EXPECT_FALSE(At::IsValidCredential(std::wstring(1, static_cast<wchar_t>(0x110000))));
  // Where wchar_t has 16 bits this character is a surrogate pair, so a complete pair has to pass
  // although a lone half is refused.
  EXPECT_TRUE(At::IsValidCredential(L"\U0001F600"));

  // -1 has to be valid because ParseScan gives it to a network whose group names no technology; -2
  // and 10 are the first values outside.
  for (int act = -3; act <= 12; ++act) EXPECT_EQ(At::IsValidAct(act), act >= -1 && act <= 9) << act;
}

// ---------------------------------------------------------------------------
// Redaction

TEST(AtParseChecks, SecretCommandsAreCutAfterTheirEqualsSign) {
  // The whole list is compared, order included, so adding a command that carries a secret means
  // changing this line and giving it rows below.
  EXPECT_EQ(At::SecretCommands(), (Lines{L"AT+CPIN=", L"AT+CLCK=", L"AT*EIAAUW="}));
  struct Row {
    std::wstring line, traced;
  };
  // After a ";" a command comes without its AT, so "+CPIN=" must be found as well as "AT+CPIN=".
  // The cut is made at the first secret command and keeps the letters as they were typed:
  // "ATE1;+clck=\"SC\",0,\"0000\";+CPIN?" ends at "ATE1;+clck=".
  const Row rows[] = {
      {L"AT+CPIN=\"1234\"", L"AT+CPIN="},
      {L"AT+CPIN=\"12345678\",\"4321\"", L"AT+CPIN="},
      {L"at+cpin=\"1234\"", L"at+cpin="},
      {L"AT+CLCK=\"SC\",1,\"1234\"", L"AT+CLCK="},
      {L"AT+CLCK=\"SC\",2", L"AT+CLCK="},
      {L"AT*EIAAUW=1,1,user,secret,00111,0", L"AT*EIAAUW="},
      {L"at*eiaauw=1,1,user,secret,00111,0", L"at*eiaauw="},
      // Inside a ";"-joined line, and everything after the secret goes.
      {L"AT+CSQ;+CPIN=\"1234\"", L"AT+CSQ;+CPIN="},
      {L"AT+CPIN=\"1234\";+CSQ", L"AT+CPIN="},
      {L"ATE1;+clck=\"SC\",0,\"0000\";+CPIN?", L"ATE1;+clck="},
      // Not secret.
      {L"AT+CPIN?", L"AT+CPIN?"},
      {L"AT+CLCK=?", L"AT+CLCK="},  // the test form is cut too; nothing is lost
      {L"AT+CSQ", L"AT+CSQ"},
      {L"AT+COPS=1,2,\"26201\"", L"AT+COPS=1,2,\"26201\""},
      {L"ATE1", L"ATE1"},
      {L"", L""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(Narrow(row.line));
    EXPECT_EQ(At::RedactCommand(row.line), row.traced);
    // The expected flag is derived from the row: a line is secret if its traced form is shorter.
    // That works as long as each secret row has something behind the equals sign.
    EXPECT_EQ(At::IsSecretCommand(row.line), row.traced != row.line);
  }
}

}  // namespace
