#pragma once
// Reading the answers of Option GlobeTrotter modems to their own commands
// (_OERCN, _OPSYS, _OCTI, _OWCTI, _OHWV, _OHCIP, _OWANDATA) and the
// buffers of the Option NDIS driver's control codes.
//
// Every function here is pure, like lib/Mobile/AtParse.h: it reads the
// answer lines Device::SendCommand gave (the final result line included)
// and fills a record; nothing is sent or traced. Lines are split into
// fields at the separators named, empty fields dropped, so blanks around
// values and a missing blank after a colon do not matter. Numbers are read
// as decimal integers with boost::lexical_cast (leading zeros allowed): a
// field that should carry a number and does not throws
// boost::bad_lexical_cast, which the device operations let out.
//
// Real answers: "+CPIN: READY" / "_OERCN: 3, 10", "_OPSYS: 3,2",
// "_OCTI: 1,3", "_OWCTI: 4", "_OHCIP: 0",
// "_OWANDATA: 1, 10.167.20.238, 0.0.0.0, 139.130.4.4, 203.50.2.71, 0.0.0.0,
// 0.0.0.0, 72000".

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/Mobile/MBB.h"

namespace KC::Mobile::At::Option {

// The answer line with `prefix`: at least two lines, one of them "OK", and
// the line just before it contains `prefix` (ignoring case); that line in
// `line`.
bool LineWithPrefix(const std::vector<std::wstring>& lines, const std::wstring& prefix,
                    std::wstring& line);

// AT+CPIN?;_OERCN?. Complete: at least three lines, OK present, the line two
// before OK holds "+CPIN:" and the line before OK "_OERCN:". Then
// simInserted = true, pinType from the "+CPIN:" value compared whole
// (At::PinTypeOfCpin), and the "_OERCN:" values split at commas and blanks,
// with two or more, give pinTriesRemaining and pukTriesRemaining; true (the
// state is decided). Otherwise the first line that holds "SIM busy" (pinType
// 2, inserted) or "SIM not inserted" / "SIM failure" (pinType 1, not
// inserted), ignoring case, decides; false (ask again).
bool ApplySimAnswer(const std::vector<std::wstring>& lines, MBB::SimStatus& status);

// AT_OPSYS?: the "_OPSYS:" line split at colons, blanks and commas; with two
// fields or more, the mode (field 1) gives the preference: 0 (2G only) -> 4,
// 2 (2G preferred) -> 3, 1 (3G only) -> 2, 3 (3G preferred) -> 1, others
// (5, any) -> 0; true. False (preference 0) without such a line.
bool ParsePreference(const std::vector<std::wstring>& lines, int& preference);
// The _OPSYS mode that AT_OPSYS=<mode>,2 sets for a preference: 4 -> 0,
// 3 -> 2, 2 -> 1, 1 and any other -> 3.
int OpsysModeOf(int preference);

// AT_OCTI?;_OWCTI?;_OPSYS?: at least four lines and OK present. The _OCTI
// line (three before OK) and the _OWCTI line (two before OK), split at
// blanks and commas, with three and two fields: the 3G technology (_OWCTI
// field 1) 4 -> 8 (HSDPA and HSUPA), 3 -> 7 (HSUPA), 2 -> 6 (HSDPA),
// 1 -> 4 (WCDMA), else the 2G technology (_OCTI field 2) 3 -> 3 (EDGE),
// 2 -> 2 (GPRS), 1 -> 1 (GSM), else 0. The _OPSYS line (before OK) split at
// colons, blanks and commas, with three fields: the domain (field 2) 2 -> 3
// (both), 0 -> 1 (circuit), 1 -> 2 (packet), else 0. Both start at 0; true
// when either part was read.
bool ParseRadio(const std::vector<std::wstring>& lines, int32_t& networkCap, int32_t& domainCap);

// AT_OHWV: the "_OHWV:" line split at commas and blanks; with two fields or
// more, field 1 is the hardware version; true.
bool ParseHardwareVersion(const std::vector<std::wstring>& lines, std::wstring& version);

// AT_OHCIP?: the modem has its address: the answer has a line and its first
// line contains "0".
bool IsCallAddressReady(const std::vector<std::wstring>& lines);
// AT_OWANDATA?: the data call is up: at least two lines, OK present, and the
// line before OK split at commas and blanks has two fields or more, field 1
// (the context) containing "1".
bool IsWanDataReady(const std::vector<std::wstring>& lines);
// AT+CPMS="SM","SM","SM": the SIM storage is ready: at least two lines and
// the second one contains "OK".
bool IsStorageReady(const std::vector<std::wstring>& lines);

// The driver's answers (little-endian 32-bit values). The 8-byte state:
// status, reason -> Status, Reason. The 24-byte statistics: bytes sent,
// bytes received, frames sent, frames received, errors, connect duration ->
// BytesXmited, BytesRcved, FramesXmited, FramesRcved, Errors,
// ConnectDuration. The record's fields are signed: values above INT32_MAX
// are clamped to it.
constexpr size_t kDriverStateSize = 8;
constexpr size_t kDriverStatisticsSize = 24;
void ApplyDriverState(const uint8_t (&state)[kDriverStateSize], MBB::ConnectionStatus& status);
void ApplyDriverStatistics(const uint8_t (&statistics)[kDriverStatisticsSize],
                           MBB::ConnectionStatus& status);

}  // namespace KC::Mobile::At::Option
