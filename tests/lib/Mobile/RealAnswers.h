/*
 * Pairs modem answers with the field values that reading them must give, as tables a test can walk
 * row by row. Scan and identity rows carry a whole framed answer, because those run over a varying
 * number of lines; registration, signal and centre rows hold one bare line, without line ends or
 * final result. Framed and LinesOf are near inverses: one adds the line ends and the final result,
 * the other cuts at the line ends and keeps the result as the last line. The two Expect helpers
 * compare parsed values with a row.
 */
#pragma once
// Answers of real modems, and the forms the examples of 3GPP TS 27.007 and
// 27.005 give, with the values they must give. Each answer is the text a
// modem sends after its echo: every line framed "\r\n<line>\r\n", the final
// result included. The pure parsers read them as the engine cuts them into
// lines (AtParseRealTest.cpp); the device reads them off the simulator's
// wire (DeviceRealAnswerTest.cpp).
//
// The makers' answers are those that public test data of other open-source
// modem programs records (ModemManager's helper tests); operator names and
// numbers are theirs. Rows marked "form" are built to the standard or to a
// shape such data shows, not copied from one modem.

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "lib/Mobile/MBB.h"
#include "platform/cp/CodePage.h"

namespace real_answers {

// The answer lines framed as a modem sends them, then the final result.
inline std::string Framed(const std::vector<std::string>& lines, const std::string& final = "OK") {
  // {"A"} becomes "\r\nA\r\n\r\nOK\r\n". An empty string adds line ends with nothing between them,
  // and an empty list gives the final result alone.
  std::string raw;
  for (const auto& line : lines) raw += "\r\n" + line + "\r\n";
  return raw + "\r\n" + final + "\r\n";
}

// The lines the engine gives for an answer: cut at CR and LF, empty lines
// dropped, the final result included.
inline std::vector<std::wstring> LinesOf(const std::string& raw) {
  std::vector<std::wstring> lines;
  std::string line;
  // The added CR pushes out a last line that has no line end of its own; without it that line
  // would be lost. After a framed answer it finds the buffer empty and adds nothing.
  for (char c : raw + "\r") {
    if (c == '\r' || c == '\n') {
      // Dropping empty pieces hides the gap between CR and LF, but also a value the modem left
      // empty: the identity row with the empty model arrives as three values and the result, with
      // no placeholder.
      if (!line.empty()) lines.push_back(plat::cp::Wide(line));
      line.clear();
    } else {
      line.push_back(c);
    }
  }
  return lines;
}

// ---------------------------------------------------------------- AT+COPS=?

struct Network {
  int stat;
  // A name written as nothing at all and one written as "" both give an empty string. oper is
  // compared as text, with five or six digits in these rows.
  std::wstring longName, shortName, oper;
  int act;  // -1: the answer gave none
};

// networks keeps the answer's order and its repeats: one operator found with two access
// technologies is two entries, not one.
struct ScanCase {
  const char* source;
  std::string raw;
  std::vector<Network> networks;
};

inline void ExpectNetworks(const std::vector<MBB::AvailableNetwork>& networks,
                           const std::vector<Network>& expected) {
  // The sizes must agree before the loop, which uses one index for both lists and could run past
  // the end of expected. A failed ASSERT leaves just this helper; the calling test goes on.
  ASSERT_EQ(networks.size(), expected.size());
  for (size_t i = 0; i < networks.size(); ++i) {
    EXPECT_EQ(networks[i].stat, expected[i].stat) << i;
    EXPECT_EQ(networks[i].longName, expected[i].longName) << i;
    EXPECT_EQ(networks[i].shortName, expected[i].shortName) << i;
    EXPECT_EQ(networks[i].oper, expected[i].oper) << i;
    EXPECT_EQ(networks[i].act, expected[i].act) << i;
  }
}

// Mode lists such as (0,1,3) stand in parentheses too and must not come out as networks, with or
// without the ,, before them. Networks may also go on in a second line or fill several +COPS
// lines. The row with parentheses inside a name needs the x delimiter on its raw string, because
// its text contains )" and would end a plain one early.
inline std::vector<ScanCase> ScanCases() {
  const Network tmo{2, L"T-Mobile", L"TMO", L"31026", 0};
  const Network att{1, L"AT&T", L"AT&T", L"310410", 0};
  // Differs from att in the access technology alone; rows that use both list them in the order of
  // their answer.
  const Network att2{1, L"AT&T", L"AT&T", L"310410", 2};
  // In the row with a stray parenthesis the group closes after the operator number, so act is -1
  // and the left-over "2)" and "0)" are passed over. In the last row a bad group costs just
  // itself: stat x, an empty number, the technology UMTS, stat 9 and the cut-off G group are
  // dropped, and A and F remain.
  return {
      {"27.007 form: no access technology, lists after ,,",
       Framed(
           {R"(+COPS: (2,"RADIOLINJA","RL","24405"),(1,"TELE","TELE","24491"),,(0,1,3,4),(0,2))"}),
       {{2, L"RADIOLINJA", L"RL", L"24405", -1}, {1, L"TELE", L"TELE", L"24491", -1}}},
      {"Huawei E1550",
       Framed({R"(+COPS: (2,"T-Mobile","TMO","31026",0),(1,"AT&T","AT&T","310410",0),,)"
               R"((0,1,2,3,4),(0,1,2))"}),
       {tmo, att}},
      {"Huawei E226: empty names",
       Framed({R"(+COPS: (1,"","","31026",0),(1,"","","310410",2),(1,"","","310410",0),,)"
               R"((0,1,3,4),(0,1,2))"}),
       {{1, L"", L"", L"31026", 0}, {1, L"", L"", L"310410", 2}, {1, L"", L"", L"310410", 0}}},
      {"ZTE MF627: a comma after the last group",
       Framed({R"(+COPS: (2,"AT&T@","AT&TD","310410",0),)"
               R"((3,"Voicestream Wireless Corporation","VSTREAM","31026",0),)"}),
       {{2, L"AT&T@", L"AT&TD", L"310410", 0},
        {3, L"Voicestream Wireless Corporation", L"VSTREAM", L"31026", 0}}},
      {"ZTE MF622: a comma after the last group, empty names",
       Framed({R"(+COPS: (2,"T-Mobile","T-Mobile","31026",0),(1,"","","310410",0),)"}),
       {{2, L"T-Mobile", L"T-Mobile", L"31026", 0}, {1, L"", L"", L"310410", 0}}},
      {"Sierra AirCard 881: an empty last mode list",
       Framed({R"(+COPS: (1,"T-Mobile","TMO","31026",0),(1,"AT&T","AT&T","310410",2),)"
               R"((1,"AT&T","AT&T","310410",0),,(0,1,2,3,4),))"}),
       {{1, L"T-Mobile", L"TMO", L"31026", 0}, att2, att}},
      {"Option GTM378: blanks in the mode list",
       Framed({R"(+COPS: (2,"T-Mobile","T-Mobile","31026",0),(1,"AT&T","AT&T","310410",2),)"
               R"((1,"AT&T","AT&T","310410",0),,(0, 1, 3),(0-2))"}),
       {{2, L"T-Mobile", L"T-Mobile", L"31026", 0}, att2, att}},
      {"Motorola C-series: no access technology",
       Framed({R"(+COPS: (2,"T-Mobile","","310260"),(0,"Cingular Wireless","","310410"))"}),
       {{2, L"T-Mobile", L"", L"310260", -1}, {0, L"Cingular Wireless", L"", L"310410", -1}}},
      {"Nokia N80: short names written as nothing",
       Framed({R"(+COPS: (2,"T - Mobile",,"31026"),(1,"Einstein PCS",,"31064"),)"
               R"((1,"Cingular",,"31041"),,(0,1,3),(0,2))"}),
       {{2, L"T - Mobile", L"", L"31026", -1},
        {1, L"Einstein PCS", L"", L"31064", -1},
        {1, L"Cingular", L"", L"31041", -1}}},
      {"Nokia 2720: the list goes on in a second line",
       Framed(
           {R"(+COPS: (2,"T - Mobile",,"31026",0),)", R"((1,"AT&T",,"310410",0),,(0,1,3),(0,2))"}),
       {{2, L"T - Mobile", L"", L"31026", 0}, {1, L"AT&T", L"", L"310410", 0}}},
      {"Novatel XU870: one +COPS line per network",
       Framed({R"(+COPS: (0,"AT&T MicroCell","AT&T MicroCell","310410",2))",
               R"(+COPS: (1,"AT&T MicroCell","AT&T MicroCell","310410",0))",
               R"(+COPS: (1,"T-Mobile","TMO","31026",0))"}),
       {{0, L"AT&T MicroCell", L"AT&T MicroCell", L"310410", 2},
        {1, L"AT&T MicroCell", L"AT&T MicroCell", L"310410", 0},
        {1, L"T-Mobile", L"TMO", L"31026", 0}}},
      {"Ericsson F3607gw: a stray parenthesis before the access technology",
       Framed({R"(+COPS: (2,"T - Mobile","T - Mobile","31026",0),)"
               R"((1,"AT&T","AT&T","310410"),2),(1,"AT&T","AT&T","310410"),0))"}),
       {{2, L"T - Mobile", L"T - Mobile", L"31026", 0},
        {1, L"AT&T", L"AT&T", L"310410", -1},
        {1, L"AT&T", L"AT&T", L"310410", -1}}},
      {"Sony Ericsson K600i: no access technology",
       Framed({R"(+COPS: (2,"blau","","26203"),(3,"","","26201"),(3,"","","26207"))"}),
       {{2, L"blau", L"", L"26203", -1}, {3, L"", L"", L"26201", -1}, {3, L"", L"", L"26207", -1}}},
      {"Qualcomm Gobi",
       Framed({R"(+COPS: (2,"T-Mobile","T-Mobile","31026",0),(1,"AT&T","AT&T","310410",2),)"
               R"((1,"AT&T","AT&T","310410",0),,(0,1,2,3,4),(0,1,2))"}),
       {{2, L"T-Mobile", L"T-Mobile", L"31026", 0}, att2, att}},
      {"form: mode lists without ,, after the last group",
       Framed({R"(+COPS: (1,"T-Mobile US","TMO US","31026",0),)"
               R"((1,"Cingular","Cingular","310410",0),(0, 1, 3),(0-2))"}),
       {{1, L"T-Mobile US", L"TMO US", L"31026", 0}, {1, L"Cingular", L"Cingular", L"310410", 0}}},
      {"form: parentheses and a comma inside a quoted name",
       Framed({R"x(+COPS: (1,"Net (North), Ltd","N(N)","26203",7),,(0-4),(0-2))x"}),
       {{1, L"Net (North), Ltd", L"N(N)", L"26203", 7}}},
      {"form: only the mode lists", Framed({"+COPS: ,,(0,1,2,3,4),(0,1,2,90,91)"}), {}},
      {"form: two mode lists, no network", Framed({"+COPS: (0,1,2,3),(1,2,3,4)"}), {}},
      {"form: broken groups among good ones",
       Framed({R"(+COPS: (2,"A","a","26201",2),(x,"B","b","26202",2),(1,"C","c","",2),)"
               R"((1,"D","d","26204",UMTS),(9,"E","e","26205",2),(1,"F","f","26206",7),)"
               R"((1,"G","g)"}),
       {{2, L"A", L"a", L"26201", 2}, {1, L"F", L"f", L"26206", 7}}},
  };
}

// ---------------------------------------------------------------- AT+CREG? / AT+CGREG?

struct RegistrationCase {
  const char* source;
  std::string line;  // the one answer line
  int status;
  // Text, not numbers, with the letters' case kept. At most the last four digits of the cell are
  // expected: "00D30173" gives "0173" and "1A9CEB" gives "9CEB", while a lone "0" is not padded.
  std::wstring lac, cell;
};

// A line may start with the reporting mode and then the status, or with the status at once, and
// the count of fields does not tell which: 2,1,"CE00","01CEAD8F" and 1,"8BE3","00002B5D",3 both
// have four, yet the status is second in one and first in the other. So 2,8BE3,2BAF gives 2 and
// 2,1,8BE3,2BAF gives 1. Values after the cell are not expected anywhere, and blanks inside an
// area go, so "0 5" gives "05".
inline std::vector<RegistrationCase> RegistrationCases() {
  return {
      {"27.007 read form, no location", "+CREG: 0,1", 1, L"", L""},
      {"27.007 read form, denied", "+CGREG: 1,3", 3, L"", L""},
      {"27.007 unsolicited form", "+CREG: 3", 3, L"", L""},
      {"27.007 unsolicited form, searching", "+CGREG: 2", 2, L"", L""},
      {"Sierra Mercury: unquoted, long cell", "+CREG: 0,1,84CD,00D30173", 1, L"84CD", L"0173"},
      {"Sierra Mercury unsolicited", "+CREG: 1,84CD,00D30156", 1, L"84CD", L"0156"},
      {"Sony Ericsson K850i", "+CREG: 2,1,\"CE00\",\"01CEAD8F\"", 1, L"CE00", L"AD8F"},
      {"Sony Ericsson K850i unsolicited", "+CREG: 1,\"CE00\",\"00005449\"", 1, L"CE00", L"5449"},
      {"Huawei E160G unregistered", "+CREG: 2,0,00,0", 0, L"00", L"0"},
      {"Huawei E160G", "+CREG: 2,1,8BE3,2BAF", 1, L"8BE3", L"2BAF"},
      {"Huawei E160G unsolicited", "+CREG: 2,8BE3,2BAF", 2, L"8BE3", L"2BAF"},
      {"Sony Ericsson TM-506: leading zeros", "+CREG: 2,1,\"8BE3\",\"00002BAF\"", 1, L"8BE3",
       L"2BAF"},
      {"Novatel XU870 unsolicited, unregistered", "+CREG: 2,,", 2, L"", L""},
      {"Iridium: no blank, leading zeros", "+CREG:002,001,\"18d8\",\"ffff\"", 1, L"18d8", L"ffff"},
      {"Ericsson F3607gw", "+CGREG: 2,1,\"8BE3\",\"00002B5D\",3", 1, L"8BE3", L"2B5D"},
      {"Ericsson F3607gw unsolicited", "+CGREG: 1,\"8BE3\",\"00002B5D\",3", 1, L"8BE3", L"2B5D"},
      {"Sony Ericsson MD400: UMTS cell", "+CREG: 2,5,\"0502\",\"0404736D\"", 5, L"0502", L"736D"},
      {"Sony Ericsson MD400 unsolicited", "+CGREG: 5,\"0502\",\"0404736D\",2", 5, L"0502", L"736D"},
      {"Alcatel X220D: blanks in the fields", "+CGREG: 2,1, 81ED, 1A9CEB", 1, L"81ED", L"9CEB"},
      {"Samsung Wave S8500: fields after the cell", "+CREG: 2,1,000B,2816, B, C2816", 1, L"000B",
       L"2816"},
      {"Qualcomm Gobi 1000: a blank inside the area", "+CREG: 2,1,  0 5, 2715", 1, L"05", L"2715"},
      {"form: routing area after the technology", "+CGREG: 1,\"1422\",\"00000142\",3,\"00\"", 1,
       L"1422", L"0142"},
      {"form: LTE cell of 28 bits", "+CREG: 2,1,\"1A2D\",\"003E9E3F\",7", 1, L"1A2D", L"9E3F"},
  };
}

// ---------------------------------------------------------------- AT+CGMI;+CGMM;+CGSN;+CGMR

struct IdentityCase {
  const char* source;
  std::string raw;
  // imei is the digits alone, without a label before them or a serial number after a comma. Quotes
  // and prefixes such as "+CGMM: " are not part of the expected values.
  std::wstring manufacturer, model, imei, revision;
};

inline void ExpectIdentity(const MBB::DeviceCaps& caps, const IdentityCase& expected) {
  EXPECT_EQ(caps.manufacturer, expected.manufacturer);
  EXPECT_EQ(caps.model, expected.model);
  EXPECT_EQ(caps.imei, expected.imei);
  EXPECT_EQ(caps.hardwareRevision, expected.revision);
  // The caller has to put COM7 into the port before the answer is read, or this fails for every
  // row.
  EXPECT_EQ(caps.port, L"COM7");  // not the answer's to set
}

// Values cannot be found by line number: the model may take no line or two, and the revision up to
// four. The IMEI is the landmark, with the model's lines between the manufacturer and it and the
// revision's after it, joined by one blank. Trailing blanks go, as in the four-line revision,
// while double blanks inside a line stay. The model "88" is all digits too, so digits alone do not
// make an IMEI.
inline std::vector<IdentityCase> IdentityCases() {
  return {
      {"Huawei E1550", Framed({"huawei", "E1550", "235012412595195", "11.608.09.01.21"}), L"huawei",
       L"E1550", L"235012412595195", L"11.608.09.01.21"},
      {"Sierra USBConnect Mercury",
       Framed({"Sierra Wireless, Inc.", "C885", "987866969112306",
               "J1_0_1_26AP C:/WS/FW/J1_0_1_26AP/MSM7200A/SRC/AMSS 2009/01/30 07:58:06"}),
       L"Sierra Wireless, Inc.", L"C885", L"987866969112306",
       L"J1_0_1_26AP C:/WS/FW/J1_0_1_26AP/MSM7200A/SRC/AMSS 2009/01/30 07:58:06"},
      {"ZTE MF627",
       Framed({"ZTE INCORPORATED", "MF627", "023589923858188", "BD_3GHAP673A4V1.0.0B02"}),
       L"ZTE INCORPORATED", L"MF627", L"023589923858188", L"BD_3GHAP673A4V1.0.0B02"},
      {"Sony Ericsson MD300", Framed({"Sony Ericsson", "MD300", "349583712939483", "R3A018"}),
       L"Sony Ericsson", L"MD300", L"349583712939483", L"R3A018"},
      {"Option iCON 7.2: the serial number after the IMEI",
       Framed({"Option N.V.", "GTM378", "129512359199159,SE393939TS",
               "2.5.21Hd (Date: Jun 17 2008, Time: 12:30:47)"}),
       L"Option N.V.", L"GTM378", L"129512359199159",
       L"2.5.21Hd (Date: Jun 17 2008, Time: 12:30:47)"},
      {"Novatel XU870",
       Framed({"Novatel Wireless Incorporated", "DELL XU870 ExpressCard", "012051505051501",
               "9.5.05.01-02  [2006-10-20 17:19:09]"}),
       L"Novatel Wireless Incorporated", L"DELL XU870 ExpressCard", L"012051505051501",
       L"9.5.05.01-02  [2006-10-20 17:19:09]"},
      {"Qualcomm Gobi 1000",
       Framed({"QUALCOMM INCORPORATED", "88", "239639269236269",
               "D1020-SUUAASFA-4352  1  [Apr 14 2008 18:00:00]"}),
       L"QUALCOMM INCORPORATED", L"88", L"239639269236269",
       L"D1020-SUUAASFA-4352  1  [Apr 14 2008 18:00:00]"},
      {"Sony Ericsson W580i",
       Framed({"Sony Ericsson", "AAC-1052042-BV", "012505051512505",
               "R8BE001 080115 1451 CXC1123481_NAM_1_LA"}),
       L"Sony Ericsson", L"AAC-1052042-BV", L"012505051512505",
       L"R8BE001 080115 1451 CXC1123481_NAM_1_LA"},
      {"Motorola ROKR E2: quoted values",
       Framed({"\"Motorola\"", "\"E2\"", "\"626936926396996\"", "\"R564_G_12.00.47P\""}),
       L"Motorola", L"E2", L"626936926396996", L"R564_G_12.00.47P"},
      {"Nokia 2720a: a revision of four lines",
       Framed({"Nokia", "Nokia 2720a-2b", "012350150101501", "V 08.62", "24-07-09", "RM-520",
               "(c) Nokia            "}),
       L"Nokia", L"Nokia 2720a-2b", L"012350150101501", L"V 08.62 24-07-09 RM-520 (c) Nokia"},
      {"form: a model of two lines",
       Framed(
           {"Sony Ericsson", "F3507g", "Mobile Broadband Minicard", "356938035643809", "R1A026"}),
       L"Sony Ericsson", L"F3507g Mobile Broadband Minicard", L"356938035643809", L"R1A026"},
      {"form: prefixed values (Sagem style), the revision on two lines",
       Framed({"+CGMI: SAGEM", "+CGMM: myW-8 UMTS", "+CGSN: 351234567890123", "+CGMR: 1.10",
               "Build 2008-01-12"}),
       L"SAGEM", L"myW-8 UMTS", L"351234567890123", L"1.10 Build 2008-01-12"},
      {"form: an empty model", Framed({"Generic", "", "356938035643809", "11.608.12.00.00"}),
       L"Generic", L"", L"356938035643809", L"11.608.12.00.00"},
      {"form: IMEI with its label",
       Framed({"u-blox", "LISA-U200", "IMEI: 357230040123456", "11.40"}), L"u-blox", L"LISA-U200",
       L"357230040123456", L"11.40"},
  };
}

// ---------------------------------------------------------------- AT+CSQ

struct SignalCase {
  const char* source;
  std::string line;
  bool read;  // false: refused
  // dbm is 2 * rssi - 113: 17 gives -79 and 31 gives -51. An rssi of 99 is accepted though it lies
  // beyond 31, and gives 0 bars and 0 dbm, so that 0 means not known.
  int bars, rssi, dbm;
};

// The refused rows press on the limits: 32 is one past the highest rssi and 8 one past the highest
// ber, 99 aside. 2147483647 fits a 32-bit int and must fail on its range, 99999999999999999999
// does not even fit 64 bits, and the negative row needs a lower limit as well as an upper one.
inline std::vector<SignalCase> SignalCases() {
  return {
      {"27.007", "+CSQ: 17,99", true, 3, 17, -79},
      {"no blank after the colon", "+CSQ:31,99", true, 5, 31, -51},
      {"leading zero", "+CSQ: 05,0", true, 1, 5, -103},
      {"not known", "+CSQ: 99,99", true, 0, 99, 0},
      {"rssi beyond 31", "+CSQ: 32,99", false, 0, 0, 0},
      {"ber beyond 7", "+CSQ: 17,8", false, 0, 0, 0},
      {"a huge number", "+CSQ: 2147483647,99", false, 0, 0, 0},
      {"a huger one", "+CSQ: 99999999999999999999,99", false, 0, 0, 0},
      {"a negative one", "+CSQ: -2147483648,99", false, 0, 0, 0},
      {"not a number", "+CSQ: high,99", false, 0, 0, 0},
  };
}

// ---------------------------------------------------------------- AT+CPMS?;+CSCA?

struct CentreCase {
  const char* source;
  std::string line;
  std::wstring number;
};

// The number is the quoted text as it stands, plus sign or leading zero included; the type after
// it, 145 or 129, does not change it and may be missing. An empty number is a proper result, for a
// SIM that names no centre.
inline std::vector<CentreCase> CentreCases() {
  return {
      {"27.005", "+CSCA: \"+491710760000\",145", L"+491710760000"},
      {"no centre on the SIM", "+CSCA: \"\",129", L""},
      {"no blank after the colon", "+CSCA:\"+447802000332\",145", L"+447802000332"},
      {"national number", "+CSCA: \"0170760000\",129", L"0170760000"},
      {"without its type", "+CSCA: \"+31624000000\"", L"+31624000000"},
  };
}

}  // namespace real_answers
