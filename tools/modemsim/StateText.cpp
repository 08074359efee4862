// The simulator's state file: "key = value" lines.

#include <sstream>

#include "tools/modemsim/Internal.h"

namespace kc::modemsim {

namespace {

// '\r' counts as blank, so files with CRLF line ends read the same. Text of blanks only becomes
// empty.
std::string Trim(const std::string& text) {
  const size_t b = text.find_first_not_of(" \t\r");
  if (b == std::string::npos) return {};
  const size_t e = text.find_last_not_of(" \t\r");
  return text.substr(b, e - b + 1);
}

// Splits at commas and trims each field; empty fields are kept so that positions hold, but empty
// text gives no field at all.
std::vector<std::string> Fields(const std::string& text) {
  std::vector<std::string> out;
  std::string field;
  std::istringstream in(text);
  while (std::getline(in, field, ',')) out.push_back(Trim(field));
  // getline reports no empty field after a final comma, so it is added here: "a,b," has three
  // fields.
  if (!text.empty() && text.back() == ',') out.push_back("");
  return out;
}

// Reads an optional '-' and decimal digits; a '+' or a blank inside is refused. `out` keeps its
// value on failure.
bool Number(const std::string& text, int& out) {
  // At most 9 characters, sign included, so the value stays within 999999999 and cannot overflow a
  // 32-bit int.
  if (text.empty() || text.size() > 9) return false;
  size_t i = text[0] == '-' ? 1 : 0;
  // A lone "-" has no digits.
  if (i == text.size()) return false;
  int v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
  }
  out = text[0] == '-' ? -v : v;
  return true;
}

}  // namespace

// Applies the lines in order straight to `s` and stops at the first bad one, with the reason in
// `error` if that is not null. Lines before the bad one stay applied, so after false the state is
// partly changed; main gives up in that case.
bool ApplyStateText(const std::string& text, State& s, std::string* error) {
  std::istringstream in(text);
  std::string raw;
  int lineNumber = 0;
  // The first "scan" or "number" line of a text drops the list already in the state, and later
  // ones add to it. Without such a line the existing list is kept.
  bool scanReplaced = false, numbersReplaced = false;
  // Returns false so that a check can report and leave with one `return fail(...)`.
  auto fail = [&](const std::string& why) {
    if (error) *error = "line " + std::to_string(lineNumber) + ": " + why;
    return false;
  };
  while (std::getline(in, raw)) {
    ++lineNumber;
    // A '#' starts a comment anywhere in the line, so a value cannot contain one.
    const size_t hash = raw.find('#');
    const std::string line = Trim(hash == std::string::npos ? raw : raw.substr(0, hash));
    if (line.empty()) continue;
    // Split at the first '=', so a value may itself contain '='.
    const size_t eq = line.find('=');
    if (eq == std::string::npos) return fail("no '='");
    const std::string key = Trim(line.substr(0, eq)), value = Trim(line.substr(eq + 1));
    // Keys whose value is stored as it stands, empty included. The pointers lead into `s`, so a
    // new plain setting needs only an entry here or in `numbers`.
    std::map<std::string, std::string*> texts = {{"manufacturer", &s.manufacturer},
                                                 {"model", &s.model},
                                                 {"imei", &s.imei},
                                                 {"revision", &s.revision},
                                                 {"imsi", &s.imsi},
                                                 {"iccid", &s.iccid},
                                                 {"pin", &s.pin},
                                                 {"puk", &s.puk},
                                                 {"smsc", &s.smsc},
                                                 {"lac", &s.lac},
                                                 {"cell", &s.cellId},
                                                 {"ussd", &s.ussdReply}};
    std::map<std::string, int*> numbers = {
        {"pin-tries", &s.pinTries},     {"puk-tries", &s.pukTries}, {"reg", &s.regStatus},
        {"gprs-reg", &s.gprsRegStatus}, {"rssi", &s.rssi},          {"ber", &s.ber},
        {"capacity", &s.smsCapacity},   {"cmee", &s.cmee},          {"cops-mode", &s.copsMode}};
    if (auto t = texts.find(key); t != texts.end()) {
      *t->second = value;
    } else if (auto n = numbers.find(key); n != numbers.end()) {
      // Only the form is checked, not a range: a negative value is accepted for each of these
      // keys.
      if (!Number(value, *n->second)) return fail("not a number: " + value);
    } else if (key == "pin-lock" || key == "echo") {
      if (value != "0" && value != "1") return fail("0 or 1 expected");
      (key == "echo" ? s.echo : s.pinLock) = value == "1";
    } else if (key == "sim") {
      static const std::map<std::string, State::Sim> kSims = {
          {"absent", State::Sim::kAbsent}, {"pin", State::Sim::kPin},
          {"puk", State::Sim::kPuk},       {"ready", State::Sim::kReady},
          {"busy", State::Sim::kBusy},     {"failure", State::Sim::kFailure}};
      auto it = kSims.find(value);
      if (it == kSims.end()) return fail("unknown SIM state: " + value);
      s.sim = it->second;
    } else if (key == "operator" || key == "scan") {
      const auto f = Fields(value);
      // A scan entry must give act and stat; for the current operator both may be left out.
      const size_t need = key == "scan" ? 5 : 3;
      if (f.size() < need || f.size() > 5) return fail("long,short,numeric[,act[,stat]] expected");
      // Without the optional fields, act is 2 and stat 1.
      Operator op{f[0], f[1], f[2], 2, 1};
      if (f.size() > 3 && !Number(f[3], op.act)) return fail("bad act");
      if (f.size() > 4 && !Number(f[4], op.stat)) return fail("bad stat");
      if (key == "operator") {
        // The current operator gets stat 2 whatever the line says, though a stat that is given
        // must still be a number.
        op.stat = 2;
        s.current = op;
      } else {
        if (!scanReplaced) s.scan.clear();
        scanReplaced = true;
        s.scan.push_back(op);
      }
    } else if (key == "sms") {
      const auto f = Fields(value);
      int stat;
      // Exactly two fields, so a PDU with a comma in it is refused along with a stat outside 0 to
      // 3.
      if (f.size() != 2 || !Number(f[0], stat) || stat < 0 || stat > 3)
        return fail("stat,pdu expected");
      if (Impl::TpduLength(f[1]) < 0) return fail("not a PDU");
      const int index = Impl::FreeIndex(s);
      if (index < 0) return fail("the storage is full");
      // The PDU is kept in upper case, whatever the file uses.
      s.sms.push_back(StoredSms{index, stat, Impl::Upper(f[1])});
    } else if (key == "number") {
      if (!numbersReplaced) s.ownNumbers.clear();
      numbersReplaced = true;
      s.ownNumbers.push_back(value);
    } else if (key == "apn") {
      bool found = false;
      // Changes the APN of context 1 and leaves its other settings alone; if there is no such
      // context, one of type "IP" is put in front of the others.
      for (auto& c : s.contexts)
        if (c.cid == 1) c.apn = value, found = true;
      if (!found) s.contexts.insert(s.contexts.begin(), PdpContext{1, "IP", value});
    } else {
      // A misspelt key ends the load instead of being passed over.
      return fail("unknown key: " + key);
    }
  }
  // Text that is empty or holds only comments succeeds and changes nothing.
  return true;
}

}  // namespace kc::modemsim
