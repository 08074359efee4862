/*
 * Interprets the modem's answers for SIM state, radio mode, technology and card number, plus the
 * driver's 8-byte connection state. Most parsers go through Fields, which takes the line before OK
 * and splits it so that field 0 is the prefix and field 1 the first value. The SIM answer is
 * instead read by fixed line positions, as its error texts can come without OK. Several parsers
 * leave their output untouched for values they do not map, so callers set a default first.
 */
#include "lib/Mobile/SonyEricssonParse.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/lexical_cast.hpp>

#include "lib/Mobile/AtParse.h"

namespace KC::Mobile::At::SonyEricsson {

namespace {

constexpr const wchar_t* kCpinPrefix = L"+CPIN:";
constexpr const wchar_t* kEpinPrefix = L"*EPIN:";

int Number(const std::wstring& field) {
  // Throws on anything but a whole int, including a number with blanks around it or one out of
  // range, so the separators must strip these first.
  return boost::lexical_cast<int>(field);
}

// The fields of the answer line with `prefix` split at `separators`; false
// when there is no such line.
bool Fields(const std::vector<std::wstring>& lines, const std::wstring& prefix,
            const std::wstring& separators, std::vector<std::wstring>& fields) {
  std::wstring line;
  if (!FindAnswerLine(lines, prefix, line)) return false;
  fields = SplitFields(line, separators);
  return true;
}

}  // namespace

bool FindAnswerLine(const std::vector<std::wstring>& lines, const std::wstring& prefix,
                    std::wstring& line) {
  if (lines.size() < 2) return false;
  const int ok = FindOk(lines);
  // Covers a missing OK and an OK on the first line, where no line precedes it; past this test ok
  // - 1 is a valid index.
  if (ok < 1) return false;
  if (!boost::algorithm::icontains(lines[ok - 1], prefix)) return false;
  line = lines[ok - 1];
  return true;
}

std::vector<std::wstring> SplitFields(const std::wstring& text, const std::wstring& separators) {
  std::vector<std::wstring> fields;
  std::wstring field;
  for (wchar_t c : text) {
    if (separators.find(c) == std::wstring::npos) {
      field.push_back(c);
    } else if (!field.empty()) {
      // Pushing only non-empty fields makes a run of separators act as one.
      fields.push_back(field);
      field.clear();
    }
  }
  // The last field has no separator after it to push it.
  if (!field.empty()) fields.push_back(field);
  return fields;
}

// GetSimStatus asks again while this is false, so a "SIM busy" answer is evaluated only on its
// last attempt.
bool IsCompleteSimAnswer(const std::vector<std::wstring>& lines) {
  return lines.size() >= 2 && boost::algorithm::icontains(lines[0], kCpinPrefix) &&
         boost::algorithm::icontains(lines[1], kEpinPrefix);
}

bool ApplySimAnswer(const std::vector<std::wstring>& lines, MBB::SimStatus& status) {
  if (!lines.empty() && boost::algorithm::icontains(lines[0], kCpinPrefix)) {
    status.simInserted = true;
    const std::wstring& first = lines[0];
    const auto at = boost::algorithm::ifind_first(first, kCpinPrefix);
    const std::wstring rest(at.end(), first.end());
    // The code may follow the colon with or without a blank.
    std::vector<std::wstring> code = SplitFields(rest, L":,\r\n");
    // A blank is no separator here because codes contain blanks themselves: "+CPIN: SIM PIN" gives
    // " SIM PIN", then "SIM PIN". front() is valid since SplitFields returns no empty field.
    if (!code.empty() && code[0].front() == L' ') code[0].erase(0, 1);
    status.pinType = PinTypeOfCpin(code.empty() ? std::wstring() : code[0]);
    if (lines.size() >= 2 && boost::algorithm::icontains(lines[1], kEpinPrefix)) {
      const std::vector<std::wstring> fields = SplitFields(lines[1], L" :,\r\n");
      if (fields.size() >= 6) {
        // Both numbers are converted before either is stored, so a bad field cannot leave one new
        // count beside an old one. "*EPIN: 3,10,3,10,0" gives 3 and 10.
        const int pin = Number(fields[1]);
        const int puk = Number(fields[2]);
        status.pinTriesRemaining = pin;
        status.pukTriesRemaining = puk;
      }
    }
    return true;
  }
  bool decided = false;
  // There is no early exit, so the last matching line decides.
  for (const auto& line : lines) {
    if (boost::algorithm::icontains(line, L"SIM busy")) {
      status.pinType = MBB::kPinSimBusy;
      status.simInserted = true;
      decided = true;
    } else if (boost::algorithm::icontains(line, L"SIM not inserted") ||
               boost::algorithm::icontains(line, L"SIM failure")) {
      status.pinType = MBB::kPinNoSim;
      status.simInserted = false;
      decided = true;
    }
  }
  return decided;
}

bool ParseTechnologyPreference(const std::vector<std::wstring>& lines, int& preference) {
  std::vector<std::wstring> fields;
  if (!Fields(lines, L"+CFUN:", L": ,", fields) || fields.size() < 2) return false;
  // "+CFUN: 5" gives 4. For a value not listed, the caller's preset stays and the result is still
  // true.
  switch (Number(fields[1])) {
    case 5:
      preference = 4;
      break;
    case 6:
      preference = 2;
      break;
    case 1:
      preference = 1;
      break;
    default:
      break;
  }
  return true;
}

int CfunOfPreference(int preference) {
  switch (preference) {
    case 4:
      return 5;
    case 2:
      return 6;
    case 1:
      return 1;
    default:
      // SetTechnologyPreference takes a negative value as a refusal and sends nothing.
      return -1;
  }
}

bool ParseCfunValue(const std::vector<std::wstring>& lines, int& value) {
  std::vector<std::wstring> fields;
  if (!Fields(lines, L"+CFUN:", L": ,", fields) || fields.size() < 2) return false;
  // InitMessaging uses this for an optional step; an exception here would skip the rest of its
  // set-up. On failure value is not assigned.
  try {
    value = Number(fields[1]);
  } catch (const boost::bad_lexical_cast&) {
    return false;  // not a state this check knows: the radio is left as it is
  }
  return true;
}

bool IsRadioOff(int cfunValue) {
  return cfunValue == 0 || cfunValue == 4;
}

bool ParseRadioTechnology(const std::vector<std::wstring>& lines, int32_t& networkCap) {
  std::vector<std::wstring> fields;
  if (!Fields(lines, L"*ERINFO:", L": ,", fields) || fields.size() < 2) return false;
  // With two or three fields networkCap keeps the caller's value, yet the result is true.
  if (fields.size() >= 4) {
    const int gprs = Number(fields[2]);
    const int umts = Number(fields[3]);
    // UMTS is tested before GPRS, so the faster service wins: "*ERINFO: 0,2,1" has GPRS 2 and UMTS
    // 1 and gives 4, not 3.
    if (umts == 2) {
      networkCap = 5;
    } else if (umts == 1) {
      networkCap = 4;
    } else if (gprs == 2) {
      networkCap = 3;
    } else if (gprs == 1) {
      networkCap = 2;
    }
  }
  return true;
}

bool ParseIccid(const std::vector<std::wstring>& lines, std::wstring& iccid) {
  std::vector<std::wstring> fields;
  // The double quote is a separator too, so a quoted number is stored without its quotes.
  if (!Fields(lines, L"*E2SSN:", L":, \"", fields) || fields.size() < 2) return false;
  iccid = fields[1];
  return true;
}

bool ParseConnectionState(const uint8_t* bytes, uint32_t size, MBB::ConnectionStatus& status) {
  // size is the count the driver returned. GetConnectionState passes a zeroed buffer, so a short
  // answer would otherwise read as status 0.
  if (!bytes || size < 8) return false;
  auto le32 = [&](int at) {
    return static_cast<uint32_t>(bytes[at]) | static_cast<uint32_t>(bytes[at + 1]) << 8 |
           static_cast<uint32_t>(bytes[at + 2]) << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
  };
  // The bits are taken over without clamping, so a value above INT32_MAX turns negative. Bytes 01
  // 00 00 00 give 1, the status Connect polls for.
  status.Status = static_cast<int32_t>(le32(0));
  status.Reason = static_cast<int32_t>(le32(4));
  return true;
}

}  // namespace KC::Mobile::At::SonyEricsson
