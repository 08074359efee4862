// The Huawei dialect, with the answers Huawei E-series modems give (E220,
// E1550, E173): "^CPIN: READY,,10,3,10,3", "^SYSCFG:2,2,3FFFFFFF,1,2",
// "^SYSINFO:2,3,0,5,1,,4", "^HWVER:\"CD6ATCPU\"".

#include <string>
#include <vector>

#include "tools/modemsim/Dialect.h"

namespace kc::modemsim::Impl {

namespace {

// ^CPIN: the SIM state with the tries left: the current code's own count
// (empty when READY), then PUK, PIN, PUK2 and PIN2.
bool HuaweiCpin(State& s, const Command& c, Reply& r, Interpreter&) {
  // The test form succeeds without an information line.
  if (c.Test()) return true;
  if (!c.Read()) return Fail(r, "ERROR");
  // The last two counts are fixed. With ten PUK and three PIN tries left, a ready SIM gives
  // "^CPIN: READY,,10,3,10,3".
  const std::string counts =
      std::to_string(s.pukTries) + "," + std::to_string(s.pinTries) + ",10,3";
  switch (s.sim) {
    case State::Sim::kReady:
      r.lines.push_back("^CPIN: READY,," + counts);
      return true;
    case State::Sim::kPin:
      // The PIN count stands twice, first as the current code's own: with two tries left the line
      // is "^CPIN: SIM PIN,2,10,2,10,3".
      r.lines.push_back("^CPIN: SIM PIN," + std::to_string(s.pinTries) + "," + counts);
      return true;
    case State::Sim::kPuk:
      r.lines.push_back("^CPIN: SIM PUK," + std::to_string(s.pukTries) + "," + counts);
      return true;
    default:
      // The remaining SIM states have no line of their own and are answered with the error SimCme
      // picks.
      return Cme(s, r, SimCme(s));
  }
}

// Takes 1 to 16 hex digits of either case, which is as much as 64 bits hold; empty text or an "0x"
// prefix is refused.
bool IsHexBand(const std::string& text) {
  if (text.empty() || text.size() > 16) return false;
  for (char ch : text) {
    const bool hex =
        (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
    if (!hex) return false;
  }
  return true;
}

// ^SYSCFG=<mode>,<acqorder>,<band>,<roam>,<srvdomain>: 16, 3, 40000000, 2
// and 4 keep the value as it is.
bool Syscfg(State& s, const Command& c, Reply& r, Interpreter&) {
  HuaweiState& h = s.huawei;
  if (c.Test()) {
    r.lines.push_back(
        "^SYSCFG:(2,13,14,16),(0-3),((400000,\"WCDMA2100\"),(3FFFFFFF,\"All bands\")),(0-2),(0-4)");
    return true;
  }
  if (c.Read()) {
    r.lines.push_back("^SYSCFG:" + std::to_string(h.mode) + "," + std::to_string(h.acqOrder) + "," +
                      h.band + "," + std::to_string(h.roam) + "," + std::to_string(h.domain));
    return true;
  }
  int mode, order, roam, domain;
  // The chain stops at the first argument that fails, so the range check below reads the four
  // numbers only once all are filled. The band has to come without quotes.
  if (!c.Set() || c.args.size() != 5 || !IntArg(c.args, 0, mode, 0, true) ||
      !IntArg(c.args, 1, order, 0, true) || !IntArg(c.args, 3, roam, 0, true) ||
      !IntArg(c.args, 4, domain, 0, true) || c.args[2].quoted || !IsHexBand(c.args[2].text))
    return Fail(r, "ERROR");
  // Every value is checked before the first one is stored, so a refused command leaves the
  // settings as they were.
  if ((mode != 2 && mode != 13 && mode != 14 && mode != 16) || order < 0 || order > 3 || roam < 0 ||
      roam > 2 || domain < 0 || domain > 4)
    return Fail(r, "ERROR");
  // Each field has its own "keep" value, so 16,3,40000000,2,4 passes and changes nothing, while
  // 2,3,40000000,2,4 changes the mode alone. The band is compared as text and stored in upper
  // case.
  if (mode != 16) h.mode = mode;
  if (order != 3) h.acqOrder = order;
  if (Upper(c.args[2].text) != "40000000") h.band = Upper(c.args[2].text);
  if (roam != 2) h.roam = roam;
  if (domain != 4) h.domain = domain;
  return true;
}

bool Sysinfo(State& s, const Command& c, Reply& r, Interpreter&) {
  if (!c.Action()) return Fail(r, "ERROR");
  const HuaweiState& h = s.huawei;
  std::string line = "^SYSINFO:" + std::to_string(h.srvStatus) + "," + std::to_string(h.srvDomain) +
                     "," + std::to_string(h.roamStatus) + "," + std::to_string(h.sysMode) + "," +
                     std::to_string(h.simState);
  // A negative subMode ends the line after the SIM state. A negative lockState leaves its field
  // empty but keeps the comma, so that the sub mode stays in its place: "2,3,0,5,1,,4".
  if (h.subMode >= 0)
    line += "," + (h.lockState >= 0 ? std::to_string(h.lockState) : "") + "," +
            std::to_string(h.subMode);
  r.lines.push_back(line);
  return true;
}

bool Hwver(State& s, const Command& c, Reply& r, Interpreter&) {
  if (!c.Action()) return Fail(r, "ERROR");
  r.lines.push_back("^HWVER:" + Quoted(s.huawei.hardwareVersion));
  return true;
}

bool Curc(State& s, const Command& c, Reply& r, Interpreter&) {
  // push_back gives no value, so the comma operator supplies the true that the handler returns.
  if (c.Test()) return r.lines.push_back("^CURC: (0-1)"), true;
  if (c.Read()) return r.lines.push_back("^CURC: " + std::to_string(s.huawei.curc)), true;
  int n;
  if (!c.Set() || !IntArg(c.args, 0, n, 0, true) || n > 1) return Fail(r, "ERROR");
  s.huawei.curc = n;
  return true;
}

// ^CARDLOCK? answers "<status>,<tries>,<operator>"; ^CARDLOCK="<code>"
// unlocks a modem locked to another network.
bool Cardlock(State& s, const Command& c, Reply& r, Interpreter&) {
  HuaweiState& h = s.huawei;
  if (c.Read()) {
    r.lines.push_back("^CARDLOCK: " + std::to_string(h.cardLock) + "," +
                      std::to_string(h.cardLockTries) + ",0");
    return true;
  }
  // A code without quotes is a syntax error and costs no try.
  if (!c.Set() || c.args.size() != 1 || !c.args[0].quoted) return Fail(r, "ERROR");
  // Only status 1 takes a code. The right one moves it to 2, and running out of tries moves it to
  // 3; in both, further codes are refused here.
  if (h.cardLock != 1) return Cme(s, r, kCmeNotAllowed);
  if (c.args[0].text == h.cardLockCode) {
    h.cardLock = 2;
    return true;
  }
  // With one try left, a wrong code brings the count to 0 and the status to 3. That attempt still
  // gets the wrong-password error; the next one gets "not allowed", even with the right code.
  if (--h.cardLockTries <= 0) {
    h.cardLockTries = 0;
    h.cardLock = 3;
  }
  return Cme(s, r, kCmeIncorrectPassword);
}

bool Cgsms(State& s, const Command& c, Reply& r, Interpreter&) {
  if (c.Test()) return r.lines.push_back("+CGSMS: (0-3)"), true;
  if (c.Read()) return r.lines.push_back("+CGSMS: " + std::to_string(s.huawei.cgsms)), true;
  int n;
  // Bad arguments get a CME error here, where the ^ commands of this dialect answer plain ERROR.
  if (!c.Set() || !IntArg(c.args, 0, n, 0, true) || n > 3) return Cme(s, r, kCmeBadParameters);
  s.huawei.cgsms = n;
  return true;
}

}  // namespace

// Built once and shared by the modems that speak it. The handlers keep nothing of their own and
// work on the State they are given, so sharing does not mix modems up.
const Dialect& HuaweiDialect() {
  static const Dialect dialect{"huawei",
                               &GenericDialect(),
                               {{"^CPIN", HuaweiCpin},
                                {"^SYSCFG", Syscfg},
                                {"^SYSINFO", Sysinfo},
                                {"^HWVER", Hwver},
                                {"^CURC", Curc},
                                {"^CARDLOCK", Cardlock},
                                {"+CGSMS", Cgsms}}};
  return dialect;
}

std::string HuaweiRssiReport(const State& state) {
  return "^RSSI:" + std::to_string(state.rssi);
}

// A line always has two fields, so a negative subMode, which Sysinfo leaves out, is written as 0:
// sysMode 5 with subMode -1 gives "^MODE:5,0".
std::string HuaweiModeReport(const State& state) {
  return "^MODE:" + std::to_string(state.huawei.sysMode) + "," +
         std::to_string(state.huawei.subMode < 0 ? 0 : state.huawei.subMode);
}

}  // namespace kc::modemsim::Impl
