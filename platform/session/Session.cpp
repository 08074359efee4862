/*
 * Models logon sessions on top of text files in the machine folder and starts programs as a
 * session's user. Queries read the session file afresh, so they keep no cached list.
 * QueryUserToken turns a session into a token holding the user's account facts,
 * CreateEnvironmentBlock derives an environment from it, and CreateProcessAsUser either forks a
 * real child or only appends a record of the start. The resulting ProcessInfo goes through
 * WaitForProcess and GetExitCodeProcess and ends in CloseProcess, which also arranges for a still
 * running child to be reaped. The one state kept in memory is the test's system account setting,
 * guarded by a mutex.
 */
#include "platform/session/Session.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/clock/Clock.h"
#include "platform/core/Error.h"
#include "platform/core/Fault.h"
#include "platform/core/Machine.h"
#include "platform/cp/CodePage.h"
#include "platform/shell/CommandLine.h"
#include "platform/text/Record.h"

// sessions.ini: UTF-8 lines, in the machine's enumeration order:
//   console=<id>                                   the console session
//   session=<id>\t<state>\t<user>\t<DISPLAY>\t<WAYLAND_DISPLAY>
// each part a record value (platform/text/Record.h, tabs escaped); missing
// parts are empty. Lines that do not parse are skipped.
//
// sessions.started: one line per recorded start, blank-separated record
// fields (%XX escapes): session, user, command line, current folder, then
// one field per environment entry.

namespace plat::session {

namespace {

constexpr const char* kSessionsFile = "sessions.ini";
constexpr const char* kStartedFile = "sessions.started";
constexpr const char* kDefaultPath = "/usr/local/bin:/usr/bin:/bin";
constexpr const char* kRootPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// Guards the two variables below, which are set together and must be read together.
std::mutex g_accountLock;
std::string g_systemAccountMachine;  // the machine folder the test's word is for
bool g_systemAccount = false;

struct Machine {
  uint32_t console = kNoSession;
  std::vector<SessionInfo> sessions;
};

// True only when the loop stopped at end of file; after a read error `text` may hold part of the
// content. O_NOFOLLOW makes the open fail when the last path component is a symbolic link.
bool ReadText(const std::string& path, std::string& text) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return n == 0;
}

// Accepts decimal digits only and leaves `id` untouched on failure, so callers keep their default.
// The limit of ten digits keeps the 64-bit sum from overflowing before the range check: 4294967295
// passes, 4294967296 is refused.
bool ParseId(const std::string& text, uint32_t& id) {
  if (text.empty() || text.size() > 10) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > UINT32_MAX) return false;
  id = static_cast<uint32_t>(v);
  return true;
}

std::vector<std::string> SplitTabs(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t tab = text.find('\t', start);
    // Without a further tab, npos - start is still a huge count, which substr cuts off at the end
    // of the text. "a\t\tb" gives "a", "" and "b"; an empty text gives one empty part.
    parts.push_back(text.substr(start, tab - start));
    if (tab == std::string::npos) return parts;
    start = tab + 1;
  }
}

Machine LoadMachine() {
  Machine m;
  std::string text;
  // Only an unreadable file brings in the default session; a readable but empty file means a
  // machine with no sessions at all.
  if (!ReadText(machine::Path(kSessionsFile), text)) {
    m.sessions.push_back(SessionInfo{});  // session 0: services, nobody logged on
    return m;
  }
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Splits at the first '=' only, so a value may itself contain that character.
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "console") {
      ParseId(value, m.console);
    } else if (key == "session") {
      std::vector<std::string> parts = SplitTabs(value);
      // Pads missing parts with empty strings and drops surplus ones, which makes the indexes 0 to
      // 4 below valid for any line.
      parts.resize(5);
      SessionInfo s;
      uint32_t state = 0;
      if (!ParseId(parts[0], s.id) || !ParseId(parts[1], state) || state > 9) continue;
      s.state = static_cast<ConnectState>(state);
      // Unescaping has to follow the split: an escaped tab inside a name would otherwise be taken
      // for a separator.
      s.user = cp::Wide(text::UnescapeValue(parts[2]));
      s.display = cp::Wide(text::UnescapeValue(parts[3]));
      s.waylandDisplay = cp::Wide(text::UnescapeValue(parts[4]));
      m.sessions.push_back(s);
    }
  }
  return m;
}

