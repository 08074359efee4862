// User sessions of the simulated machine and programs started in them: the
// sessions file, the system account's right to a user token, the user's
// environment, recorded starts for simulated users and real starts as this
// process's user with their exit codes on the clock.

#include "platform/session/Session.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <thread>

#include "platform/clock/Clock.h"
#include "platform/core/Error.h"
#include "platform/core/Fault.h"
#include "platform/cp/CodePage.h"
#include "tests/support/Support.h"

namespace {

namespace session = plat::session;
using session::ConnectState;
using session::SessionInfo;

// The name belongs to the effective uid, the identity whose rights this process uses. getpwuid
// hands out storage that a later lookup may overwrite, so the name is converted to a string of its
// own at once. A uid without an account entry gives an empty name.
std::wstring CurrentUser() {
  const passwd* pw = ::getpwuid(::geteuid());
  return pw ? kc::test::W(pw->pw_name) : L"";
}

// Compares the whole "NAME=value" entry with regard to case, so a right name with a wrong value
// counts as missing.
bool Has(const session::Environment& env, const std::wstring& entry) {
  for (const auto& e : env)
    if (e == entry) return true;
  return false;
}

// The "=" is part of the comparison, so a name that merely begins the same does not match: for
// PATH the first five characters must be "PATH=", which "PATHS=x" fails. An entry shorter than
// that compares unequal.
bool HasName(const session::Environment& env, const std::wstring& name) {
  for (const auto& e : env)
    if (e.compare(0, name.size() + 1, name + L"=") == 0) return true;
  return false;
}

class SessionTest : public kc::test::MachineTest {
 protected:
  // Tests start as the system account because QueryUserToken refuses other callers. A test about
  // that refusal has to switch it off itself.
  void SetUp() override {
    MachineTest::SetUp();
    plat::test::SetSystemAccount(true);
  }
  // Console session 1 of a simulated user, a remote session 2 of this
  // process's own user, both active.
  void TwoUsers() {
    // The last argument names the console session. Session 2 has no display of either kind, which
    // the environment test relies on, and alice stands for a user without an account here.
    plat::test::SetSessions({{0, ConnectState::Disconnected, L"", L"", L""},
                             {1, ConnectState::Active, L"alice", L":0", L"wayland-0"},
                             {2, ConnectState::Active, CurrentUser(), L"", L""}},
                            1);
  }
  // Uses EXPECT because ASSERT needs a function returning void. After a failed query the test
  // therefore goes on, with whatever the token then holds.
  session::UserToken Token(uint32_t id) {
    session::UserToken token;
    EXPECT_TRUE(session::QueryUserToken(id, &token)) << plat::GetLastError();
    return token;
  }
};

TEST_F(SessionTest, AMachineWithoutSessionsFileHasNobodyLoggedOn) {
  EXPECT_EQ(session::ActiveConsoleSessionId(), session::kNoSession);
  std::vector<SessionInfo> all;
  ASSERT_TRUE(session::EnumerateSessions(&all));
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].id, 0u);
  EXPECT_EQ(all[0].state, ConnectState::Disconnected);
  session::UserToken token;
  // Session 0 is listed but nobody is logged on to it, so the error is kNoToken and not the
  // kFileNotFound that an unknown id gives.
  EXPECT_FALSE(session::QueryUserToken(0, &token));
  EXPECT_EQ(plat::GetLastError(), session::kNoToken);
  EXPECT_FALSE(token.valid);
}

TEST_F(SessionTest, SessionsFileKeepsOrderStatesAndOddNames) {
  // The ids are out of order, so sorting would show, and 65536 does not fit in 16 bits. The user
  // names hold a tab, a backslash, blanks and a non-ASCII letter, which a careless text format
  // would split or change.
  plat::test::SetSessions({{7, ConnectState::Listen, L"", L"", L""},
                           {3, ConnectState::Active, L"b\tob \\ x", L":1", L""},
                           {65536, ConnectState::Disconnected, L"\u00e9ve", L"", L"w-1"}},
                          3);
  EXPECT_EQ(session::ActiveConsoleSessionId(), 3u);
  std::vector<SessionInfo> all;
  ASSERT_TRUE(session::EnumerateSessions(&all));
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].id, 7u);
  EXPECT_EQ(all[1].user, L"b\tob \\ x");
  EXPECT_EQ(all[1].display, L":1");
  EXPECT_EQ(all[2].id, 65536u);
  EXPECT_EQ(all[2].user, L"\u00e9ve");
  EXPECT_EQ(all[2].waylandDisplay, L"w-1");

  // Starts as a state that none of the three sessions has, so the Disconnected checked below must
  // come from the query.
  ConnectState state = ConnectState::Init;
  ASSERT_TRUE(session::QueryConnectState(65536, &state));
  EXPECT_EQ(state, ConnectState::Disconnected);
  EXPECT_FALSE(session::QueryConnectState(4, &state));
  EXPECT_EQ(plat::GetLastError(), plat::err::kFileNotFound);
}

