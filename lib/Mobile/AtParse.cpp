#include "lib/Mobile/AtParse.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cwchar>

#include <boost/algorithm/string/erase.hpp>
#include <boost/algorithm/string/find.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/tokenizer.hpp>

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

bool ParseIdentity(const Lines& lines, MBB::DeviceCaps& caps) {
  const int ok = FindOk(lines);
  if (lines.size() < 5 || ok < 4) return false;
  const size_t first = static_cast<size_t>(ok) - 4;
  caps.manufacturer = lines[first];
  caps.model = lines[first + 1];
  caps.imei = lines[first + 2];
  caps.hardwareRevision = lines[first + 3];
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
  const Tokens tokens = Split(lines[static_cast<size_t>(ok) - 1], L", ");
  if (tokens.size() > 1) {
    const int rssi = Number(tokens[1]);
    quality.signalStrength = SignalBars(rssi);
    quality.signalQualityRssi = rssi;
    if (rssi <= 31) quality.signalQualitydBm = 2 * rssi - 113;
  }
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

bool ApplyCreg(const Lines& lines, MBB::NetworkRegistration& reg) {
  const int ok = FindOk(lines);
  if (lines.size() <= 1 || ok < 1) return false;
  const Tokens tokens = Split(lines[static_cast<size_t>(ok) - 1], L", ");
  if (tokens.size() >= 3) reg.registrationStatus = Number(tokens[2]);
  if (tokens.size() > 4) {
    reg.locationAreaCode = WithoutQuotes(tokens[3]);
    std::wstring cell = WithoutQuotes(tokens[4]);
    if (cell.size() > 4) cell.erase(0, cell.size() - 4);
    reg.cellId = cell;
  }
  return true;
}

bool ParseScan(const Lines& lines, std::vector<MBB::AvailableNetwork>& networks) {
  networks.clear();
  const int ok = FindOk(lines);
  if (lines.size() < 2 || ok < 1) return false;
  std::wstring line = lines[static_cast<size_t>(ok) - 1];
  const size_t lists = line.find(L",,");
  if (lists != std::wstring::npos) line.erase(lists);  // the supported modes and formats
  boost::algorithm::ierase_all(line, L"+COPS: ");

  using Separator = boost::escaped_list_separator<wchar_t>;
  using Tokenizer = boost::tokenizer<Separator, std::wstring::const_iterator, std::wstring>;
  const Tokenizer groups(line, Separator(L"\\", L",", L"()"));
  for (const std::wstring& group : groups) {
    const Tokenizer fieldTokens(group, Separator(L"\\", L",", L"\""));
    const Tokens fields(fieldTokens.begin(), fieldTokens.end());
    if (fields.size() < 5) throw ParseError("operator group with fewer than five fields");
    MBB::AvailableNetwork network;
    network.stat = Number(fields[0]);
    network.longName = fields[1];
    network.shortName = fields[2];
    network.oper = fields[3];
    network.act = Number(fields[4]);
    networks.push_back(network);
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
  if (lines.size() > 1) {
    const Tokens centre = Split(lines[1], L",: \"");
    if (centre.size() > 1) {
      info.smscNumber = centre[1];
      result = true;
    }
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
