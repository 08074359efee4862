/*
 * Turns modem answers, already split into lines, into status fields and codes, and packs connect
 * settings into a fixed-size byte record. The answer readers first have FindAnswerLine pick the
 * one line that matters, then cut it into fields and pass the numeric ones through a range-checked
 * reader that leaves its output alone on failure. The table functions translate between the
 * modem's codes and the program's. Nothing is kept between calls: results go out through reference
 * arguments and return values.
 */
#include "lib/Mobile/HuaweiParse.h"

#include <boost/algorithm/string/find.hpp>
#include <boost/algorithm/string/predicate.hpp>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <iterator>

#include "lib/Mobile/AtParse.h"
#include "platform/cp/CodePage.h"

namespace KC::Mobile::Huawei {

namespace {

using Fields = std::vector<std::wstring>;

// The pieces of `text` between any of the `separators`, empty ones dropped.
Fields Split(const std::wstring& text, const wchar_t* separators) {
  // The last element is always the field being built. A separator opens a new one only when that
  // field has text, so a run of separators counts as one and at most one empty field is left to
  // drop at the end.
  Fields fields(1);
  for (wchar_t c : text) {
    // wcschr also finds the terminator of the separator list, so without the first test a NUL
    // inside the text would count as a separator.
    if (c != L'\0' && std::wcschr(separators, c) != nullptr) {
      if (!fields.back().empty()) fields.emplace_back();
    } else {
      fields.back().push_back(c);
    }
  }
  if (fields.back().empty()) fields.pop_back();
  return fields;
}

// A decimal number 0..maximum with blanks around it and leading zeros
// allowed; false for anything else.
bool ReadNumber(const std::wstring& text, int maximum, int& value) {
  const size_t first = text.find_first_not_of(L" \t");
  if (first == std::wstring::npos) return false;
  const size_t last = text.find_last_not_of(L" \t");
  long long number = 0;
  for (size_t i = first; i <= last; ++i) {
    if (text[i] < L'0' || text[i] > L'9') return false;
    number = number * 10 + (text[i] - L'0');
    // Testing after each digit keeps the number small, so a digit string of any length is refused
    // before the arithmetic can overflow.
    if (number > maximum) return false;
  }
  value = static_cast<int>(number);
  return true;
}

void ReadInto(const std::wstring& text, int maximum, int32_t& target) {
  int value = 0;
  if (ReadNumber(text, maximum, value)) target = value;
}

bool Contains(const std::wstring& line, const wchar_t* text) {
  return !boost::algorithm::ifind_first(line, text).empty();
}

constexpr int kMaxTries = 255;
constexpr int kMaxCode = 0xFFFF;

}  // namespace

bool FindAnswerLine(const std::vector<std::wstring>& lines, const std::wstring& prefix,
                    std::wstring& line) {
  if (lines.size() < 2) return false;
  const std::wstring candidate = At::LineBeforeOk(lines);
  // An OK on the very first line has no line before it, so it is refused like a missing one. The
  // caller's line is assigned only on success.
  if (At::FindOk(lines) < 1 || !boost::algorithm::icontains(candidate, prefix)) return false;
  line = candidate;
  return true;
}

bool ApplyCpin(const std::vector<std::wstring>& lines, MBB::SimStatus& status) {
  std::wstring line;
  if (FindAnswerLine(lines, L"^CPIN:", line)) {
    status.simInserted = true;
    const auto prefix = boost::algorithm::ifind_first(line, L"^CPIN:");
    // The search cannot come back empty here, because FindAnswerLine has just checked that the
    // line holds the prefix. Whatever stands before the prefix goes too, which makes the code
    // field 0.
    line.erase(0, prefix.end() - line.begin());
    const Fields fields = Split(line, L":,\r\n");
    status.pinType = MBB::kPinUnknown;
    if (!fields.empty()) {
      const size_t start = fields[0].find_first_not_of(L' ');
      if (start != std::wstring::npos) status.pinType = At::PinTypeOfCpin(fields[0].substr(start));
    }
    // An empty second value is dropped by Split and moves the counters down by one. "SIM
    // PIN,3,10,2,10,3" has six fields, so PUK tries are field 2 (10) and PIN tries field 3 (2);
    // "READY,,10,3,10,3" has five, so they are fields 1 (10) and 2 (3).
    if (fields.size() >= 6) {
      ReadInto(fields[3], kMaxTries, status.pinTriesRemaining);
      ReadInto(fields[2], kMaxTries, status.pukTriesRemaining);
    } else if (fields.size() == 5) {
      ReadInto(fields[2], kMaxTries, status.pinTriesRemaining);
      ReadInto(fields[1], kMaxTries, status.pukTriesRemaining);
    }
    return true;
  }
  for (const std::wstring& l : lines) {
    if (Contains(l, L"SIM busy")) {
      status.pinType = MBB::kPinSimBusy;
      status.simInserted = true;
      break;
    }
    if (Contains(l, L"SIM not inserted") || Contains(l, L"SIM failure")) {
      status.pinType = MBB::kPinNoSim;
      status.simInserted = false;
      break;
    }
  }
  return false;
}

bool ParseSyscfg(const std::vector<std::wstring>& lines, int& preference) {
  std::wstring line;
  if (!FindAnswerLine(lines, L"^SYSCFG:", line)) return false;
  const Fields fields = Split(line, L": ,");
  if (fields.size() <= 3) return false;
  // -1 matches none of the cases below, so an unreadable mode or order leaves the preference alone
  // while the answer still counts as read.
  int mode = -1, order = -1;
  ReadNumber(fields[1], kMaxCode, mode);
  ReadNumber(fields[2], kMaxCode, order);
  if (mode == 13) {
    preference = 4;
  } else if (mode == 14) {
    preference = 2;
  } else if (mode == 2 && order == 1) {
    preference = 3;
  } else if (mode == 2 && order == 2) {
    preference = 1;
  }
  return true;
}

// Reverses ParseSyscfg: each pair returned here is read back there as the same preference, for
// example 3 gives (2, 1) and (2, 1) gives 3. A change to one needs the same change in the other.
std::pair<int, int> SyscfgModeAndOrder(int preference) {
  switch (preference) {
    case 4:
      return {13, 1};
    case 3:
      return {2, 1};
    case 2:
      return {14, 2};
    default:
      return {2, 2};
  }
}

bool ParseSysinfo(const std::vector<std::wstring>& lines, int32_t& networkCap, int32_t& domainCap) {
  networkCap = 0;
  domainCap = 0;
  std::wstring line;
  if (!FindAnswerLine(lines, L"^SYSINFO:", line)) return false;
  const Fields fields = Split(line, L": ,");
  if (fields.size() < 2) return false;
  int domain = 0;
  if (fields.size() > 2 && ReadNumber(fields[2], kMaxCode, domain) && domain >= 1 && domain <= 3)
    domainCap = domain;
  // The values after the colon, empty ones kept: the sub-mode is the seventh.
  const size_t colon = line.find(L':');
  // Split would lose an empty lock state and shift the sub-mode. For "^SYSINFO:2,3,0,5,1,,4" the
  // seventh value here is still "4", which gives technology 4.
  std::vector<std::wstring> values(1);
  for (size_t i = colon + 1; i < line.size(); ++i) {
    if (line[i] == L',')
      values.emplace_back();
    else
      values.back().push_back(line[i]);
  }
  int subMode = 0;
  if (values.size() >= 7 && ReadNumber(values[6], kMaxCode, subMode)) {
    // The index is the sub-mode. The codes skip 5, so from sub-mode 5 on each is one higher than
    // its index; a sub-mode past the table leaves networkCap at 0.
    static const int32_t kTechnology[] = {0, 1, 2, 3, 4, 6, 7, 8, 9, 10};
    if (subMode < static_cast<int>(std::size(kTechnology))) networkCap = kTechnology[subMode];
  }
  return true;
}

bool ParseHwver(const std::vector<std::wstring>& lines, std::wstring& version) {
  std::wstring line;
  if (!FindAnswerLine(lines, L"^HWVER:", line)) return false;
  // The colon is no separator here, so field 0 is the prefix with its colon and the quote after it
  // starts field 1.
  const Fields fields = Split(line, L", \"");
  if (fields.size() <= 1) return false;
  version = fields[1];
  return true;
}

int32_t StatusOfActivation(int activationState) {
  static const int32_t kStatus[] = {8, 1, 4, 2, 6};  // none, activated, activating, ...
  return activationState >= 0 && activationState < static_cast<int>(std::size(kStatus))
             ? kStatus[activationState]
             : 0;
}

int32_t StatusOfNdisState(int ndisState) {
  static const int32_t kStatus[] = {2, 1, 4, 6};  // disconnected, connected, connecting, ...
  return ndisState >= 0 && ndisState < static_cast<int>(std::size(kStatus)) ? kStatus[ndisState]
                                                                            : 0;
}

uint32_t NdisAuthentication(bool pap, bool chap) {
  if (chap) return pap ? 3 : 2;
  return pap ? 1 : 0;
}

NdisRecordFault FillNdisRecord(const ConnectSettings& settings, NdisRecord& record) {
  // These zeros also serve as the NUL after each text, since only the text bytes are copied. A
  // full user name ends at 1542 + 256 = 1798, its NUL is that byte, and the password starts right
  // behind it at 1799.
  record.fill(0);
  struct Field {
    const std::wstring& text;
    size_t offset;
    NdisRecordFault fault;
  };
  const Field fields[] = {
      {settings.APN, kNdisApnOffset, NdisRecordFault::kApnTooLong},
      {settings.Username, kNdisUserOffset, NdisRecordFault::kUserTooLong},
      {settings.Password, kNdisPasswordOffset, NdisRecordFault::kPasswordTooLong},
  };
  for (const Field& field : fields) {
    std::string utf8 = plat::cp::Utf8(field.text);
    const bool fits = utf8.size() <= kNdisFieldBytes;
    if (fits) std::memcpy(record.data() + field.offset, utf8.data(), utf8.size());
    // The converted copy may be the password, so it is overwritten before the string is freed.
    // This has to come after the copy into the record and before the early return.
    std::fill(utf8.begin(), utf8.end(), '\0');
    if (!fits) {
      // Fields before the failing one are already in the record: a password that is too long would
      // otherwise leave the APN and user name behind.
      record.fill(0);
      return field.fault;
    }
  }
  const uint32_t auth = NdisAuthentication(settings.PAPEnabled, settings.CHAPEnabled);
  for (size_t i = 0; i < 4; ++i)
    record[kNdisAuthOffset + i] = static_cast<uint8_t>(auth >> (8 * i));
  return NdisRecordFault::kNone;
}

}  // namespace KC::Mobile::Huawei
