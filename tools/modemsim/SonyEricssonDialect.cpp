// The dialect of Sony Ericsson (Ericsson MBM) modems such as the MD400: the
// "*" commands of their data account and network connection, SIM and radio
// information, +CFUN with 5 (2G only) and 6 (3G only), messages in phone
// memory, and the connection state their driver answers on the COM port.
//
// Answers as these modems give them: "*ERINFO: 0,0,2", "*EPIN: 3, 10, 3, 10",
// "*E2SSN: <ICCID>", "*ENAP: 1".

#include <string>
#include <vector>

#include "tools/modemsim/Dialect.h"

namespace kc::modemsim::Impl {

namespace {

// DeviceIoControl on the COM port: serial port device, function 0x80D,
// buffered, any access. Answers the status and the reason (32 bits each).
constexpr uint32_t kConnectionStateCode = (0x1B << 16) | (0x80D << 2);

void PutLe32(std::vector<uint8_t>& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

bool NeedSimReady(const State& s, Reply& r) {
  if (int e = SimCme(s)) return Cme(s, r, e);
  return true;
}

// +CFUN: 0 off, 1 on, 4 radio off, 5 GSM only, 6 WCDMA only.
bool Cfun(State& s, const Command& c, Reply& r, Interpreter&) {
  if (c.Test()) return r.lines.push_back("+CFUN: (0,1,4-6),(0)"), true;
  if (c.Read()) return r.lines.push_back("+CFUN: " + std::to_string(s.cfun)), true;
  int v;
  if (!c.Set() || !IntArg(c.args, 0, v, 1, true) || (v != 0 && v != 1 && (v < 4 || v > 6)))
    return Cme(s, r, kCmeBadParameters);
  s.cfun = v;
  return true;
}

// *EPIN?: the PIN, PUK, PIN2 and PUK2 attempts left.
bool Epin(State& s, const Command& c, Reply& r, Interpreter&) {
  if (c.Test()) return true;
  if (!c.Read()) return Cme(s, r, kCmeNotSupported);
  if (s.sim == State::Sim::kAbsent || s.sim == State::Sim::kFailure || s.sim == State::Sim::kBusy)
    return Cme(s, r, SimCme(s));
  const SonyEricssonState& e = s.sonyEricsson;
  std::string line = "*EPIN: " + std::to_string(s.pinTries) + ", " + std::to_string(s.pukTries) +
                     ", " + std::to_string(e.pin2Tries) + ", " + std::to_string(e.puk2Tries);
  for (int value : e.epinMore) line += ", " + std::to_string(value);
  r.lines.push_back(line);
  return true;
}

// *ERINFO?: the radio access in service; *ERINFO=<mode> switches its
// unsolicited report.
bool Erinfo(State& s, const Command& c, Reply& r, Interpreter&) {
  SonyEricssonState& e = s.sonyEricsson;
  if (c.Test()) return r.lines.push_back("*ERINFO: (0,1)"), true;
  if (c.Read()) {
    r.lines.push_back("*ERINFO: " + std::to_string(e.erinfoMode) + "," +
                      std::to_string(e.gsmService) + "," + std::to_string(e.umtsService));
    return true;
  }
  int mode;
  if (!c.Set() || !IntArg(c.args, 0, mode, 0, true) || mode > 1)
    return Cme(s, r, kCmeBadParameters);
  e.erinfoMode = mode;
  return true;
}

// *E2SSN: the SIM's serial number (ICCID) as printed on the card.
bool E2ssn(State& s, const Command& c, Reply& r, Interpreter&) {
  if (c.Test()) return true;
  if (!c.Action()) return Cme(s, r, kCmeNotSupported);
  if (s.sim == State::Sim::kAbsent || s.sim == State::Sim::kFailure) return Cme(s, r, SimCme(s));
  r.lines.push_back("*E2SSN: " + s.iccid);
  return true;
}

// *EIAD=<index>: deletes an account (0: every one).
bool Eiad(State& s, const Command& c, Reply& r, Interpreter&) {
  int index;
  if (!c.Set() || !IntArg(c.args, 0, index, 0, true) || c.args.size() > 1)
    return Cme(s, r, kCmeBadParameters);
  if (index == 0 || index == 1) s.sonyEricsson.account = false;
  return true;
}

// *EIAC=<bearer>[,"<name>"]: creates account 1 (bearer 1: packet data).
bool Eiac(State& s, const Command& c, Reply& r, Interpreter&) {
  int bearer;
  if (!c.Set() || !IntArg(c.args, 0, bearer, 0, true) || bearer != 1 || c.args.size() > 2)
    return Cme(s, r, kCmeBadParameters);
  SonyEricssonState& e = s.sonyEricsson;
  e.account = true;
  e.accountName = c.args.size() > 1 ? c.args[1].text : "";
  e.apn.clear();
  e.user.clear();
  e.password.clear();
  e.authentication.clear();
  return true;
}

// The account index of a set command's first argument; false (with the
// error) unless it names account 1 and the account exists.
bool AccountArg(State& s, const Command& c, Reply& r) {
  int index;
  if (!c.Set() || !IntArg(c.args, 0, index, 0, true) || index != 1)
    return Cme(s, r, kCmeBadParameters);
  if (!s.sonyEricsson.account) return Cme(s, r, kCmeNotAllowed);
  return true;
}

// *EIAPSW=<index>,<cid>,"<apn>": the account's packet data settings.
bool Eiapsw(State& s, const Command& c, Reply& r, Interpreter&) {
  if (!AccountArg(s, c, r)) return false;
  if (c.args.size() != 3 || !c.args[2].quoted) return Cme(s, r, kCmeBadParameters);
  s.sonyEricsson.apn = c.args[2].text;
  return true;
}

// *EIAAUW=<index>,<bearer>,<user>,<password>[,<methods>[,<ask>]]: the
// account's authentication.
bool Eiaauw(State& s, const Command& c, Reply& r, Interpreter&) {
  if (!AccountArg(s, c, r)) return false;
  if (c.args.size() < 4 || c.args.size() > 6) return Cme(s, r, kCmeBadParameters);
  SonyEricssonState& e = s.sonyEricsson;
  e.user = c.args[2].text;
  e.password = c.args[3].text;
  e.authentication = c.args.size() > 4 ? c.args[4].text : "";
  return true;
}

// *ENAP=1,<index> connects with the account, *ENAP=0 disconnects;
// *ENAP? tells the state.
bool Enap(State& s, const Command& c, Reply& r, Interpreter&) {
  SonyEricssonState& e = s.sonyEricsson;
  if (c.Test()) return r.lines.push_back("*ENAP: (0,1),(1-10)"), true;
  if (c.Read()) return r.lines.push_back("*ENAP: " + std::to_string(e.enap)), true;
  int on;
  if (!c.Set() || !IntArg(c.args, 0, on, 0, true) || on > 1) return Cme(s, r, kCmeBadParameters);
  if (on == 0) {
    if (c.args.size() > 1) return Cme(s, r, kCmeBadParameters);
    e.enap = 0;
    return true;
  }
  int index;
  if (!IntArg(c.args, 1, index, 0, true) || index != 1 || c.args.size() > 2)
    return Cme(s, r, kCmeBadParameters);
  if (!NeedSimReady(s, r)) return false;
  if (!e.account || s.cfun == 0 || s.cfun == 4) return Cme(s, r, kCmeNotAllowed);
  if (!IsRegistered(GprsStatus(s))) return Cme(s, r, kCmeNoService);
  e.enap = 2;
  e.pollsWhileConnecting = 0;
  return true;
}

// *EMWI=<n>: message-waiting indications on or off.
bool Emwi(State& s, const Command& c, Reply& r, Interpreter&) {
  if (c.Test()) return r.lines.push_back("*EMWI: (0,1)"), true;
  if (c.Read()) return r.lines.push_back("*EMWI: " + std::to_string(s.sonyEricsson.emwi)), true;
  int n;
  if (!c.Set() || !IntArg(c.args, 0, n, 0, true) || n > 1) return Cme(s, r, kCmeBadParameters);
  s.sonyEricsson.emwi = n;
  return true;
}

// +CPMS with the phone memory ("ME") beside the SIM ("SM"); one store of
// messages serves both.
bool Cpms(State& s, const Command& c, Reply& r, Interpreter&) {
  const std::string used = std::to_string(s.sms.size()), total = std::to_string(s.smsCapacity);
  if (c.Test())
    return r.lines.push_back("+CPMS: (\"ME\",\"SM\"),(\"ME\",\"SM\"),(\"ME\",\"SM\")"), true;
  if (int e = SimCms(s)) return Cms(r, e);
  const std::string memory = Quoted(s.sonyEricsson.smsMemory);
  if (c.Read()) {
    r.lines.push_back("+CPMS: " + memory + "," + used + "," + total + "," + memory + "," + used +
                      "," + total + "," + memory + "," + used + "," + total);
    return true;
  }
  if (!c.Set() || c.args.empty() || c.args.size() > 3) return Cms(r, kCmsBadPduParameter);
  for (size_t i = 0; i < c.args.size(); ++i) {
    const std::string name = Upper(c.args[i].text);
    if ((i == 0 || c.args[i].present) && name != "ME" && name != "SM")
      return Cms(r, kCmsNotAllowed);
  }
  s.sonyEricsson.smsMemory = Upper(c.args[0].text);
  std::string line = "+CPMS: ";
  for (int i = 0; i < 3; ++i) line += (i ? "," : "") + used + "," + total;
  r.lines.push_back(line);
  return true;
}

// +CGSMS: the service that carries messages (0 packet, 1 circuit switched,
// 2 packet preferred, 3 circuit switched preferred).
bool Cgsms(State& s, const Command& c, Reply& r, Interpreter&) {
  if (c.Test()) return r.lines.push_back("+CGSMS: (0-3)"), true;
  if (c.Read()) return r.lines.push_back("+CGSMS: " + std::to_string(s.sonyEricsson.cgsms)), true;
  int n;
  if (!c.Set() || !IntArg(c.args, 0, n, 0, true) || n > 3) return Cme(s, r, kCmeBadParameters);
  s.sonyEricsson.cgsms = n;
  return true;
}

// +CGQREQ / +CGQMIN: the requested and the least acceptable quality of
// service of a context; taken and not used.
bool Qos(State& s, const Command& c, Reply& r, Interpreter&) {
  if (c.Test() || c.Read()) return true;
  int cid;
  if (!c.Set() || !IntArg(c.args, 0, cid, 0, true) || cid < 1 || cid > 16 || c.args.size() > 6)
    return Cme(s, r, kCmeBadParameters);
  return true;
}

// The driver's connection state: status (0 not connected, 2 connecting,
// 1 connected) and reason. A connect under way becomes connected once the
// driver has answered connectPolls requests since it began.
uint32_t ConnectionState(State& s, std::vector<uint8_t>& answer) {
  SonyEricssonState& e = s.sonyEricsson;
  ++e.statePolls;
  if (e.enap == 2) {
    if (e.connectPolls >= 0 && e.pollsWhileConnecting >= e.connectPolls) {
      e.enap = 1;
    } else {
      ++e.pollsWhileConnecting;
    }
  }
  answer.clear();
  PutLe32(answer, static_cast<uint32_t>(e.enap));
  PutLe32(answer, e.reason);
  return 0;
}

}  // namespace

const Dialect& SonyEricssonDialect() {
  static const Dialect dialect{"sonyericsson",
                               &GenericDialect(),
                               {{"+CFUN", Cfun},
                                {"+CPMS", Cpms},
                                {"+CGSMS", Cgsms},
                                {"+CGQREQ", Qos},
                                {"+CGQMIN", Qos},
                                {"*EPIN", Epin},
                                {"*ERINFO", Erinfo},
                                {"*E2SSN", E2ssn},
                                {"*EIAD", Eiad},
                                {"*EIAC", Eiac},
                                {"*EIAPSW", Eiapsw},
                                {"*EIAAUW", Eiaauw},
                                {"*ENAP", Enap},
                                {"*EMWI", Emwi}},
                               {{kConnectionStateCode, ConnectionState}}};
  return dialect;
}

}  // namespace kc::modemsim::Impl
