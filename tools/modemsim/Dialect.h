#pragma once
// The simulated modem's dialects: tables of the extended commands a modem
// answers ("+CSQ", "^SYSCFG", "*EPIN", ...), one table per dialect.
//
// The generic dialect (3GPP TS 27.007 and 27.005) is the base of the others.
// A modem family's dialect names it as its base and lists only the commands
// of its own and the generic ones it answers differently: a lookup tries the
// dialect's own table first, then its base's, and so on. The command line's
// syntax (several commands after one "AT", the forms "?", "=?" and "=") and
// the basic commands (ATE, ATZ, ATI, AT&F, S registers, ...) belong to the
// interpreter and are the same in every dialect.
//
// A family's dialect, in a file of its own:
//
//   bool Sysinfo(State& s, const Command& c, Reply& r, Interpreter&) {
//     if (!c.Action()) return Fail(r, "ERROR");
//     r.lines.push_back("^SYSINFO:2,3,0,5,1");
//     return true;
//   }
//   const Dialect& FooDialect() {
//     static const Dialect dialect{"foo", &GenericDialect(), {{"^SYSINFO", Sysinfo}}};
//     return dialect;
//   }
//
// and a modem that speaks it: Options::dialect = &FooDialect().

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tools/modemsim/Internal.h"

namespace kc::modemsim::Impl {

// One argument of a set command.
struct Arg {
  std::string text;  // without its quotes
  bool quoted = false;
  bool present = false;  // quoted, or not empty
};

// One extended command of a line.
struct Command {
  enum class Form { kAction, kRead, kTest, kSet } form = Form::kAction;
  std::string name;  // upper case, with its leading '+' (or '^', '*', '$', '%')
  std::vector<Arg> args;

  bool Action() const { return form == Form::kAction; }  // "AT+CSQ"
  bool Read() const { return form == Form::kRead; }      // "AT+CREG?"
  bool Test() const { return form == Form::kTest; }      // "AT+COPS=?"
  bool Set() const { return form == Form::kSet; }        // "AT+CMEE=2"
};

// Carries out one command on the state (the caller holds the state's lock):
// true to go on with the line; false, with reply.final set to the error, to
// end it. Information lines go to reply.lines, unsolicited lines that follow
// the final result to reply.after, a delay of the answer to reply.waitMs; a
// prompt for a PDU is opened through the interpreter (BeginPdu).
using Handler = std::function<bool(State&, const Command&, Reply&, Interpreter&)>;

// The modem's driver on the computer's side: its answer to one device
// control code on the modem's port (DeviceIoControl), for a family whose
// driver has codes of its own (a connection state, for example). Runs under
// the state's lock on the thread of the caller's DeviceControl: 0 with
// `answer` filled, or the call's error number.
using ControlHandler = std::function<uint32_t(State&, std::vector<uint8_t>& answer)>;

struct Dialect {
  std::string name;
  const Dialect* base = nullptr;            // consulted for names this table lacks
  std::map<std::string, Handler> commands;  // by Command::name
  // The driver's control codes (a base's count too). The modem serves them
  // on its tty through the serial layer's simulated driver
  // (plat::test::SetControlHandler) while it is plugged in, in the
  // modem's own process.
  std::map<uint32_t, ControlHandler> controls = {};

  // The handler of `command` (upper case), or null when neither this
  // dialect nor a base knows it (the modem answers ERROR).
  const Handler* Find(const std::string& command) const;
  // The same for a control code; every code the dialect and its bases serve.
  const ControlHandler* FindControl(uint32_t code) const;
  std::vector<uint32_t> ControlCodes() const;
};

// 3GPP TS 27.007 (general, SIM, network) and TS 27.005 (SMS in PDU mode).
const Dialect& GenericDialect();

// --- For handlers -------------------------------------------------------------

// +CME ERROR codes (27.007 9.2).
constexpr int kCmeNotAllowed = 3;
constexpr int kCmeNotSupported = 4;
constexpr int kCmeSimPukRequired = 12;
constexpr int kCmeIncorrectPassword = 16;
constexpr int kCmeNoService = 30;
constexpr int kCmeNotAllowedNetwork = 32;
constexpr int kCmeBadParameters = 50;

// +CMS ERROR codes (27.005 3.2.5).
constexpr int kCmsNotAllowed = 302;
constexpr int kCmsNotSupported = 303;
constexpr int kCmsBadPduParameter = 304;
constexpr int kCmsInvalidIndex = 321;
constexpr int kCmsMemoryFull = 322;
constexpr int kCmsSmscUnknown = 330;
constexpr int kCmsNoService = 331;

// Sets reply.final and answers false.
bool Fail(Reply& reply, const std::string& final);
// "+CME ERROR: <code>" as +CMEE asks (0: plain ERROR, 1: number, 2: text).
bool Cme(const State& state, Reply& reply, int code);
bool Cms(Reply& reply, int code);
// The +CME / +CMS error the SIM's state gives; 0 when the SIM is ready.
int SimCme(const State& state);
int SimCms(const State& state);
// The numeric argument i: `fallback` when absent (false when `required`);
// false when it is not a number.
bool IntArg(const std::vector<Arg>& args, size_t i, int& out, int fallback, bool required);
std::string Quoted(const std::string& text);
bool IsRegistered(int stat);  // home (1) or roaming (5)
int GprsStatus(const State& state);

// Option GlobeTrotter modems: _OSQI, _OERCN, _OPSYS, _OCTI, _OWCTI, _OHWV,
// _OCHAP, $QCPDPP, _OWANCALL, _OHCIP, _OWANDATA (State::option).
const Dialect& OptionDialect();
// The Sony Ericsson (Ericsson MBM) modems: their "*" commands, +CFUN with 5
// (2G only) and 6 (3G only), messages in phone memory, and the driver's
// connection state (SonyEricssonDialect.cpp).
const Dialect& SonyEricssonDialect();
// Novatel modems: $NWPINR, $NWRAT, $CNTI (NovatelDialect.cpp).
const Dialect& NovatelDialect();
// ZTE modems: +ZPINPUK, +ZSNT, +ZPAS, +CGSMS, the phone memory "ME" in
// +CPMS, +CNMI mode 3.
const Dialect& ZTEDialect();
// Huawei (E-series USB modems): ^CPIN, ^SYSCFG, ^SYSINFO, ^HWVER, ^CURC,
// ^CARDLOCK and +CGSMS over the generic dialect; the unsolicited ^RSSI and
// ^MODE lines of its state come from HuaweiRssiReport and HuaweiModeReport.
const Dialect& HuaweiDialect();
std::string HuaweiRssiReport(const State& state);  // "^RSSI:17"
std::string HuaweiModeReport(const State& state);  // "^MODE:5,4"

}  // namespace kc::modemsim::Impl