TEST_F(SessionTest, UserTokenNeedsTheSystemAccount) {
  TwoUsers();
  plat::test::SetSystemAccount(false);
  session::UserToken token;
  // Session 1 exists and has a user, so only the missing system account can be the reason for this
  // refusal.
  EXPECT_FALSE(session::QueryUserToken(1, &token));
  EXPECT_EQ(plat::GetLastError(), session::kPrivilegeNotHeld);

  plat::test::SetSystemAccount(true);
  EXPECT_FALSE(session::QueryUserToken(9, &token));
  EXPECT_EQ(plat::GetLastError(), plat::err::kFileNotFound);
  token = Token(1);
  EXPECT_TRUE(token.valid);
  EXPECT_EQ(token.user, L"alice");
  EXPECT_FALSE(token.hasAccount);
  // Session 2 belongs to this process's own user, so here an account is found and its uid filled
  // in, unlike for alice.
  token = Token(2);
  EXPECT_TRUE(token.hasAccount);
  EXPECT_EQ(token.uid, ::geteuid());
}

TEST_F(SessionTest, EnvironmentIsTheUsersNeverTheCallers) {
  // The variable set next exists only in this process. Finding it in the block would mean that the
  // caller's environment had leaked into the user's.
  TwoUsers();
  ::setenv("KC_SESSION_TEST_CALLER_ONLY", "1", 1);
  session::Environment env;
  ASSERT_TRUE(session::CreateEnvironmentBlock(Token(2), &env));
  const passwd* pw = ::getpwuid(::geteuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_TRUE(Has(env, L"HOME=" + kc::test::W(pw->pw_dir)));
  EXPECT_TRUE(Has(env, L"USER=" + CurrentUser()));
  EXPECT_TRUE(Has(env, L"LOGNAME=" + CurrentUser()));
  EXPECT_TRUE(HasName(env, L"SHELL"));
  EXPECT_TRUE(HasName(env, L"PATH"));
  EXPECT_TRUE(Has(env, L"XDG_RUNTIME_DIR=/run/user/" + std::to_wstring(::geteuid())));
  EXPECT_TRUE(Has(env, L"KC_MACHINE=" + kc::test::W(Machine())));
  // Session 2 has an empty display name, and the variable is then left out altogether, not set to
  // an empty value.
  EXPECT_FALSE(HasName(env, L"DISPLAY"));
  EXPECT_FALSE(HasName(env, L"KC_SESSION_TEST_CALLER_ONLY"));

  // The same env is passed again on purpose: XDG_RUNTIME_DIR was in it for session 2 and must be
  // gone afterwards, so the call has to replace the old entries, not add to them. With no account
  // behind her, alice gets a home below the machine folder.
  ASSERT_TRUE(session::CreateEnvironmentBlock(Token(1), &env));
  EXPECT_TRUE(Has(env, L"USER=alice"));
  EXPECT_TRUE(Has(env, L"HOME=" + kc::test::W(Machine()) + L"/drive/Users/alice"));
  EXPECT_TRUE(Has(env, L"DISPLAY=:0"));
  EXPECT_TRUE(Has(env, L"WAYLAND_DISPLAY=wayland-0"));
  EXPECT_FALSE(HasName(env, L"XDG_RUNTIME_DIR"));
  ::unsetenv("KC_SESSION_TEST_CALLER_ONLY");

  EXPECT_FALSE(session::CreateEnvironmentBlock(session::UserToken{}, &env));
}

TEST_F(SessionTest, StartAsASimulatedUserIsRecorded) {
  TwoUsers();
  const session::UserToken alice = Token(1);
  session::Environment env;
  ASSERT_TRUE(session::CreateEnvironmentBlock(alice, &env));
  session::ProcessInfo p;
  ASSERT_TRUE(session::CreateProcessAsUser(
      alice, L"\"C:\\Program Files\\a b.exe\" -x \"two words\" 100%", &env, &p));
  EXPECT_TRUE(p.recorded);
  // A recorded start counts as ended at once, so even a wait of 0 succeeds. The exit code variable
  // starts at 1 to show that the 0 is really written.
  EXPECT_TRUE(session::WaitForProcess(p, 0));
  uint32_t code = 1;
  EXPECT_TRUE(session::GetExitCodeProcess(p, &code));
  EXPECT_EQ(code, 0u);
  session::CloseProcess(p);

  const auto starts = plat::test::RecordedStarts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].session, 1u);
  EXPECT_EQ(starts[0].user, L"alice");
  // The quotes are gone, the blanks inside them are kept, and the percent sign passes through
  // unchanged.
  EXPECT_EQ(starts[0].arguments, (std::vector<std::wstring>{L"C:\\Program Files\\a b.exe", L"-x",
                                                            L"two words", L"100%"}));
  EXPECT_EQ(starts[0].environment, env);
  // The call names no folder, so the start takes this process's current one.
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(starts[0].currentFolder, kc::test::W(cwd));
}

