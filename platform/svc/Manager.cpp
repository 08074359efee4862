// The manager side of the simulated service control manager.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "platform/clock/Clock.h"
#include "platform/core/Error.h"
#include "platform/core/Fault.h"
#include "platform/core/Machine.h"
#include "platform/cp/CodePage.h"
#include "platform/shell/Folders.h"
#include "platform/svc/Channel.h"
#include "platform/svc/Service.h"
#include "platform/svc/Store.h"
#include "platform/sys/SysInfo.h"

extern char** environ;

namespace plat::svc {

using namespace detail;

namespace {

constexpr uint32_t kRpcServerUnavailable = 1722;  // RPC_S_SERVER_UNAVAILABLE
constexpr uint32_t kGenericRead = 0x80000000;

// What a caller that is not elevated may ask for.
constexpr uint32_t kManagerRightsOfEveryone = SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE |
                                              SC_MANAGER_QUERY_LOCK_STATUS | READ_CONTROL |
                                              kGenericRead;
constexpr uint32_t kServiceRightsOfEveryone =
    SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_ENUMERATE_DEPENDENTS |
    SERVICE_INTERROGATE | SERVICE_USER_DEFINED_CONTROL | READ_CONTROL | kGenericRead;

// The fixed descriptor on which a service's process finds its run lock.
constexpr int kLockFd = 3;

// What an open handle stands for. The access is fixed when the handle is opened and compared with
// the right each call needs. A service is held by key only, so its record is read afresh on every
// use and the handle may outlive the service.
struct HandleData {
  bool manager = false;
  uint32_t access = 0;
  std::string key;  // services only
};

// Guards both the table and the counter below. It is held only for the table access itself, not
// while records are read.
std::mutex g_handleLock;
std::map<ScHandle, HandleData> g_handles;
// Incremented before use, so the first handle is 0x5C001 and 0 stays free to mean failure. The
// counter does not go back when a handle is closed, so a stale handle does not come to name a
// later one.
ScHandle g_nextHandle = 0x5C000;

// Guards the processes this process has spawned and not yet collected.
std::mutex g_childLock;
std::set<pid_t> g_children;

bool Fail(uint32_t code) {
  SetLastError(code);
  return false;
}

ScHandle FailHandle(uint32_t code) {
  SetLastError(code);
  return 0;
}

// Mind the sense: true means that a fault was injected and the last error is set, so the caller
// must return its failure value at once.
bool Faulted(const char* op) {
  uint32_t code = 0;
  if (!fault::Take(op, code)) return false;
  SetLastError(code);
  return true;
}

ScHandle NewHandle(const HandleData& data) {
  std::lock_guard<std::mutex> lock(g_handleLock);
  ScHandle h = ++g_nextHandle;
  g_handles[h] = data;
  return h;
}

// A handle of the wrong kind counts as unknown: a service handle passed where a manager is wanted
// gives kInvalidHandle. The data is copied out so that the caller works without the lock.
bool Lookup(ScHandle h, bool manager, HandleData& out) {
  std::lock_guard<std::mutex> lock(g_handleLock);
  auto it = g_handles.find(h);
  if (it == g_handles.end() || it->second.manager != manager) return false;
  out = it->second;
  return true;
}

// A service handle with `right`: 0 and the record, or the error.
uint32_t ServiceFor(ScHandle h, uint32_t right, std::string& key, Record& record) {
  HandleData data;
  if (!Lookup(h, false, data)) return plat::err::kInvalidHandle;
  // Every bit of `right` must have been granted at opening; a part of them is not enough.
  if ((data.access & right) != right) return plat::err::kAccessDenied;
  key = data.key;
  // A record removed since the handle was opened shows up here as an error, which
  // QueryServiceStatusEx turns into a stopped status.
  return LoadRecord(key, record);
}

// Collects the service processes this process started that have ended.
void ReapChildren() {
  std::lock_guard<std::mutex> lock(g_childLock);
  for (auto it = g_children.begin(); it != g_children.end();) {
    int status = 0;
    // Asks for each known process by number instead of for any child, so children that the host
    // program started by other means keep their exit status. A result of 0 means still running and
    // keeps the entry; ECHILD means that somebody else has collected it.
    pid_t r = ::waitpid(*it, &status, WNOHANG);
    if (r == *it || (r < 0 && errno == ECHILD))
      it = g_children.erase(it);
    else
      ++it;
  }
}

std::string RealPathOf(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return {};
  return buf;
}

// The slash after the root is required, so "/opt/app" covers "/opt/app/run" but not
// "/opt/apple/run". The root itself is not under itself.
bool Under(const std::string& path, const std::string& root) {
  return !root.empty() && path.size() > root.size() + 1 &&
         path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

// The folders whose programs may be registered.
std::vector<std::string> FamilyFolders() {
  // Roots are resolved like the program's path, since Under compares plain text and a symbolic
  // link in either would spoil the match. Folders that do not exist are left out.
  std::vector<std::string> out;
  for (int csidl : {plat::shell::CSIDL_PROGRAM_FILES, plat::shell::CSIDL_PROGRAM_FILESX86}) {
    std::wstring folder;
    if (plat::shell::GetFolderPath(csidl, folder) == 0) {
      std::string real = RealPathOf(cp::Utf8(folder));
      if (!real.empty()) out.push_back(real);
    }
  }
#ifdef KC_BUILD_BIN_DIR
  std::string bin = RealPathOf(KC_BUILD_BIN_DIR);
  if (!bin.empty()) out.push_back(bin);
#endif
  return out;
}

// Checks that `program` is one of the family's programs; 0 and its real
// path, or the error.
uint32_t CheckProgram(const std::wstring& program, std::string& real) {
  std::string path = cp::Utf8(program);
  if (path.empty() || path[0] != '/') return plat::err::kInvalidParameter;
  // Links are resolved before the folder test, so a link inside a family folder is judged by the
  // file it leads to. The resolved path is also the one that Spawn runs.
  real = RealPathOf(path);
  if (real.empty()) return errno == ENOENT ? plat::err::kFileNotFound : FromErrno(errno);
  struct stat st {};
  if (::stat(real.c_str(), &st) != 0) return FromErrno(errno);
  // Only a regular file that its owner may execute and that neither group nor others may write:
  // mode 0755 passes, 0775 does not, as 0775 & 022 is 020.
  if (!S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0 || (st.st_mode & 022) != 0)
    return plat::err::kAccessDenied;
  for (const auto& root : FamilyFolders())
    if (Under(real, root)) return 0;
  return plat::err::kAccessDenied;
}

bool ValidTypes(uint32_t serviceType, uint32_t startType) {
  // The interactive flag may come with either type. What remains must equal one type exactly, so
  // both types together are refused.
  uint32_t type = serviceType & ~SERVICE_INTERACTIVE_PROCESS;
  if (type != SERVICE_WIN32_OWN_PROCESS && type != SERVICE_WIN32_SHARE_PROCESS) return false;
  return startType == SERVICE_AUTO_START || startType == SERVICE_DEMAND_START ||
         startType == SERVICE_DISABLED;
}

// Whether following dependencies from `start` (with `records` by key) comes
// back to `start`.
bool HasCycle(const std::map<std::string, Record>& records, const std::string& start) {
  // Keys already visited. They end the search when the records hold a cycle that does not pass
  // through `start`; such a cycle is not reported.
  std::set<std::string> seen;
  std::function<bool(const std::string&)> visit = [&](const std::string& key) {
    auto it = records.find(key);
    if (it == records.end()) return false;
    for (const auto& d : it->second.config.dependencies) {
      std::string dk = KeyOf(d);
      // Tested before `seen`, as coming back to `start` is the answer sought. With A depending on
      // B and B on A, visiting A leads to B, whose dependency A equals `start`: true.
      if (dk == start) return true;
      if (dk.empty() || !seen.insert(dk).second) continue;
      if (visit(dk)) return true;
    }
    return false;
  };
  return visit(start);
}

// Checks a new or changed record against the others; 0 or the error.
uint32_t Validate(const Record& record, std::string& realProgram) {
  const ServiceConfig& c = record.config;
  std::string key = KeyOf(c.name);
  if (key.empty() || c.displayName.size() > 256) return err::kInvalidName;
  if (!ValidTypes(c.serviceType, c.startType)) return plat::err::kInvalidParameter;
  for (const auto& d : c.dependencies)
    if (KeyOf(d).empty()) return err::kInvalidName;
  if (uint32_t e = CheckProgram(c.program, realProgram)) return e;
  std::map<std::string, Record> records;
  for (const auto& r : AllRecords()) records[KeyOf(r.config.name)] = r;
  const std::wstring name = Fold(c.name);
  const std::wstring display = Fold(c.displayName.empty() ? c.name : c.displayName);
  for (const auto& [k, r] : records) {
    // A changed service must not clash with its own stored record.
    if (k == key) continue;
    const std::wstring otherDisplay =
        Fold(r.config.displayName.empty() ? r.config.name : r.config.displayName);
    // Names and display names share one space, compared in folded form. A service without a
    // display name counts its name as one, so no other service can take that name for display.
    if (display == Fold(r.config.name) || display == otherDisplay || name == otherDisplay)
      return err::kDuplicateServiceName;
  }
  // The candidate is not saved yet, so it takes its place among the stored records here; otherwise
  // the search would follow its old dependencies or none.
  records[key] = record;
  if (HasCycle(records, key)) return err::kCircularDependency;
  return 0;
}

// The services that depend on `key`, a dependent before what it depends on.
std::vector<Record> Dependents(const std::string& key) {
  std::map<std::string, Record> records;
  for (const auto& r : AllRecords()) records[KeyOf(r.config.name)] = r;
  std::vector<Record> out;
  // Holds `key` from the start, so the service is not listed as its own dependent, and each other
  // service is listed once even when several paths lead to it.
  std::set<std::string> seen{key};
  std::function<void(const std::string&)> visit = [&](const std::string& k) {
    for (const auto& [dk, r] : records) {
      bool depends = false;
      for (const auto& d : r.config.dependencies) depends = depends || KeyOf(d) == k;
      if (!depends || !seen.insert(dk).second) continue;
      // Visiting before appending gives the order. If B depends on A and C on B, the call for A
      // finds B, visits it and appends C first, then B. Stopping in list order thus leaves no
      // dependent without what it needs.
      visit(dk);
      out.push_back(r);
    }
  };
  visit(key);
  return out;
}

// Removes the record of a service marked for deletion once it has stopped.
void SweepIfDeleted(const std::string& key, const Record& record) {
  // DeleteService only marks a service that is not stopped, so the removal happens here, when
  // OpenService, ControlService or QueryServiceStatusEx next meets it stopped. The first two tests
  // spare the lock in the common case.
  if (!record.deletePending) return;
  if (EffectiveStatus(record, key, nullptr).currentState != SERVICE_STOPPED) return;
  StoreLock lock;
  // Read again under the lock: since the caller loaded its record, another process may have
  // removed the service or created a new one of the same name.
  Record again;
  if (LoadRecord(key, again) == 0 && again.deletePending &&
      EffectiveStatus(again, key, nullptr).currentState == SERVICE_STOPPED)
    RemoveRecord(key);
}

std::vector<std::string> ChildEnvironment(const std::string& key, const Record& record) {
  // Matched as prefixes, so the first entry covers every variable that begins with it. A service
  // may itself start services; its own name and lock number must not reach them beside the values
  // added below. The loader's variables of the starter are kept from the service too.
  static const char* dropped[] = {"KC_SERVICE_",
                                  "KC_MACHINE=", "LD_PRELOAD=", "LD_LIBRARY_PATH=", "LD_AUDIT="};
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    bool drop = false;
    for (const char* d : dropped) drop = drop || std::strncmp(*e, d, std::strlen(d)) == 0;
    if (!drop) env.emplace_back(*e);
  }
  (void)key;
  env.push_back(std::string(machine::kEnvVariable) + "=" + machine::Root());
  env.push_back("KC_SERVICE_NAME=" + cp::Utf8(record.config.name));
  env.push_back("KC_SERVICE_LOCK_FD=" + std::to_string(kLockFd));
  return env;
}

// The pointers lead into the strings' own buffers, so `texts` must stay alive and unchanged until
// the spawn is done. The closing null is what exec-style calls expect.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Starts the service's process and waits for its dispatcher; 0 or the error.
uint32_t Spawn(const std::string& key, const Record& record, const std::string& program,
               const std::vector<std::wstring>& args) {
  int lockFd = ::open(LockPath(key).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lockFd < 0) return FromErrno(errno);
  // Descriptor 3 is where the child wants the lock. A plain dup2 of 3 onto itself makes no copy
  // and leaves close-on-exec set, so the lock is first moved to 10 or above.
  if (lockFd == kLockFd) {
    int moved = ::fcntl(lockFd, F_DUPFD_CLOEXEC, 10);
    ::close(lockFd);
    lockFd = moved;
    if (lockFd < 0) return FromErrno(errno);
  }
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  // An open-file-description lock belongs to the open file and not to the process, so the child's
  // copy of the descriptor keeps it after the starter has closed its own. The call does not wait:
  // EAGAIN or EACCES means that another holder exists.
  if (::fcntl(lockFd, F_OFD_SETLK, &fl) != 0) {
    int e = errno;
    ::close(lockFd);
    return e == EAGAIN || e == EACCES ? err::kServiceAlreadyRunning : FromErrno(e);
  }

  UpdateState(key, [&](State& s) {
    // Starts from an empty state, as a `connected` left by the previous run would end the wait
    // below at once. It must be written before the spawn, because the child's dispatcher reads its
    // start arguments from it.
    s = State{};
    s.status.serviceType = record.config.serviceType;
    s.status.currentState = SERVICE_START_PENDING;
    s.startArgs = args;
  });

  // Only the configured arguments go on the command line; those given to StartService travel in
  // the state and reach the service's main function.
  std::vector<std::string> argvText{program};
  for (const auto& a : record.config.arguments) argvText.push_back(cp::Utf8(a));
  std::vector<std::string> envText = ChildEnvironment(key, record);
  std::vector<char*> argv = Pointers(argvText);
  std::vector<char*> envp = Pointers(envText);
  std::string folder = program.substr(0, program.find_last_of('/'));
  // A program directly in the root folder, such as "/run", leaves an empty text here.
  if (folder.empty()) folder = "/";

  // The child carries out the file actions in the order they are added. The lock goes to
  // descriptor 3 before anything else is opened or closed, output is opened before it is copied to
  // descriptor 2, and closing from 4 upwards comes after the copying, as the lock's source lies
  // there.
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  ::posix_spawn_file_actions_adddup2(&actions, lockFd, kLockFd);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // A service has no console: what it writes goes to its output file, never
  // to the starter's streams (a starter reading those through a pipe would
  // wait for the service's whole life).
  const std::string output = RuntimeFolder() + "/" + key + ".out";
  ::posix_spawn_file_actions_addopen(&actions, 1, output.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0600);
  ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
  ::posix_spawn_file_actions_addclosefrom_np(&actions, kLockFd + 1);
  ::posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  // Blocked and ignored signals survive an exec, so the child gets an empty mask and default
  // actions whatever the starting thread had set.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &all);
  ::posix_spawnattr_setflags(&attr,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    // posix_spawn returns the error number itself, so `rc` is converted and not errno.
    uint32_t code = FromErrno(rc);
    UpdateState(key, [&](State& s) {
      // The state already says START_PENDING and no process will ever correct it, so the failure
      // is recorded here.
      s.status.currentState = SERVICE_STOPPED;
      s.status.win32ExitCode = code;
    });
    ::close(lockFd);
    return code;
  }
  {
    std::lock_guard<std::mutex> lock(g_childLock);
    g_children.insert(pid);
  }
  // The child's dispatcher records its own process number as well; both write the same value, so
  // their order does not matter.
  UpdateState(key, [&](State& s) { s.processId = static_cast<uint32_t>(pid); });
  ::close(lockFd);  // the process holds the lock from now on

  const uint64_t deadline = RealNowMs() + HandshakeLimitMs();
  for (;;) {
    State state;
    // Success means that the dispatcher has connected, not that the service runs: it may well be
    // in START_PENDING still, which is why dependencies go through WaitUntilRunning as well.
    if (ReadState(key, state) && state.connected) return 0;
    // Ends the wait early for a program that exits without connecting, instead of using up the
    // whole limit.
    if (!IsAlive(key)) return err::kServiceRequestTimeout;
    if (RealNowMs() >= deadline) break;
    RealSleep(2);
  }
  // It never connected: end it, as the manager does with a service program
  // that does not answer.
  ::kill(pid, SIGKILL);
  // Does not wait, so a process that is still dying stays in the set until a later call collects
  // it.
  ReapChildren();
  return err::kServiceRequestTimeout;
}

uint32_t StartLocked(const std::string& key, const std::vector<std::wstring>& args,
                     std::set<std::string>& starting);

// Waits until the started dependency runs; false when it does not.
bool WaitUntilRunning(const std::string& key) {
  Record record;
  uint32_t lastCheckPoint = 0;
  uint64_t since = RealNowMs();
  for (;;) {
    if (LoadRecord(key, record) != 0) return false;
    ServiceStatus s = EffectiveStatus(record, key, nullptr);
    if (s.currentState == SERVICE_RUNNING) return true;
    if (s.currentState != SERVICE_START_PENDING) return false;
    // Each new check point renews the patience. With a limit of 30 s, a service that reports
    // progress every 20 s may take minutes, while one silent for longer than the limit fails.
    if (s.checkPoint != lastCheckPoint) {
      lastCheckPoint = s.checkPoint;
      since = RealNowMs();
    } else if (RealNowMs() - since > HandshakeLimitMs()) {
      return false;
    }
    plat::clock::SleepFor(200);
  }
}

uint32_t StartLocked(const std::string& key, const std::vector<std::wstring>& args,
                     std::set<std::string>& starting) {
  Record record;
  if (uint32_t e = LoadRecord(key, record)) return e;
  if (record.deletePending) return err::kServiceMarkedForDelete;
  if (record.config.startType == SERVICE_DISABLED) return err::kServiceDisabled;
  if (EffectiveStatus(record, key, nullptr).currentState != SERVICE_STOPPED)
    return err::kServiceAlreadyRunning;
  // A process that has reported itself stopped may still be on its way out.
  for (const uint64_t until = RealNowMs() + HandshakeLimitMs(); IsAlive(key);) {
    if (RealNowMs() >= until) return err::kServiceAlreadyRunning;
    RealSleep(2);
  }
  if (record.system) {
    // A system service has no process here; running is just a flag in its record, so neither its
    // program nor its dependencies are looked at.
    record.systemRunning = true;
    return SaveRecord(record);
  }
  starting.insert(key);
  for (const auto& dependency : record.config.dependencies) {
    std::string dk = KeyOf(dependency);
    Record dr;
    if (dk.empty() || LoadRecord(dk, dr) != 0 || dr.deletePending)
      return err::kServiceDependencyDeleted;
    if (starting.count(dk)) return err::kCircularDependency;
    ServiceStatus ds = EffectiveStatus(dr, dk, nullptr);
    if (ds.currentState == SERVICE_RUNNING) continue;
    if (ds.currentState == SERVICE_STOPPED) {
      uint32_t e = StartLocked(dk, {}, starting);
      if (e == err::kCircularDependency) return e;
      // An error of "already running" is let through, as the wait below decides whether the
      // dependency really runs. Other failures are reported as the dependency's, not as the
      // service's own.
      if (e != 0 && e != err::kServiceAlreadyRunning) return err::kServiceDependencyFail;
    } else if (ds.currentState != SERVICE_START_PENDING) {
      return err::kServiceDependencyFail;
    }
    if (!WaitUntilRunning(dk)) return err::kServiceDependencyFail;
  }
  std::string program;
  // Checked at each start and not only at registration, as the file or its mode may have changed
  // in between.
  if (uint32_t e = CheckProgram(record.config.program, program)) return e;
  return Spawn(key, record, program, args);
}

uint32_t RightForControl(uint32_t control) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
      return SERVICE_STOP;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
      return SERVICE_PAUSE_CONTINUE;
    case SERVICE_CONTROL_INTERROGATE:
      return SERVICE_INTERROGATE;
    default:
      // User-defined controls run from 128 to 255 inclusive. The 0 stands for a control that
      // callers may not send, which ControlService refuses with kInvalidParameter; device events
      // thus go out only through BroadcastDeviceInterfaceEvent.
      return control >= 128 && control <= 255 ? SERVICE_USER_DEFINED_CONTROL : 0;
  }
}

}  // namespace

