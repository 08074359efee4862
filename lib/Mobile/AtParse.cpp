#include "lib/Mobile/AtParse.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cwchar>

#include <boost/algorithm/string/erase.hpp>
#include <boost/algorithm/string/find.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/lexical_cast.hpp>

#include "lib/SMSPDU/SMSPDUMgr.h"

namespace KC::Mobile::At {

namespace {

using Lines = std::vector<std::wstring>;
using Tokens = std::vector<std::wstring>;

// The pieces of `text` between any of the `separators`; empty pieces are
// dropped, so a run of separators counts as one.
Tokens Split(const std::wstring& text, const wchar_t* separators) {
  Tokens tokens;
  std::wstring piece;
  for (wchar_t c : text) {
    if (std::wcschr(separators, c) != nullptr && c != L'\0') {
      if (!piece.empty()) tokens.push_back(piece);
      piece.clear();
    } else {
      piece.push_back(c);
    }
  }
  if (!piece.empty()) tokens.push_back(piece);
  return tokens;
}

// The pieces of `text` between the separator, empty ones kept ("1,0,,23"
// gives four).
Tokens SplitKeepEmpty(const std::wstring& text, wchar_t separator) {
  Tokens tokens(1);
  for (wchar_t c : text) {
    if (c == separator)
      tokens.emplace_back();
    else
      tokens.back().push_back(c);
  }
  return tokens;
}

std::wstring WithoutQuotes(std::wstring text) {
  text.erase(std::remove(text.begin(), text.end(), L'"'), text.end());
  return text;
}

constexpr int kMaxRegistrationStatus = 11;  // 27.007 <stat>: 0-11

int Number(const std::wstring& token) {
  return boost::lexical_cast<int>(token);
}

// The numeric operator line and the long-name line of AT+COPS? share their
// shape: "+COPS: <mode>,<format>,"<oper>"[,<act>]".
Tokens CopsFields(const std::wstring& line) {
  std::wstring rest = line;
  boost::algorithm::ierase_all(rest, L"+COPS: ");
  return Split(rest, L",");
}

bool IsDigit(wchar_t c) {
  return c >= L'0' && c <= L'9';
}
bool IsLetter(wchar_t c) {
  return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z');
}

bool AllDigits(const std::wstring& text, size_t minimum, size_t maximum) {
  return text.size() >= minimum && text.size() <= maximum &&
         std::all_of(text.begin(), text.end(), IsDigit);
}

// A character that shows as itself: no C0 or C1 control, no DEL, no
// surrogate, nothing beyond U+10FFFF.
bool IsPrintable(wchar_t c) {
  const auto u = static_cast<uint32_t>(c);
  if (u < 0x20 || u == 0x7F) return false;
  if (u >= 0x80 && u <= 0x9F) return false;
  if (u >= 0xD800 && u <= 0xDFFF) return false;
  return u <= 0x10FFFF;
}

// Blanks (spaces and tabs) at both ends removed.
std::wstring Trim(const std::wstring& text) {
  const size_t first = text.find_first_not_of(L" \t");
  if (first == std::wstring::npos) return std::wstring();
  const size_t last = text.find_last_not_of(L" \t");
  return text.substr(first, last - first + 1);
}

// A decimal number of at most `maximum`: digits only (leading zeros and
// blanks around them are fine), no sign. False for anything else, also for
// a number too large, so that no caller ever computes with one.
bool ReadNumber(const std::wstring& text, int maximum, int& value) {
  const std::wstring digits = Trim(text);
  if (digits.empty()) return false;
  long long number = 0;
  for (wchar_t c : digits) {
    if (!IsDigit(c)) return false;
    number = number * 10 + (c - L'0');
    if (number > maximum) return false;
  }
  value = static_cast<int>(number);
  return true;
}

// The text after "<prefix>" at the start of `line` (ignoring case), blanks
// after the colon removed; false when the line does not start so.
bool AfterPrefix(const std::wstring& line, const wchar_t* prefix, std::wstring& rest) {
  const std::wstring trimmed = Trim(line);
  if (!boost::algorithm::istarts_with(trimmed, prefix)) return false;
  rest = Trim(trimmed.substr(std::wcslen(prefix)));
  return true;
}

// One field of an answer: its text without the double quotes around its
// quoted parts, and whether it had any.
struct Field {
  std::wstring text;
  bool quoted = false;
};

// The fields of `text` between commas outside double quotes, empty ones
// kept ("1,,\"a,b\"" gives three). Blanks outside quotes are dropped.
std::vector<Field> SplitFields(const std::wstring& text) {
  std::vector<Field> fields(1);
  bool inQuotes = false;
  for (wchar_t c : text) {
    if (c == L'"') {
      inQuotes = !inQuotes;
      fields.back().quoted = true;
    } else if (inQuotes) {
      fields.back().text.push_back(c);
    } else if (c == L',') {
      fields.emplace_back();
    } else if (c != L' ' && c != L'\t') {
      fields.back().text.push_back(c);
    }
  }
  return fields;
}

}  // namespace

int FindOk(const Lines& lines) {
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i] == L"OK") return static_cast<int>(i);
  return -1;
}

