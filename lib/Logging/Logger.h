#pragma once
// The diagnostic logger: an optional UTF-16 log file, one per run, written
// only after a program switches logging on. Every entry names its place in
// the code (Location), a type, a severity and a module.
//
// Never hand the logger a PIN, a PUK, a password, a Wi-Fi key or the text of
// a message: entries are plain text on disk.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "lib/Logging/Location.h"

namespace KC::Logging {

enum class Type { Legacy = 0, Debug = 1, Trace = 2, Log = 3 };
enum class Severity { Info = 0, Warning = 1, Error = 2, Terminate = 3 };
enum class Module { Core = 0, App = 1, UI = 2 };

// Names as they appear in the log; "Unknown" outside the tables.
std::wstring ToString(Type type);
std::wstring ToString(Severity severity);
std::wstring ToString(Module module);

// "%1% failed. %2% = %3%", for example
// FailedCall(L"CoInitializeEx()", L"Error", hr).
std::wstring FailedCall(const std::wstring& call, const std::wstring& name, long long value);
// "%1% successful."
std::wstring Successful(const std::wstring& call);

// One entry as the writer sees it (what the test sink receives).
struct Record {
  Location location;
  Type type;
  Severity severity;
  std::wstring module;  // the Module name or the caller's module text
  std::wstring description;
};

namespace Impl {

// The process-wide writer.
class Logger {
 public:
  static Logger& Instance();

  // Switches logging on (a new file with its header) or off. `settings` gets
  // the keys the logger reads and the system facts it adds. Answers whether
  // logging is now on.
  bool Initialize(std::map<std::wstring, std::wstring>& settings, bool enable);

  bool Write(const Location& location, Type type, Severity severity, Module module,
             const std::wstring& description);
  bool Write(const Location& location, Type type, Severity severity, const std::wstring& module,
             const std::wstring& description);

  // This run's log file, empty while none was created.
  std::wstring GetLogPath();
  bool IsEnabled();

  // Tests: receives every entry, whether or not logging is on. Pass an empty
  // function to remove; when this returns, the old sink is no longer called.
  // The sink must not write log entries itself.
  void SetTestSink(std::function<void(const Record&)> sink);

 private:
  Logger() = default;
  bool WriteEntry(const Record& record);

  std::mutex m_lock;
  std::wstring m_path;
  bool m_enabled = false;
  std::mutex m_sinkLock;  // guards m_sink and every call into it
  std::function<void(const Record&)> m_sink;
};

}  // namespace Impl

// The front that call sites create on the stack or hold as a member. Each
// method writes one entry and answers whether it was written.
class Logger {
 public:
  bool Initialize(std::map<std::wstring, std::wstring>& settings, bool enable);

  bool TraceCoreInfo(const Location& l, const std::wstring& text);
  bool TraceCoreWarning(const Location& l, const std::wstring& text);
  bool TraceCoreError(const Location& l, const std::wstring& text);
  bool TraceAppInfo(const Location& l, const std::wstring& text);
  bool TraceAppWarning(const Location& l, const std::wstring& text);
  bool TraceAppError(const Location& l, const std::wstring& text);
  bool DebugAppInfo(const Location& l, const std::wstring& text);
  bool DebugAppWarning(const Location& l, const std::wstring& text);
  bool LogAppInfo(const Location& l, const std::wstring& text);
  bool TraceModuleInfo(const Location& l, const std::wstring& module, const std::wstring& text);
  bool Write(const Location& l, Type type, Severity severity, Module module,
             const std::wstring& text);
  bool WriteWithModuleName(const Location& l, Type type, Severity severity,
                           const std::wstring& module, const std::wstring& text);
};

}  // namespace KC::Logging
