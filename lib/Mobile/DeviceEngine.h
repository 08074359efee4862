#pragma once
// The AT command engine of a modem device (inside the library): the bytes
// the modem sends become lines, each line is classified as a command echo,
// an answer line, a final result or an unsolicited result code, and every
// answer is filed under its echoed command line until a caller takes it.
//
// One thread feeds the engine (Receive: the device's window thread); any
// thread takes answers. The engine's lock (the answer lock) is never held
// while the trace and unsolicited hooks run.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace KC::Mobile::Impl {

// One answer: the echoed command line and the lines that followed it, the
// final result line included.
struct AnswerRecord {
  std::wstring command;
  std::vector<std::wstring> lines;
  uint64_t serial = 0;  // the number of its echo: 1, 2, ... in arrival order
};

// The unsolicited result codes the engine knows, in the order they are
// tried (containment, ignoring case).
enum class Unsolicited { kNone, kNewSms, kNetworkChanged, kSignalChanged, kSimRemoved };
struct UnsolicitedCode {
  const wchar_t* code;
  Unsolicited kind;
};
const std::vector<UnsolicitedCode>& UnsolicitedCodes();
// The kind of the first code that `line` contains (ignoring case).
Unsolicited MatchUnsolicited(const std::wstring& line);

// "OK", "ERROR", "+CME ERROR", "+CMS ERROR" or "COMMAND NOT SUPPORT" at the
// line's start (ignoring case).
bool IsFinalResult(const std::wstring& line);
// "AT" at the line's start (ignoring case).
bool IsCommandEcho(const std::wstring& line);
// The text a trace may carry for a received or echoed line: secret command
// arguments cut (KC::Mobile::At::RedactCommand).
std::wstring TraceableText(const std::wstring& line);

// UTF-8 to wide text, keeping an incomplete sequence at the end of one chunk
// for the next. Malformed bytes become U+FFFD (one per maximal bad piece).
class Utf8Decoder {
 public:
  std::wstring Decode(const char* bytes, size_t count);
  size_t Carried() const { return m_carry.size(); }

 private:
  std::string m_carry;  // at most 3 bytes
};

class AtEngine {
 public:
  // Bounds: pending text without a carriage return and one line
  // (characters; the oldest part goes), filed answers (the oldest goes),
  // lines of one answer (an answer that grows beyond it is abandoned), and
  // remembered writes.
  static constexpr size_t kMaxPending = 65536;
  static constexpr size_t kMaxAnswers = 32;
  static constexpr size_t kMaxAnswerLines = 4096;
  static constexpr size_t kMaxWritten = 16;

  using TraceHook = std::function<void(const std::wstring&)>;
  // HandleUnsolicited: raises the code's signal; true when recognised.
  using UnsolicitedHook = std::function<bool(const std::wstring&)>;

  AtEngine(TraceHook trace, UnsolicitedHook unsolicited);
  AtEngine(const AtEngine&) = delete;
  AtEngine& operator=(const AtEngine&) = delete;

  // Received bytes (one thread only).
  void Receive(const char* bytes, size_t count);

  // The caller's side of an exchange, in this order: BeginExchange (drops
  // what is left of earlier answers to the same command and answers the
  // mark that later answers must be newer than), NoteWritten just before
  // the command is written, then TakeAnswer until it answers true.
  uint64_t BeginExchange(const std::wstring& command);
  void NoteWritten(const std::wstring& command);
  // The oldest answer to exactly `command` (case counts) whose echo came
  // after `since`; "ATE1" answers and stale answers to `command` met on the
  // way are dropped.
  bool TakeAnswer(const std::wstring& command, uint64_t since, std::vector<std::wstring>& lines);
  // The same for the first answer whose command starts with `prefix`
  // (ignoring case).
  bool TakeAnswerStartingWith(const std::wstring& prefix, uint64_t since,
                              std::vector<std::wstring>& lines);

  // The ">" prompt of a PDU write: awaiting it clears "seen"; pending text
  // that holds ">" sets "seen" while it is awaited.
  void SetPromptAwaited(bool awaited);
  bool IsPromptSeen() const { return m_promptSeen.load(); }
  // While a PDU write is open, lines that are neither answer lines nor known
  // codes (the modem's echo of the PDU, when it comes outside the answer)
  // are not traced.
  void SetPduWriteOpen(bool open) { m_pduWriteOpen.store(open); }

  // State, for tests.
  size_t PendingSize() const;
  size_t AnswerCount() const;
  bool IsCollecting() const;

 private:
  enum class Step { kNone, kTrace, kUnsolicited };
  Step ClassifyLocked(const std::wstring& line, std::wstring& trace, bool& quiet);
  void StartAnswerLocked(const std::wstring& line);
  void FileAnswerLocked();
  bool IsNewEchoLocked(const std::wstring& line) const;
  bool IsForeignCodeLocked(const std::wstring& line) const;
  bool TakeLocked(const std::function<bool(const std::wstring&)>& matches, uint64_t since,
                  std::vector<std::wstring>& lines);

  TraceHook m_trace;
  UnsolicitedHook m_unsolicited;
  Utf8Decoder m_decoder;  // receive thread only

  mutable std::mutex m_lock;  // the answer lock: everything below
  std::wstring m_pending;
  bool m_collecting = false;
  AnswerRecord m_current;
  std::deque<AnswerRecord> m_answers;
  uint64_t m_echoSerial = 0;
  uint64_t m_writeSerial = 0;
  uint64_t m_writesAtEcho = 0;  // writes noted when the open answer's echo came
  std::deque<std::pair<uint64_t, std::wstring>> m_written;

  std::atomic<bool> m_promptAwaited{false};
  std::atomic<bool> m_promptSeen{false};
  std::atomic<bool> m_pduWriteOpen{false};
};

}  // namespace KC::Mobile::Impl
