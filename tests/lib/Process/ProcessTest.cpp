// Programs in the logged-on user's session: which session is chosen, the
// command line built from a path and its arguments, the start as the
// session's user with that user's environment, the exit code and the bounded
// wait for a program that keeps running, and the log entries of each road.

#include "lib/Process/Process.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "platform/clock/Clock.h"
#include "platform/core/Error.h"
#include "platform/core/Fault.h"
#include "platform/cp/CodePage.h"
#include "tests/support/Support.h"

namespace {

using plat::session::ConnectState;
using plat::session::SessionInfo;

// getpwuid gives null for a uid without an account entry; the name is then empty instead of a
// crash on pw_name.
std::wstring CurrentUser() {
  const passwd* pw = ::getpwuid(::geteuid());
  return pw ? kc::test::W(pw->pw_name) : L"";
}

class ProcessTest : public kc::test::MachineTest {
 protected:
  // The system account is switched on after the base set-up. Asking for a session's user token
  // needs it: with it off the query fails with 1314, so a test about a refusal turns it off again
  // in its own body.
  void SetUp() override {
    MachineTest::SetUp();
    plat::test::SetSystemAccount(true);
  }
  // The console session 1 of the simulated user "alice".
  void AliceOnConsole() {
    // Session 0 has no user and is disconnected. The L":0" of session 1 is what later appears as
    // DISPLAY=:0 in the started program's environment, and the trailing 1 names the console
    // session.
    plat::test::SetSessions({{0, ConnectState::Disconnected, L"", L"", L""},
                             {1, ConnectState::Active, L"alice", L":0", L""}},
                            1);
  }
  // The session belongs to the account that runs the tests, so programs are really started and
  // leave no entry in RecordedStarts. For alice the start is only recorded.
  void SelfOnConsole() {
    plat::test::SetSessions({{0, ConnectState::Disconnected, L"", L"", L""},
                             {1, ConnectState::Active, CurrentUser(), L"", L""}},
                            1);
  }
};

// The order of choice behind the table: the console session if it is active, otherwise the first
// active session in the order listed, otherwise kNoSession. Being logged on is not enough, as the
// Connected case shows.
TEST_F(ProcessTest, SessionSelection) {
  const SessionInfo services{0, ConnectState::Disconnected, L"", L"", L""};
  struct Case {
    const char* what;
    std::vector<SessionInfo> sessions;
    uint32_t console;
    bool failEnumeration;
    uint32_t expected;
    // The text expected exactly once. It also tells which of the two queries gave the answer.
    // 4294967295 is kNoSession printed as an unsigned 32-bit number.
    const wchar_t* log;
  };
  const std::vector<Case> cases = {
      {"nobody logged on",
       {services},
       plat::session::kNoSession,
       false,
       plat::session::kNoSession,
       L"Active session id from WTSEnumerateSessions: 4294967295"},
      {"console logged on but not active",
       {services, {1, ConnectState::Connected, L"alice", L"", L""}},
       1,
       false,
       plat::session::kNoSession,
       L"Active session id from WTSEnumerateSessions: 4294967295"},
      {"console disconnected, a remote session active",
       {services,
        {1, ConnectState::Disconnected, L"alice", L"", L""},
        {2, ConnectState::Active, L"bob", L"", L""}},
       1,
       false,
       2,
       L"Active session id from WTSEnumerateSessions: 2"},
      {"two active sessions: the console wins",
       {services,
        {2, ConnectState::Active, L"bob", L"", L""},
        {1, ConnectState::Active, L"alice", L"", L""}},
       1,
       false,
       1,
       L"Active session id from WTSGetActiveConsoleSessionId: 1"},
      {"two active remote sessions: the first listed wins",
       {services,
        {5, ConnectState::Active, L"bob", L"", L""},
        {3, ConnectState::Active, L"carol", L"", L""}},
       plat::session::kNoSession,
       false,
       5,
       L"Active session id from WTSEnumerateSessions: 5"},
      {"enumeration fails",
       {services,
        {1, ConnectState::Disconnected, L"alice", L"", L""},
        {2, ConnectState::Active, L"bob", L"", L""}},
       1,
       true,
       plat::session::kNoSession,
       L"Both WTSGetActiveConsoleSessionId and WTSEnumerateSessions. GetLastError: 1726"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    plat::test::SetSessions(c.sessions, c.console);
    // Bob's session 2 is active in this case and would be chosen if the list could be read, so
    // kNoSession here comes from the fault alone. The 1726 given here is the code that must reach
    // the log.
    if (c.failEnumeration) plat::test::FailNext("session.EnumerateSessions", 1726);
    kc::test::LogCapture log;
    EXPECT_EQ(KC::Process::GetActiveSessionId(), c.expected);
    EXPECT_EQ(log.Count(c.log), 1u);
    // Finding no active session is a normal answer and is not logged as an error; only the failed
    // enumeration is.
    EXPECT_EQ(log.Count(KC::Logging::Severity::Error), c.failEnumeration ? 1u : 0u);
  }
}

TEST_F(ProcessTest, SessionActiveState) {
  plat::test::SetSessions({{1, ConnectState::Active, L"alice", L"", L""},
                           {2, ConnectState::Disconnected, L"bob", L"", L""}},
                          1);
  kc::test::LogCapture log;
  EXPECT_TRUE(KC::Process::IsSessionActive(1));
  EXPECT_FALSE(KC::Process::IsSessionActive(2));
  // The state is logged as its number: 0 for Active, 4 for Disconnected.
  EXPECT_EQ(log.Count(L"wts_connect_state: 0"), 1u);
  EXPECT_EQ(log.Count(L"wts_connect_state: 4"), 1u);
  // -1 asks nothing; an unknown session is a failed query.
  EXPECT_FALSE(KC::Process::IsSessionActive(plat::session::kNoSession));
  // Still the two entries from the queries above, so kNoSession was answered without a query and
  // without a log entry.
  EXPECT_EQ(log.Entries().size(), 2u);
  EXPECT_FALSE(KC::Process::IsSessionActive(9));
  ASSERT_EQ(log.Count(L"WTSQuerySessionInformation failed. GetLastError: 2"), 1u);
  const auto last = log.Entries().back();
  EXPECT_EQ(last.severity, KC::Logging::Severity::Error);
  // Function and file name are fixed text in the log entry; the file name is a Windows-style
  // relative path without an extension.
  EXPECT_EQ(last.location.Function, L"KC::Process::IsSessionActive");
  EXPECT_EQ(last.location.Filename, L"..\\..\\Process\\Process");
}

TEST_F(ProcessTest, CommandLineBuiltFromPathAndArguments) {
  AliceOnConsole();
  // 1016 characters of arguments and 7 of quoted path and space make 1023, the longest command
  // line that is accepted.
  const std::wstring longArgs(1023 - 7, L'a');  // "\"/p/x\" " is 7 characters
  struct Case {
    std::wstring path, arguments, expected;
  };
  // Quotes inside the path are dropped, the path gets one pair of its own, and the arguments
  // follow a single space unchanged. C:\a"b"\c".exe loses three quotes and becomes "C:\ab\c.exe".
  // Empty arguments still leave the space at the end.
  const std::vector<Case> cases = {
      {L"C:\\Program Files\\Kc\\PruProLanto.exe", L"-MobileServiceOnDeviceInsertRun",
       L"\"C:\\Program Files\\Kc\\PruProLanto.exe\" -MobileServiceOnDeviceInsertRun"},
      {L"\"C:\\Program Files\\Kc\\PruProLanto.exe\"", L"-MobileServiceOnDeviceInsertRun",
       L"\"C:\\Program Files\\Kc\\PruProLanto.exe\" -MobileServiceOnDeviceInsertRun"},
      {L"C:\\a\"b\"\\c\".exe", L"x", L"\"C:\\ab\\c.exe\" x"},
      {L"C:\\modemsvc_CA.exe", L"", L"\"C:\\modemsvc_CA.exe\" "},
      {L"/p/x", longArgs, L"\"/p/x\" " + longArgs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(plat::cp::Utf8(c.path));
    // 99 is a marker that no program here returns. Reading 0 afterwards proves that the call
    // stored an exit code; in the failure tests a remaining 99 proves that it stored none.
    uint32_t code = 99;
    kc::test::LogCapture log;
    EXPECT_EQ(KC::Process::ExecuteFileAsCurrentUser(c.path, c.arguments, code), L"");
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(log.Count(L"KC::Process::RunAsUserBlock returned S_OK)"), 1u);
    const auto starts = plat::test::RecordedStarts();
    ASSERT_FALSE(starts.empty());
    // Starts pile up over the loop, so the last record is the one that belongs to this case.
    EXPECT_EQ(starts.back().commandLine, c.expected);
    EXPECT_EQ(starts.back().user, L"alice");
    EXPECT_EQ(starts.back().session, 1u);
  }
  // Ties the constant to the longest case above: 7 + 1016 = 1023.
  EXPECT_EQ(KC::Process::kMaxCommandLine, (L"\"/p/x\" " + longArgs).size());
}

TEST_F(ProcessTest, CommandLineOverTheLimitIsRefusedNotCut) {
  AliceOnConsole();
  // One character more than the longest accepted line: 7 + 1017 = 1024.
  const std::wstring args(1024 - 7, L'a');
  uint32_t code = 99;
  kc::test::LogCapture log;
  // The returned text is empty on failure as well as on success, so a caller can tell the two
  // apart only by the untouched exit code and by the log.
  EXPECT_EQ(KC::Process::ExecuteFileAsCurrentUser(L"/p/x", args, code), L"");
  EXPECT_EQ(code, 99u);
  EXPECT_TRUE(plat::test::RecordedStarts().empty());
  EXPECT_EQ(log.Count(L"RunAsUser failed. command: \"/p/x\" " + args + L". GetLastError: 206"), 1u);
  EXPECT_EQ(log.Count(L"KC::Process::RunAsUserBlock did not return S_OK)"), 1u);
}

// No session is set up here; the test relies on the fixture starting with nobody logged on.
TEST_F(ProcessTest, NobodyLoggedOnStartsNothing) {
  kc::test::LogCapture log;
  uint32_t code = 99;
  EXPECT_EQ(KC::Process::ExecuteFileAsCurrentUser(L"C:\\x.exe", L"", code), L"");
  EXPECT_EQ(code, 99u);
  EXPECT_TRUE(plat::test::RecordedStarts().empty());
  ASSERT_EQ(log.Count(L"WTSQueryUserToken failed. GetLastError: 2"), 1u);
  // The call gives up at the token, so neither the success nor the failure entry of RunAsUserBlock
  // is written.
  EXPECT_EQ(log.Count(L"RunAsUserBlock"), 0u);
  const auto entries = log.Entries();
  EXPECT_EQ(entries.front().description, L"(Start)");
  EXPECT_EQ(entries.front().location.Function, L"KC::Process::ExecuteFileAsCurrentUser");
}

TEST_F(ProcessTest, WithoutTheSystemAccountNothingStarts) {
  AliceOnConsole();
  // Undoes what SetUp did. Alice is active on the console, so the account is the only thing
  // missing.
  plat::test::SetSystemAccount(false);
  kc::test::LogCapture log;
  uint32_t code = 99;
  EXPECT_EQ(KC::Process::ExecuteFileAsCurrentUser(L"C:\\x.exe", L"", code), L"");
  EXPECT_EQ(log.Count(L"WTSQueryUserToken failed. GetLastError: 1314"), 1u);
  EXPECT_TRUE(plat::test::RecordedStarts().empty());
}

// A variable set only in this process works as a marker: it must be missing from the environment
// built for alice and present when that block cannot be built.
TEST_F(ProcessTest, RunAsUserUsesTheUsersEnvironment) {
  AliceOnConsole();
  ::setenv("KC_PROCESS_TEST_SERVICE_ONLY", "1", 1);
  plat::session::UserToken token;
  ASSERT_TRUE(plat::session::QueryUserToken(1, &token));
  // Old text in the output must not survive the call; RunAsUser empties it even though the program
  // prints nothing.
  std::wstring output = L"stale";
  uint32_t code = 99;
  EXPECT_EQ(KC::Process::RunAsUser(L"\"C:\\x.exe\" -a", token, output, code), 0);
  EXPECT_EQ(output, L"");
  EXPECT_EQ(code, 0u);
  auto starts = plat::test::RecordedStarts();
  ASSERT_EQ(starts.size(), 1u);
  const auto& env = starts[0].environment;
  auto has = [&env](const std::wstring& entry) {
    return std::find(env.begin(), env.end(), entry) != env.end();
  };
  EXPECT_TRUE(has(L"USER=alice"));
  EXPECT_TRUE(has(L"LOGNAME=alice"));
  EXPECT_TRUE(has(L"DISPLAY=:0"));
  // Searches for the bare name inside each entry, so the marker is caught with whatever value it
  // has.
  for (const auto& e : env) EXPECT_EQ(e.find(L"KC_PROCESS_TEST_SERVICE_ONLY"), std::wstring::npos);

  // When the user's block cannot be built, the service's own environment is
  // what the program gets.
  plat::test::FailNext("session.CreateEnvironmentBlock", 5);
  EXPECT_EQ(KC::Process::RunAsUser(L"\"C:\\x.exe\" -b", token, output, code), 0);
  starts = plat::test::RecordedStarts();
  ASSERT_EQ(starts.size(), 2u);
  // Here the full entry with its value is compared, since the program must get the variable just
  // as this process has it.
  EXPECT_NE(std::find(starts[1].environment.begin(), starts[1].environment.end(),
                      L"KC_PROCESS_TEST_SERVICE_ONLY=1"),
            starts[1].environment.end());
  ::unsetenv("KC_PROCESS_TEST_SERVICE_ONLY");
}

TEST_F(ProcessTest, RunAsUserErrors) {
  AliceOnConsole();
  kc::test::LogCapture log;
  std::wstring output;
  uint32_t code = 99;
  // A token that was never filled is refused with E_INVALIDARG before anything is tried, so
  // nothing is logged. The cast is needed because 0x80070057 is above the largest int32_t and
  // compares as a negative number.
  EXPECT_EQ(KC::Process::RunAsUser(L"\"C:\\x.exe\" ", plat::session::UserToken{}, output, code),
            static_cast<int32_t>(0x80070057));
  EXPECT_EQ(log.Entries().size(), 0u);

  plat::session::UserToken token;
  ASSERT_TRUE(plat::session::QueryUserToken(1, &token));
  plat::test::FailNext("session.CreateProcessAsUser", 1450);
  // The error of the failed start comes back unchanged as the result, and the exit code is left
  // alone.
  EXPECT_EQ(KC::Process::RunAsUser(L"\"C:\\x.exe\" ", token, output, code), 1450);
  EXPECT_EQ(code, 99u);
  // The space before the full stop is the one that ends the command line itself.
  ASSERT_EQ(log.Count(L"RunAsUser failed. command: \"C:\\x.exe\" . GetLastError: 1450"), 1u);
  EXPECT_EQ(log.Count(KC::Logging::Severity::Error), 1u);
  EXPECT_TRUE(plat::test::RecordedStarts().empty());
}

TEST_F(ProcessTest, RealStartAsOwnUserGivesTheExitCode) {
  SelfOnConsole();
  // On the stopped clock the wait ends only when the program does.
  plat::test::UseManualClock();
  uint32_t code = 99;
  EXPECT_EQ(KC::Process::ExecuteFileAsCurrentUser(L"/bin/true", L"", code), L"");
  EXPECT_EQ(code, 0u);
  // A path already in quotes and arguments with quotes of their own must reach the shell intact:
  // it runs exit 42, and 42 replaces the 0 of the program before.
  EXPECT_EQ(KC::Process::ExecuteFileAsCurrentUser(L"\"/bin/sh\"", L"-c \"exit 42\"", code), L"");
  EXPECT_EQ(code, 42u);
  // Both programs ran as real processes, so nothing was recorded.
  EXPECT_TRUE(plat::test::RecordedStarts().empty());

  kc::test::LogCapture log;
  code = 99;
  EXPECT_EQ(KC::Process::ExecuteFileAsCurrentUser(L"/nonexistent/x", L"", code), L"");
  EXPECT_EQ(code, 99u);
  // 2 is the code for a file that is not found; it reaches the log, while the caller sees only the
  // unchanged 99.
  EXPECT_EQ(log.Count(L"GetLastError: 2"), 1u);
  EXPECT_EQ(log.Count(L"KC::Process::RunAsUserBlock did not return S_OK)"), 1u);
}

TEST_F(ProcessTest, ProgramThatKeepsRunningGivesStillActiveAfterTenSeconds) {
  SelfOnConsole();
  kc::test::TempFolder folder;
  const std::string stop = folder / "stop";
  plat::test::UseManualClock();
  std::atomic<uint32_t> code{99};
  std::atomic<bool> done{false};
  // The call blocks until the program ends or the wait is over, so it runs in a thread of its own
  // while this one moves the clock.
  std::thread caller([&] {
    uint32_t c = 0;
    // The shell loops while the folder exists and the stop file does not, so the program cannot
    // end by itself during the wait.
    KC::Process::ExecuteFileAsCurrentUser(L"/bin/sh",
                                          L"-c \"while [ -d '" + kc::test::W(folder.Path()) +
                                              L"' ] && [ ! -e '" + kc::test::W(stop) +
                                              L"' ]; do sleep 0.01; done\"",
                                          c);
    // The code is stored before the flag, so whoever sees done set also finds the final code.
    code = c;
    done = true;
  });
  // The clock may move only once the call is waiting on it. An earlier step would pass before the
  // wait began and would not count towards it, and join would then hang.
  ASSERT_TRUE(kc::test::WaitForClockWaiters(1));
  // One unit short of the limit the call must still be waiting; the last unit ends it. Together
  // the two steps fix the limit at exactly kExitWait.
  plat::test::AdvanceClock(KC::Process::kExitWait - 1);
  EXPECT_FALSE(done.load());
  plat::test::AdvanceClock(1);
  caller.join();
  EXPECT_EQ(code.load(), plat::session::kStillActive);
  kc::test::WriteBytes(stop, "");  // the program ends (so does it when the folder goes)
}

}  // namespace