bool HasOk(const Lines& lines) {
  return FindOk(lines) >= 0;
}

std::wstring LineBeforeOk(const Lines& lines) {
  const int ok = FindOk(lines);
  return ok > 0 ? lines[static_cast<size_t>(ok) - 1] : std::wstring();
}

bool ReadLineBeforeOk(const Lines& lines, std::wstring& value) {
  const int ok = FindOk(lines);
  if (lines.size() < 2 || ok < 1) return false;
  value = lines[static_cast<size_t>(ok) - 1];
  return true;
}

namespace {

// The identity field that a line's prefix names (0 manufacturer, 1 model,
// 2 serial number, 3 revision; -1 without one); `value` gets the rest of
// the line, without double quotes around it ("+CGMI: \"Motorola\"").
int IdentityField(const std::wstring& line, std::wstring& value) {
  static const std::pair<const wchar_t*, int> kPrefixes[] = {
      {L"+CGMI:", 0}, {L"+GMI:", 0}, {L"+CGMM:", 1}, {L"+GMM:", 1},
      {L"+CGSN:", 2}, {L"+GSN:", 2}, {L"+CGMR:", 3}, {L"+GMR:", 3}};
  int field = -1;
  value = Trim(line);
  for (const auto& [prefix, named] : kPrefixes) {
    if (AfterPrefix(line, prefix, value)) {
      field = named;
      break;
    }
  }
  if (value.size() >= 2 && value.front() == L'"' && value.back() == L'"')
    value = value.substr(1, value.size() - 2);
  return field;
}

// The IMEI (or IMEISV) of a serial-number answer: 14 to 17 digits, after an
// optional "IMEI:" and before an optional comma with the modem's own serial
// number ("129512359199159,SE393939TS"). Empty for any other text.
std::wstring ImeiOf(const std::wstring& value) {
  std::wstring rest = value;
  AfterPrefix(value, L"IMEI:", rest);
  rest = Trim(rest.substr(0, rest.find(L',')));
  return AllDigits(rest, 14, 17) ? rest : std::wstring();
}

// The values joined with one blank between them.
std::wstring Joined(std::vector<std::wstring>::const_iterator first,
                    std::vector<std::wstring>::const_iterator last) {
  std::wstring out;
  for (auto it = first; it != last; ++it) out += (out.empty() ? L"" : L" ") + *it;
  return out;
}

}  // namespace

