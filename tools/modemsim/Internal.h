#pragma once
// Inside the modem simulator: the command interpreter (no I/O; its command
// tables are in Dialect.h) and the PDU helpers it shares with the I/O side.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tools/modemsim/ModemSim.h"

namespace kc::modemsim::Impl {

// What one command line (or one prompted PDU) gives.
struct Reply {
  std::vector<std::string> lines;  // information lines, in order
  std::string final;               // "OK", "ERROR", "+CME ERROR: ...", ...; empty while prompting
  bool prompt = false;             // a PDU is awaited ("\r\n> " goes out after the lines)
  std::vector<std::string> after;  // unsolicited lines that follow the final result
  uint64_t waitMs = 0;             // scaled ms the modem takes before it answers
};

struct Command;
struct Dialect;
const Dialect& GenericDialect();

// Carries out command lines on a State with the extended commands of one
// dialect (Dialect.h). The caller holds the state's lock.
class Interpreter {
 public:
  explicit Interpreter(const Dialect& dialect = GenericDialect()) : m_dialect(&dialect) {}

  // One line that starts with "AT" (any case).
  Reply Execute(State& state, const std::string& line);
  // The text typed after the prompt, up to Ctrl-Z (submit) or ESC (cancel).
  Reply FinishPrompt(State& state, const std::string& pdu, bool cancelled);
  bool Prompting() const { return m_prompt != PromptKind::kNone; }

  // Opened by a handler: the rest of the line is dropped, the prompt goes
  // out and the PDU of `length` TPDU octets typed after it is stored with
  // status `stat` (+CMGW) or sent (+CMGS).
  enum class PromptKind { kNone, kWrite, kSend };
  void BeginPdu(PromptKind kind, int length, int stat);

  const Dialect& GetDialect() const { return *m_dialect; }

 private:
  // Each answers false (and sets reply.final) to stop the line.
  bool Basic(State& s, const std::string& line, size_t& pos, Reply& reply);
  bool Extended(State& s, const Command& c, Reply& reply);

  const Dialect* m_dialect;
  PromptKind m_prompt = PromptKind::kNone;
  int m_promptLength = 0;
  int m_promptStat = 2;
  std::map<int, int> m_sRegisters = {{0, 0}, {3, 13}, {4, 10}, {5, 8}, {7, 50}, {12, 50}};
};

// The unsolicited "+CREG: ..." / "+CGREG: ..." lines that a change of the
// registration from `before` to `after` gives under after's reporting modes.
std::vector<std::string> RegistrationReports(const State& before, const State& after);

// The unsolicited line of a new message at `index` ("+CMTI: \"SM\",3"), or
// empty when +CNMI does not ask for it.
std::string NewMessageReport(const State& state, int index);

// The lowest free storage index (1..capacity), or -1 when full.
int FreeIndex(const State& state);

// The TPDU length of a stored PDU (octets after the service-centre part);
// -1 when the text is not a well-formed PDU (hex digits, a service-centre
// part that fits).
int TpduLength(const std::string& pdu);

std::string Upper(std::string text);
bool StartsWithNoCase(const std::string& text, const std::string& prefix);

}  // namespace kc::modemsim::Impl