uint32_t CheckFamilyProgram(const std::wstring& program) {
  std::string real;
  return CheckProgram(program, real);
}

ScHandle OpenSCManager(const std::wstring& machineName, uint32_t access) {
  if (Faulted("svc.OpenSCManager")) return 0;
  ReapChildren();
  std::wstring m = machineName;
  while (!m.empty() && m[0] == L'\\') m.erase(0, 1);
  // With its leading backslashes gone, an empty name means this machine, and another name must
  // match the computer's own in folded form.
  if (!m.empty() && Fold(m) != Fold(plat::sys::GetComputerName()))
    return FailHandle(kRpcServerUnavailable);
  // Elevation is asked for only when a handle is opened. The granted access stays in the handle,
  // and later calls test that alone.
  if ((access & ~kManagerRightsOfEveryone) != 0 && !plat::sys::IsElevated())
    return FailHandle(plat::err::kAccessDenied);
  HandleData data;
  data.manager = true;
  data.access = access;
  return NewHandle(data);
}

ScHandle OpenService(ScHandle manager, const std::wstring& name, uint32_t access) {
  if (Faulted("svc.OpenService")) return 0;
  ReapChildren();
  HandleData m;
  if (!Lookup(manager, true, m)) return FailHandle(plat::err::kInvalidHandle);
  std::string key = KeyOf(name);
  if (key.empty()) return FailHandle(err::kInvalidName);
  Record record;
  if (uint32_t e = LoadRecord(key, record)) return FailHandle(e);
  // May remove a service that was marked for deletion and has stopped since, hence the second
  // load. One that still runs can be opened even though it is marked.
  SweepIfDeleted(key, record);
  if (LoadRecord(key, record) != 0) return FailHandle(err::kServiceDoesNotExist);
  if ((access & ~kServiceRightsOfEveryone) != 0 && !plat::sys::IsElevated())
    return FailHandle(plat::err::kAccessDenied);
  HandleData data;
  data.access = access;
  data.key = key;
  return NewHandle(data);
}

