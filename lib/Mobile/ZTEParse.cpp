/*
 * Turns the text lines of modem answers into numbers, codes and flags, without keeping state.
 * Several parsers share one path: find the line before OK, split it into fields, then read the
 * fields by position. Where the command name stays on the line it is field 0, and the values start
 * at field 1. ZsntArguments goes the other way and gives the arguments to send for a preference
 * code.
 */
#include "lib/Mobile/ZTEParse.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/erase.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/lexical_cast.hpp>

#include <algorithm>

#include "lib/Mobile/AtParse.h"

namespace KC::Mobile::At::ZTE {

namespace {

using Lines = std::vector<std::wstring>;
using Fields = std::vector<std::wstring>;

Fields Split(const std::wstring& text, const wchar_t* separators) {
  Fields fields;
  boost::algorithm::split(fields, text, boost::algorithm::is_any_of(separators),
                          boost::algorithm::token_compress_on);
  // Compression merges runs of separators but still leaves an empty piece at a leading or trailing
  // one. An empty value in the middle vanishes too, which shifts the later fields left.
  fields.erase(std::remove(fields.begin(), fields.end(), std::wstring()), fields.end());
  return fields;
}

int Number(const std::wstring& field) {
  return boost::lexical_cast<int>(field);
}

// The line just before OK of an answer of at least two lines.
bool LineBeforeOk(const Lines& lines, std::wstring& line) {
  const int ok = FindOk(lines);
  // OK as the first line has nothing before it, and the index below must not go under zero.
  if (lines.size() < 2 || ok < 1) return false;
  line = lines[static_cast<size_t>(ok) - 1];
  return true;
}

}  // namespace

bool FindAnswerLine(const Lines& lines, const std::wstring& prefix, std::wstring& line) {
  std::wstring candidate;
  if (!LineBeforeOk(lines, candidate) || !boost::algorithm::icontains(candidate, prefix))
    return false;
  line = candidate;
  return true;
}

bool ApplySimAnswer(const Lines& lines, MBB::SimStatus& status) {
  const int ok = FindOk(lines);
  if (lines.size() >= 3 && ok >= 2) {
    std::wstring cpin = lines[static_cast<size_t>(ok) - 2];
    std::wstring zpinpuk = lines[static_cast<size_t>(ok) - 1];
    if (boost::algorithm::icontains(cpin, L"+CPIN: ") &&
        boost::algorithm::icontains(zpinpuk, L"+ZPINPUK: ")) {
      status.simInserted = true;
      boost::algorithm::ierase_all(cpin, L"+CPIN: ");
      status.pinType = PinTypeOfCpin(cpin);
      boost::algorithm::ierase_all(zpinpuk, L"+ZPINPUK: ");
      const Fields tries = Split(zpinpuk, L", ");
      // With fewer than two fields the earlier tries stay in status, and the answer still counts
      // as complete.
      if (tries.size() >= 2) {
        status.pinTriesRemaining = Number(tries[0]);
        status.pukTriesRemaining = Number(tries[1]);
      }
      return true;
    }
  }
  ApplySimTrouble(lines, status);
  return false;
}

// This table and ParseZsnt must be changed together: 3 gives (0, 1) here, and mode 0 with order 1
// reads back as 3.
std::pair<int, int> ZsntArguments(int preference) {
  switch (preference) {
    case 4:
      return {1, 0};
    case 3:
      return {0, 1};
    case 2:
      return {2, 0};
    case 1:
      return {0, 2};
    case 6:
      return {6, 0};
    case 5:
      return {0, 3};
    default:
      return {0, 0};
  }
}

bool ParseZsnt(const Lines& lines, int& preference) {
  preference = 0;
  std::wstring line;
  if (!FindAnswerLine(lines, L"+ZSNT:", line)) return false;
  const Fields fields = Split(line, L": ,");
  if (fields.size() < 4) return false;
  // The order field is converted only for mode 0. An unlisted mode or order still returns true,
  // with preference 0.
  switch (Number(fields[1])) {
    case 1:
      preference = 4;
      break;
    case 2:
      preference = 2;
      break;
    case 6:
      preference = 6;
      break;
    case 0:
      switch (Number(fields[3])) {
        case 0:
        case 2:
          preference = 1;
          break;
        case 1:
          preference = 3;
          break;
        case 3:
          preference = 5;
          break;
        default:
          break;
      }
      break;
    default:
      break;
  }
  return true;
}

bool ParseZpas(const Lines& lines, int32_t& networkCap, int32_t& domainCap) {
  networkCap = 0;
  domainCap = 0;
  std::wstring line;
  if (!LineBeforeOk(lines, line)) return false;
  // The line +ZPAS: "HSPA+","CS_PS" splits into the command name, HSPA+ and CS_PS, which gives 10
  // and 3. The command name itself is not checked.
  const Fields fields = Split(line, L",\"");
  if (fields.size() < 2) return false;
  static const std::pair<const wchar_t*, int32_t> kTechnologies[] = {
      {L"HSUPA", 7}, {L"HSPA+", 10}, {L"HSDPA", 6}, {L"HSPA", 5}, {L"DC-HSPA+", 11},
      {L"UMTS", 4},  {L"EDGE", 3},   {L"GPRS", 2},  {L"GSM", 1},  {L"LTE", 12}};
  for (const auto& [name, code] : kTechnologies) {
    // The whole field must match, so HSPA and HSPA+ stay apart whatever the table order.
    if (fields[1] == name) networkCap = code;
  }
  if (fields.size() >= 3) {
    static const std::pair<const wchar_t*, int32_t> kDomains[] = {
        {L"CS_PS", 3}, {L"CS_ONLY", 1}, {L"PS_ONLY", 2}};
    for (const auto& [name, code] : kDomains) {
      if (fields[2] == name) domainCap = code;
    }
  }
  return true;
}

bool ParseGmr(const Lines& lines, std::wstring& version) {
  std::wstring line;
  if (!LineBeforeOk(lines, line)) return false;
  const Fields fields = Split(line, L" ");
  if (fields.empty()) return false;
  version = fields[0];
  return true;
}

bool CfunIsOff(const Lines& lines) {
  std::wstring line;
  if (!FindAnswerLine(lines, L"+CFUN: ", line)) return false;
  const Fields fields = Split(line, L" ");
  // "+CFUN: 0" gives the fields "+CFUN:" and "0", hence true. A missing answer line gives false,
  // so InitMessaging then sends no AT+CFUN=1.
  return fields.size() >= 2 && fields[1].find(L'1') == std::wstring::npos;
}

}  // namespace KC::Mobile::At::ZTE
