/*
 * Turns calls on the stateless front class into records for one process-wide writer, and enum
 * values into the words a log line shows. A front method fixes or passes on the type, severity and
 * module; Impl::Logger::Write packs them into a Record with the module as text, and WriteEntry
 * offers that to the test sink and then to the file. Initialize must have switched logging on
 * before entries reach a file; until then the write calls answer false.
 */
#include "lib/Logging/Logger.h"

namespace KC::Logging {

std::wstring ToString(Type type) {
  switch (type) {
    case Type::Legacy:
      return L"Legacy";
    case Type::Debug:
      return L"Debug";
    case Type::Trace:
      return L"Trace";
    case Type::Log:
      return L"Log";
  }
  // Reached only by a value outside the enum, such as a cast number; the switch has no default, so
  // a compiler can warn when a new enumerator lacks a case.
  return L"Unknown";
}

std::wstring ToString(Severity severity) {
  switch (severity) {
    case Severity::Info:
      return L"Info";
    case Severity::Warning:
      return L"Warning";
    case Severity::Error:
      return L"Error";
    case Severity::Terminate:
      return L"Terminate";
  }
  return L"Unknown";
}

std::wstring ToString(Module module) {
  switch (module) {
    case Module::Core:
      return L"Core";
    case Module::App:
      return L"App";
    case Module::UI:
      return L"UI";
  }
  return L"Unknown";
}

// The value is printed in signed decimal: an HRESULT of 0x80004005 passed as a 32-bit long reads
// "Error = -2147467259".
std::wstring FailedCall(const std::wstring& call, const std::wstring& name, long long value) {
  return call + L" failed. " + name + L" = " + std::to_wstring(value);
}

std::wstring Successful(const std::wstring& call) {
  return call + L" successful.";
}

namespace Impl {

// A function-local static is built on first use, under the language's own guard, so another file's
// static initializer may log before g_touch is set.
Logger& Logger::Instance() {
  static Logger instance;
  return instance;
}

namespace {
// Created before the program's own code runs.
[[maybe_unused]] const Logger& g_touch = Logger::Instance();
}  // namespace

// The enum becomes text here, so WriteEntry handles named and free-text modules alike.
bool Logger::Write(const Location& location, Type type, Severity severity, Module module,
                   const std::wstring& description) {
  return WriteEntry(Record{location, type, severity, ToString(module), description});
}

// The module text goes into the line as given, since only the description is escaped; keep "|" and
// line breaks out of it.
bool Logger::Write(const Location& location, Type type, Severity severity,
                   const std::wstring& module, const std::wstring& description) {
  return WriteEntry(Record{location, type, severity, module, description});
}

// Waits for a running sink call, because WriteEntry holds m_sinkLock during it. Calling this from
// inside the sink would lock the same non-recursive mutex twice.
void Logger::SetTestSink(std::function<void(const Record&)> sink) {
  std::lock_guard<std::mutex> lock(m_sinkLock);
  m_sink = std::move(sink);
}

// Returns a copy made under the lock. Switching logging off leaves the path in place, so a path
// here does not mean that logging is on.
std::wstring Logger::GetLogPath() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_path;
}

// The answer can be outdated once the lock is released; WriteEntry checks the flag again under the
// lock.
bool Logger::IsEnabled() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_enabled;
}

}  // namespace Impl

bool Logger::Initialize(std::map<std::wstring, std::wstring>& settings, bool enable) {
  return Impl::Logger::Instance().Initialize(settings, enable);
}

// Pastes its arguments behind the enum names: KC_FRONT(TraceCoreInfo, Trace, Info, Core) defines a
// method that writes with Type::Trace, Severity::Info and Module::Core.
#define KC_FRONT(method, type, severity, module)                                             \
  bool Logger::method(const Location& l, const std::wstring& text) {                         \
    return Impl::Logger::Instance().Write(l, Type::type, Severity::severity, Module::module, \
                                          text);                                             \
  }
KC_FRONT(TraceCoreInfo, Trace, Info, Core)
KC_FRONT(TraceCoreWarning, Trace, Warning, Core)
KC_FRONT(TraceCoreError, Trace, Error, Core)
KC_FRONT(TraceAppInfo, Trace, Info, App)
KC_FRONT(TraceAppWarning, Trace, Warning, App)
KC_FRONT(TraceAppError, Trace, Error, App)
KC_FRONT(DebugAppInfo, Debug, Info, App)
KC_FRONT(DebugAppWarning, Debug, Warning, App)
KC_FRONT(LogAppInfo, Log, Info, App)
#undef KC_FRONT

bool Logger::TraceModuleInfo(const Location& l, const std::wstring& module,
                             const std::wstring& text) {
  return Impl::Logger::Instance().Write(l, Type::Trace, Severity::Info, module, text);
}

bool Logger::Write(const Location& l, Type type, Severity severity, Module module,
                   const std::wstring& text) {
  return Impl::Logger::Instance().Write(l, type, severity, module, text);
}

bool Logger::WriteWithModuleName(const Location& l, Type type, Severity severity,
                                 const std::wstring& module, const std::wstring& text) {
  return Impl::Logger::Instance().Write(l, type, severity, module, text);
}

}  // namespace KC::Logging
