/*
 * Turns the answer lines of Novatel modems into SIM state, technology preference, radio technology
 * and service domain. The parsers first locate the "OK" line and then count back from it, so
 * echoes or reports further up do not shift what is read. The chosen line is cut into fields, and
 * small mapping functions translate a number or name into the program's own codes, with 0 for what
 * they do not know. No state is kept between calls; results go out through reference parameters.
 */
#include "lib/Mobile/NovatelParse.h"

#include <boost/algorithm/string/find.hpp>
#include <boost/algorithm/string/predicate.hpp>

#include "lib/Mobile/AtParse.h"

namespace KC::Mobile::At::Novatel {

namespace {

using Lines = std::vector<std::wstring>;

// A decimal number of at most six digits (leading zeros fine); false for
// anything else.
bool ReadNumber(const std::wstring& text, int& value) {
  // Six digits keep the value at 999999 or below, so the arithmetic cannot overflow an int.
  // Leading zeros count towards the six: "000003" gives 3, "0000003" is refused.
  if (text.empty() || text.size() > 6) return false;
  int number = 0;
  for (wchar_t c : text) {
    if (c < L'0' || c > L'9') return false;
    number = number * 10 + (c - L'0');
  }
  value = number;
  return true;
}

// The text of `line` after `prefix` (found ignoring case, where it stands),
// blanks after it dropped; the whole line when the prefix is missing.
std::wstring After(const std::wstring& line, const wchar_t* prefix) {
  const auto found = boost::algorithm::ifind_first(line, prefix);
  if (found.empty()) return line;
  std::wstring rest(found.end(), line.end());
  // Only blanks in front are dropped; blanks at the end of the line stay in the result.
  const size_t first = rest.find_first_not_of(L" \t");
  return first == std::wstring::npos ? std::wstring() : rest.substr(first);
}

// The value of field `index` as a number; false when there is none.
bool NumberField(const std::vector<std::wstring>& fields, size_t index, int& value) {
  return index < fields.size() && ReadNumber(fields[index], value);
}

}  // namespace

std::vector<std::wstring> SplitFields(const std::wstring& line, const std::wstring& separators) {
  std::vector<std::wstring> fields;
  size_t start = 0;
  // A separator at the very end leaves start equal to the size; that last pass finds nothing, adds
  // no field and breaks.
  while (start <= line.size()) {
    const size_t end = line.find_first_of(separators, start);
    const size_t stop = end == std::wstring::npos ? line.size() : end;
    // Runs of separators yield no empty fields, so "$NWRAT: 0,2,3" split at ": ," gives "$NWRAT",
    // "0", "2", "3". The prefix is therefore field 0 and the first value field 1.
    if (stop > start) fields.push_back(line.substr(start, stop - start));
    if (end == std::wstring::npos) break;
    start = end + 1;
  }
  return fields;
}

bool LineBeforeOkWithPrefix(const Lines& lines, const std::wstring& prefix, std::wstring& line) {
  const int ok = FindOk(lines);
  if (lines.size() < 2 || ok < 1) return false;
  const std::wstring& candidate = lines[static_cast<size_t>(ok) - 1];
  if (!boost::algorithm::icontains(candidate, prefix)) return false;
  // Written only after the checks above, so the caller's `line` is unchanged on false.
  line = candidate;
  return true;
}

bool ApplySimAnswer(const Lines& lines, MBB::SimStatus& status) {
  const int ok = FindOk(lines);
  // The order of these tests matters: with ok below 2, the unsigned index ok - 2 would wrap round
  // to a huge one.
  if (lines.size() < 3 || ok < 2 ||
      !boost::algorithm::icontains(lines[static_cast<size_t>(ok) - 2], L"+CPIN:") ||
      !boost::algorithm::icontains(lines[static_cast<size_t>(ok) - 1], L"$NWPINR:")) {
    ApplySimTrouble(lines, status);
    return false;
  }
  status.simInserted = true;
  status.pinType = PinTypeOfCpin(After(lines[static_cast<size_t>(ok) - 2], L"+CPIN:"));
  // "$NWPINR: PIN1, 3": the tries left of the code it names.
  const auto fields = SplitFields(After(lines[static_cast<size_t>(ok) - 1], L"$NWPINR:"), L", ");
  int tries = 0;
  // "PIN1, 3" becomes "PIN1" and "3". Another code name, or a count that is no number, leaves both
  // counters as they were, and the answer still counts as decided.
  if (fields.size() >= 2 && NumberField(fields, 1, tries)) {
    if (boost::algorithm::iequals(fields[0], L"PIN1")) status.pinTriesRemaining = tries;
    if (boost::algorithm::iequals(fields[0], L"PUK1")) status.pukTriesRemaining = tries;
  }
  return true;
}

int PreferenceOfNwratMode(int mode) {
  switch (mode) {
    case 0:
      return 1;
    case 1:
      return 4;
    case 2:
      return 2;
    default:
      return 0;
  }
}

// Undoes PreferenceOfNwratMode for the modes it knows: mode 1 becomes preference 4 and returns to
// 1, mode 0 becomes 1 and returns to 0.
int NwratModeOfPreference(int preference) {
  switch (preference) {
    case 4:
      return 1;
    case 2:
      return 2;
    default:
      return 0;
  }
}

bool ParseNwratPreference(const Lines& lines, int& preference) {
  std::wstring line;
  if (!LineBeforeOkWithPrefix(lines, L"$NWRAT:", line)) return false;
  const auto fields = SplitFields(line, L": ,");
  if (fields.size() < 3) return false;
  int mode = -1;
  // 0 marks a mode without a preference code, so it is never stored. "$NWRAT: 1,2,3" has mode 1
  // and sets the preference to 4.
  if (NumberField(fields, 1, mode) && PreferenceOfNwratMode(mode) != 0)
    preference = PreferenceOfNwratMode(mode);
  return true;
}

int RadioTechnologyOfCnti(const std::wstring& name) {
  static const struct {
    const wchar_t* name;
    int code;
  } kNames[] = {{L"HSPA+", 10}, {L"HSPA+DC", 11}, {L"HSUPA", 7}, {L"HSDPA", 6},
                {L"UMTS", 4},   {L"EDGE", 3},     {L"GPRS", 2},  {L"GSM", 1}};
  for (const auto& entry : kNames) {
    // The whole name is compared, so "HSPA+DC" cannot be taken for "HSPA+", which stands before it
    // in the table.
    if (boost::algorithm::iequals(name, entry.name)) return entry.code;
  }
  return 0;
}

int DomainOfNwrat(int value) {
  switch (value) {
    case 2:
      return 3;
    case 0:
      return 1;
    case 1:
      return 2;
    default:
      return 0;
  }
}

bool ParseRadioTechnology(const Lines& lines, int32_t& networkCap, int32_t& domainCap) {
  networkCap = 0;
  domainCap = 0;
  const int ok = FindOk(lines);
  if (lines.size() < 3 || ok < 2) return false;
  const std::wstring& cnti = lines[static_cast<size_t>(ok) - 2];
  const std::wstring& nwrat = lines[static_cast<size_t>(ok) - 1];
  if (!boost::algorithm::icontains(cnti, L"$CNTI:") ||
      !boost::algorithm::icontains(nwrat, L"$NWRAT:"))
    return false;
  const auto technology = SplitFields(cnti, L": ,");
  // "$CNTI: 0,HSDPA" splits into "$CNTI", "0", "HSDPA"; field 2 gives code 6.
  if (technology.size() >= 3) networkCap = RadioTechnologyOfCnti(technology[2]);
  const auto domain = SplitFields(nwrat, L": ,");
  int value = -1;
  if (domain.size() >= 3 && NumberField(domain, 2, value)) domainCap = DomainOfNwrat(value);
  // The domain has no say in the result: it may still be 0 when this returns true.
  return networkCap != 0;
}

}  // namespace KC::Mobile::At::Novatel