bool ParseIdentity(const Lines& lines, MBB::DeviceCaps& caps) {
  const int ok = FindOk(lines);
  if (ok < 1) return false;
  std::vector<std::wstring> values;
  std::vector<int> named;
  for (size_t i = 0; i < static_cast<size_t>(ok); ++i) {
    std::wstring value;
    const int field = IdentityField(lines[i], value);
    if (value.empty() && field < 0) continue;
    values.push_back(value);
    named.push_back(field);
  }
  std::wstring fields[4];
  bool allNamed = true;
  for (int f = 0; f < 4; ++f)
    allNamed = allNamed && std::find(named.begin(), named.end(), f) != named.end();
  if (allNamed) {
    // Each value is named by its prefix; a line without one continues the
    // value before it.
    int current = -1;
    for (size_t i = 0; i < values.size(); ++i) {
      if (named[i] >= 0) current = named[i];
      if (current < 0) continue;
      std::wstring& field = fields[current];
      field += (field.empty() ? L"" : L" ") + values[i];
    }
  } else {
    // The serial number is the one value of a known form: what comes before
    // it is the manufacturer (first) and the model, what follows is the
    // revision, however many lines each took.
    const auto imei = std::find_if(values.begin(), values.end(),
                                   [](const std::wstring& v) { return !ImeiOf(v).empty(); });
    if (imei != values.end()) {
      if (imei != values.begin()) fields[0] = values.front();
      if (imei - values.begin() > 1) fields[1] = Joined(values.begin() + 1, imei);
      fields[2] = ImeiOf(*imei);
      fields[3] = Joined(imei + 1, values.end());
    } else if (values.size() >= 4) {
      std::copy(values.end() - 4, values.end(), fields);
    } else {
      return false;
    }
  }
  caps.manufacturer = fields[0];
  caps.model = fields[1];
  caps.imei = fields[2];
  caps.hardwareRevision = fields[3];
  return true;
}

int PinTypeOfCpin(const std::wstring& value) {
  using boost::algorithm::iequals;
  if (iequals(value, L"READY")) return MBB::kPinReady;
  if (iequals(value, L"SIM PIN")) return MBB::kPinSimPin;
  if (iequals(value, L"SIM PIN2")) return MBB::kPinSimPin2;
  if (iequals(value, L"PH-CORP PIN")) return MBB::kPinCorporate;
  if (iequals(value, L"SIM PUK")) return MBB::kPinSimPuk;
  return MBB::kPinUnknown;
}

bool ApplyCpinAnswer(const Lines& lines, MBB::SimStatus& status) {
  const int ok = FindOk(lines);
  if (lines.size() >= 2 && ok >= 1) {
    std::wstring line = lines[static_cast<size_t>(ok) - 1];
    if (boost::algorithm::icontains(line, L"+CPIN: ")) {
      status.simInserted = true;
      boost::algorithm::ierase_all(line, L"+CPIN: ");
      status.pinType = PinTypeOfCpin(line);
      return true;
    }
  }
  for (const auto& line : lines) {
    if (line.find(L"SIM busy") != std::wstring::npos) {
      status.pinType = MBB::kPinSimBusy;
      status.simInserted = true;
      break;
    }
    if (line.find(L"SIM not inserted") != std::wstring::npos ||
        line.find(L"SIM failure") != std::wstring::npos) {
      status.pinType = MBB::kPinNoSim;
      status.simInserted = false;
      break;
    }
  }
  return false;
}

void ApplySimTrouble(const Lines& lines, MBB::SimStatus& status) {
  for (const auto& line : lines) {
    if (boost::algorithm::icontains(line, L"SIM busy")) {
      status.pinType = MBB::kPinSimBusy;
      status.simInserted = true;
      return;
    }
    if (boost::algorithm::icontains(line, L"SIM not inserted") ||
        boost::algorithm::icontains(line, L"SIM failure")) {
      status.pinType = MBB::kPinNoSim;
      status.simInserted = false;
      return;
    }
  }
}

bool ParsePinLock(const Lines& lines, bool& enabled) {
  const int ok = FindOk(lines);
  if (lines.size() < 2 || ok < 1) return false;
  const Tokens tokens = Split(lines[static_cast<size_t>(ok) - 1], L" :");
  if (tokens.size() >= 2) enabled = Number(tokens[1]) == 1;
  return true;
}

std::wstring IccidFromResponseData(const std::wstring& data) {
  std::wstring swapped = data;
  for (size_t i = 0; i + 1 < swapped.size(); i += 2) std::swap(swapped[i], swapped[i + 1]);
  swapped.erase(std::remove(swapped.begin(), swapped.end(), L'F'), swapped.end());
  return swapped;
}

bool ParseIccid(const Lines& lines, std::wstring& iccid) {
  const int ok = FindOk(lines);
  if (lines.size() < 2 || ok < 1) return false;
  const std::wstring& line = lines[static_cast<size_t>(ok) - 1];
  if (!boost::algorithm::icontains(line, L"+CRSM: ")) return false;
  const Tokens tokens = Split(line, L", \"");
  if (tokens.size() <= 3) return false;
  iccid = IccidFromResponseData(tokens[3]);
  return true;
}

