#pragma once
// Reading the answers of Sony Ericsson (Ericsson MBM) modems to their own
// commands, and the codes this family writes.
//
// Pure functions over the answer lines Device::SendCommand gave (the final
// result included); nothing is sent, logged or traced. "The answer line
// with prefix P" exists when the answer has at least two lines, one of them
// equals "OK" and the line just before the first such line contains P
// (ignoring case). Lines are split into fields at each of the separators
// named, empty fields dropped, so blanks and runs of separators do not
// count. Like real modems' answers, prefixes are taken with or without a
// blank after their colon ("+CPIN:READY", "*EPIN:3,10,3,10,0"). Numbers are read with
// boost::lexical_cast (leading zeros taken): a field that is not a number throws
// boost::bad_lexical_cast, which the modem service's worker contains.

#include <cstdint>
#include <string>
#include <vector>

#include "lib/Mobile/MBB.h"

namespace KC::Mobile::At::SonyEricsson {

// The answer line with `prefix`; false when there is none (line unchanged).
bool FindAnswerLine(const std::vector<std::wstring>& lines, const std::wstring& prefix,
                    std::wstring& line);
// `text` split at each character of `separators`, empty fields dropped.
std::vector<std::wstring> SplitFields(const std::wstring& text, const std::wstring& separators);

// AT+CPIN?;*EPIN?: the answer is complete when its first line contains
// "+CPIN:" and its second "*EPIN:".
bool IsCompleteSimAnswer(const std::vector<std::wstring>& lines);
// Evaluates one answer to AT+CPIN?;*EPIN? into `status`; true when the
// evaluation decided the SIM state (stop asking).
//   - A first line with "+CPIN:": simInserted = true; the rest after the
//     prefix, split at ':', ',', CR and LF, gives the code in its first
//     field (one blank before it dropped) (At::PinTypeOfCpin: "READY" 3, "SIM PIN" 4, "SIM PIN2" 5,
//     "PH-CORP PIN" 7, "SIM PUK" 6, else 0). A second line with "*EPIN:",
//     split whole at blank, ':', ',', CR and LF, gives with 6 fields or
//     more ("*EPIN" and five values) pinTriesRemaining = field 1 and
//     pukTriesRemaining = field 2; with fewer both stay as they were.
//     Decided.
//   - Otherwise each line in turn: "SIM busy" gives pinType 2 and
//     simInserted true, "SIM not inserted" or "SIM failure" pinType 1 and
//     simInserted false, a later line over an earlier one. Decided when
//     one of them was found.
// pinType is left alone when nothing decides.
bool ApplySimAnswer(const std::vector<std::wstring>& lines, MBB::SimStatus& status);

// AT+CFUN?: the answer line with "+CFUN:" split at ':', blank and ',';
// with at least 2 fields, field 1 gives the technology preference:
// 5 (GSM only) 4 (2G only), 6 (WCDMA only) 2 (3G only), 1 (automatic)
// 1; other values (0 off, 4 radio off) leave `preference`. True when the
// line had at least 2 fields.
bool ParseTechnologyPreference(const std::vector<std::wstring>& lines, int& preference);
// The +CFUN value of a technology preference: 4 -> 5, 2 -> 6, 1 -> 1;
// -1 for any other code (3, automatic with 2G preferred, is not offered).
int CfunOfPreference(int preference);
// The radio's state from the same answer: field 1 of the "+CFUN:" line
// split at ':', blank and ','; false when the answer has no such line, no such field
// or a field that is not a number (this one never throws).
bool ParseCfunValue(const std::vector<std::wstring>& lines, int& value);
// Whether InitMessaging turns the radio on for a +CFUN value: only when it
// is off (0 minimum functionality, 4 radio off). 1, 5 (2G only) and 6 (3G
// only) are the user's choice and stay.
bool IsRadioOff(int cfunValue);

// AT*ERINFO?: the answer line with "*ERINFO:" split at ':', blank and ',';
// with at least 4 fields, GPRS service = field 2 and UMTS service = field 3
// give networkCap: UMTS 2 (HSDPA) 5, UMTS 1 4, else GPRS 2 (EDGE) 3, GPRS 1
// 2, else 0. True when the line had at least 2 fields.
bool ParseRadioTechnology(const std::vector<std::wstring>& lines, int32_t& networkCap);

// AT*E2SSN: the answer line with "*E2SSN:" split at ':', ',', blank and '"';
// with at least 2 fields, iccid = field 1; true then.
bool ParseIccid(const std::vector<std::wstring>& lines, std::wstring& iccid);

// The driver's connection state (the 8 bytes the COM port's driver answers
// to control code 0x001B2034): status and reason, 32 bits each, little
// endian. False (record unchanged) for fewer than 8 bytes.
bool ParseConnectionState(const uint8_t* bytes, uint32_t size, MBB::ConnectionStatus& status);

}  // namespace KC::Mobile::At::SonyEricsson
