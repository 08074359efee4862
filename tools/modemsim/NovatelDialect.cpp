// The Novatel dialect: the commands Novatel's 3G modems (MC950D, MC990D,
// Ovation) answer beyond 27.007, as they answer them:
//   AT$NWPINR?       $NWPINR: PIN1, 3         the tries left of the SIM PIN
//   AT$NWRAT?        $NWRAT: 0,2,3            mode, domain, network in use
//   AT$NWRAT=1,2     OK                       mode 0 auto, 1 GSM, 2 WCDMA; domain 0-2
//   AT$CNTI=0        $CNTI: 0,HSDPA           the technology in use (1: available,
//                                             2: supported ones)

#include "tools/modemsim/Dialect.h"

namespace kc::modemsim::Impl {

namespace {

constexpr const char* kTechnologies = "GSM,GPRS,EDGE,UMTS,HSDPA,HSUPA,HSPA+";

bool Nwpinr(State& s, const Command& c, Reply& r, Interpreter&) {
  if (!c.Read()) return Fail(r, "ERROR");
  // A SIM that is missing, starting or broken has no tries to tell.
  if (s.sim == State::Sim::kAbsent || s.sim == State::Sim::kBusy || s.sim == State::Sim::kFailure)
    return Cme(s, r, SimCme(s));
  r.lines.push_back("$NWPINR: PIN1, " + std::to_string(s.pinTries));
  return true;
}

bool Nwrat(State& s, const Command& c, Reply& r, Interpreter&) {
  NovatelState& n = s.novatel;
  if (c.Test()) return r.lines.push_back("$NWRAT: (0-2),(0-2)"), true;
  if (c.Read()) {
    r.lines.push_back("$NWRAT: " + std::to_string(n.ratMode) + "," + std::to_string(n.ratDomain) +
                      "," + std::to_string(IsRegistered(s.regStatus) ? n.networkType : 0));
    return true;
  }
  int mode, domain;
  if (!c.Set() || c.args.size() > 2 || !IntArg(c.args, 0, mode, 0, true) ||
      !IntArg(c.args, 1, domain, n.ratDomain, false) || mode > 2 || domain > 2)
    return Cme(s, r, kCmeBadParameters);
  n.ratMode = mode;
  n.ratDomain = domain;
  return true;
}

bool Cnti(State& s, const Command& c, Reply& r, Interpreter&) {
  int what;
  if (!c.Set() || c.args.size() != 1 || !IntArg(c.args, 0, what, 0, true) || what > 2)
    return Cme(s, r, kCmeBadParameters);
  if (what == 0) {
    r.lines.push_back("$CNTI: 0," +
                      (IsRegistered(s.regStatus) ? s.novatel.technology : std::string("NONE")));
  } else {
    r.lines.push_back("$CNTI: " + std::to_string(what) + "," + kTechnologies);
  }
  return true;
}

}  // namespace

const Dialect& NovatelDialect() {
  static const Dialect dialect{
      "novatel", &GenericDialect(), {{"$NWPINR", Nwpinr}, {"$NWRAT", Nwrat}, {"$CNTI", Cnti}}};
  return dialect;
}

}  // namespace kc::modemsim::Impl