int SignalBars(int rssi) {
  if (rssi == 99) return 0;  // not known or not detectable
  if (rssi <= 0) return 0;
  if (rssi <= 6) return 1;
  if (rssi <= 12) return 2;
  if (rssi <= 18) return 3;
  if (rssi <= 24) return 4;
  return 5;
}

bool ApplyCsq(const Lines& lines, MBB::SignalQuality& quality) {
  const int ok = FindOk(lines);
  if (lines.size() <= 1 || ok < 1) return false;
  const std::wstring& line = lines[static_cast<size_t>(ok) - 1];
  const size_t colon = line.find(L':');
  const std::vector<Field> fields =
      SplitFields(colon == std::wstring::npos ? line : line.substr(colon + 1));
  if (fields[0].text.empty()) return true;  // answered without a reading
  // 27.007: rssi 0-31 or 99 (not known), ber 0-7 or 99; anything else is
  // no reading at all.
  int rssi = 0;
  int ber = 99;
  if (!ReadNumber(fields[0].text, 99, rssi) || (rssi > 31 && rssi != 99)) return false;
  if (fields.size() > 1 && (!ReadNumber(fields[1].text, 99, ber) || (ber > 7 && ber != 99)))
    return false;
  quality.signalStrength = SignalBars(rssi);
  quality.signalQualityRssi = rssi;
  if (rssi <= 31) quality.signalQualitydBm = 2 * rssi - 113;
  return true;
}

bool ApplyCops(const Lines& lines, MBB::NetworkRegistration& reg) {
  const int ok = FindOk(lines);
  if (lines.size() <= 2 || ok < 2) return false;
  const Tokens numeric = CopsFields(lines[static_cast<size_t>(ok) - 2]);
  if (numeric.size() > 2) {
    reg.opCode = WithoutQuotes(numeric[2]);
    reg.networkMode = Number(numeric[0]);
  }
  const Tokens named = CopsFields(lines[static_cast<size_t>(ok) - 1]);
  if (named.size() > 2) reg.networkName = WithoutQuotes(named[2]);
  return true;
}

bool ContainsSimFailure(const Lines& lines) {
  return std::any_of(lines.begin(), lines.end(), [](const std::wstring& line) {
    return boost::algorithm::icontains(line, L"SIM failure");
  });
}

bool ApplyCregLine(const std::wstring& line, MBB::NetworkRegistration& reg) {
  std::wstring rest;
  if (!AfterPrefix(line, L"+CREG:", rest) && !AfterPrefix(line, L"+CGREG:", rest) &&
      !AfterPrefix(line, L"+CEREG:", rest))
    return false;
  const std::vector<Field> fields = SplitFields(rest);
  // The read form is <n>,<stat>[,<lac>,<ci>[,<AcT>...]], the unsolicited one
  // <stat>[,<lac>,<ci>[,<AcT>...]]. The second field tells them apart: a
  // status (a small number, unquoted) in the read form, an area code
  // (quoted, or four hexadecimal digits, or empty) in the other.
  int value = 0;
  const bool readForm = fields.size() >= 2 && !fields[1].quoted && fields[1].text.size() <= 3 &&
                        ReadNumber(fields[1].text, kMaxRegistrationStatus, value) &&
                        ReadNumber(fields[0].text, 9, value);
  const size_t at = readForm ? 1 : 0;
  int status = 0;
  if (!ReadNumber(fields[at].text, kMaxRegistrationStatus, status)) return false;
  reg.registrationStatus = status;
  if (fields.size() > at + 2) {
    auto id = [](std::wstring text) {
      text.erase(std::remove_if(text.begin(), text.end(),
                                [](wchar_t c) { return c == L' ' || c == L'\t'; }),
                 text.end());
      return text;
    };
    reg.locationAreaCode = id(fields[at + 1].text);
    std::wstring cell = id(fields[at + 2].text);
    if (cell.size() > 4) cell.erase(0, cell.size() - 4);
    reg.cellId = cell;
  }
  return true;
}

