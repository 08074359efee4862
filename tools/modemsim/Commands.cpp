// The simulated modem's command interpreter (the command line's syntax and
// the basic commands) and the table of the generic dialect: 3GPP TS 27.007
// (general, SIM, network) and TS 27.005 (SMS in PDU mode).

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "tools/modemsim/Dialect.h"

namespace kc::modemsim::Impl {

namespace {

// +CME ERROR codes (27.007 9.2) and their texts.
const std::map<int, const char*>& CmeTexts() {
  // Looked up by Cme() when the verbose error form is on; a code without an entry here is reported
  // as "unknown".
  static const std::map<int, const char*> texts = {
      {0, "phone failure"},
      {3, "operation not allowed"},
      {4, "operation not supported"},
      {10, "SIM not inserted"},
      {11, "SIM PIN required"},
      {12, "SIM PUK required"},
      {13, "SIM failure"},
      {14, "SIM busy"},
      {15, "SIM wrong"},
      {16, "incorrect password"},
      {20, "memory full"},
      {21, "invalid index"},
      {22, "not found"},
      {30, "no network service"},
      {31, "network timeout"},
      {32, "network not allowed - emergency calls only"},
      {50, "incorrect parameters"},
      {100, "unknown"},
  };
  return texts;
}

// Splits the arguments of a set command at commas outside double quotes.
std::vector<Arg> SplitArgs(const std::string& text) {
  // Text inside quotes collects in cur.text and text outside them in raw, so a quoted comma does
  // not split. For example 1,"a,b", gives three arguments: 1, the quoted a,b and an absent one.
  std::vector<Arg> args;
  Arg cur;
  bool inQuote = false;
  std::string raw;
  auto finish = [&]() {
    // An unquoted argument is trimmed of blanks. For a quoted one the text between the quotes is
    // kept as typed, and whatever stood outside them is dropped with raw.
    if (!cur.quoted) {
      size_t b = raw.find_first_not_of(" \t");
      size_t e = raw.find_last_not_of(" \t");
      cur.text = b == std::string::npos ? "" : raw.substr(b, e - b + 1);
    }
    // An empty pair of quotes counts as a given argument, while nothing between two commas counts
    // as an omitted one. Handlers rely on this to choose defaults.
    cur.present = cur.quoted || !cur.text.empty();
    args.push_back(cur);
    cur = Arg();
    raw.clear();
  };
  for (char c : text) {
    if (c == '"') {
      if (!inQuote && !cur.quoted) cur.text.clear();
      inQuote = !inQuote;
      cur.quoted = true;
    } else if (c == ',' && !inQuote) {
      finish();
    } else if (inQuote) {
      cur.text.push_back(c);
    } else {
      raw.push_back(c);
    }
  }
  // No comma follows the last argument, so it is closed here. An empty text therefore still yields
  // one absent argument, not an empty list.
  finish();
  return args;
}

// Takes digits alone, so a sign or a blank fails and a parsed value is never negative; callers
// therefore mostly check the upper bound. Nine digits at most keep the result (999999999) within
// an int. On failure out is left untouched.
bool ToInt(const std::string& text, int& out) {
  if (text.empty() || text.size() > 9) return false;
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

// Builds the line for both the read form and the report. In mode 2 and registered with status 1,
// the read form gives +CREG: 2,1,"lac","cell" and the report +CREG: 1,"lac","cell", since a report
// leaves out the mode.
std::string RegistrationLine(const char* name, int mode, int stat, const State& s,
                             bool unsolicited) {
  std::string line = std::string(name) + ": ";
  if (!unsolicited) line += std::to_string(mode) + ",";
  line += std::to_string(stat);
  if (mode == 2 && IsRegistered(stat)) line += "," + Quoted(s.lac) + "," + Quoted(s.cellId);
  return line;
}

// Any format other than 1 and 2 gives the long name. Cops() uses this both to print the current
// operator and to match the one asked for, so the two forms agree.
std::string OperatorName(const Operator& op, int format) {
  if (format == 1) return op.shortName;
  if (format == 2) return op.numeric;
  return op.longName;
}

// True for an empty text as well; TpduLength() checks the size before it asks.
bool IsHex(const std::string& text) {
  return std::all_of(text.begin(), text.end(),
                     [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// Swaps the digits of each pair ("8901" -> "9810"), padding an odd count with F.
std::string SwapNibbles(std::string digits) {
  // The padding comes before the swap, so the F ends up first in the last pair: "12345" becomes
  // "12345F" and then "2143F5".
  if (digits.size() % 2) digits.push_back('F');
  for (size_t i = 0; i + 1 < digits.size(); i += 2) std::swap(digits[i], digits[i + 1]);
  return digits;
}

// New messages are appended but may take a low index that was freed earlier, so listings need the
// order restored.
void SortSms(State& s) {
  std::sort(s.sms.begin(), s.sms.end(),
            [](const StoredSms& a, const StoredSms& b) { return a.index < b.index; });
}

// The pointer leads into s.sms and holds only until that vector is next sorted, extended or erased
// from.
StoredSms* FindSms(State& s, int index) {
  for (auto& m : s.sms)
    if (m.index == index) return &m;
  return nullptr;
}

// Copies the settings from a freshly made State, so the defaults live in one place. SIM state,
// PIN, registration, contexts and stored messages stay as they are, and so do the S registers,
// which the interpreter keeps.
void ResetSettings(State& s) {
  const State defaults;
  s.echo = defaults.echo;
  s.cmee = defaults.cmee;
  s.cregMode = defaults.cregMode;
  s.cgregMode = defaults.cgregMode;
  s.copsFormat = defaults.copsFormat;
  s.cnmi = defaults.cnmi;
  s.cusdMode = defaults.cusdMode;
}

}  // namespace

// Returns false so that a handler can set the final result and leave in one statement. Execute()
// stops at that false and keeps the lines gathered so far.
bool Fail(Reply& r, const std::string& final) {
  r.final = final;
  return false;
}

// The form follows the +CMEE setting. Code 11 reads "ERROR" with 0, "+CME ERROR: 11" with 1 and
// "+CME ERROR: SIM PIN required" otherwise.
bool Cme(const State& s, Reply& r, int code) {
  if (s.cmee == 0) return Fail(r, "ERROR");
  if (s.cmee == 1) return Fail(r, "+CME ERROR: " + std::to_string(code));
  auto it = CmeTexts().find(code);
  return Fail(r, std::string("+CME ERROR: ") + (it != CmeTexts().end() ? it->second : "unknown"));
}

// Unlike Cme(), this does not look at the +CMEE setting: the number is given in every mode.
bool Cms(Reply& r, int code) {
  return Fail(r, "+CMS ERROR: " + std::to_string(code));
}

// Zero stands for a ready SIM, which lets handlers write "if (int e = SimCme(s))" and pass the
// code straight on.
int SimCme(const State& s) {
  switch (s.sim) {
    case State::Sim::kReady:
      return 0;
    case State::Sim::kAbsent:
      return 10;
    case State::Sim::kPin:
      return 11;
    case State::Sim::kPuk:
      return 12;
    case State::Sim::kFailure:
      return 13;
    case State::Sim::kBusy:
      return 14;
  }
  // Reached only by a value outside the enumeration; it is treated as a SIM failure.
  return 13;
}

// The same mapping as SimCme(), in the numbers of the SMS commands. NeedsSim() applies it before
// the storage handlers run.
int SimCms(const State& s) {
  switch (s.sim) {
    case State::Sim::kReady:
      return 0;
    case State::Sim::kAbsent:
      return 310;
    case State::Sim::kPin:
      return 311;
    case State::Sim::kPuk:
      return 316;
    case State::Sim::kFailure:
      return 313;
    case State::Sim::kBusy:
      return 314;
  }
  return 313;
}

// An omitted argument stores the fallback and succeeds unless it is required. A quoted number or
// one ToInt() refuses gives false with out unset, so callers must test the result before they read
// the value.
bool IntArg(const std::vector<Arg>& args, size_t i, int& out, int fallback, bool required) {
  if (i >= args.size() || !args[i].present) {
    out = fallback;
    return !required;
  }
  if (args[i].quoted) return false;
  return ToInt(args[i].text, out);
}

std::string Quoted(const std::string& text) {
  return "\"" + text + "\"";
}

// 1 is registered at home and 5 is roaming; every other status counts as not registered.
bool IsRegistered(int stat) {
  return stat == 1 || stat == 5;
}

// A negative gprsRegStatus means that packet service follows regStatus. Code that changes the
// registration must leave a negative value alone, or the two would come apart.
int GprsStatus(const State& s) {
  return s.gprsRegStatus < 0 ? s.regStatus : s.gprsRegStatus;
}

std::string Upper(std::string text) {
  // The cast matters: toupper() is undefined for a negative char, which a byte above 127 can be.
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

bool StartsWithNoCase(const std::string& text, const std::string& prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(text[i])) !=
        std::toupper(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

// Counts the octets after the service centre part, which is the length that +CMGS and +CMGW
// announce. "0291F30100" has five octets, the first says two follow for the centre, so the result
// is 5 - 1 - 2 = 2. Malformed text gives -1.
int TpduLength(const std::string& pdu) {
  if (pdu.size() < 2 || pdu.size() % 2 || !IsHex(pdu)) return -1;
  int octets = static_cast<int>(pdu.size() / 2);
  // The checks above ensure two hex digits here, so stoi() cannot throw.
  int smsc = std::stoi(pdu.substr(0, 2), nullptr, 16);
  // The centre's part would run past the end of the text.
  if (1 + smsc > octets) return -1;
  return octets - 1 - smsc;
}

// Gives the lowest free slot, counting from 1: with 1 and 3 in use the answer is 2. -1 means the
// storage is full.
int FreeIndex(const State& s) {
  for (int i = 1; i <= s.smsCapacity; ++i) {
    bool used =
        std::any_of(s.sms.begin(), s.sms.end(), [&](const StoredSms& m) { return m.index == i; });
    if (!used) return i;
  }
  return -1;
}

// The second +CNMI value decides whether a stored message is announced by its index. An empty
// result means that there is nothing to report.
std::string NewMessageReport(const State& s, int index) {
  if (s.cnmi.size() < 2 || s.cnmi[1] != 1) return {};
  return "+CMTI: \"SM\"," + std::to_string(index);
}

// Compares the state before and after a change and yields the reports the client has asked for. A
// status change is reported in modes 1 and 2, a mere change of cell only in mode 2 and while
// registered. The modes are taken from the later state.
std::vector<std::string> RegistrationReports(const State& before, const State& after) {
  std::vector<std::string> out;
  const bool cellChanged = before.lac != after.lac || before.cellId != after.cellId;
  if (after.cregMode > 0 && (before.regStatus != after.regStatus ||
                             (after.cregMode == 2 && cellChanged && IsRegistered(after.regStatus))))
    out.push_back(RegistrationLine("+CREG", after.cregMode, after.regStatus, after, true));
  // Compares the effective status, so when packet service follows regStatus one change yields both
  // reports: 1 to 5 with both modes at 1 gives "+CREG: 5" and "+CGREG: 5".
  if (after.cgregMode > 0 &&
      (GprsStatus(before) != GprsStatus(after) ||
       (after.cgregMode == 2 && cellChanged && IsRegistered(GprsStatus(after)))))
    out.push_back(RegistrationLine("+CGREG", after.cgregMode, GprsStatus(after), after, true));
  return out;
}

// --- The generic dialect.

namespace {

// Identity (no SIM needed): +CGMI, +CGMM, +CGSN, +CGMR and their V.250
// names, +GCAP.
Handler Identity(std::string State::*field) {
  // The member pointer is captured and the field read on each call, so a later change of the state
  // shows in the answer. The value goes out bare, without the command's name before it.
  return [field](State& s, const Command& c, Reply& r, Interpreter&) {
    if (c.Test()) return true;
    if (!c.Action()) return Fail(r, "ERROR");
    r.lines.push_back(s.*field);
    return true;
  };
}

bool Gcap(State& /*s*/, const Command& c, Reply& r, Interpreter& /*interpreter*/) {
  if (c.Test()) return true;
  if (!c.Action()) return Fail(r, "ERROR");
  r.lines.push_back("+GCAP: +CGSM,+DS,+ES");
  return true;
}

// +CMEE
bool Cmee(State& s, const Command& c, Reply& r, Interpreter& /*interpreter*/) {
  const std::vector<Arg>& a = c.args;
  if (c.Test()) return r.lines.push_back("+CMEE: (0-2)"), true;
  if (c.Read()) return r.lines.push_back("+CMEE: " + std::to_string(s.cmee)), true;
  int v;
  // An omitted value means 0. Errors of this command are a plain ERROR whatever the setting is,
  // and v is compared only after IntArg() has filled it.
  if (!c.Set() || !IntArg(a, 0, v, 0, false) || v > 2) return Fail(r, "ERROR");
  s.cmee = v;
  return true;
}

// +CIMI
bool Cimi(State& s, const Command& c, Reply& r, Interpreter& /*interpreter*/) {
  if (c.Test()) return true;
  if (!c.Action()) return Fail(r, "ERROR");
  // The IMSI is given out only by a ready SIM; the error names the state that prevents it.
  if (int e = SimCme(s)) return Cme(s, r, e);
  r.lines.push_back(s.imsi);
  return true;
}

// +CPIN
bool Cpin(State& s, const Command& c, Reply& r, Interpreter& /*interpreter*/) {
  const std::vector<Arg>& a = c.args;
  if (c.Test()) return true;
  // Waiting for a PIN or PUK is a regular answer here, not an error, so a client can find out what
  // to enter. An absent, busy or failed SIM ends in an error.
  if (c.Read()) {
    switch (s.sim) {
      case State::Sim::kReady:
        r.lines.push_back("+CPIN: READY");
        return true;
      case State::Sim::kPin:
        r.lines.push_back("+CPIN: SIM PIN");
        return true;
      case State::Sim::kPuk:
        r.lines.push_back("+CPIN: SIM PUK");
        return true;
      default:
        return Cme(s, r, SimCme(s));
    }
  }
  // An empty "+CPIN=" arrives as one absent argument, so the check of present is what refuses it.
  if (!c.Set() || a.empty() || a.size() > 2 || !a[0].present) return Cme(s, r, kCmeBadParameters);
  switch (s.sim) {
    case State::Sim::kReady:
      return Cme(s, r, kCmeNotAllowed);
    case State::Sim::kPin:
      // A second argument belongs to the PUK form; it is refused here before the PIN is compared
      // and so costs no try.
      if (a.size() != 1) return Cme(s, r, kCmeNotAllowed);
      if (a[0].text == s.pin) {
        s.sim = State::Sim::kReady;
        s.pinTries = 3;
        return true;
      }
      // Counting from 3, the third wrong PIN brings the counter to 0 and the SIM then asks for the
      // PUK. That third answer is still "incorrect password"; the new state shows at the next
      // command.
      if (--s.pinTries <= 0) {
        s.pinTries = 0;
        s.sim = State::Sim::kPuk;
      }
      return Cme(s, r, kCmeIncorrectPassword);
    case State::Sim::kPuk: {
      // The PUK must come with a new PIN. One argument alone is refused without using up a try.
      if (a.size() != 2) return Cme(s, r, kCmeSimPukRequired);
      const std::string& newPin = a[1].text;
      const bool pinOk =
          newPin.size() >= 4 && newPin.size() <= 8 &&
          std::all_of(newPin.begin(), newPin.end(), [](char d) { return d >= '0' && d <= '9'; });
      // The new PIN (four to eight digits) is checked before the PUK is compared, so a badly
      // formed one costs no PUK try.
      if (!pinOk) return Cme(s, r, kCmeBadParameters);
      // The right PUK replaces the PIN, opens the SIM and refills both counters.
      if (a[0].text == s.puk) {
        s.pin = newPin;
        s.sim = State::Sim::kReady;
        s.pinTries = 3;
        s.pukTries = 10;
        return true;
      }
      if (--s.pukTries <= 0) {
        s.pukTries = 0;
        s.sim = State::Sim::kFailure;  // blocked for good
      }
      return Cme(s, r, kCmeIncorrectPassword);
    }
    default:
      return Cme(s, r, SimCme(s));
  }
}

// +CPINR
bool Cpinr(State& s, const Command& c, Reply& r, Interpreter& /*interpreter*/) {
  const std::vector<Arg>& a = c.args;
  if (c.Test()) return true;
  if (!c.Action() && !c.Set()) return Fail(r, "ERROR");
  // Without an argument the filter stays empty and both counters are listed.
  const std::string filter = c.Set() && !a.empty() ? Upper(a[0].text) : "";
  // Accepts an exact name or a prefix ending in an asterisk: "SIM P*" matches both entries, "SIM
  // PI*" just the PIN. The test for an empty filter must stay first, since back() needs at least
  // one character.
  auto want = [&](const std::string& code) {
    return filter.empty() || filter == code ||
           (filter.back() == '*' && code.rfind(filter.substr(0, filter.size() - 1), 0) == 0);
  };
  // The SIM state is not asked, so the remaining tries can be read while the SIM is locked.
  if (want("SIM PIN")) r.lines.push_back("+CPINR: SIM PIN," + std::to_string(s.pinTries) + ",3");
  if (want("SIM PUK")) r.lines.push_back("+CPINR: SIM PUK," + std::to_string(s.pukTries) + ",10");
  return true;
}

// +CLCK
bool Clck(State& s, const Command& c, Reply& r, Interpreter& /*interpreter*/) {
  const std::vector<Arg>& a = c.args;
  if (c.Test()) return r.lines.push_back("+CLCK: (\"SC\")"), true;
  if (!c.Set() || a.size() < 2) return Cme(s, r, kCmeBadParameters);
  if (Upper(a[0].text) != "SC") return Cme(s, r, kCmeNotSupported);
  int mode;
  if (!IntArg(a, 1, mode, 0, true) || mode > 2) return Cme(s, r, kCmeBadParameters);
  if (int e = SimCme(s)) return Cme(s, r, e);
  // Asking for the lock's state needs no password; setting it, handled below, does.
  if (mode == 2) {
    r.lines.push_back(std::string("+CLCK: ") + (s.pinLock ? "1" : "0"));
    return true;
  }
  if (a.size() < 3 || !a[2].present) return Cme(s, r, kCmeBadParameters);
  // A wrong password counts against the same pinTries as +CPIN, so failing here can also lock the
  // SIM and make it ask for the PUK.
  if (a[2].text != s.pin) {
    if (--s.pinTries <= 0) {
      s.pinTries = 0;
      s.sim = State::Sim::kPuk;
    }
    return Cme(s, r, kCmeIncorrectPassword);
  }
  s.pinTries = 3;
  // The mode is 0 or 1 at this point. Only the lock flag changes; an open SIM stays open.
  s.pinLock = mode == 1;
  return true;
}

// +CRSM
bool Crsm(State& s, const Command& c, Reply& r, Interpreter& /*interpreter*/) {
  const std::vector<Arg>& a = c.args;
  if (c.Test()) return true;
  if (!c.Set()) return Fail(r, "ERROR");
  // Only the command number is required; the file and the three parameters default to 0.
  int command, file, p1, p2, p3;
  if (!IntArg(a, 0, command, 0, true) || !IntArg(a, 1, file, 0, false) ||
      !IntArg(a, 2, p1, 0, false) || !IntArg(a, 3, p2, 0, false) || !IntArg(a, 4, p3, 0, false))
    return Cme(s, r, kCmeBadParameters);
  // The ICCID can be read before the PIN is given; nothing without a SIM.
  if (s.sim == State::Sim::kAbsent || s.sim == State::Sim::kFailure || s.sim == State::Sim::kBusy)
    return Cme(s, r, SimCme(s));
  // 176 is READ BINARY. From here on a refusal by the card is reported as its two status numbers
  // in a +CRSM line, and the AT command itself still succeeds.
  if (command != 176) return r.lines.push_back("+CRSM: 109,0"), true;  // instruction not supported
  std::string data;
  if (file == 12258) {  // EF ICCID (2FE2)
    data = SwapNibbles(s.iccid);
  } else if (file == 28423) {  // EF IMSI (6F07): length, then parity nibble and digits
    // The lead digit 9 marks an odd number of IMSI digits, 1 an even one. The IMSI 262011234567890
    // becomes 9262011234567890, swapped 2926102143658709, and with its length of eight octets in
    // front 082926102143658709.
    std::string digits = (s.imsi.size() % 2 ? "9" : "1") + s.imsi;
    data = SwapNibbles(digits);
    char len[3];
    std::snprintf(len, sizeof len, "%02X", static_cast<unsigned>(data.size() / 2));
    data = len + data;
  } else {
    return r.lines.push_back("+CRSM: 106,130"), true;  // file not found
  }
  // p1 and p2 are the high and low part of an offset in octets, doubled because data holds two hex
  // digits per octet: p1 = 0 and p2 = 4 skip eight characters.
  const size_t offset = static_cast<size_t>(p1 * 256 + p2) * 2;
  // An offset equal to the size passes and leaves no data; this check also keeps substr() below
  // from throwing.
  if (offset > data.size()) return r.lines.push_back("+CRSM: 107,0"), true;  // wrong offset
  data = data.substr(offset);
  // A length of 0 means the rest of the file.
  if (p3 > 0) {
    // Asking for more than is left returns the length that would fit: ten octets of a nine-octet
    // file give "+CRSM: 108,9".
    if (static_cast<size_t>(p3) * 2 > data.size())
      return r.lines.push_back("+CRSM: 108," + std::to_string(data.size() / 2)),
             true;  // wrong length
    data = data.substr(0, static_cast<size_t>(p3) * 2);
  }
  r.lines.push_back("+CRSM: 144,0," + Quoted(data));
  return true;
}

// +CSQ
bool Csq(State& s, const Command& c, Reply& r, Interpreter& /*interpreter*/) {
  if (c.Test()) return r.lines.push_back("+CSQ: (0-31,99),(0-7,99)"), true;
  if (!c.Action()) return Fail(r, "ERROR");
  r.lines.push_back("+CSQ: " + std::to_string(s.rssi) + "," + std::to_string(s.ber));
  return true;
}

// +CREG and +CGREG
bool Creg(State& s, const Command& c, Reply& r, Interpreter& /*interpreter*/) {
  const std::vector<Arg>& a = c.args;
  const bool gprs = c.name == "+CGREG";
  // A reference, so that the read and set forms below work on the setting of whichever command was
  // given.
  int& mode = gprs ? s.cgregMode : s.cregMode;
  if (c.Test()) return r.lines.push_back(c.name + ": (0-2)"), true;
  if (c.Read()) {
    r.lines.push_back(
        RegistrationLine(c.name.c_str(), mode, gprs ? GprsStatus(s) : s.regStatus, s, false));
    return true;
  }
  int v;
  if (!c.Set() || !IntArg(a, 0, v, 0, false) || v > 2) return Cme(s, r, kCmeBadParameters);
  mode = v;
  return true;
}

// +COPS
bool Cops(State& s, const Command& c, Reply& r, Interpreter& /*interpreter*/) {
  const std::vector<Arg>& a = c.args;
  if (c.Test()) {
    // The test form of this command is the network scan and, unlike most test forms, needs a ready
    // SIM.
    if (int e = SimCme(s)) return Cme(s, r, e);
    std::string line = "+COPS: ";
    for (const auto& op : s.scan)
      line += "(" + std::to_string(op.stat) + "," + Quoted(op.longName) + "," +
              Quoted(op.shortName) + "," + Quoted(op.numeric) + "," + std::to_string(op.act) + "),";
    // Each operator already ends in a comma, so this one makes the empty field that separates the
    // operators from the supported modes and formats.
    line += ",(0,1,3,4),(0,1,2)";
    r.lines.push_back(line);
    // Added rather than assigned: all commands of a line share one reply, so their waits add up.
    r.waitMs += s.scanMs;
    return true;
  }
  if (c.Read()) {
    std::string line = "+COPS: " + std::to_string(s.copsMode);
    // Without a registration the line ends after the mode, since there is no operator to name.
    if (IsRegistered(s.regStatus))
      line += "," + std::to_string(s.copsFormat) + "," +
              Quoted(OperatorName(s.current, s.copsFormat)) + "," + std::to_string(s.current.act);
    r.lines.push_back(line);
    return true;
  }
  int mode, format, act;
  // The access technology is the fourth argument; -1 marks it as omitted, a value that no typed
  // number can give.
  if (!c.Set() || !IntArg(a, 0, mode, 0, false) || mode > 4 || !IntArg(a, 1, format, 0, false) ||
      format > 2 || !IntArg(a, 3, act, -1, false) || act > 7)
    return Cme(s, r, kCmeBadParameters);
  // Mode 3 merely chooses the name format for later reads. It comes before the SIM check and
  // touches neither the registration nor the selection mode.
  if (mode == 3) {
    if (a.size() < 2 || !a[1].present) return Cme(s, r, kCmeBadParameters);
    s.copsFormat = format;
    return true;
  }
  // Deregistering works without a ready SIM. The packet status is cleared only where it has a
  // value of its own.
  if (mode == 2) {
    s.copsMode = 2;
    s.regStatus = 0;
    if (s.gprsRegStatus >= 0) s.gprsRegStatus = 0;
    return true;
  }
  if (int e = SimCme(s)) return Cme(s, r, e);
  if (mode == 0) {
    s.copsMode = 0;
    // Only status 0 turns into 1, so returning to automatic mode keeps an existing roaming status
    // of 5, and a negative packet status goes on following regStatus.
    if (s.regStatus == 0) s.regStatus = 1;
    if (s.gprsRegStatus == 0) s.gprsRegStatus = 1;
    return true;
  }
  // 1 manual, 4 manual then automatic.
  if (a.size() < 3 || !a[2].present || !a[1].present) return Cme(s, r, kCmeBadParameters);
  // The name is compared in the format given with this command, not the stored one, and with exact
  // case.
  auto it = std::find_if(s.scan.begin(), s.scan.end(),
                         [&](const Operator& op) { return OperatorName(op, format) == a[2].text; });
  // An operator that is not in the scan list or is marked 3 (forbidden) cannot be chosen. Mode 4
  // then falls back to automatic selection with success, while mode 1 reports which of the two
  // cases it was. The test for end() must come first.
  if (it == s.scan.end() || it->stat == 3) {
    if (mode == 4) {
      s.copsMode = 0;
      return true;
    }
    return Cme(s, r, it == s.scan.end() ? kCmeNoService : kCmeNotAllowedNetwork);
  }
  // Status 2 marks the current operator. The former one goes back to 1 before the new one is
  // marked, so the list shows a single current operator.
  for (auto& op : s.scan)
    if (op.stat == 2) op.stat = 1;
  it->stat = 2;
  // A copy, so the technology set below applies to the current operator and leaves the scan list's
  // entry unchanged.
  s.current = *it;
  s.current.stat = 2;
  if (act >= 0) s.current.act = act;
  // A successful mode 4 is stored as manual too.
  s.copsMode = 1;
  // An existing registration, at home or roaming, keeps its status; any other becomes 1.
  if (!IsRegistered(s.regStatus)) s.regStatus = 1;
  if (s.gprsRegStatus >= 0 && !IsRegistered(s.gprsRegStatus)) s.gprsRegStatus = 1;
  return true;
}

// +CFUN
bool Cfun(State& s, const Command& c, Reply& r, Interpreter& /*interpreter*/) {
  const std::vector<Arg>& a = c.args;
  if (c.Test()) return r.lines.push_back("+CFUN: (0,1,4),(0-1)"), true;
  if (c.Read()) return r.lines.push_back("+CFUN: " + std::to_string(s.cfun)), true;
  int v, reset;
  if (!c.Set() || !IntArg(a, 0, v, 1, true) || (v != 0 && v != 1 && v != 4) ||
      !IntArg(a, 1, reset, 0, false))
    return Cme(s, r, kCmeBadParameters);
  // Only the level is stored; SIM state and registration are not touched here.
  s.cfun = v;
  return true;
}

// +CGATT
bool Cgatt(State& s, const Command& c, Reply& r, Interpreter& /*interpreter*/) {
  const std::vector<Arg>& a = c.args;
  if (c.Test()) return r.lines.push_back("+CGATT: (0,1)"), true;
  // The attach state is derived from the packet registration and not stored. The set form checks
  // its value and answers OK, but what is read here does not change with it.
  if (c.Read())
    return r.lines.push_back(std::string("+CGATT: ") + (IsRegistered(GprsStatus(s)) ? "1" : "0")),
           true;
  int v;
  if (!c.Set() || !IntArg(a, 0, v, 0, true) || v > 1) return Cme(s, r, kCmeBadParameters);
  return true;
}

// +CGDCONT
bool Cgdcont(State& s, const Command& c, Reply& r, Interpreter& /*interpreter*/) {
  const std::vector<Arg>& a = c.args;
  if (c.Test()) return r.lines.push_back("+CGDCONT: (1-16),\"IP\",,,(0-2),(0-4)"), true;
  if (c.Read()) {
    for (const auto& ctx : s.contexts)
      r.lines.push_back("+CGDCONT: " + std::to_string(ctx.cid) + "," + Quoted(ctx.type) + "," +
                        Quoted(ctx.apn) + ",\"0.0.0.0\",0,0");
    return true;
  }
  int cid;
  if (!c.Set() || !IntArg(a, 0, cid, 0, true) || cid < 1 || cid > 16)
    return Cme(s, r, kCmeBadParameters);
  auto it = std::find_if(s.contexts.begin(), s.contexts.end(),
                         [&](const PdpContext& p) { return p.cid == cid; });
  // An identifier alone deletes the context; deleting one that is not defined succeeds as well.
  if (a.size() == 1) {  // the context is removed
    if (it != s.contexts.end()) s.contexts.erase(it);
    return true;
  }
  // An omitted type is an empty text and is refused below, so every defined context names its
  // protocol.
  const std::string type = Upper(a[1].text);
  if (type != "IP" && type != "PPP" && type != "IPV6" && type != "IPV4V6")
    return Cme(s, r, kCmeBadParameters);
  PdpContext ctx{cid, type, a.size() > 2 ? a[2].text : ""};
  // An identifier already in use has its context replaced as a whole: an APN left out now becomes
  // empty instead of keeping its old value.
  if (it != s.contexts.end())
    *it = ctx;
  else
    s.contexts.push_back(ctx);
  std::sort(s.contexts.begin(), s.contexts.end(),
            [](const PdpContext& x, const PdpContext& y) { return x.cid < y.cid; });
  return true;
}

// +CNUM
bool Cnum(State& s, const Command& c, Reply& r, Interpreter& /*interpreter*/) {
  if (c.Test()) return true;
  if (!c.Action()) return Fail(r, "ERROR");
  if (int e = SimCme(s)) return Cme(s, r, e);
  // Type 145 marks an international number, recognised by its plus sign, and 129 any other.
  for (const auto& number : s.ownNumbers)
    r.lines.push_back("+CNUM: \"\"," + Quoted(number) + "," +
                      (number.rfind('+', 0) == 0 ? "145" : "129"));
  return true;
}

// +CUSD
bool Cusd(State& s, const Command& c, Reply& r, Interpreter& /*interpreter*/) {
  const std::vector<Arg>& a = c.args;
  if (c.Test()) return r.lines.push_back("+CUSD: (0-2)"), true;
  if (c.Read()) return r.lines.push_back("+CUSD: " + std::to_string(s.cusdMode)), true;
  int mode, dcs;
  if (!c.Set() || !IntArg(a, 0, mode, 0, false) || mode > 2 || !IntArg(a, 2, dcs, 15, false))
    return Cme(s, r, kCmeBadParameters);
  // Leaves before the mode is stored, so cancelling does not change the reporting setting.
  if (mode == 2) return true;  // cancels the session
  // Stored before the checks below, so the new mode stays in force even when the request itself
  // fails for lack of a SIM or a network.
  s.cusdMode = mode;
  if (a.size() > 1 && a[1].present) {
    if (int e = SimCme(s)) return Cme(s, r, e);
    if (!IsRegistered(s.regStatus)) return Cme(s, r, kCmeNoService);
    // In mode 0 the network's reply is withheld, unless this modem is set to give it within the
    // answer.
    if (!s.ussdReply.empty() && (s.cusdMode == 1 || s.ussdReplyInAnswer)) {
      const std::string reply = "+CUSD: 0," + Quoted(s.ussdReply) + ",15";
      (s.ussdReplyInAnswer ? r.lines : r.after).push_back(reply);
    }
  }
  return true;
}

// --- SMS (27.005), PDU mode.

// The SMS commands of the storage need a ready SIM for every form but the
// test form.
Handler NeedsSim(Handler handler) {
  // Wraps a handler with the SIM check so that the storage commands need not repeat it. The
  // handler is captured by value and lives as long as the wrapper.
  return [handler](State& s, const Command& c, Reply& r, Interpreter& interpreter) {
    if (!c.Test()) {
      if (int e = SimCms(s)) return Cms(r, e);
    }
    return handler(s, c, r, interpreter);
  };
}

// One message of a listing: "<name>: [<index>,]<stat>,,<length>", then the PDU.
void ListItem(Reply& r, const char* name, const StoredSms& m, bool withIndex) {
  // For a read message in slot 3 with a length of 23, +CMGL shows "+CMGL: 3,1,,23" and +CMGR,
  // without the index, "+CMGR: 1,,23". A PDU whose length cannot be told counts as 0.
  std::string head = std::string(name) + ": ";
  if (withIndex) head += std::to_string(m.index) + ",";
  head += std::to_string(m.stat) + ",," + std::to_string(std::max(0, TpduLength(m.pdu)));
  r.lines.push_back(head);
  r.lines.push_back(m.pdu);
}

// +CMGF
bool Cmgf(State& /*s*/, const Command& c, Reply& r, Interpreter& /*interpreter*/) {
  const std::vector<Arg>& a = c.args;
  if (c.Test()) return r.lines.push_back("+CMGF: (0)"), true;
  if (c.Read()) return r.lines.push_back("+CMGF: 0"), true;
  int v;
  if (!c.Set() || !IntArg(a, 0, v, 0, false)) return Cms(r, kCmsBadPduParameter);
  return v == 0 || Cms(r, kCmsNotSupported);  // text mode is not offered
}

// +CNMI
bool Cnmi(State& s, const Command& c, Reply& r, Interpreter& /*interpreter*/) {
  const std::vector<Arg>& a = c.args;
  if (c.Test()) return r.lines.push_back("+CNMI: (0-2),(0-3),(0,2),(0-2),(0,1)"), true;
  if (c.Read()) {
    std::string line = "+CNMI: ";
    for (size_t i = 0; i < s.cnmi.size(); ++i) line += (i ? "," : "") + std::to_string(s.cnmi[i]);
    r.lines.push_back(line);
    return true;
  }
  if (!c.Set() || a.size() > 5) return Cms(r, kCmsBadPduParameter);
  // The new values are gathered in a copy, so one bad argument leaves all the current settings as
  // they were.
  std::vector<int> values = s.cnmi;
  // Five entries are needed for the indexing below, whatever length the state's list has.
  values.resize(5, 0);
  static const int kMax[5] = {2, 3, 2, 2, 1};
  for (size_t i = 0; i < a.size(); ++i) {
    int v;
    // An omitted argument keeps its current value: with 2,1,0,0,0 set, "+CNMI=,0" gives 2,0,0,0,0.
    if (!IntArg(a, i, v, values[i], false) || v > kMax[i]) return Cms(r, kCmsBadPduParameter);
    values[i] = v;
  }
  s.cnmi = values;
  return true;
}

// +CPMS
bool Cpms(State& s, const Command& c, Reply& r, Interpreter& /*interpreter*/) {
  const std::vector<Arg>& a = c.args;
  const std::string used = std::to_string(s.sms.size()), total = std::to_string(s.smsCapacity);
  if (c.Test()) return r.lines.push_back("+CPMS: (\"SM\"),(\"SM\"),(\"SM\")"), true;
  if (c.Read()) {
    r.lines.push_back("+CPMS: \"SM\"," + used + "," + total + ",\"SM\"," + used + "," + total +
                      ",\"SM\"," + used + "," + total);
    return true;
  }
  if (!c.Set() || a.empty() || a.size() > 3) return Cms(r, kCmsBadPduParameter);
  // The first storage must be named, the other two may be left out. "SM" is the one storage there
  // is.
  for (size_t i = 0; i < a.size(); ++i)
    if ((i == 0 || a[i].present) && Upper(a[i].text) != "SM") return Cms(r, kCmsNotAllowed);
  std::string line = "+CPMS: ";
  // The counts appear three times, for reading, writing and receiving, which all share that
  // storage.
  for (int i = 0; i < 3; ++i) line += (i ? "," : "") + used + "," + total;
  r.lines.push_back(line);
  return true;
}

// +CSCA
bool Csca(State& s, const Command& c, Reply& r, Interpreter& /*interpreter*/) {
  const std::vector<Arg>& a = c.args;
  if (c.Test()) return true;
  if (c.Read()) {
    r.lines.push_back("+CSCA: " + Quoted(s.smsc) + "," +
                      (s.smsc.rfind('+', 0) == 0 ? "145" : "129"));
    return true;
  }
  if (!c.Set() || a.empty() || !a[0].present) return Cms(r, kCmsBadPduParameter);
  // Kept as typed; the read form derives the number's type from a leading plus sign.
  s.smsc = a[0].text;
  return true;
}

// +CMGL
bool Cmgl(State& s, const Command& c, Reply& r, Interpreter& /*interpreter*/) {
  const std::vector<Arg>& a = c.args;
  if (c.Test()) return r.lines.push_back("+CMGL: (0-4)"), true;
  int stat;
  // stat is filled only in the set form, and the order of these tests keeps it from being read
  // before that. The bare command gets its value in the next statement.
  if (c.Read() || (c.Set() && !IntArg(a, 0, stat, 0, false)) || (c.Set() && stat > 4))
    return Cms(r, kCmsBadPduParameter);
  // Without an argument the unread messages (status 0) are listed.
  if (c.Action()) stat = 0;
  SortSms(s);
  for (auto& m : s.sms) {
    // 4 asks for every message; any other value must equal the message's own status.
    if (stat != 4 && m.stat != stat) continue;
    ListItem(r, "+CMGL", m, true);
    // Done after the item is written, so this listing still shows the message as unread and the
    // next one shows it as read.
    if (m.stat == 0) m.stat = 1;  // listed: read
  }
  return true;
}

// +CMGR
bool Cmgr(State& s, const Command& c, Reply& r, Interpreter& /*interpreter*/) {
  const std::vector<Arg>& a = c.args;
  if (c.Test()) return true;
  int index;
  if (!c.Set() || !IntArg(a, 0, index, 0, true)) return Cms(r, kCmsBadPduParameter);
  StoredSms* m = FindSms(s, index);
  if (m == nullptr) return Cms(r, kCmsInvalidIndex);
  // Written before the status changes, so the first reading reports the message as unread.
  ListItem(r, "+CMGR", *m, false);
  if (m->stat == 0) m->stat = 1;
  return true;
}

// +CMGD
bool Cmgd(State& s, const Command& c, Reply& r, Interpreter& /*interpreter*/) {
  const std::vector<Arg>& a = c.args;
  if (c.Test()) {
    // The test form lists the indexes in use, in ascending order; an empty storage gives "+CMGD:
    // (),(0-4)".
    SortSms(s);
    std::string list;
    for (const auto& m : s.sms) list += (list.empty() ? "" : ",") + std::to_string(m.index);
    r.lines.push_back("+CMGD: (" + list + "),(0-4)");
    return true;
  }
  int index, flag;
  if (!c.Set() || !IntArg(a, 0, index, 0, true) || !IntArg(a, 1, flag, 0, false) || flag > 4)
    return Cms(r, kCmsBadPduParameter);
  if (flag == 0) {
    // Only the range is checked: deleting a slot that is already empty succeeds.
    if (index < 1 || index > s.smsCapacity) return Cms(r, kCmsInvalidIndex);
    s.sms.erase(std::remove_if(s.sms.begin(), s.sms.end(),
                               [&](const StoredSms& m) { return m.index == index; }),
                s.sms.end());
    return true;
  }
  // With a flag from 1 to 4 the index must still be given as a number, but it plays no part in the
  // choice.
  s.sms.erase(std::remove_if(s.sms.begin(), s.sms.end(),
                             [&](const StoredSms& m) {
                               // Status 0 is unread, 1 read, 2 stored but unsent and 3 sent. Each
                               // flag deletes more than the one before it; unread messages go only
                               // with 4.
                               switch (flag) {
                                 case 1:
                                   return m.stat == 1;
                                 case 2:
                                   return m.stat == 1 || m.stat == 3;
                                 case 3:
                                   return m.stat != 0;
                                 default:
                                   return true;
                               }
                             }),
              s.sms.end());
  return true;
}

// +CMGW and +CMGS
bool CmgwCmgs(State& /*s*/, const Command& c, Reply& r, Interpreter& interpreter) {
  const std::vector<Arg>& a = c.args;
  if (c.Test()) return true;
  // The default status 2 stands for stored and unsent. The length counts the octets without the
  // service centre part, as TpduLength() does.
  int length, stat = 2;
  if (!c.Set() || !IntArg(a, 0, length, 0, true) || length < 1 || length > 200)
    return Cms(r, kCmsBadPduParameter);
  if (c.name == "+CMGW" && (!IntArg(a, 1, stat, 2, false) || stat > 3))
    return Cms(r, kCmsBadPduParameter);
  // The command is only half done here: the interpreter remembers its kind, length and status
  // until FinishPrompt() receives the PDU.
  interpreter.BeginPdu(
      c.name == "+CMGW" ? Interpreter::PromptKind::kWrite : Interpreter::PromptKind::kSend, length,
      stat);
  // Makes Execute() return without a final result, which FinishPrompt() supplies later.
  r.prompt = true;
  return true;
}

// +CMSS
bool Cmss(State& s, const Command& c, Reply& r, Interpreter& /*interpreter*/) {
  const std::vector<Arg>& a = c.args;
  if (c.Test()) return true;
  int index;
  if (!c.Set() || !IntArg(a, 0, index, 0, true)) return Cms(r, kCmsBadPduParameter);
  StoredSms* m = FindSms(s, index);
  if (m == nullptr) return Cms(r, kCmsInvalidIndex);
  if (m->stat < 2) return Cms(r, kCmsNotAllowed);  // a received message
  if (!IsRegistered(s.regStatus)) return Cms(r, kCmsNoService);
  // A PDU that starts with "00" names no service centre of its own and so depends on the one set
  // with +CSCA.
  if (m->pdu.compare(0, 2, "00") == 0 && s.smsc.empty()) return Cms(r, kCmsSmscUnknown);
  s.sentPdus.push_back(m->pdu);
  m->stat = 3;
  r.lines.push_back("+CMSS: " + std::to_string(s.nextMessageReference));
  // The reference is one octet wide: after 255 comes 0. +CMGS draws from the same counter.
  s.nextMessageReference = (s.nextMessageReference + 1) % 256;
  return true;
}

}  // namespace

const Dialect& GenericDialect() {
  // Built once, at the first call, so references and the handler pointers from Find() stay valid.
  // Its base is null, which ends the search there. The commands that use the message storage are
  // wrapped in NeedsSim(); +CMGF and +CNMI work without a SIM.
  static const Dialect dialect{
      "generic",
      nullptr,
      {
          {"+CGMI", Identity(&State::manufacturer)},
          {"+GMI", Identity(&State::manufacturer)},
          {"+CGMM", Identity(&State::model)},
          {"+GMM", Identity(&State::model)},
          {"+CGSN", Identity(&State::imei)},
          {"+GSN", Identity(&State::imei)},
          {"+CGMR", Identity(&State::revision)},
          {"+GMR", Identity(&State::revision)},
          {"+GCAP", Gcap},
          {"+CMEE", Cmee},
          {"+CIMI", Cimi},
          {"+CPIN", Cpin},
          {"+CPINR", Cpinr},
          {"+CLCK", Clck},
          {"+CRSM", Crsm},
          {"+CSQ", Csq},
          {"+CREG", Creg},
          {"+CGREG", Creg},
          {"+COPS", Cops},
          {"+CFUN", Cfun},
          {"+CGATT", Cgatt},
          {"+CGDCONT", Cgdcont},
          {"+CNUM", Cnum},
          {"+CUSD", Cusd},
          {"+CMGF", Cmgf},
          {"+CNMI", Cnmi},
          {"+CPMS", NeedsSim(Cpms)},
          {"+CSCA", NeedsSim(Csca)},
          {"+CMGL", NeedsSim(Cmgl)},
          {"+CMGR", NeedsSim(Cmgr)},
          {"+CMGD", NeedsSim(Cmgd)},
          {"+CMGW", NeedsSim(CmgwCmgs)},
          {"+CMGS", NeedsSim(CmgwCmgs)},
          {"+CMSS", NeedsSim(Cmss)},
      },
  };
  return dialect;
}

// Searches the dialect's own table first and then its bases, so an entry in a derived dialect
// hides the base's entry of the same name. The comparison is exact; Execute() passes names in
// upper case. Null means that the command is unknown.
const Handler* Dialect::Find(const std::string& command) const {
  for (const Dialect* d = this; d != nullptr; d = d->base) {
    const auto it = d->commands.find(command);
    if (it != d->commands.end()) return &it->second;
  }
  return nullptr;
}

// The same search as Find(), over the table of control codes.
const ControlHandler* Dialect::FindControl(uint32_t code) const {
  for (const Dialect* d = this; d != nullptr; d = d->base) {
    const auto it = d->controls.find(code);
    if (it != d->controls.end()) return &it->second;
  }
  return nullptr;
}

// Collects the codes along the chain of bases, the dialect's own first. A code present in several
// tables appears once, in line with FindControl() using the first entry it meets.
std::vector<uint32_t> Dialect::ControlCodes() const {
  std::vector<uint32_t> codes;
  for (const Dialect* d = this; d != nullptr; d = d->base)
    for (const auto& entry : d->controls)
      if (std::find(codes.begin(), codes.end(), entry.first) == codes.end())
        codes.push_back(entry.first);
  return codes;
}

// --- The interpreter.

Reply Interpreter::Execute(State& s, const std::string& line) {
  // One reply serves the whole line: the commands add their lines to it in turn, and the first
  // failure ends the line. Whatever earlier commands changed stays changed.
  Reply r;
  size_t pos = line.find_first_not_of(' ');
  if (pos == std::string::npos || !StartsWithNoCase(line.substr(pos), "AT")) {
    r.final = "ERROR";
    return r;
  }
  pos += 2;
  for (;;) {
    while (pos < line.size() && line[pos] == ' ') ++pos;
    // A bare "AT" gets here at once and is answered with OK.
    if (pos >= line.size()) break;
    const char c = line[pos];
    if (c == ';') {
      ++pos;
      continue;
    }
    if (std::strchr("+^*$%_", c) == nullptr) {
      // Basic() moves pos past what it has read, so basic commands can follow each other without a
      // separator, as in "ATE0V1".
      if (!Basic(s, line, pos, r)) return r;
      continue;
    }
    Command cmd;
    const size_t start = pos++;
    while (pos < line.size() && (std::isalnum(static_cast<unsigned char>(line[pos])) ||
                                 std::strchr("!%-./:_", line[pos])))
      ++pos;
    cmd.name = Upper(line.substr(start, pos - start));
    // Must come before the test for "=", or a test command would be taken as a set command with
    // the argument "?".
    if (line.compare(pos, 2, "=?") == 0) {
      cmd.form = Command::Form::kTest;
      pos += 2;
    } else if (pos < line.size() && line[pos] == '?') {
      cmd.form = Command::Form::kRead;
      ++pos;
    } else if (pos < line.size() && line[pos] == '=') {
      cmd.form = Command::Form::kSet;
      size_t end = ++pos;
      bool inQuote = false;
      // A semicolon ends the arguments only outside quotes, so "+CUSD=1,"*100;1"" stays one
      // command.
      while (end < line.size() && (inQuote || line[end] != ';')) {
        if (line[end] == '"') inQuote = !inQuote;
        ++end;
      }
      cmd.args = SplitArgs(line.substr(pos, end - pos));
      pos = end;
    }
    while (pos < line.size() && line[pos] == ' ') ++pos;
    // Only a semicolon or the end of the line may follow. The check comes before the handler runs,
    // so a command with trailing text has no effect.
    if (pos < line.size() && line[pos] != ';') {
      r.final = "ERROR";
      return r;
    }
    if (!Extended(s, cmd, r)) return r;
    if (r.prompt) return r;  // the rest of the line is not read
  }
  r.final = "OK";
  return r;
}

bool Interpreter::Basic(State& s, const std::string& line, size_t& pos, Reply& r) {
  // Steps past the letter at once; since pos is the caller's own variable, Execute() goes on after
  // the digits read below.
  const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(line[pos++])));
  // Gives the fallback when no digit follows. Reading stops once the value reaches 100000, which
  // prevents an overflow; digits left over are then taken as a command and end in ERROR.
  auto number = [&](int fallback) {
    if (pos >= line.size() || !std::isdigit(static_cast<unsigned char>(line[pos]))) return fallback;
    int v = 0;
    while (pos < line.size() && std::isdigit(static_cast<unsigned char>(line[pos])) && v < 100000)
      v = v * 10 + (line[pos++] - '0');
    return v;
  };
  switch (c) {
    case 'E': {
      int v = number(0);
      if (v > 1) return Fail(r, "ERROR");
      s.echo = v == 1;
      return true;
    }
    case 'V':
      // A bare "V" counts as "V0" and is therefore refused as well.
      return number(0) == 1 || Fail(r, "ERROR");  // numeric result codes are not offered
    case 'Q':
      return number(0) == 0 || Fail(r, "ERROR");
    case 'Z':
      // Read to move past the profile number; its value makes no difference.
      number(0);
      ResetSettings(s);
      return true;
    case 'I':
      if (number(0) != 0) return Fail(r, "ERROR");
      r.lines.push_back("Manufacturer: " + s.manufacturer);
      r.lines.push_back("Model: " + s.model);
      r.lines.push_back("Revision: " + s.revision);
      r.lines.push_back("IMEI: " + s.imei);
      r.lines.push_back("+GCAP: +CGSM,+DS,+ES");
      return true;
    case 'H':
    case 'X':
    case 'L':
    case 'M':
      // Accepted with any number and without effect.
      number(0);
      return true;
    case '&': {
      if (pos >= line.size()) return Fail(r, "ERROR");
      const char f = static_cast<char>(std::toupper(static_cast<unsigned char>(line[pos++])));
      // The number must be consumed before the letter is judged, or its digits would be read as
      // the next command.
      number(0);
      if (f == 'F') {
        ResetSettings(s);
        return true;
      }
      return std::strchr("CDKW", f) != nullptr || Fail(r, "ERROR");
    }
    case 'S': {
      // -1 tells a missing register number from register 0.
      int reg = number(-1);
      if (reg < 0 || reg > 255 || pos >= line.size()) return Fail(r, "ERROR");
      if (line[pos] == '?') {
        ++pos;
        char text[8];
        // A register that was never set reads as 000; asking count() first keeps the read from
        // creating an entry. Values stay within 0 to 255, so three digits and the terminator fit.
        std::snprintf(text, sizeof text, "%03d", m_sRegisters.count(reg) ? m_sRegisters[reg] : 0);
        r.lines.push_back(text);
        return true;
      }
      if (line[pos] != '=') return Fail(r, "ERROR");
      ++pos;
      int v = number(-1);
      if (v < 0 || v > 255) return Fail(r, "ERROR");
      m_sRegisters[reg] = v;
      return true;
    }
    default:
      return Fail(r, "ERROR");
  }
}

bool Interpreter::Extended(State& s, const Command& c, Reply& r) {
  // Unknown names end in a plain ERROR whatever the +CMEE setting. The handler also receives this
  // interpreter, which +CMGS and +CMGW need to call BeginPdu().
  const Handler* handler = m_dialect->Find(c.name);
  if (handler == nullptr) return Fail(r, "ERROR");
  return (*handler)(s, c, r, *this);
}

void Interpreter::BeginPdu(PromptKind kind, int length, int stat) {
  m_prompt = kind;
  m_promptLength = length;
  m_promptStat = stat;
}

Reply Interpreter::FinishPrompt(State& s, const std::string& typed, bool cancelled) {
  Reply r;
  const PromptKind kind = m_prompt;
  // Cleared before anything else is decided, so every outcome ends the prompt and a second call
  // without a new command gives ERROR.
  m_prompt = PromptKind::kNone;
  if (kind == PromptKind::kNone) {
    r.final = "ERROR";
    return r;
  }
  // Cancelling is not an error: nothing is stored or sent and the answer is OK.
  if (cancelled) {
    r.final = "OK";
    return r;
  }
  std::string pdu;
  // Blanks and line ends are dropped so that a PDU may be typed over several lines.
  for (char c : typed)
    if (c != '\r' && c != '\n' && c != ' ' && c != '\t') pdu.push_back(c);
  pdu = Upper(pdu);
  // Compares with the length announced in the command. A malformed PDU gives -1 and fails here
  // too, as the announced length is at least 1.
  if (TpduLength(pdu) != m_promptLength) {
    Cms(r, kCmsBadPduParameter);
    return r;
  }
  if (kind == PromptKind::kWrite) {
    int index = FreeIndex(s);
    if (index < 0) {
      Cms(r, kCmsMemoryFull);
      return r;
    }
    s.sms.push_back(StoredSms{index, m_promptStat, pdu});
    SortSms(s);
    r.lines.push_back("+CMGW: " + std::to_string(index));
  } else {
    // The length check above guarantees at least one octet after the service centre part, so both
    // conversions have digits to read. With two centre octets the message's first octet starts at
    // character 2 + 2 * 2 = 6.
    const int smscOctets = std::stoi(pdu.substr(0, 2), nullptr, 16);
    const int first = std::stoi(pdu.substr(2 + smscOctets * 2, 2), nullptr, 16);
    // The two lowest bits hold the message type: 0x11 gives 1 and passes, 0x04 gives 0 and is
    // refused.
    if ((first & 0x03) != 0x01) {  // only a SMS-SUBMIT goes out
      Cms(r, kCmsBadPduParameter);
      return r;
    }
    if (!IsRegistered(s.regStatus)) {
      Cms(r, kCmsNoService);
      return r;
    }
    // The PDU names no service centre and none is set, so there is nowhere to send it.
    if (smscOctets == 0 && s.smsc.empty()) {
      Cms(r, kCmsSmscUnknown);
      return r;
    }
    s.sentPdus.push_back(pdu);
    // The client gets the reference of this message before the counter moves on to the next.
    r.lines.push_back("+CMGS: " + std::to_string(s.nextMessageReference));
    s.nextMessageReference = (s.nextMessageReference + 1) % 256;
  }
  r.final = "OK";
  return r;
}

}  // namespace kc::modemsim::Impl
