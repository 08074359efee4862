// The dialect of Option GlobeTrotter modems, with the answers these modems
// give ("_OPSYS: 3,2", "_OERCN: 3, 10", "_OHCIP: 0",
// "_OWANDATA: 1, 10.167.20.238, 0.0.0.0, 139.130.4.4, 203.50.2.71, 0.0.0.0,
// 0.0.0.0, 72000", "_OWANCALL: 1, 1", "_OSIGQ: 4,0").
//
// The WAN call: AT_OWANCALL=1,1[,<report>] starts it and brings the link of
// the Option NDIS driver's device (State::option.driverDevice, a
// plat::driver device of the machine folder) up, so that the driver's start
// code connects; AT_OWANCALL=1,0 ends it and takes the link down. While a
// call starts, the next addressWaits _OHCIP? queries answer "_OHCIP: 1" and
// the next wanDataWaits _OWANDATA? queries ERROR, as a modem does while its
// network hands out the address.

#include <string>

#include "platform/driver/Driver.h"
#include "tools/modemsim/Dialect.h"

namespace kc::modemsim::Impl {

namespace {

std::string N(int v) {
  return std::to_string(v);
}

void SetLink(const State& s, bool up) {
  plat::driver::SetLink(s.option.driverDevice, up);  // no such device: nothing to tell
}

// _OSQI=<n>: signal reports; the level is reported at once when switched on.
bool Osqi(State& s, const Command& c, Reply& r, Interpreter&) {
  if (c.Test()) return r.lines.push_back("_OSQI: (0-1)"), true;
  if (c.Read()) return r.lines.push_back("_OSQI: " + N(s.option.osqi)), true;
  int n;
  if (!c.Set() || !IntArg(c.args, 0, n, 0, true) || n > 1) return Fail(r, "ERROR");
  s.option.osqi = n;
  if (n == 1) r.after.push_back("_OSIGQ: " + N(s.rssi) + ",0");
  return true;
}

// _OERCN?: the PIN and PUK tries left.
bool Oercn(State& s, const Command& c, Reply& r, Interpreter&) {
  if (!c.Read()) return Fail(r, "ERROR");
  if (s.sim == State::Sim::kAbsent || s.sim == State::Sim::kFailure || s.sim == State::Sim::kBusy)
    return Cme(s, r, SimCme(s));
  r.lines.push_back("_OERCN: " + N(s.pinTries) + ", " + N(s.pukTries));
  return true;
}

// _OPSYS=<mode>[,<domain>]: the radio's system selection and service domain.
bool Opsys(State& s, const Command& c, Reply& r, Interpreter&) {
  if (c.Test()) return r.lines.push_back("_OPSYS: (0-3,5),(0-2)"), true;
  if (c.Read()) {
    r.lines.push_back("_OPSYS: " + N(s.option.opsysMode) + "," + N(s.option.opsysDomain));
    return true;
  }
  int mode, domain;
  if (!c.Set() || !IntArg(c.args, 0, mode, 0, true) || mode > 5 || mode == 4 ||
      !IntArg(c.args, 1, domain, s.option.opsysDomain, false) || domain > 2)
    return Cme(s, r, kCmeBadParameters);
  s.option.opsysMode = mode;
  s.option.opsysDomain = domain;
  return true;
}

// _OCTI: the 2G cell's technology ("_OCTI: <n>,<tech>").
bool Octi(State& s, const Command& c, Reply& r, Interpreter&) {
  if (c.Read())
    return r.lines.push_back("_OCTI: " + N(s.option.octiReport) + "," + N(s.option.octi)), true;
  int n;
  if (!c.Set() || !IntArg(c.args, 0, n, 0, true) || n > 1) return Fail(r, "ERROR");
  s.option.octiReport = n;
  return true;
}

// _OWCTI: the 3G cell's technology ("_OWCTI: <tech>").
bool Owcti(State& s, const Command& c, Reply& r, Interpreter&) {
  if (c.Read()) return r.lines.push_back("_OWCTI: " + N(s.option.owcti)), true;
  int n;
  if (!c.Set() || !IntArg(c.args, 0, n, 0, true) || n > 1) return Fail(r, "ERROR");
  return true;
}

bool Ohwv(State& s, const Command& c, Reply& r, Interpreter&) {
  if (!c.Action()) return Fail(r, "ERROR");
  r.lines.push_back("_OHWV: " + s.option.hardwareVersion);
  return true;
}

bool Ochap(State& s, const Command& c, Reply& r, Interpreter&) {
  if (c.Read()) return r.lines.push_back("_OCHAP: " + N(s.option.chap)), true;
  int n;
  if (!c.Set() || !IntArg(c.args, 0, n, 0, true) || n > 1) return Fail(r, "ERROR");
  s.option.chap = n;
  return true;
}

// $QCPDPP=<cid>,<auth>[,...]: the context's authentication (0 none).
bool Qcpdpp(State& s, const Command& c, Reply& r, Interpreter&) {
  int cid, auth;
  if (!c.Set() || !IntArg(c.args, 0, cid, 0, true) || cid < 1 || cid > 16 ||
      !IntArg(c.args, 1, auth, 0, true) || auth > 2)
    return Cme(s, r, kCmeBadParameters);
  return true;
}

// _OWANCALL=<cid>,<start>[,<report>].
bool Owancall(State& s, const Command& c, Reply& r, Interpreter&) {
  if (c.Read()) return r.lines.push_back("_OWANCALL: 1, " + N(s.option.call)), true;
  int cid, start, report;
  if (!c.Set() || !IntArg(c.args, 0, cid, 0, true) || cid != 1 ||
      !IntArg(c.args, 1, start, 0, true) || start > 1 || !IntArg(c.args, 2, report, 0, false))
    return Cme(s, r, kCmeBadParameters);
  if (start == 1 && (s.sim != State::Sim::kReady || !IsRegistered(GprsStatus(s))))
    return Cme(s, r, kCmeNoService);
  s.option.call = start;
  SetLink(s, start == 1);
  if (report == 1) r.after.push_back("_OWANCALL: 1, " + N(start));
  return true;
}

// _OHCIP?: "_OHCIP: 0" once the call has its address.
bool Ohcip(State& s, const Command& c, Reply& r, Interpreter&) {
  if (!c.Read() && !c.Action()) return Fail(r, "ERROR");
  bool ready = s.option.call == 1;
  if (ready && s.option.addressWaits > 0) {
    --s.option.addressWaits;
    ready = false;
  }
  r.lines.push_back(ready ? "_OHCIP: 0" : "_OHCIP: 1");
  return true;
}

// _OWANDATA? (or =1): the call's addresses; ERROR while it is not up.
bool Owandata(State& s, const Command& c, Reply& r, Interpreter&) {
  if (!c.Read() && !c.Set()) return Fail(r, "ERROR");
  if (s.option.call != 1) return Fail(r, "ERROR");
  if (s.option.wanDataWaits > 0) {
    --s.option.wanDataWaits;
    return Fail(r, "ERROR");
  }
  r.lines.push_back("_OWANDATA: 1, " + s.option.address + ", 0.0.0.0, " + s.option.dns1 + ", " +
                    s.option.dns2 + ", 0.0.0.0, 0.0.0.0, 72000");
  return true;
}

}  // namespace

const Dialect& OptionDialect() {
  static const Dialect dialect{"option",
                               &GenericDialect(),
                               {{"_OSQI", Osqi},
                                {"_OERCN", Oercn},
                                {"_OPSYS", Opsys},
                                {"_OCTI", Octi},
                                {"_OWCTI", Owcti},
                                {"_OHWV", Ohwv},
                                {"_OCHAP", Ochap},
                                {"$QCPDPP", Qcpdpp},
                                {"_OWANCALL", Owancall},
                                {"_OHCIP", Ohcip},
                                {"_OWANDATA", Owandata}}};
  return dialect;
}

}  // namespace kc::modemsim::Impl
