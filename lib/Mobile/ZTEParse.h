#pragma once
// Reading the answers of ZTE modems to their own AT commands (+ZPINPUK,
// +ZSNT, +ZPAS) and to the standard ones they answer in a way of their own.
//
// Pure functions over the lines Device::SendCommand gave (the final result
// line included), in the manner of AtParse.h: nothing is sent or logged.
// "The answer line with a prefix" is the line just before the first "OK",
// when the answer has at least two lines and that line holds the prefix
// (ignoring case). Fields are the pieces between the separators named, empty
// pieces dropped. Numbers are read with boost::lexical_cast: a field that
// is not a number throws boost::bad_lexical_cast, as in AtParse.h.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "lib/Mobile/MBB.h"

namespace KC::Mobile::At::ZTE {

// The answer line with `prefix` (see above); false when there is none.
bool FindAnswerLine(const std::vector<std::wstring>& lines, const std::wstring& prefix,
                    std::wstring& line);

// "AT+CPIN?;+ZPINPUK=?". A complete answer (at least three lines, OK, the
// line two before OK holding "+CPIN: " and the line before OK "+ZPINPUK: ",
// ignoring case) sets simInserted, the pinType of the +CPIN value
// (At::PinTypeOfCpin) and, with at least two fields of the +ZPINPUK line
// (split at commas and blanks), the PIN and PUK tries; true. Otherwise the
// first line holding "SIM busy" (pinType 2, simInserted) or "SIM not
// inserted" / "SIM failure" (pinType 1, not inserted), ignoring case,
// decides; false (ask again).
bool ApplySimAnswer(const std::vector<std::wstring>& lines, MBB::SimStatus& status);

// The technology preference codes: 1 automatic with 3G preferred, 2 3G
// only, 3 automatic with 2G preferred, 4 2G only, 5 automatic with
// acquisition order 3, 6 network mode 6 (LTE only).
// The (mode, acquisition order) that "AT+ZSNT=<mode>,0,<order>" sets for a
// code; (0, 0) for any other code.
std::pair<int, int> ZsntArguments(int preference);
// "AT+ZSNT?": the "+ZSNT:" line split at colons, blanks and commas; with at
// least four fields the code of mode (field 1) and order (field 3): mode 1
// gives 4, 2 gives 2, 6 gives 6, 0 by the order (0 or 2: 1, 1: 3, 3: 5);
// any other 0. True when the four fields were there (preference 0 else).
bool ParseZsnt(const std::vector<std::wstring>& lines, int& preference);

// "AT+ZPAS?": the line before OK (at least two lines and OK) split at commas
// and double quotes; field 1 names the radio technology, compared exactly
// (HSUPA 7, HSPA+ 10, HSDPA 6, HSPA 5, DC-HSPA+ 11, UMTS 4, EDGE 3, GPRS 2,
// GSM 1, LTE 12, else 0), field 2 the service domain (CS_PS 3, CS_ONLY 1,
// PS_ONLY 2, else 0). Both 0 first; true when field 1 was there.
bool ParseZpas(const std::vector<std::wstring>& lines, int32_t& networkCap, int32_t& domainCap);

// "AT+GMR": the first blank-separated field of the line before OK (at least
// two lines and OK); false when there is none.
bool ParseGmr(const std::vector<std::wstring>& lines, std::wstring& version);

// "AT+CFUN?": true when the "+CFUN: " line split at blanks has at least two
// fields and field 1 holds no "1": the radio is not on.
bool CfunIsOff(const std::vector<std::wstring>& lines);

}  // namespace KC::Mobile::At::ZTE