TEST_F(SessionTest, InvalidTokenOrEmptyCommandStartsNothing) {
  TwoUsers();
  session::ProcessInfo p;
  EXPECT_FALSE(session::CreateProcessAsUser(session::UserToken{}, L"/bin/true", nullptr, &p));
  EXPECT_EQ(plat::GetLastError(), plat::err::kInvalidParameter);
  EXPECT_FALSE(session::CreateProcessAsUser(Token(1), L"", nullptr, &p));
  EXPECT_EQ(plat::GetLastError(), plat::err::kInvalidParameter);
  // The command line is not empty, but it splits into an empty program name and "x", which is
  // refused too.
  EXPECT_FALSE(session::CreateProcessAsUser(Token(1), L"\"\" x", nullptr, &p));
  // Token(1) belongs to a simulated user, whose accepted starts are recorded, so an empty list
  // shows that the calls were turned down before that step.
  EXPECT_TRUE(plat::test::RecordedStarts().empty());
}

TEST_F(SessionTest, RealStartAsOwnUserGivesItsExitCode) {
  TwoUsers();
  // On the stopped clock the wait ends only when the program does.
  plat::test::UseManualClock();
  const session::UserToken self = Token(2);
  session::Environment env;
  ASSERT_TRUE(session::CreateEnvironmentBlock(self, &env));
  kc::test::TempFolder out;
  const std::wstring outFile = kc::test::W(out / "env");
  session::ProcessInfo p;
  // The double quotes make the whole script one argument for sh -c, and the single quotes inside
  // guard the path of the output file. Exit code 7 differs from the 0 that code starts with.
  ASSERT_TRUE(session::CreateProcessAsUser(self, L"/bin/sh -c \"env > '" + outFile + L"'; exit 7\"",
                                           &env, &p));
  EXPECT_FALSE(p.recorded);
  EXPECT_TRUE(session::WaitForProcess(p, 10000));
  uint32_t code = 0;
  EXPECT_TRUE(session::GetExitCodeProcess(p, &code));
  EXPECT_EQ(code, 7u);
  session::CloseProcess(p);
  EXPECT_TRUE(plat::test::RecordedStarts().empty());

  // The program saw exactly the block (env adds nothing but what sh sets).
  const std::string seen = kc::test::ReadBytes(out / "env");
  // The newline ends the search text, so a longer user name with the same beginning does not
  // match.
  EXPECT_NE(seen.find("USER=" + plat::cp::Utf8(CurrentUser()) + "\n"), std::string::npos);
  EXPECT_NE(seen.find("KC_MACHINE=" + Machine() + "\n"), std::string::npos);
  EXPECT_EQ(seen.find("KC_SESSION_TEST"), std::string::npos);
}

// Only root may change user: elsewhere the same start is recorded (above).
TEST_F(SessionTest, RootStartsTheProgramAsAnotherAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const passwd* nobody = ::getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no account \"nobody\"";
  // Both ids are copied now because getpwnam's result lies in storage that later account lookups
  // may overwrite.
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  plat::test::SetSessions({{1, ConnectState::Active, L"nobody", L"", L""}}, 1);
  plat::test::UseManualClock();
  const session::UserToken token = Token(1);
  ASSERT_TRUE(token.hasAccount);
  session::Environment env;
  ASSERT_TRUE(session::CreateEnvironmentBlock(token, &env));
  kc::test::TempFolder out;
  // The folder was made by root, and the program runs as nobody. Without write permission for
  // others the shell could not create its output file there.
  ASSERT_EQ(::chmod(out.Path().c_str(), 0777), 0);
  const std::wstring file = kc::test::W(out / "id");
  session::ProcessInfo p;
  ASSERT_TRUE(session::CreateProcessAsUser(
      token, L"/bin/sh -c \"(id -u; id -g; id -G; echo $USER) > '" + file + L"'; exit 5\"", &env,
      &p));
  EXPECT_TRUE(session::WaitForProcess(p, 10000));
  uint32_t code = 0;
  EXPECT_TRUE(session::GetExitCodeProcess(p, &code));
  EXPECT_EQ(code, 5u);
  session::CloseProcess(p);
  const auto lines = kc::test::Lines(kc::test::ReadBytes(out / "id"));
  // One line each from id -u, id -g, id -G and echo. The third holds all group numbers separated
  // by blanks, and the fourth shows that USER came from the block.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], std::to_string(uid));
  EXPECT_EQ(lines[1], std::to_string(gid));
  std::istringstream groups(lines[2]);
  for (std::string g; groups >> g;) EXPECT_NE(g, "0") << "root's groups are dropped";
  EXPECT_EQ(lines[3], "nobody");
  EXPECT_TRUE(plat::test::RecordedStarts().empty());
}

