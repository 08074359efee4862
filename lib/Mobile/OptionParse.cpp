/*
 * Turns the answer lines of a modem's AT commands, and two fixed-size driver buffers, into values
 * and status records. Most parsers count back from the OK line to find their text, cut it into
 * fields and convert those with Number. Field 0 is then the command's prefix, so values start at
 * field 1. Nothing is kept between calls. A field that is not a number throws out of the parser,
 * and outputs written before that point keep their new values.
 */
#include "lib/Mobile/OptionParse.h"

#include <boost/algorithm/string.hpp>
#include <boost/lexical_cast.hpp>

#include <algorithm>
#include <limits>

#include "lib/Mobile/AtParse.h"

namespace KC::Mobile::At::Option {

namespace {

using Lines = std::vector<std::wstring>;
using Fields = std::vector<std::wstring>;

// The fields of `text` between any of `separators`, empty ones dropped.
Fields SplitFields(const std::wstring& text, const wchar_t* separators) {
  Fields fields;
  // Compressing joins runs of separators, but a separator at either end still yields an empty
  // field: ", 3" gives "" and "3". The erase below removes it, so field numbers stay fixed.
  boost::algorithm::split(fields, text, boost::algorithm::is_any_of(separators),
                          boost::algorithm::token_compress_on);
  fields.erase(std::remove(fields.begin(), fields.end(), std::wstring()), fields.end());
  return fields;
}

// The fields of an answer line whose prefix may lack the blank after its
// colon ("_OCTI:1,3" reads as "_OCTI: 1,3").
Fields LineFields(std::wstring line, const wchar_t* separators) {
  const size_t colon = line.find(L':');
  // Callers split at blanks and commas, not colons, so without this blank "_OCTI:1,3" would give
  // "_OCTI:1" as field 0 and shift the values down by one.
  if (colon != std::wstring::npos) line.insert(colon + 1, 1, L' ');
  return SplitFields(line, separators);
}

int Number(const std::wstring& field) {
  return boost::lexical_cast<int>(field);
}

// The line `back` lines before OK (1: the line just before it); false when
// OK is missing or too early.
bool LineBeforeOk(const Lines& lines, int back, std::wstring& line) {
  const int ok = FindOk(lines);
  // Callers pass 1 to 3, so a negative index from FindOk fails here too, and ok - back cannot drop
  // below zero.
  if (ok < back) return false;
  line = lines[static_cast<size_t>(ok - back)];
  return true;
}

// The text after `prefix` (ignoring case), blanks in front dropped.
std::wstring AfterPrefix(const std::wstring& line, const std::wstring& prefix) {
  const auto found = boost::algorithm::ifind_first(line, prefix);
  if (found.empty()) return std::wstring();
  return boost::algorithm::trim_copy(std::wstring(found.end(), line.end()));
}

// A plain cast would turn a counter above INT32_MAX negative; 0x80000000 becomes 2147483647
// instead.
int32_t Clamped(uint32_t value) {
  constexpr uint32_t kMax = static_cast<uint32_t>(std::numeric_limits<int32_t>::max());
  return static_cast<int32_t>(std::min(value, kMax));
}

uint32_t Le32(const uint8_t* p) {
  // Each byte is widened before its shift, because a uint8_t promotes to signed int and a high
  // byte of 0x80 or more would reach the sign bit. Bytes 01 02 00 00 give 513.
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

bool LineWithPrefix(const Lines& lines, const std::wstring& prefix, std::wstring& line) {
  std::wstring before;
  if (lines.size() < 2 || !LineBeforeOk(lines, 1, before)) return false;
  if (!boost::algorithm::icontains(before, prefix)) return false;
  line = before;
  return true;
}

bool ApplySimAnswer(const Lines& lines, MBB::SimStatus& status) {
  std::wstring cpin, oercn;
  if (lines.size() >= 3 && LineBeforeOk(lines, 2, cpin) && LineBeforeOk(lines, 1, oercn) &&
      boost::algorithm::icontains(cpin, L"+CPIN:") &&
      boost::algorithm::icontains(oercn, L"_OERCN:")) {
    status.simInserted = true;
    status.pinType = PinTypeOfCpin(AfterPrefix(cpin, L"+CPIN:"));
    // "_OERCN: 3, 10" leaves "3" and "10" here, since the prefix is already cut off. If Number
    // throws, simInserted and pinType have been set.
    const Fields tries = SplitFields(AfterPrefix(oercn, L"_OERCN:"), L", ");
    if (tries.size() >= 2) {
      status.pinTriesRemaining = Number(tries[0]);
      status.pukTriesRemaining = Number(tries[1]);
    }
    return true;
  }
  ApplySimTrouble(lines, status);
  return false;
}

bool ParsePreference(const Lines& lines, int& preference) {
  preference = 0;
  std::wstring line;
  if (!LineWithPrefix(lines, L"_OPSYS:", line)) return false;
  // The colon is a separator here, so "_OPSYS: 3,2" gives "_OPSYS", "3", "2"; mode 3 becomes
  // preference 1.
  const Fields fields = SplitFields(line, L": ,");
  if (fields.size() < 2) return false;
  switch (Number(fields[1])) {
    case 0:
      preference = 4;
      break;
    case 2:
      preference = 3;
      break;
    case 1:
      preference = 2;
      break;
    case 3:
      preference = 1;
      break;
    // An unlisted mode still counts as a read answer: preference stays 0 and the result is true.
    default:
      break;
  }
  return true;
}

// Reverses ParsePreference for 1 to 4, but not for 0: a modem read as mode 5 gives preference 0,
// and writing that back selects mode 3.
int OpsysModeOf(int preference) {
  switch (preference) {
    case 4:
      return 0;
    case 3:
      return 2;
    case 2:
      return 1;
    default:
      return 3;
  }
}

bool ParseRadio(const Lines& lines, int32_t& networkCap, int32_t& domainCap) {
  networkCap = 0;
  domainCap = 0;
  std::wstring octi, owcti, opsys;
  // Success means OK sits at index 3 or later, so the two calls below cannot fail and their
  // results need no check. The lines are told apart by position alone, which ties this to the
  // order of the queries in the command.
  if (lines.size() < 4 || !LineBeforeOk(lines, 3, octi)) return false;
  LineBeforeOk(lines, 2, owcti);
  LineBeforeOk(lines, 1, opsys);
  bool read = false;
  const Fields fields2g = LineFields(octi, L" ,");
  const Fields fields3g = LineFields(owcti, L" ,");
  if (fields2g.size() >= 3 && fields3g.size() >= 2) {
    const int tech2g = Number(fields2g[2]);
    const int tech3g = Number(fields3g[1]);
    // Entry 0 is a filler that lets the modem's value index the table directly.
    static const int kOf3g[] = {0, 4, 6, 7, 8};  // by _OWCTI value 1-4
    // 3G wins over 2G: "_OCTI: 1,3" with "_OWCTI: 4" gives 8, while "_OWCTI: 0" falls back to the
    // 2G value 3.
    if (tech3g >= 1 && tech3g <= 4)
      networkCap = kOf3g[tech3g];
    else if (tech2g >= 1 && tech2g <= 3)
      networkCap = tech2g;  // GSM 1, GPRS 2, EDGE 3
    read = true;
  }
  // Read independently of the technology part, so either one is enough for true. "_OPSYS: 3,2" has
  // domain value 2, which gives 3.
  const Fields domain = SplitFields(opsys, L": ,");
  if (domain.size() >= 3) {
    switch (Number(domain[2])) {
      case 2:
        domainCap = 3;
        break;
      case 0:
        domainCap = 1;
        break;
      case 1:
        domainCap = 2;
        break;
      default:
        break;
    }
    read = true;
  }
  return read;
}

bool ParseHardwareVersion(const Lines& lines, std::wstring& version) {
  std::wstring line;
  if (!LineWithPrefix(lines, L"_OHWV:", line)) return false;
  // A blank ends the field, so a version text containing one is cut there.
  const Fields fields = LineFields(line, L", ");
  if (fields.size() < 2) return false;
  version = fields[1];
  return true;
}

bool IsCallAddressReady(const Lines& lines) {
  // The prefix "_OHCIP" is spelt with the letter O, so it cannot match the digit. OK is not
  // required.
  return !lines.empty() && lines[0].find(L'0') != std::wstring::npos;
}

bool IsWanDataReady(const Lines& lines) {
  std::wstring line;
  if (lines.size() < 2 || !LineBeforeOk(lines, 1, line)) return false;
  const Fields fields = LineFields(line, L", ");
  // The search stays within field 1 because the addresses after it can contain a "1" as well.
  return fields.size() >= 2 && fields[1].find(L'1') != std::wstring::npos;
}

bool IsStorageReady(const Lines& lines) {
  // A lone "OK" is not enough; a line must come before it.
  return lines.size() >= 2 && lines[1].find(L"OK") != std::wstring::npos;
}

void ApplyDriverState(const uint8_t (&state)[kDriverStateSize], MBB::ConnectionStatus& status) {
  status.Status = Clamped(Le32(state));
  status.Reason = Clamped(Le32(state + 4));
}

void ApplyDriverStatistics(const uint8_t (&statistics)[kDriverStatisticsSize],
                           MBB::ConnectionStatus& status) {
  // The order follows the driver's layout: entry i is read from byte 4 * i, so Errors (i = 4)
  // comes from bytes 16 to 19. Reordering the list would put counters in the wrong fields.
  int32_t* const fields[] = {&status.BytesXmited, &status.BytesRcved, &status.FramesXmited,
                             &status.FramesRcved, &status.Errors,     &status.ConnectDuration};
  for (size_t i = 0; i < 6; ++i) *fields[i] = Clamped(Le32(statistics + 4 * i));
}

}  // namespace KC::Mobile::At::Option
