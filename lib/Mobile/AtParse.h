#pragma once
// Reading the modem's answers to the standard AT commands (3GPP TS 27.007
// and 27.005), and checking the values that go into a command.
//
// Every function here is pure: it reads the answer lines that
// Device::SendCommand gave (the final result line included) and fills a
// record. Nothing is sent, logged or traced.
//
// "OK present" means that one of the lines equals "OK" exactly; "the line
// before OK" is the line just before the first such line.
//
// Splitting "at commas and spaces" (and the like) drops empty pieces, so a
// run of separators counts as one; only the +CMGL header keeps its empty
// fields. Where a reader names it, it takes the answer as real modems write
// it: with or without a blank after the colon, blanks and leading zeros in
// numbers, values with or without double quotes; there a number out of its
// range is refused, never thrown. Elsewhere numbers are read with
// boost::lexical_cast: a token that is not a number throws
// boost::bad_lexical_cast, and a malformed message header throws
// ParseError. The device operations let these out; the modem service's
// worker contains them.

#include <stdexcept>
#include <string>
#include <vector>

#include "lib/Mobile/MBB.h"

namespace KC::Mobile::At {

// A modem answer that does not have the shape its command promises.
struct ParseError : std::runtime_error {
  explicit ParseError(const std::string& what) : std::runtime_error(what) {}
};

// The index of the first line that equals "OK" exactly; -1 when none.
int FindOk(const std::vector<std::wstring>& lines);
bool HasOk(const std::vector<std::wstring>& lines);  // FindOk >= 0
// The line just before the "OK" line (empty when OK is first or missing).
std::wstring LineBeforeOk(const std::vector<std::wstring>& lines);
// At least 2 lines and OK present (and a line before it): `value` = the line
// before OK; true. Otherwise false and `value` unchanged. (AT+CIMI, AT+CUSD.)
bool ReadLineBeforeOk(const std::vector<std::wstring>& lines, std::wstring& value);

// AT+CGMI;+CGMM;+CGSN;+CGMR: OK present. A value may take several lines (a
// revision with its build date below it), none (an empty model), carry its
// command's prefix ("+CGMM: E2") or double quotes. When every value has its
// prefix, the prefixes say which line is which (a line without one goes on
// with the value before it). Otherwise the serial number is the line of 14
// to 17 digits (optionally "IMEI: ..." and ",<serial>" after it): the
// manufacturer is the first line before it, the model the other lines
// before it, the revision the lines after it (lines of one value joined
// with a blank); imei gets the digits only. Without such a line, four
// lines or more: the last four, in order. True when the values were taken;
// the other fields are left as they are.
bool ParseIdentity(const std::vector<std::wstring>& lines, MBB::DeviceCaps& caps);

// The SIM state code of a "+CPIN: <value>" answer: 3 READY, 4 SIM PIN,
// 5 SIM PIN2, 7 PH-CORP PIN, 6 SIM PUK, 0 anything else. The value is
// compared whole, ignoring case ("SIM PIN2" is not "SIM PIN").
int PinTypeOfCpin(const std::wstring& value);
// One AT+CPIN? answer. With at least 2 lines, OK present and the line before
// OK containing "+CPIN: " (ignoring case): simInserted = true, pinType from
// PinTypeOfCpin of the rest of that line; true (the state is decided, stop
// asking). Otherwise the first line that contains "SIM busy" gives pinType 2
// and simInserted true, or "SIM not inserted" / "SIM failure" pinType 1 and
// simInserted false; false (ask again).
bool ApplyCpinAnswer(const std::vector<std::wstring>& lines, MBB::SimStatus& status);
// The first line that tells of a SIM trouble, case ignored: "SIM busy"
// gives pinType 2 and simInserted true, "SIM not inserted" or "SIM failure"
// pinType 1 and simInserted false; without one, status is left as it is.
void ApplySimTrouble(const std::vector<std::wstring>& lines, MBB::SimStatus& status);

// AT+CLCK="SC",2: at least 2 lines and OK present: the line before OK split
// at spaces and colons; with two tokens or more, enabled = (second token as a
// number == 1). True whenever the answer had that shape.
bool ParsePinLock(const std::vector<std::wstring>& lines, bool& enabled);

// The ICCID from the response data of a READ BINARY of EF ICCID: each pair of
// characters swapped (an odd last character stays last), every "F" removed.
std::wstring IccidFromResponseData(const std::wstring& data);
// AT+CRSM=176,12258,0,0,10: at least 2 lines, OK present, the line before OK
// containing "+CRSM: " (ignoring case), split at commas, spaces and double
// quotes into more than three tokens: iccid = IccidFromResponseData (fourth
// token); true. Otherwise false and iccid unchanged.
bool ParseIccid(const std::vector<std::wstring>& lines, std::wstring& iccid);

// Signal bars of an +CSQ rssi: 0 for 0 (and below), 1 for 1-6, 2 for 7-12,
// 3 for 13-18, 4 for 19-24, 5 for 25-98; 0 for 99 ("not known").
int SignalBars(int rssi);
// AT+CSQ: more than 1 line and OK present: the line before OK, after its
// colon, gives "<rssi>,<ber>": signalStrength = SignalBars(rssi),
// signalQualityRssi = rssi, and signalQualitydBm = 2 * rssi - 113 only when
// rssi <= 31 (else unchanged). A value out of the ranges of 27.007 (rssi
// 0-31 or 99, ber 0-7 or 99) or not a number is refused: false, the record
// unchanged. True (nothing read) for an answer without values.
bool ApplyCsq(const std::vector<std::wstring>& lines, MBB::SignalQuality& quality);

// AT+COPS=3,2;+COPS?;+COPS=3,0;+COPS?: more than 2 lines and OK present: the
// line two before OK (numeric format), "+COPS: " removed, split at commas;
// with more than two tokens opCode = third token without double quotes and
// networkMode = first token as a number. The line before OK (long names),
// handled the same way, gives networkName. True when the answer had that
// shape (the caller then skips its "SIM failure" check). The record is not
// cleared here.
bool ApplyCops(const std::vector<std::wstring>& lines, MBB::NetworkRegistration& reg);
// A line contains "SIM failure" (ignoring case).
bool ContainsSimFailure(const std::vector<std::wstring>& lines);
// One "+CREG:", "+CGREG:" or "+CEREG:" line, in the read form
// "<n>,<stat>[,<lac>,<ci>[,<AcT>...]]" or the unsolicited form
// "<stat>[,<lac>,<ci>[,<AcT>...]]" (told apart by the second field: a small
// unquoted number is a status): registrationStatus = stat (0-11); with an
// area and a cell, locationAreaCode and cellId = them without quotes and
// blanks, cellId cut to its last 4 characters. False (record unchanged)
// for another line or a status that is not one.
bool ApplyCregLine(const std::wstring& line, MBB::NetworkRegistration& reg);
// AT+CGREG? / AT+CREG?: more than 1 line and OK present: ApplyCregLine of
// the line before OK. True whenever the answer had that shape.
bool ApplyCreg(const std::vector<std::wstring>& lines, MBB::NetworkRegistration& reg);

// AT+COPS=?: with at least 2 lines and OK present, every line before OK
// (one "+COPS:" line for all networks, or one per network) is read for
// parenthesised groups; each group (stat,"long","short","numeric"[,act])
// gives one network, in answer order. Fields may be empty (",," for an
// empty name); without an access technology act is -1. Groups without a
// quoted field (the lists of modes and formats, with or without ",," in
// front), and groups that are broken (open, no status 0-3, no operator
// code, an access technology that is not a number) give none; the others
// still count. An answer without that shape gives no networks (the bool
// form then answers false).
std::vector<MBB::AvailableNetwork> ParseScan(const std::vector<std::wstring>& lines);
bool ParseScan(const std::vector<std::wstring>& lines,
               std::vector<MBB::AvailableNetwork>& networks);

// AT+CPMS?;+CSCA?: at least 1 line and OK present. The first line split at
// commas, colons, spaces and double quotes, with at least 8 tokens, gives the
// storages and their counts (tokens 2-8; token 1 is "+CPMS"); a second line
// "+CSCA: "<number>",<type>" gives smscNumber (empty for an empty number).
// True when either was taken.
bool ApplyCpmsCsca(const std::vector<std::wstring>& lines, MBB::SmsStorageInfo& info);

// AT+CMGL=4 (PDU mode): with OK present, every line before OK that contains
// "+CMGL" (ignoring case) starts an item: "+CMGL: " removed, split at commas
// with empty fields kept, index = field 1, type = field 2 (fewer than two
// fields throws). The next line, when it lies before OK and is not itself a
// "+CMGL" line, is the item's PDU, decoded with the SMS codec. Items come in
// answer order. `listed` = OK present and the first line, split at commas
// and spaces, has three tokens or more (at least one message was listed).
std::vector<MBB::SmsListItem> ParseCmgl(const std::vector<std::wstring>& lines, bool& listed);

// AT+CMGW: more than 1 line and OK present: the line before OK split at
// colons, commas and spaces; the second token is the storage index. False
// when there is no such token or it is not a number of 0 or more (the index
// goes into AT+CMSS and AT+CMGD).
bool ParseStorageIndex(const std::vector<std::wstring>& lines, int& index);

// Argument checks (true = acceptable). Nothing reaches the modem unless these
// pass. Digits and letters are ASCII ones.
bool IsSafeCommandText(const std::wstring& text);  // no CR, LF, Ctrl-Z (0x1A), ESC (0x1B), no other
                                                   // control < 0x20 except TAB
bool IsValidPin(const std::wstring& pin);          // 4-8 digits
bool IsValidPuk(const std::wstring& puk);          // 8 digits
bool IsValidOperatorCode(const std::wstring& oper);   // 5-6 digits
bool IsValidAct(int act);                             // -1 (none) or 0-9
bool IsValidPhoneNumber(const std::wstring& number);  // optional "+", then 1-20 digits
bool IsValidApn(const std::wstring& apn);             // 1-100 of letters, digits, '.', '-', '_'
bool IsValidCredential(const std::wstring& text);     // user name / password: 0-64 printable
                                                      // characters, no '"', no control

// The one list of commands whose arguments are secret: "AT+CPIN=",
// "AT+CLCK=", "AT*EIAAUW=" (ignoring case), also as a later command of a
// ";"-joined line ("AT+CSQ;+CPIN=...").
const std::vector<std::wstring>& SecretCommands();
bool IsSecretCommand(const std::wstring& line);
// The text to trace for an echoed command line: a line with a secret command
// is cut after that command's "=" (everything after it is dropped); any
// other line comes back unchanged.
std::wstring RedactCommand(const std::wstring& line);

}  // namespace KC::Mobile::At