TEST_F(SessionTest, MissingProgramFailsWithItsError) {
  TwoUsers();
  session::ProcessInfo p;
  // The error comes from the start call itself, not as an exit code of a child, and p stays
  // invalid, so there is nothing to wait for or close.
  EXPECT_FALSE(session::CreateProcessAsUser(Token(2), L"/nonexistent/prog -a", nullptr, &p));
  EXPECT_EQ(plat::GetLastError(), plat::err::kFileNotFound);
  EXPECT_FALSE(p.valid);
}

TEST_F(SessionTest, ProgramStillRunningAtTheDeadlineIsStillActive) {
  TwoUsers();
  kc::test::TempFolder folder;
  // The program loops until this file exists, so the test alone decides when it ends.
  const std::string stop = folder / "stop";
  session::ProcessInfo p;
  ASSERT_TRUE(session::CreateProcessAsUser(
      Token(2),
      L"/bin/sh -c \"while [ ! -e '" + kc::test::W(stop) + L"' ]; do sleep 0.01; done; exit 3\"",
      nullptr, &p));

  plat::test::UseManualClock();
  // -1 means that the wait has not returned, 0 that it ran out, and 1 that it saw the program end.
  std::atomic<int> ended{-1};
  std::thread waiter([&] { ended = session::WaitForProcess(p, 10000) ? 1 : 0; });
  // The clock may move only once the waiter is registered. Had it advanced by 9999 first, the
  // deadline would lie at 19999 and the next step of 1 would not reach it.
  ASSERT_TRUE(kc::test::WaitForClockWaiters(1));
  plat::test::AdvanceClock(9999);
  EXPECT_EQ(ended.load(), -1);
  plat::test::AdvanceClock(1);
  waiter.join();
  EXPECT_EQ(ended.load(), 0);
  uint32_t code = 0;
  EXPECT_TRUE(session::GetExitCodeProcess(p, &code));
  EXPECT_EQ(code, session::kStillActive);

  // Once the program ends, a wait sees it without the clock moving.
  kc::test::WriteBytes(stop, "");
  EXPECT_TRUE(session::WaitForProcess(p, plat::clock::kNever - 1));
  EXPECT_TRUE(session::GetExitCodeProcess(p, &code));
  EXPECT_EQ(code, 3u);
  session::CloseProcess(p);
}

TEST_F(SessionTest, FaultsFailTheirCalls) {
  TwoUsers();
  struct Case {
    const char* op;
    std::function<bool()> call;
  };
  // Fetched before any fault is set, as the environment and process cases need a valid token. It
  // is alice's, so the start of "x" is recorded and needs no such program.
  session::UserToken token = Token(1);
  session::Environment env;
  session::ProcessInfo p;
  std::vector<SessionInfo> all;
  ConnectState state;
  const std::vector<Case> cases = {
      {"session.QuerySessionInformation", [&] { return session::QueryConnectState(1, &state); }},
      {"session.EnumerateSessions", [&] { return session::EnumerateSessions(&all); }},
      {"session.QueryUserToken", [&] { return session::QueryUserToken(1, &token); }},
      {"session.CreateEnvironmentBlock",
       [&] { return session::CreateEnvironmentBlock(token, &env); }},
      {"session.CreateProcessAsUser",
       [&] { return session::CreateProcessAsUser(token, L"x", nullptr, &p); }},
  };
  for (const auto& c : cases) {
    // The fault hits one call only: the first fails with 1726, and the same call right after it
    // succeeds.
    plat::test::FailNext(c.op, 1726);
    EXPECT_FALSE(c.call()) << c.op;
    EXPECT_EQ(plat::GetLastError(), 1726u) << c.op;
    EXPECT_TRUE(c.call()) << c.op;
  }
  session::CloseProcess(p);
}

}  // namespace