bool ApplyCreg(const Lines& lines, MBB::NetworkRegistration& reg) {
  const int ok = FindOk(lines);
  if (lines.size() <= 1 || ok < 1) return false;
  ApplyCregLine(lines[static_cast<size_t>(ok) - 1], reg);
  return true;
}

namespace {

// The parenthesised groups of a line, each split into its fields (commas
// and parentheses inside double quotes are text). Text outside the groups
// (the ",," before the lists of modes, a stray ")") is passed over; a group
// that the line leaves open is dropped.
std::vector<std::vector<Field>> Groups(const std::wstring& line) {
  std::vector<std::vector<Field>> groups;
  bool inGroup = false;
  bool inQuotes = false;
  std::wstring group;
  for (wchar_t c : line) {
    if (!inGroup) {
      if (c == L'(') {
        inGroup = true;
        group.clear();
      }
      continue;
    }
    if (c == L'"') {
      inQuotes = !inQuotes;
    } else if (!inQuotes && c == L')') {
      groups.push_back(SplitFields(group));
      inGroup = false;
      continue;
    } else if (!inQuotes && c == L'(') {
      group.clear();  // the group before it never closed
      continue;
    }
    group.push_back(c);
  }
  return groups;
}

// One network of a scan: (<stat>,"<long>","<short>","<numeric>"[,<AcT>]).
// The lists of modes and formats have no quoted field; a group without a
// status, without an operator code, or with an access technology that is
// not a number is no network either. Without an access technology, act is
// -1.
bool NetworkOf(const std::vector<Field>& fields, MBB::AvailableNetwork& network) {
  if (fields.size() < 4) return false;
  if (!fields[1].quoted && !fields[2].quoted && !fields[3].quoted) return false;
  int stat = 0;
  int act = -1;
  if (!ReadNumber(fields[0].text, 3, stat) || fields[3].text.empty()) return false;
  if (fields.size() > 4 && !fields[4].text.empty() && !ReadNumber(fields[4].text, 99, act))
    return false;
  network.stat = stat;
  network.longName = fields[1].text;
  network.shortName = fields[2].text;
  network.oper = fields[3].text;
  network.act = act;
  return true;
}

}  // namespace

bool ParseScan(const Lines& lines, std::vector<MBB::AvailableNetwork>& networks) {
  networks.clear();
  const int ok = FindOk(lines);
  if (lines.size() < 2 || ok < 1) return false;
  // Some modems give one "+COPS:" line per network, or carry the list on
  // into a line of its own.
  for (size_t i = 0; i < static_cast<size_t>(ok); ++i) {
    std::wstring rest = lines[i];
    AfterPrefix(lines[i], L"+COPS:", rest);
    for (const auto& group : Groups(rest)) {
      MBB::AvailableNetwork network;
      if (NetworkOf(group, network)) networks.push_back(network);
    }
  }
  return true;
}

std::vector<MBB::AvailableNetwork> ParseScan(const Lines& lines) {
  std::vector<MBB::AvailableNetwork> networks;
  ParseScan(lines, networks);
  return networks;
}

bool ApplyCpmsCsca(const Lines& lines, MBB::SmsStorageInfo& info) {
  if (lines.empty() || !HasOk(lines)) return false;
  bool result = false;
  const Tokens storage = Split(lines[0], L",: \"");
  if (storage.size() >= 8) {
    info.memRead = storage[1];
    info.memReadSlotsUsed = Number(storage[2]);
    info.memReadSlotsAvailable = Number(storage[3]);
    info.memWrite = storage[4];
    info.memWriteSlotsUsed = Number(storage[5]);
    info.memWriteSlotsAvailable = Number(storage[6]);
    info.mem3 = storage[7];
    result = true;
  }
  std::wstring centre;
  if (lines.size() > 1 && AfterPrefix(lines[1], L"+CSCA:", centre)) {
    // +CSCA: "<number>",<type>; an empty number ("",129) is no centre.
    info.smscNumber = SplitFields(centre)[0].text;
    result = true;
  }
  return result;
}