ScHandle CreateService(ScHandle manager, const ServiceConfig& config, uint32_t access) {
  if (Faulted("svc.CreateService")) return 0;
  HandleData m;
  if (!Lookup(manager, true, m)) return FailHandle(plat::err::kInvalidHandle);
  if ((m.access & SC_MANAGER_CREATE_SERVICE) == 0) return FailHandle(plat::err::kAccessDenied);
  if ((access & ~kServiceRightsOfEveryone) != 0 && !plat::sys::IsElevated())
    return FailHandle(plat::err::kAccessDenied);
  Record record;
  record.config = config;
  std::string real;
  // Held from the search for an existing record to the save, so two processes creating the same
  // name cannot both find it free.
  StoreLock lock;
  std::string key = KeyOf(config.name);
  Record existing;
  // An empty key, from a name that is not valid, skips this test and is refused by Validate.
  if (!key.empty() && LoadRecord(key, existing) == 0)
    return FailHandle(existing.deletePending ? err::kServiceMarkedForDelete : err::kServiceExists);
  if (uint32_t e = Validate(record, real)) return FailHandle(e);
  // A state left by an earlier service of this name does not belong to it.
  ::unlink(StatePath(key).c_str());
  if (uint32_t e = SaveRecord(record)) return FailHandle(e);
  HandleData data;
  data.access = access;
  data.key = key;
  return NewHandle(data);
}

