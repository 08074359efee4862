// The ZTE dialect: what ZTE modems (MF626, MF636, MF821D, ...) answer beyond
// the generic commands, as they answer it.
//
//   AT+ZPINPUK=?      +ZPINPUK: 3,10              (PIN tries, PUK tries)
//   AT+ZSNT?          +ZSNT: 0,0,2                (mode, network selection, acquisition order)
//   AT+ZSNT=1,0,0     OK
//   AT+ZPAS?          +ZPAS: "UMTS","CS_PS"
//   AT+CGSMS?         +CGSMS: 1
//   AT+CPMS="SM","ME","ME"   +CPMS: 0,30,0,100,0,100
//   AT+CNMI=3,1,0,2,0 OK

#include <string>
#include <vector>

#include "tools/modemsim/Dialect.h"

namespace kc::modemsim::Impl {

namespace {

// Only reported as the total of "ME"; no message is ever counted there.
constexpr int kPhoneMemoryCapacity = 100;

// The test and the read form give the same answer, the current tries; any other form is an error.
// The SIM state is not looked at.
bool Zpinpuk(State& s, const Command& c, Reply& r, Interpreter&) {
  if (!c.Test() && !c.Read()) return Fail(r, "ERROR");
  r.lines.push_back("+ZPINPUK: " + std::to_string(s.pinTries) + "," + std::to_string(s.pukTries));
  return true;
}

bool Zsnt(State& s, const Command& c, Reply& r, Interpreter&) {
  ZTEState& z = s.zte;
  if (c.Test()) return r.lines.push_back("+ZSNT: (0,1,2,6),(0),(0-3)"), true;
  if (c.Read()) {
    r.lines.push_back("+ZSNT: " + std::to_string(z.zsntMode) + "," + std::to_string(z.zsntNetSel) +
                      "," + std::to_string(z.zsntOrder));
    return true;
  }
  int mode, netSel, order;
  // All three arguments are required, and modes 3 to 5 are refused although 6 is valid. The state
  // is written only after every check, so a refused command leaves the old setting whole.
  if (!c.Set() || c.args.size() != 3 || !IntArg(c.args, 0, mode, 0, true) ||
      !IntArg(c.args, 1, netSel, 0, true) || !IntArg(c.args, 2, order, 0, true) ||
      (mode != 0 && mode != 1 && mode != 2 && mode != 6) || netSel != 0 || order > 3)
    return Fail(r, "ERROR");
  z.zsntMode = mode;
  z.zsntNetSel = netSel;
  z.zsntOrder = order;
  return true;
}

// Read only: the two texts come from the state, and no command here changes them.
bool Zpas(State& s, const Command& c, Reply& r, Interpreter&) {
  if (!c.Read()) return Fail(r, "ERROR");
  r.lines.push_back("+ZPAS: " + Quoted(s.zte.zpasNetwork) + "," + Quoted(s.zte.zpasDomain));
  return true;
}

// Bad arguments are answered through Cme here, while the +Z commands above give a plain ERROR.
bool Cgsms(State& s, const Command& c, Reply& r, Interpreter&) {
  if (c.Test()) return r.lines.push_back("+CGSMS: (0-3)"), true;
  if (c.Read()) return r.lines.push_back("+CGSMS: " + std::to_string(s.zte.cgsms)), true;
  int v;
  if (!c.Set() || !IntArg(c.args, 0, v, 0, true) || v > 3) return Cme(s, r, kCmeBadParameters);
  s.zte.cgsms = v;
  return true;
}

// Used and total of a storage: the SIM's messages, or an empty phone memory.
std::string Counts(const State& s, const std::string& storage) {
  // The phone memory is always empty, so "ME" gives "0,100" whatever the SIM holds.
  if (storage == "ME") return "0," + std::to_string(kPhoneMemoryCapacity);
  return std::to_string(s.sms.size()) + "," + std::to_string(s.smsCapacity);
}

bool Cpms(State& s, const Command& c, Reply& r, Interpreter&) {
  // The test form is answered even when the SIM cannot be used; reading and setting need it.
  if (!c.Test()) {
    if (int e = SimCms(s)) return Cms(r, e);
  }
  ZTEState& z = s.zte;
  if (c.Test()) {
    // "ME" is offered only when the state has phone memory, the same condition the set form
    // checks.
    const std::string list = z.phoneMemory ? "(\"ME\",\"SM\")" : "(\"SM\")";
    r.lines.push_back("+CPMS: " + list + "," + list + "," + list);
    return true;
  }
  if (c.Read()) {
    std::string line = "+CPMS: ";
    // `storages` must hold three names; the read and the set reply both index it without a check.
    for (size_t i = 0; i < 3; ++i)
      line += (i ? "," : "") + Quoted(z.storages[i]) + "," + Counts(s, z.storages[i]);
    r.lines.push_back(line);
    return true;
  }
  if (!c.Set() || c.args.empty() || c.args.size() > 3) return Cms(r, kCmsBadPduParameter);
  // Works on a copy, so a refused second or third name leaves the selection as it was, the first
  // one included.
  std::vector<std::string> storages = z.storages;
  for (size_t i = 0; i < c.args.size(); ++i) {
    // A second or third argument left out keeps its storage. The first is never skipped: left
    // empty, it matches no name and is refused.
    if (i > 0 && !c.args[i].present) continue;
    const std::string name = Upper(c.args[i].text);
    if (name != "SM" && !(name == "ME" && z.phoneMemory)) return Cms(r, kCmsNotAllowed);
    storages[i] = name;
  }
  z.storages = storages;
  std::string line = "+CPMS: ";
  // The set reply gives counts without names, and for all three storages even if the command named
  // one.
  for (size_t i = 0; i < 3; ++i) line += (i ? "," : "") + Counts(s, storages[i]);
  r.lines.push_back(line);
  return true;
}

// +CNMI with the mode 3 of these modems (indications in data mode too).
bool Cnmi(State& s, const Command& c, Reply& r, Interpreter& interpreter) {
  // Answered here and not by the generic handler, so that the list includes mode 3.
  if (c.Test()) return r.lines.push_back("+CNMI: (0-3),(0-3),(0,2),(0-2),(0,1)"), true;
  if (c.Set() && !c.args.empty()) {
    int mode;
    if (IntArg(c.args, 0, mode, 0, true) && mode == 3) {
      // The generic handler gets a copy with mode 2 and deals with the other arguments; mode 3 is
      // put into the state only after it accepts. AT+CNMI=3,1,0,2,0 thus reaches it as 2,1,0,2,0.
      Command asMode2 = c;
      asMode2.args[0].text = "2";
      if (!(*GenericDialect().Find("+CNMI"))(s, asMode2, r, interpreter)) return false;
      s.cnmi[0] = 3;
      return true;
    }
  }
  // Reading, other modes and malformed arguments go on unchanged. The result of Find is used
  // without a check, so the generic dialect must keep a "+CNMI" entry.
  return (*GenericDialect().Find("+CNMI"))(s, c, r, interpreter);
}

}  // namespace

// Built on the first call and kept for the life of the program, so the reference stays valid. A
// new command needs a handler above and an entry in this table; the unnamed namespace lets
// handlers such as Cpms and Cgsms share their names with those of another dialect.
const Dialect& ZTEDialect() {
  static const Dialect dialect{"zte",
                               &GenericDialect(),
                               {{"+ZPINPUK", Zpinpuk},
                                {"+ZSNT", Zsnt},
                                {"+ZPAS", Zpas},
                                {"+CGSMS", Cgsms},
                                {"+CPMS", Cpms},
                                {"+CNMI", Cnmi}}};
  return dialect;
}

}  // namespace kc::modemsim::Impl
