// Finds the session of the active user and starts a command line there with that user's token.
// ExecuteFileAsCurrentUser runs the whole path: it quotes the program, gets a session from
// GetActiveSessionId, takes that session's token and passes both to RunAsUser, which waits for the
// exit code. GetActiveSessionId tries the console session through IsSessionActive and lists the
// sessions when that one does not qualify. Results travel through return values and reference
// arguments.
#define KC_SOURCE_FILE L"..\\..\\Process\\Process"

#include "lib/Process/Process.h"

#include <vector>

#include "lib/Logging/Logger.h"
#include "platform/core/Error.h"

namespace KC::Process {

namespace {
using plat::session::ConnectState;

std::wstring Number(uint32_t value) {
  return std::to_wstring(value);
}
}  // namespace

bool IsSessionActive(uint32_t sessionId) {
  // GetActiveSessionId passes the console id in unchecked, so kNoSession is sorted out here,
  // before the query and without a log entry.
  if (sessionId == kNoSession) return false;
  ConnectState state = ConnectState::Disconnected;
  if (!plat::session::QueryConnectState(sessionId, &state)) {
    KC::Logging::Logger().TraceCoreError(
        KC_HERE(L"KC::Process::IsSessionActive"),
        L"WTSQuerySessionInformation failed. GetLastError: " + Number(plat::GetLastError()));
    return false;
  }
  KC::Logging::Logger().TraceCoreInfo(
      KC_HERE(L"KC::Process::IsSessionActive"),
      L"wts_connect_state: " + Number(static_cast<uint32_t>(state)));
  return state == ConnectState::Active;
}

uint32_t GetActiveSessionId() {
  const uint32_t console = plat::session::ActiveConsoleSessionId();
  if (IsSessionActive(console)) {
    KC::Logging::Logger().TraceCoreInfo(
        KC_HERE(L"KC::Process::GetActiveSessionId"),
        L"Active session id from WTSGetActiveConsoleSessionId: " + Number(console));
    return console;
  }
  std::vector<plat::session::SessionInfo> sessions;
  if (!plat::session::EnumerateSessions(&sessions)) {
    KC::Logging::Logger().TraceCoreError(
        KC_HERE(L"KC::Process::GetActiveSessionId"),
        L"Both WTSGetActiveConsoleSessionId and WTSEnumerateSessions. GetLastError: " +
            Number(plat::GetLastError()));
    return kNoSession;
  }
  // Stays kNoSession when the list holds no active session. The loop stops at the first match, so
  // the list order decides between several.
  uint32_t active = kNoSession;
  for (const auto& s : sessions) {
    if (s.state == ConnectState::Active) {
      active = s.id;
      break;
    }
  }
  KC::Logging::Logger().TraceCoreInfo(
      KC_HERE(L"KC::Process::GetActiveSessionId"),
      L"Active session id from WTSEnumerateSessions: " + Number(active));
  return active;
}

int32_t RunAsUser(const std::wstring& commandLine, const plat::session::UserToken& token,
                  std::wstring& output, uint32_t& exitCode) {
  if (!token.valid) return plat::hr::kInvalidArg;

  // The user's own environment; the caller's when it cannot be built.
  plat::session::Environment environment;
  const bool ownEnvironment = plat::session::CreateEnvironmentBlock(token, &environment);

  plat::session::ProcessInfo process;
  uint32_t error = 0;
  // Testing the length first lets an overlong command share the log and return path of a failed
  // start: 1023 characters pass, 1024 give 206.
  if (commandLine.size() > kMaxCommandLine)
    error = kCommandTooLong;
  else if (!plat::session::CreateProcessAsUser(token, commandLine,
                                               ownEnvironment ? &environment : nullptr, &process))
    error = plat::GetLastError();
  if (error != 0) {
    KC::Logging::Logger().TraceCoreError(
        KC_HERE(L"KC::Process::RunAsUser"),
        L"RunAsUser failed. command: " + commandLine + L". GetLastError: " + Number(error));
    // This is the plain error number, for example 206, not an HRESULT; exitCode and output are
    // left untouched on this path.
    return static_cast<int32_t>(error);
  }

  // The order matters: the exit code is read after the wait, and the process is closed last
  // because reading the code still needs it.
  plat::session::WaitForProcess(process, kExitWait);
  plat::session::GetExitCodeProcess(process, &exitCode);
  plat::session::CloseProcess(process);
  output.clear();
  return plat::hr::kOk;
}

std::wstring ExecuteFileAsCurrentUser(const std::wstring& path, const std::wstring& arguments,
                                      uint32_t& exitCode) {
  KC::Logging::Logger().TraceCoreInfo(KC_HERE(L"KC::Process::ExecuteFileAsCurrentUser"),
                                      L"(Start)");
  std::wstring program;
  // Quotes inside the path would end the quoted program name early. The path "C:\My App\a.exe",
  // given with or without its quotes, and the arguments -x give "C:\My App\a.exe" -x.
  for (wchar_t c : path)
    if (c != L'"') program += c;
  const std::wstring commandLine = L"\"" + program + L"\" " + arguments;

  plat::session::UserToken token;
  if (!plat::session::QueryUserToken(GetActiveSessionId(), &token)) {
    KC::Logging::Logger().TraceCoreError(
        KC_HERE(L"KC::Process::ExecuteFileAsCurrentUser"),
        L"WTSQueryUserToken failed. GetLastError: " + Number(plat::GetLastError()));
    return {};
  }

  std::wstring output;
  // The returned text does not tell success from failure, and exitCode is not written when the
  // start fails, so a caller that must know presets exitCode.
  if (RunAsUser(commandLine, token, output, exitCode) == plat::hr::kOk) {
    KC::Logging::Logger().TraceCoreInfo(KC_HERE(L"KC::Process::ExecuteFileAsCurrentUser"),
                                        L"KC::Process::RunAsUserBlock returned S_OK)");
    return output;
  }
  KC::Logging::Logger().TraceCoreInfo(KC_HERE(L"KC::Process::ExecuteFileAsCurrentUser"),
                                      L"KC::Process::RunAsUserBlock did not return S_OK)");
  return {};
}

}  // namespace KC::Process