bool DeleteService(ScHandle service) {
  std::string key;
  Record record;
  if (uint32_t e = ServiceFor(service, DELETE, key, record)) return Fail(e);
  StoreLock lock;
  // ServiceFor read the record without the lock, so it is loaded again before a decision rests on
  // it.
  if (LoadRecord(key, record) != 0) return Fail(err::kServiceDoesNotExist);
  if (record.deletePending) return Fail(err::kServiceMarkedForDelete);
  if (EffectiveStatus(record, key, nullptr).currentState == SERVICE_STOPPED) {
    RemoveRecord(key);
    return true;
  }
  // A service that is not stopped keeps its record for now. The mark makes StartLocked,
  // ChangeServiceConfig and a second deletion refuse it until SweepIfDeleted removes it.
  record.deletePending = true;
  if (uint32_t e = SaveRecord(record)) return Fail(e);
  return true;
}

bool ChangeServiceConfig(ScHandle service, const ServiceConfigChange& change) {
  std::string key;
  Record record;
  if (uint32_t e = ServiceFor(service, SERVICE_CHANGE_CONFIG, key, record)) return Fail(e);
  StoreLock lock;
  if (LoadRecord(key, record) != 0) return Fail(err::kServiceDoesNotExist);
  if (record.deletePending) return Fail(err::kServiceMarkedForDelete);
  if (record.system) return Fail(plat::err::kAccessDenied);
  // Refers to the local copy, so a change that Validate refuses leaves the stored record as it
  // was. A new program takes effect at the next start, when Spawn reads it.
  ServiceConfig& c = record.config;
  if (change.serviceType != SERVICE_NO_CHANGE) c.serviceType = change.serviceType;
  if (change.startType != SERVICE_NO_CHANGE) c.startType = change.startType;
  if (change.errorControl != SERVICE_NO_CHANGE) c.errorControl = change.errorControl;
  if (change.changeProgram) {
    c.program = change.program;
    c.arguments = change.arguments;
  }
  if (change.changeDependencies) c.dependencies = change.dependencies;
  if (change.changeDisplayName) c.displayName = change.displayName;
  std::string real;
  if (uint32_t e = Validate(record, real)) return Fail(e);
  if (uint32_t e = SaveRecord(record)) return Fail(e);
  return true;
}

