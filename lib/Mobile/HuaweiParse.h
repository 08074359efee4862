#pragma once
// The Huawei AT dialect and the Huawei NDIS library's connect record: pure
// readers of the answers to "AT^CPIN?", "AT^SYSCFG?", "AT^SYSINFO" and
// "AT^HWVER", the code tables of the family, and the record builder. Nothing
// here sends, logs or traces.
//
// "The answer line" of a prefix is the line just before the first "OK" of
// an answer of at least two lines, when it contains the prefix (ignoring
// case). Lines are split into fields at each of the named separators, empty
// fields dropped. Numbers are read as real modems write them (blanks and
// leading zeros allowed); a field that is not a number of the expected range
// is refused: the value it would set stays as it was.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "lib/Mobile/Device.h"
#include "lib/Mobile/MBB.h"

namespace KC::Mobile::Huawei {

// The answer line of `prefix` (see above); false when there is none.
bool FindAnswerLine(const std::vector<std::wstring>& lines, const std::wstring& prefix,
                    std::wstring& line);

// AT^CPIN?: "^CPIN: <code>,[<times>],<puk_times>,<pin_times>,<puk2_times>,
// <pin2_times>" (the blank after the colon optional). With the answer line:
// simInserted = true; the code (compared whole, ignoring case) gives
// pinType (READY 3, SIM PIN 4, SIM PIN2 5, PH-CORP PIN 7, SIM PUK 6, else
// 0); the rest after the prefix, split at ':', ',', CR and LF, gives with 6
// fields or more pinTriesRemaining = field 3 and pukTriesRemaining =
// field 2, with exactly 5 fields field 2 and field 1. True. Without the
// line, the first line that contains "SIM busy" gives pinType 2 and
// simInserted true, "SIM not inserted" or "SIM failure" pinType 1 and
// simInserted false; false.
bool ApplyCpin(const std::vector<std::wstring>& lines, MBB::SimStatus& status);

// AT^SYSCFG?: "^SYSCFG:<mode>,<acqorder>,<band>,<roam>,<srvdomain>". Split
// at ':', ' ' and ','; with more than 3 fields (the prefix is field 0): mode
// 13 gives preference 4 (2G only), 14 gives 2 (3G only), 2 with order 1
// gives 3 (2G preferred), 2 with order 2 gives 1 (3G preferred); anything
// else leaves `preference`. True when more than 3 fields were read.
bool ParseSyscfg(const std::vector<std::wstring>& lines, int& preference);

// The mode and acquisition order AT^SYSCFG= sets for a technology
// preference: 4 (13, 1), 3 (2, 1), 2 (14, 2), 1 and any other code (2, 2).
std::pair<int, int> SyscfgModeAndOrder(int preference);

// AT^SYSINFO: "^SYSINFO:<srv_status>,<srv_domain>,<roam_status>,<sys_mode>,
// <sim_state>[,<lock_state>,<sys_submode>]". Both outputs start at 0. Split
// at ':', ' ' and ','; with more than 2 fields, field 2 (the service
// domain) 1, 2 or 3 gives domainCap. The radio technology comes from the
// system sub-mode, which only the seven-value form carries (a five-value
// answer ends with the SIM state, a six-value one with the lock state):
// 1 GSM, 2 GPRS, 3 EDGE, 4 WCDMA, 5 HSDPA (6), 6 HSUPA (7), 7 HSDPA and
// HSUPA (8), 8 TD-SCDMA (9), 9 HSPA+ (10), else 0. True when at least 2
// fields were read.
bool ParseSysinfo(const std::vector<std::wstring>& lines, int32_t& networkCap, int32_t& domainCap);

// AT^HWVER: "^HWVER:\"<version>\"". Split at ',', ' ' and '"'; with more
// than one field, version = field 1; true.
bool ParseHwver(const std::vector<std::wstring>& lines, std::wstring& version);

// Connection status codes (MBB::ConnectionStatus::Status) of the Mobile
// Broadband activation state (0 none 8, 1 activated 1, 2 activating 4,
// 3 deactivated 2, 4 deactivating 6) and of the NDIS library's state
// (1 connected 1, 2 connecting 4, 0 disconnected 2, 3 disconnecting 6).
// Other values: 0.
int32_t StatusOfActivation(int activationState);
int32_t StatusOfNdisState(int ndisState);

// --- The NDIS library's connect record ----------------------------------------

constexpr size_t kNdisRecordSize = 2060;
constexpr size_t kNdisApnOffset = 1028;
constexpr size_t kNdisUserOffset = 1542;
constexpr size_t kNdisPasswordOffset = 1799;
constexpr size_t kNdisAuthOffset = 2056;
// The most bytes a text field holds (a NUL follows it).
constexpr size_t kNdisFieldBytes = 256;

using NdisRecord = std::array<uint8_t, kNdisRecordSize>;

// 0 none, 1 PAP, 2 CHAP, 3 PAP and CHAP.
uint32_t NdisAuthentication(bool pap, bool chap);

// What a record could not hold.
enum class NdisRecordFault { kNone, kApnTooLong, kUserTooLong, kPasswordTooLong };

// Fills `record`: zeros, then the APN, user name and password as UTF-8 with
// their NUL at their offsets and the authentication word (little-endian)
// at 2056. A text of more than 256 bytes in UTF-8 is never cut: the record
// is left all zero and the answer names the field.
NdisRecordFault FillNdisRecord(const ConnectSettings& settings, NdisRecord& record);

}  // namespace KC::Mobile::Huawei
