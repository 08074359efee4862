#pragma once
// User sessions in the manner of the terminal services (WTS) calls, and
// starting a program in a session as its user (CreateProcessAsUser).
//
// The sessions are simulated: Linux has no counterpart of Windows sessions
// that a service could ask in the same way, so the machine folder holds
// them ("sessions.ini", written by plat::test::SetSessions). Every call
// reads the file afresh. Without the file the machine has nobody logged on:
// only session 0 (the services' session, disconnected, no user) and no
// console session.
//
// Starting a program (CreateProcessAsUser) decides by the token's user:
//   - the user this process runs as: the program really starts (fork,
//     execve); its exit code can be waited for;
//   - another user with an account on this Linux machine, while this process
//     runs as root: the program really starts as that user (fork, setgroups,
//     setgid, setuid, execve);
//   - otherwise (a simulated user without an account here, or no right to
//     change user): the start is recorded in the machine folder
//     ("sessions.started") and counts as a process that ended at once with
//     exit code 0.
// A real child gets /dev/null as its standard input, output and error, none
// of this process's other descriptors, an empty signal mask with default
// dispositions and a session of its own (setsid). The command line is split
// into arguments by the rules of plat::shell::CommandLineToArgv; the first
// argument is the program's path (absolute, or relative to the current
// folder: PATH is not searched).
//
// Failures answer false (or kNoSession) and leave a Windows-style error in
// plat::GetLastError().
//
// Faults honoured (plat::test::FailNext): "session.QuerySessionInformation",
// "session.EnumerateSessions", "session.QueryUserToken",
// "session.CreateEnvironmentBlock", "session.CreateProcessAsUser".

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace plat::session {

// WTSGetActiveConsoleSessionId's answer when no session is attached.
constexpr uint32_t kNoSession = 0xFFFFFFFF;
// GetExitCodeProcess's answer for a process that still runs (STILL_ACTIVE).
constexpr uint32_t kStillActive = 259;
// WTSQueryUserToken by a caller without the system account's right.
constexpr uint32_t kPrivilegeNotHeld = 1314;  // ERROR_PRIVILEGE_NOT_HELD
// WTSQueryUserToken for a session without a logged-on user.
constexpr uint32_t kNoToken = 1008;  // ERROR_NO_TOKEN

// WTS_CONNECTSTATE_CLASS.
enum class ConnectState : uint32_t {
  Active = 0,
  Connected = 1,
  ConnectQuery = 2,
  Shadow = 3,
  Disconnected = 4,
  Idle = 5,
  Listen = 6,
  Reset = 7,
  Down = 8,
  Init = 9,
};

struct SessionInfo {
  uint32_t id = 0;
  ConnectState state = ConnectState::Disconnected;
  std::wstring user;            // empty: nobody logged on in it
  std::wstring display;         // the session's X display (DISPLAY), if any
  std::wstring waylandDisplay;  // its Wayland display (WAYLAND_DISPLAY), if any
};

// The user of a session (WTSQueryUserToken's token). A default-constructed
// token is invalid (INVALID_HANDLE_VALUE).
struct UserToken {
  bool valid = false;
  uint32_t session = kNoSession;
  std::wstring user;
  bool hasAccount = false;  // the user has an account on this Linux machine
  uid_t uid = 0;            // with hasAccount
  gid_t gid = 0;
  std::string home;   // UTF-8
  std::string shell;  // UTF-8
  std::wstring display;
  std::wstring waylandDisplay;
};

// "NAME=value" entries (CreateEnvironmentBlock's block).
using Environment = std::vector<std::wstring>;

// A started process (PROCESS_INFORMATION). Close it with CloseProcess.
struct ProcessInfo {
  bool valid = false;
  bool recorded = false;  // only recorded: ended at once with exit code 0
  pid_t pid = 0;
  int pidFd = -1;
  bool ended = false;
  uint32_t exitCode = kStillActive;
};

// WTSGetActiveConsoleSessionId.
uint32_t ActiveConsoleSessionId();
// WTSQuerySessionInformationW(WTSConnectState); 2 for an unknown session.
bool QueryConnectState(uint32_t session, ConnectState* state);
// WTSEnumerateSessionsW: every session in the machine's order.
bool EnumerateSessions(std::vector<SessionInfo>* sessions);
// WTSQueryUserToken: 1314 unless this process has the system account's
// right (it runs as root, or a test says so), 2 for an unknown session,
// 1008 when nobody is logged on in it.
bool QueryUserToken(uint32_t session, UserToken* token);
// CreateEnvironmentBlock(token, inherit = false): the user's own variables,
// never this process's: HOME, USER, LOGNAME, SHELL, PATH, XDG_RUNTIME_DIR
// (for a user with an account), DISPLAY and WAYLAND_DISPLAY when the session
// has them, and KC_MACHINE (the machine the session belongs to).
bool CreateEnvironmentBlock(const UserToken& token, Environment* environment);
// CreateProcessAsUserW without an application name, without inherited
// handles, in this process's current folder. `environment` null: this
// process's own environment. 87 for an invalid token or an empty program
// name; 2 (or the errno mapped) when the program cannot be run.
bool CreateProcessAsUser(const UserToken& token, const std::wstring& commandLine,
                         const Environment* environment, ProcessInfo* process);
// WaitForSingleObject on the process for at most `ms` scaled milliseconds
// (plat::clock): true when it has ended.
bool WaitForProcess(ProcessInfo& process, uint64_t ms);
// GetExitCodeProcess: the exit code (a signal's end gives 128 + the signal)
// or kStillActive.
bool GetExitCodeProcess(ProcessInfo& process, uint32_t* exitCode);
// CloseHandle: a process still running is left to run; it is reaped once it
// ends.
void CloseProcess(ProcessInfo& process);

}  // namespace plat::session

namespace plat::test {
// Writes the machine's sessions (in enumeration order) and its console
// session (kNoSession: none attached).
void SetSessions(const std::vector<plat::session::SessionInfo>& sessions, uint32_t console);
// Whether this process counts as running under the system account (for
// QueryUserToken) in the machine folder in use now; without a word from the
// test, only root does.
void SetSystemAccount(bool system);

// One start the simulated session recorded instead of running it.
struct RecordedStart {
  uint32_t session = 0;
  std::wstring user;
  std::wstring commandLine;
  std::vector<std::wstring> arguments;  // the command line split
  std::wstring currentFolder;
  plat::session::Environment environment;
};
std::vector<RecordedStart> RecordedStarts();
}  // namespace plat::test