bool QueryServiceConfig(ScHandle service, ServiceConfig& config) {
  std::string key;
  Record record;
  if (uint32_t e = ServiceFor(service, SERVICE_QUERY_CONFIG, key, record)) return Fail(e);
  config = record.config;
  if (config.displayName.empty()) config.displayName = config.name;
  return true;
}

bool CloseServiceHandle(ScHandle handle) {
  std::lock_guard<std::mutex> lock(g_handleLock);
  if (g_handles.erase(handle) == 0) return Fail(plat::err::kInvalidHandle);
  return true;
}

bool StartService(ScHandle service, const std::vector<std::wstring>& args) {
  if (Faulted("svc.StartService")) return false;
  ReapChildren();
  std::string key;
  Record record;
  if (uint32_t e = ServiceFor(service, SERVICE_START, key, record)) return Fail(e);
  // Held through the whole start, with the dependencies and the waits for their processes, so
  // other calls that need the store lock may wait as long.
  StoreLock lock;
  std::set<std::string> starting;
  if (uint32_t e = StartLocked(key, args, starting)) return Fail(e);
  return true;
}

bool ControlService(ScHandle service, uint32_t control, ServiceStatus& status) {
  if (Faulted("svc.ControlService")) return false;
  ReapChildren();
  uint32_t right = RightForControl(control);
  if (right == 0) return Fail(plat::err::kInvalidParameter);
  std::string key;
  Record record;
  if (uint32_t e = ServiceFor(service, right, key, record)) return Fail(e);
  // Filled before the refusals below, so the caller learns the present state even when the control
  // is not sent.
  status = EffectiveStatus(record, key, nullptr);
  if (status.currentState == SERVICE_STOPPED) return Fail(err::kServiceNotActive);

  if (record.system) {
    if (control == SERVICE_CONTROL_STOP) {
      StoreLock lock;
      if (LoadRecord(key, record) == 0) {
        record.systemRunning = false;
        SaveRecord(record);
      }
      status = EffectiveStatus(record, key, nullptr);
      return true;
    }
    return control == SERVICE_CONTROL_INTERROGATE ? true : Fail(err::kInvalidServiceControl);
  }

  if (status.currentState == SERVICE_START_PENDING || status.currentState == SERVICE_STOP_PENDING)
    return Fail(err::kServiceCannotAcceptCtrl);
  // Stays 0 for interrogation and user-defined controls, which then pass the test whatever the
  // service accepts. A service that accepts only stop answers a pause with kInvalidServiceControl.
  uint32_t needed = control == SERVICE_CONTROL_STOP ? SERVICE_ACCEPT_STOP
                    : control == SERVICE_CONTROL_PAUSE || control == SERVICE_CONTROL_CONTINUE
                        ? SERVICE_ACCEPT_PAUSE_CONTINUE
                        : 0;
  if ((status.controlsAccepted & needed) != needed) return Fail(err::kInvalidServiceControl);
  if (control == SERVICE_CONTROL_STOP) {
    // Covers indirect dependents too. Nothing is stopped on the caller's behalf; the order that
    // EnumDependentServices returns is the one to stop them in.
    for (const auto& d : Dependents(key)) {
      if (EffectiveStatus(d, KeyOf(d.config.name), nullptr).currentState != SERVICE_STOPPED)
        return Fail(err::kDependentServicesRunning);
    }
  }

  Lines request{{"control", std::to_string(control)}, {"eventType", "0"}};
  uint32_t result = 0;
  uint32_t e = SendControl(key, request, result);
  // Read again so that the caller sees the state after the handler has run. It also explains a
  // failed exchange: if the process ended meanwhile, the error becomes kServiceNotActive.
  if (LoadRecord(key, record) == 0) status = EffectiveStatus(record, key, nullptr);
  if (e != 0) {
    if (status.currentState == SERVICE_STOPPED) return Fail(err::kServiceNotActive);
    return Fail(e);
  }
  // The exchange worked but the handler refused; its own code becomes the last error.
  if (result != 0) return Fail(result);
  SweepIfDeleted(key, record);
  return true;
}