// The result points into `m`, so the caller must keep that Machine alive and unchanged while using
// it. With duplicate ids the first line of the file wins.
const SessionInfo* Find(const Machine& m, uint32_t id) {
  for (const auto& s : m.sessions)
    if (s.id == id) return &s;
  return nullptr;
}

bool Fail(uint32_t code) {
  SetLastError(code);
  return false;
}

// The test's setting counts only while the machine folder is the one it was made for; after a
// switch to another folder the effective user id decides again.
bool HasSystemAccount() {
  {
    std::lock_guard<std::mutex> lock(g_accountLock);
    if (!g_systemAccountMachine.empty() && g_systemAccountMachine == machine::Root())
      return g_systemAccount;
  }
  return ::geteuid() == 0;
}

// The account facts of `user` from the password database.
bool LookUpAccount(const std::wstring& user, UserToken& token) {
  const std::string name = cp::Utf8(user);
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  // The strings in `pw` point into `buf`, so they are copied into the token before returning. On
  // failure the token is not touched and hasAccount keeps its former value.
  if (::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return false;
  token.hasAccount = true;
  token.uid = pw.pw_uid;
  token.gid = pw.pw_gid;
  token.home = pw.pw_dir ? pw.pw_dir : "";
  token.shell = pw.pw_shell && *pw.pw_shell ? pw.pw_shell : "/bin/sh";
  return true;
}

// The pointers refer to the strings' own storage: `texts` must outlive the result and not be
// changed meanwhile. The closing null is the end mark execve needs.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

std::string CurrentFolder() {
  char buf[PATH_MAX];
  return ::getcwd(buf, sizeof buf) ? buf : "/";
}

bool Record(const UserToken& token, const std::wstring& commandLine,
            const std::vector<std::string>& environment) {
  std::string line = std::to_string(token.session) + " " + text::EscapeField(token.user) + " " +
                     text::EscapeField(commandLine) + " " +
                     text::EscapeField(cp::Wide(CurrentFolder()));
  for (const auto& e : environment) line += " " + text::EscapeField(cp::Wide(e));
  line += "\n";
  // O_APPEND with a single write of the complete line puts each record at the current end of the
  // file, even when several processes record starts.
  int fd = ::open(machine::Path(kStartedFile).c_str(),
                  O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(SetLastErrorFromErrno(errno));
  const bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  // Saved before close, which may overwrite errno.
  const int e = errno;
  ::close(fd);
  if (!ok) return Fail(FromErrno(e));
  return true;
}

// The child's side of a real start: only async-signal-safe calls. Reports a
// failure's errno on `report` and ends.
[[noreturn]] void RunChild(int report, const char* program, char* const* argv, char* const* envp,
                           bool changeUser, const UserToken& token,
                           const std::vector<gid_t>& groups) {
  // Blocked and ignored signals survive execve, so both the mask and the dispositions are reset;
  // otherwise the new program would inherit this process's choices.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
  ::setsid();
  int null = ::open("/dev/null", O_RDWR);
  if (null >= 0) {
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    // If one of the descriptors 0 to 2 was closed, open may have returned that very number, and
    // closing it would undo the redirection.
    if (null > 2) ::close(null);
  }
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  int e = 0;
  // The order matters: once setuid has given up root, the groups can no longer be changed. The
  // first failing call stops the chain, so errno belongs to it.
  if (changeUser && (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(token.gid) != 0 ||
                     ::setuid(token.uid) != 0))
    e = errno;
  // A successful execve does not return, and close-on-exec shuts `report` without a byte written.
  // Only a failure reaches the write below.
  if (e == 0) {
    ::execve(program, argv, envp);
    e = errno;
  }
  while (::write(report, &e, sizeof e) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// Waits on a detached thread so that a child whose ProcessInfo is gone does not remain a zombie.
void Reap(pid_t pid) {
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

// Collects the child's end when it has ended (without waiting).
void Collect(ProcessInfo& p) {
  // Once the child is collected its pid may belong to another process, and a second waitpid could
  // fail with ECHILD and replace the kept exit code by 0. A recorded start has no pid to wait for.
  if (p.ended || p.recorded) return;
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(p.pid, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (r == p.pid) {
    p.ended = true;
    // A normal end keeps its status; death by a signal becomes 128 plus its number, as in shells,
    // so SIGKILL (9) gives 137.
    p.exitCode = WIFEXITED(status)     ? static_cast<uint32_t>(WEXITSTATUS(status))
                 : WIFSIGNALED(status) ? 128u + static_cast<uint32_t>(WTERMSIG(status))
                                       : kStillActive;
  } else if (r < 0 && errno == ECHILD) {
    p.ended = true;  // reaped elsewhere (SIGCHLD ignored): the code is lost
    p.exitCode = 0;
  }
}

}  // namespace

// Answers kNoSession when the file is missing or holds no valid console line.
uint32_t ActiveConsoleSessionId() {
  return LoadMachine().console;
}

bool QueryConnectState(uint32_t session, ConnectState* state) {
  uint32_t code = 0;
  if (fault::Take("session.QuerySessionInformation", code)) return Fail(code);
  const Machine m = LoadMachine();
  const SessionInfo* s = Find(m, session);
  if (!s) return Fail(err::kFileNotFound);
  *state = s->state;
  return true;
}

bool EnumerateSessions(std::vector<SessionInfo>* sessions) {
  uint32_t code = 0;
  if (fault::Take("session.EnumerateSessions", code)) return Fail(code);
  *sessions = LoadMachine().sessions;
  return true;
}

bool QueryUserToken(uint32_t session, UserToken* token) {
  uint32_t code = 0;
  if (fault::Take("session.QueryUserToken", code)) return Fail(code);
  // Checked before the session is looked up, so a caller without the system account gets this
  // error even for an unknown session.
  if (!HasSystemAccount()) return Fail(kPrivilegeNotHeld);
  const Machine m = LoadMachine();
  const SessionInfo* s = Find(m, session);
  if (!s) return Fail(err::kFileNotFound);
  if (s->user.empty()) return Fail(kNoToken);
  UserToken t;
  t.valid = true;
  t.session = s->id;
  t.user = s->user;
  t.display = s->display;
  t.waylandDisplay = s->waylandDisplay;
  // The result is ignored on purpose: a user without a local account still gets a valid token.
  // hasAccount then steers the home folder, and the start is merely recorded.
  LookUpAccount(s->user, t);
  *token = t;
  return true;
}

bool CreateEnvironmentBlock(const UserToken& token, Environment* environment) {
  uint32_t code = 0;
  if (fault::Take("session.CreateEnvironmentBlock", code)) return Fail(code);
  if (!token.valid) return Fail(err::kInvalidHandle);
  Environment env;
  // A user without an account gets a home inside the machine folder, for example drive/Users/anna
  // for "anna".
  const std::wstring home = token.hasAccount
                                ? cp::Wide(token.home)
                                : cp::Wide(machine::Path("drive/Users/" + cp::Utf8(token.user)));
  env.push_back(L"HOME=" + home);
  env.push_back(L"USER=" + token.user);
  env.push_back(L"LOGNAME=" + token.user);
  env.push_back(L"SHELL=" + (token.hasAccount ? cp::Wide(token.shell) : L"/bin/sh"));
  env.push_back(L"PATH=" + cp::Wide(token.hasAccount && token.uid == 0 ? kRootPath : kDefaultPath));
  if (token.hasAccount) env.push_back(L"XDG_RUNTIME_DIR=/run/user/" + std::to_wstring(token.uid));
  if (!token.display.empty()) env.push_back(L"DISPLAY=" + token.display);
  if (!token.waylandDisplay.empty()) env.push_back(L"WAYLAND_DISPLAY=" + token.waylandDisplay);
  env.push_back(cp::Wide(std::string(machine::kEnvVariable) + "=" + machine::Root()));
  *environment = env;
  return true;
}

bool CreateProcessAsUser(const UserToken& token, const std::wstring& commandLine,
                         const Environment* environment, ProcessInfo* process) {
  uint32_t code = 0;
  if (fault::Take("session.CreateProcessAsUser", code)) return Fail(code);
  if (!token.valid) return Fail(err::kInvalidParameter);
  const std::vector<std::wstring> args = shell::CommandLineToArgv(commandLine);
  if (commandLine.empty() || args.empty() || args[0].empty()) return Fail(err::kInvalidParameter);

  std::vector<std::string> envText;
  if (environment) {
    for (const auto& e : *environment) envText.push_back(cp::Utf8(e));
  } else {
    // A null environment means the child gets a copy of this process's own.
    for (char** e = environ; e && *e; ++e) envText.emplace_back(*e);
  }

  // A real start needs either a token for the user already running this process or root, which can
  // switch to it. With effective id 1000 and a token for 1001, or a token without an account, the
  // start is only recorded.
  const bool self = token.hasAccount && token.uid == ::geteuid();
  const bool changeUser = !self && token.hasAccount && ::geteuid() == 0;
  if (!self && !changeUser) {
    if (!Record(token, commandLine, envText)) return false;
    *process = ProcessInfo{};
    // A recorded start looks like a process that has already ended with code 0, so WaitForProcess
    // succeeds at once.
    process->valid = true;
    process->recorded = true;
    process->ended = true;
    process->exitCode = 0;
    return true;
  }

  // Groups, arguments and environment are prepared before the fork, since allocating memory or
  // reading the group database is not async-signal-safe in the child.
  std::vector<gid_t> groups;
  if (changeUser) {
    const std::string name = cp::Utf8(token.user);
    int count = 64;
    groups.resize(static_cast<size_t>(count));
    // When the array is too small, getgrouplist fails and sets `count` to the number needed: for
    // 70 groups the first call fails with 64 entries and the second has room. If that fails too,
    // only the token's primary group is used.
    if (::getgrouplist(name.c_str(), token.gid, groups.data(), &count) < 0) {
      groups.resize(static_cast<size_t>(count));
      if (::getgrouplist(name.c_str(), token.gid, groups.data(), &count) < 0) count = 0;
    }
    groups.resize(static_cast<size_t>(count));
    if (groups.empty()) groups.push_back(token.gid);
  }
  std::vector<std::string> argvText;
  for (const auto& a : args) argvText.push_back(cp::Utf8(a));
  std::vector<char*> argv = Pointers(argvText);
  std::vector<char*> envp = Pointers(envText);

  int report[2];
  // Close-on-exec is what lets the parent recognise a successful start: the child's write end
  // vanishes with execve.
  if (::pipe2(report, O_CLOEXEC) != 0) return Fail(SetLastErrorFromErrno(errno));
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return Fail(FromErrno(e));
  }
  if (pid == 0)
    RunChild(report[1], argvText[0].c_str(), argv.data(), envp.data(), changeUser, token, groups);
  ::close(report[1]);
  // The parent has closed its own write end by now; with it open, the read would never see end of
  // file. The read blocks until the child has either executed the program (0 bytes) or reported
  // its errno.
  int childErrno = 0;
  ssize_t n;
  while ((n = ::read(report[0], &childErrno, sizeof childErrno)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  // A full errno means the program never ran. The child is exiting, so it is collected here and
  // the caller gets no process to close.
  if (n == static_cast<ssize_t>(sizeof childErrno)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return Fail(FromErrno(childErrno));
  }
  *process = ProcessInfo{};
  process->valid = true;
  process->pid = pid;
  // A process descriptor (close-on-exec by nature) to poll for its end.
  process->pidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  return true;
}

// False means an invalid process, with the last error set, or that time ran out, for which this
// function sets no error itself. A child that has already ended is noticed before any waiting.
bool WaitForProcess(ProcessInfo& process, uint64_t ms) {
  if (!process.valid) return Fail(err::kInvalidHandle);
  Collect(process);
  if (process.ended) return true;
  const uint64_t deadline = clock::Deadline(ms);
  // Negative when pidfd_open failed, for example on a kernel without it; the loop further down
  // then takes over.
  if (process.pidFd >= 0) {
    pollfd fd{process.pidFd, POLLIN, 0};
    while (!process.ended) {
      const int r = clock::Poll(&fd, 1, deadline);
      // Collecting before looking at `r` still catches a child that ended just as the time ran
      // out.
      Collect(process);
      if (r <= 0) break;
    }
    return process.ended;
  }
  // Without a process descriptor: look again every scaled 10 ms.
  while (!process.ended && clock::Ticks() < deadline) {
    clock::SleepFor(10);
    Collect(process);
  }
  return process.ended;
}

bool GetExitCodeProcess(ProcessInfo& process, uint32_t* exitCode) {
  if (!process.valid) return Fail(err::kInvalidHandle);
  Collect(process);
  *exitCode = process.ended ? process.exitCode : kStillActive;
  return true;
}

// Does not end a running child; it only hands the collecting over to Reap. Because the ProcessInfo
// is reset, a second call does nothing.
void CloseProcess(ProcessInfo& process) {
  if (!process.valid) return;
  Collect(process);
  if (!process.ended && !process.recorded) Reap(process.pid);
  if (process.pidFd >= 0) ::close(process.pidFd);
  process = ProcessInfo{};
}

}  // namespace plat::session

namespace plat::test {

// Replaces the whole file in the form LoadMachine reads. kNoSession is left out, since a missing
// console line loads as just that.
void SetSessions(const std::vector<plat::session::SessionInfo>& sessions, uint32_t console) {
  using plat::text::EscapeValue;
  using plat::text::kTabs;
  std::string text;
  if (console != plat::session::kNoSession) text += "console=" + std::to_string(console) + "\n";
  for (const auto& s : sessions)
    text += "session=" + std::to_string(s.id) + "\t" +
            std::to_string(static_cast<uint32_t>(s.state)) + "\t" +
            EscapeValue(plat::cp::Utf8(s.user), kTabs) + "\t" +
            EscapeValue(plat::cp::Utf8(s.display), kTabs) + "\t" +
            EscapeValue(plat::cp::Utf8(s.waylandDisplay), kTabs) + "\n";
  const std::string path = plat::machine::Path(plat::session::kSessionsFile);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  ssize_t ignored = ::write(fd, text.data(), text.size());
  (void)ignored;
  ::close(fd);
}

// Ties the setting to the current machine folder, so it has to be called again after the folder
// changes.
void SetSystemAccount(bool system) {
  std::lock_guard<std::mutex> lock(plat::session::g_accountLock);
  plat::session::g_systemAccountMachine = plat::machine::Root();
  plat::session::g_systemAccount = system;
}

// Reads back what Record wrote; without a file the list is empty.
std::vector<RecordedStart> RecordedStarts() {
  std::vector<RecordedStart> out;
  std::string text;
  if (!plat::session::ReadText(plat::machine::Path(plat::session::kStartedFile), text)) return out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string session, user, command, folder, entry;
    // Splitting at blanks is possible because the fields were escaped when written. Lines with
    // fewer than four fields are skipped, and whatever follows the fourth is environment.
    if (!(words >> session >> user >> command >> folder)) continue;
    RecordedStart r;
    plat::session::ParseId(session, r.session);
    r.user = plat::text::UnescapeField(user);
    r.commandLine = plat::text::UnescapeField(command);
    // Uses the same splitter as CreateProcessAsUser, so the arguments match what a real start
    // would have passed.
    r.arguments = plat::shell::CommandLineToArgv(r.commandLine);
    r.currentFolder = plat::text::UnescapeField(folder);
    while (words >> entry) r.environment.push_back(plat::text::UnescapeField(entry));
    out.push_back(r);
  }
  return out;
}

}  // namespace plat::test