std::vector<MBB::SmsListItem> ParseCmgl(const Lines& lines, bool& listed) {
  std::vector<MBB::SmsListItem> items;
  listed = false;
  const int ok = FindOk(lines);
  if (ok < 0) return items;
  const size_t end = static_cast<size_t>(ok);
  const KC::SMSPDU::CSMSPDUMgr codec;
  for (size_t i = 0; i < end; ++i) {
    if (!boost::algorithm::icontains(lines[i], L"+CMGL")) continue;
    std::wstring header = lines[i];
    boost::algorithm::ierase_all(header, L"+CMGL: ");
    const Tokens fields = SplitKeepEmpty(header, L',');
    if (fields.size() < 2) throw ParseError("message header with fewer than two fields");
    MBB::SmsListItem item;
    item.index = Number(fields[0]);
    item.type = Number(fields[1]);
    if (i + 1 < end && !boost::algorithm::icontains(lines[i + 1], L"+CMGL")) {
      item.pdu = lines[i + 1];
      codec.Decode(item.pdu, item.message);
      ++i;
    }
    items.push_back(std::move(item));
  }
  listed = !lines.empty() && Split(lines[0], L", ").size() >= 3;
  return items;
}

bool ParseStorageIndex(const Lines& lines, int& index) {
  const int ok = FindOk(lines);
  if (lines.size() <= 1 || ok < 1) return false;
  const Tokens tokens = Split(lines[static_cast<size_t>(ok) - 1], L":, ");
  if (tokens.size() < 2) return false;
  int value = 0;
  if (!boost::conversion::try_lexical_convert(tokens[1], value) || value < 0) return false;
  index = value;
  return true;
}

bool IsSafeCommandText(const std::wstring& text) {
  return std::none_of(text.begin(), text.end(),
                      [](wchar_t c) { return static_cast<uint32_t>(c) < 0x20 && c != L'\t'; });
}

bool IsValidPin(const std::wstring& pin) {
  return AllDigits(pin, 4, 8);
}

bool IsValidPuk(const std::wstring& puk) {
  return AllDigits(puk, 8, 8);
}

bool IsValidOperatorCode(const std::wstring& oper) {
  return AllDigits(oper, 5, 6);
}

bool IsValidAct(int act) {
  return act >= -1 && act <= 9;
}

bool IsValidPhoneNumber(const std::wstring& number) {
  const std::wstring digits = !number.empty() && number[0] == L'+' ? number.substr(1) : number;
  return AllDigits(digits, 1, 20);
}

bool IsValidApn(const std::wstring& apn) {
  return !apn.empty() && apn.size() <= 100 && std::all_of(apn.begin(), apn.end(), [](wchar_t c) {
    return IsLetter(c) || IsDigit(c) || c == L'.' || c == L'-' || c == L'_';
  });
}

bool IsValidCredential(const std::wstring& text) {
  return text.size() <= 64 && std::all_of(text.begin(), text.end(),
                                          [](wchar_t c) { return IsPrintable(c) && c != L'"'; });
}

const std::vector<std::wstring>& SecretCommands() {
  static const std::vector<std::wstring> commands{L"AT+CPIN=", L"AT+CLCK=", L"AT*EIAAUW="};
  return commands;
}

namespace {

// Where the earliest secret command's arguments begin (just after its "="),
// or npos. A command is matched by its name without "AT", so that it is also
// found as a later command of a ";"-joined line.
size_t SecretArgumentsAt(const std::wstring& line) {
  size_t earliest = std::wstring::npos;
  // Every name ends with "=": most lines (answers, echoes of queries) have
  // none and are passed at once.
  if (line.find(L'=') == std::wstring::npos) return earliest;
  for (const auto& command : SecretCommands()) {
    const std::wstring name = command.substr(2);  // "+CPIN=", ...
    const auto hit = boost::algorithm::ifind_first(line, name);
    if (hit.empty()) continue;
    const auto end = static_cast<size_t>(hit.end() - line.begin());
    earliest = std::min(earliest, end);
  }
  return earliest;
}

}  // namespace

bool IsSecretCommand(const std::wstring& line) {
  return SecretArgumentsAt(line) != std::wstring::npos;
}

std::wstring RedactCommand(const std::wstring& line) {
  const size_t at = SecretArgumentsAt(line);
  return at == std::wstring::npos ? line : line.substr(0, at);
}

}  // namespace KC::Mobile::At