bool QueryServiceStatus(ScHandle service, ServiceStatus& status) {
  ServiceStatusProcess s;
  if (!QueryServiceStatusEx(service, s)) return false;
  status = s.status;
  return true;
}

bool QueryServiceStatusEx(ScHandle service, ServiceStatusProcess& status) {
  if (Faulted("svc.QueryServiceStatus")) return false;
  ReapChildren();
  std::string key;
  Record record;
  uint32_t e = ServiceFor(service, SERVICE_QUERY_STATUS, key, record);
  status = ServiceStatusProcess{};
  if (e == err::kServiceDoesNotExist) {
    // A handle outlives the deletion of its service, which is then stopped.
    status.status.serviceType = SERVICE_WIN32_OWN_PROCESS;
    status.status.currentState = SERVICE_STOPPED;
    return true;
  }
  if (e != 0) return Fail(e);
  status.status = EffectiveStatus(record, key, &status.processId);
  // Comes after the status has been taken, so the caller still gets the last status of a service
  // that is removed here.
  SweepIfDeleted(key, record);
  return true;
}

bool EnumDependentServices(ScHandle service, uint32_t stateFilter, uint32_t bufferSize,
                           std::vector<EnumServiceStatus>& services, uint32_t& bytesNeeded) {
  if (Faulted("svc.EnumDependentServices")) return false;
  bytesNeeded = 0;
  services.clear();
  if (stateFilter < SERVICE_ACTIVE || stateFilter > SERVICE_STATE_ALL)
    return Fail(plat::err::kInvalidParameter);
  std::string key;
  Record record;
  if (uint32_t e = ServiceFor(service, SERVICE_ENUMERATE_DEPENDENTS, key, record)) return Fail(e);
  std::vector<EnumServiceStatus> found;
  uint64_t size = 0;
  for (const auto& d : Dependents(key)) {
    EnumServiceStatus e;
    e.serviceName = d.config.name;
    e.displayName = d.config.displayName.empty() ? d.config.name : d.config.displayName;
    e.status = EffectiveStatus(d, KeyOf(d.config.name), nullptr);
    bool active = e.status.currentState != SERVICE_STOPPED;
    // The filter is a set of bits, active 1 and inactive 2. A running dependent under filter 2
    // gives 2 & 1 = 0 and is left out.
    if (!(stateFilter & (active ? SERVICE_ACTIVE : SERVICE_INACTIVE))) continue;
    // Counts 36 bytes for an entry and both texts in UTF-16 with their closing nulls: name and
    // display name "Abc" give 36 + 8 + 8 = 52.
    size += 36 + 2 * (cp::ToUtf16(e.serviceName).size() + 1) +
            2 * (cp::ToUtf16(e.displayName).size() + 1);
    found.push_back(e);
  }
  bytesNeeded = static_cast<uint32_t>(size);
  // All or nothing: when the buffer is too small the list stays empty and `bytesNeeded` tells the
  // size for another try.
  if (size > bufferSize) return Fail(plat::err::kMoreData);
  services = found;
  return true;
}

