#pragma once
// Reading the answers of Novatel modems to their own commands ($NWPINR,
// $NWRAT, $CNTI). Pure functions in the manner of AtParse.h: they read the
// answer lines Device::SendCommand gave (final result included), nothing is
// sent, logged or traced.
//
// Lines are split into fields at the separators named, empty fields
// dropped. A prefix is found ignoring case, with or without a blank after
// its colon. A field that should be a number and is not one counts as a
// value the mapping does not know (nothing is thrown).
//
// The answers as Novatel modems write them:
//   AT+CPIN?;$NWPINR?   +CPIN: SIM PIN / $NWPINR: PIN1, 3 / OK
//   AT$NWRAT?           $NWRAT: 0,2,3 / OK        (mode, domain, network type)
//   AT$CNTI=0;$NWRAT?   $CNTI: 0,HSDPA / $NWRAT: 0,2,3 / OK

#include <cstdint>
#include <string>
#include <vector>

#include "lib/Mobile/MBB.h"

namespace KC::Mobile::At::Novatel {

// The fields of `line` split at any of `separators`, empty ones dropped.
std::vector<std::wstring> SplitFields(const std::wstring& line, const std::wstring& separators);

// The line of an answer just before "OK" when the answer has at least two
// lines, a line equal to "OK" and that line contains `prefix` (ignoring
// case); false otherwise.
bool LineBeforeOkWithPrefix(const std::vector<std::wstring>& lines, const std::wstring& prefix,
                            std::wstring& line);

// One answer to "AT+CPIN?;$NWPINR?". Complete when it has at least three
// lines and "OK", the line two before OK holds "+CPIN:" and the line before
// OK "$NWPINR:": simInserted = true, pinType from the +CPIN value (compared
// whole, ignoring case: READY 3, SIM PIN 4, SIM PIN2 5, PH-CORP PIN 7,
// SIM PUK 6, else 0), and the $NWPINR line, split at ',' and blank, gives
// the remaining tries of the code its first field names ("PIN1" ->
// pinTriesRemaining, "PUK1" -> pukTriesRemaining); true (decided).
// Otherwise the first line that holds "SIM busy" (pinType 2, simInserted
// true), "SIM not inserted" or "SIM failure" (pinType 1, simInserted
// false), ignoring case, decides; false (ask again).
bool ApplySimAnswer(const std::vector<std::wstring>& lines, MBB::SimStatus& status);

// The technology preference code (1 automatic, 2 3G only, 4 2G only) of a
// $NWRAT mode (0 automatic, 2 WCDMA only, 1 GSM only); 0 for another mode.
int PreferenceOfNwratMode(int mode);
// The $NWRAT mode for a preference code: 4 -> 1, 2 -> 2, anything else
// (automatic with either preference) -> 0.
int NwratModeOfPreference(int preference);
// "AT$NWRAT?": the line before OK with "$NWRAT:", split at ':', blank and
// ','; with at least 3 fields, the mode (field 1) sets `preference` when
// PreferenceOfNwratMode knows it (else it is left). True exactly when the
// line had at least 3 fields.
bool ParseNwratPreference(const std::vector<std::wstring>& lines, int& preference);

// The radio technology code of a $CNTI name (exact names, ignoring case):
// HSPA+ 10, HSPA+DC 11, HSUPA 7, HSDPA 6, UMTS 4, EDGE 3, GPRS 2, GSM 1;
// 0 for another name.
int RadioTechnologyOfCnti(const std::wstring& name);
// The service domain of the second $NWRAT value: 2 -> 3 (both), 0 -> 1
// (circuit), 1 -> 2 (packet); 0 otherwise.
int DomainOfNwrat(int value);
// "AT$CNTI=0;$NWRAT?": networkCap = domainCap = 0; with at least three
// lines and "OK", the line two before OK holding "$CNTI:" and the line
// before OK "$NWRAT:": the $CNTI line split at ':', blank and ',' gives
// networkCap from field 2, the $NWRAT line domainCap from field 2 (each with
// at least 3 fields). True when the technology name was one of
// RadioTechnologyOfCnti's.
bool ParseRadioTechnology(const std::vector<std::wstring>& lines, int32_t& networkCap,
                          int32_t& domainCap);

}  // namespace KC::Mobile::At::Novatel
