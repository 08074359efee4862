#pragma once
// Programs started in the logged-on user's session.
//
// The modem service runs as the system; what it starts for the user (the
// AutoPlay-cancel helper, the program registered to run when a modem is
// found) must run as the user of the active session, with that user's
// environment. These free functions find that session, take its user token
// and start a command line with it. They keep no state and may run on any
// thread.
//
// Nothing throws: failures are logged (file "Process") and reported by the
// results: false, kNoSession, an error code or an empty output. Taking a
// session's token needs the system account (root); without it nothing
// starts.
//
// A call blocks for at most kExitWait milliseconds (plat::clock) while it
// waits for the started program's exit code. The program's output is not
// collected: it runs with its standard handles on the null device, and the
// output text is always empty.

#include <cstdint>
#include <string>

#include "platform/session/Session.h"

namespace KC::Process {

constexpr uint32_t kNoSession = plat::session::kNoSession;
// The longest command line RunAsUser starts; a longer one is refused with
// kCommandTooLong, never cut.
constexpr size_t kMaxCommandLine = 1023;
constexpr uint32_t kCommandTooLong = 206;  // ERROR_FILENAME_EXCED_RANGE
// How long RunAsUser waits for the program to end before it reads the exit
// code (STILL_ACTIVE, 259, for a program that still runs).
constexpr uint64_t kExitWait = 10000;

// True when the session's connect state is active; false for kNoSession and
// when the state cannot be read (logged).
bool IsSessionActive(uint32_t sessionId);

// The session to start programs in: the console session when it is active,
// else the first active session in the machine's order; kNoSession when
// there is none or the sessions cannot be listed (logged).
uint32_t GetActiveSessionId();

// Starts `commandLine` as the token's user, with the user's environment
// (the caller's when that cannot be built), in the caller's current folder,
// and waits up to kExitWait for its exit code, which `exitCode` receives
// whether or not the program has ended. Answers 0, E_INVALIDARG
// (0x80070057) for an invalid token, or the error of the failed start
// (kCommandTooLong for a command line longer than kMaxCommandLine), which is
// logged. `output` is always empty.
int32_t RunAsUser(const std::wstring& commandLine, const plat::session::UserToken& token,
                  std::wstring& output, uint32_t& exitCode);

// Starts the program at `path` with the argument text `arguments` in the
// active session as its user: the command line is the path, without any
// double quotes it holds, in double quotes, one blank and the arguments.
// Answers the program's output (always empty; empty too when nothing ran);
// `exitCode` receives the exit code when the program was started.
std::wstring ExecuteFileAsCurrentUser(const std::wstring& path, const std::wstring& arguments,
                                      uint32_t& exitCode);

}  // namespace KC::Process