int BroadcastDeviceInterfaceEvent(uint32_t eventType, const Guid& classGuid,
                                  const std::wstring& deviceName) {
  int delivered = 0;
  for (const auto& r : AllRecords()) {
    if (r.system) continue;
    std::string key = KeyOf(r.config.name);
    State state;
    // The state may be left over from a process that died without reporting, so `connected` alone
    // does not show that somebody listens.
    if (!ReadState(key, state) || !state.connected || !IsAlive(key)) continue;
    if (state.status.currentState == SERVICE_STOPPED) continue;
    bool wanted = state.deviceNotifyAll;
    for (const auto& g : state.deviceNotifyClasses) wanted = wanted || g == classGuid;
    if (!wanted) continue;
    Lines request{{"control", std::to_string(SERVICE_CONTROL_DEVICEEVENT)},
                  {"eventType", std::to_string(eventType)},
                  {"classGuid", GuidText(classGuid)},
                  {"name", cp::Utf8(deviceName)}};
    uint32_t result = 0;
    // Counts the services whose handler answered, whatever the answer was. They are told one after
    // another, so a slow handler delays those behind it.
    if (SendControl(key, request, result) == 0) ++delivered;
  }
  return delivered;
}

}  // namespace plat::svc

namespace plat::test {

void SetSystemService(const std::wstring& name, const std::wstring& displayName, bool running) {
  using namespace plat::svc::detail;
  Record record;
  record.config.name = name;
  record.config.displayName = displayName;
  record.system = true;
  record.systemRunning = running;
  // Saved without Validate, which would refuse a record that names no program.
  StoreLock lock;
  SaveRecord(record);
}

std::vector<plat::svc::ServiceStatus> StatusReports(const std::wstring& name) {
  using namespace plat::svc::detail;
  State state;
  if (!ReadState(KeyOf(name), state)) return {};
  return state.reports;
}

std::vector<int> ServiceProcesses() {
  plat::svc::ReapChildren();
  // Taken after ReapChildren, which locks the same non-recursive mutex itself.
  std::lock_guard<std::mutex> lock(plat::svc::g_childLock);
  return std::vector<int>(plat::svc::g_children.begin(), plat::svc::g_children.end());
}

}  // namespace plat::test
