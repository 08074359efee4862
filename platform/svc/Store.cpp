/*
 * Keeps each service record as a key=value file named after its escaped name, and its run-time
 * state as a second file in another folder. Records are replaced by rename, so readers need no
 * lock; states are rewritten in place under flock. Both pass through Lines on the way: structs
 * become pairs, pairs become text, and back. EffectiveStatus combines the record, the state and a
 * probe of a third file's lock into one status. The record functions take no lock themselves, so a
 * load, change and save must run inside one StoreLock or concurrent changes can be lost.
 */
#include "platform/svc/Store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/core/Error.h"
#include "platform/core/Machine.h"
#include "platform/cp/CodePage.h"
#include "platform/text/Record.h"

namespace plat::svc::detail {

namespace {

constexpr size_t kMaxNameLength = 256;
// Counted in bytes after escaping. With ".ini" and the temporary suffix added, a key of this
// length still fits the usual 255-byte limit for a file name.
constexpr size_t kMaxKeyLength = 200;

// A file the store may trust: a regular file of this user (or root) that
// nobody else may write.
bool Trusted(const struct stat& st) {
  // The mask 022 covers the write bits of group and others: mode 0644 passes, 0664 does not.
  return S_ISREG(st.st_mode) && (st.st_uid == ::geteuid() || st.st_uid == 0) &&
         (st.st_mode & 022) == 0;
}

// Reads by explicit offset from 0, so the descriptor's own position neither matters nor moves. On
// failure errno is left for the caller and `out` may hold part of the file.
bool ReadFd(int fd, std::string& out) {
  out.clear();
  char buf[4096];
  off_t offset = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    out.append(buf, static_cast<size_t>(n));
    offset += n;
  }
}

// A short write is continued where it stopped: if 4 of 10 bytes went out, the next call writes 6
// bytes at offset 4. It does not shorten a longer file; UpdateState truncates first for that
// reason.
bool WriteFd(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// A signal can interrupt a blocking flock, so EINTR starts the wait again.
void Flock(int fd, int op) {
  while (::flock(fd, op) != 0 && errno == EINTR) {
  }
}

// Writes the file whole or not at all: a temporary file beside it, renamed
// over it.
uint32_t WriteAtomically(const std::string& path, const std::string& bytes) {
  static std::atomic<unsigned> counter{0};
  // The process id separates processes and the counter separates calls within one, so parallel
  // writers do not share a temporary file. The name no longer ends in ".ini", which keeps
  // AllRecords from listing a leftover.
  std::string temp = path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return FromErrno(errno);
  bool ok = WriteFd(fd, bytes);
  // Saved now because close and unlink below may overwrite errno.
  int e = errno;
  // Some file systems report a failed write only at close, so this must succeed before the rename
  // replaces the old file.
  if (::close(fd) != 0 && ok) {
    ok = false;
    e = errno;
  }
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    e = errno;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    return FromErrno(e);
  }
  return 0;
}

// The keys here must match those in RecordFrom. Arguments and dependencies repeat their key, one
// line per item, and their order in the file is their order in the list.
Lines RecordLines(const Record& r) {
  Lines l;
  const ServiceConfig& c = r.config;
  l.emplace_back("name", cp::Utf8(c.name));
  l.emplace_back("displayName", cp::Utf8(c.displayName));
  l.emplace_back("kind", r.system ? "system" : "program");
  l.emplace_back("serviceType", std::to_string(c.serviceType));
  l.emplace_back("startType", std::to_string(c.startType));
  l.emplace_back("errorControl", std::to_string(c.errorControl));
  l.emplace_back("program", cp::Utf8(c.program));
  for (const auto& a : c.arguments) l.emplace_back("arg", cp::Utf8(a));
  for (const auto& d : c.dependencies) l.emplace_back("dependency", cp::Utf8(d));
  l.emplace_back("deletePending", r.deletePending ? "1" : "0");
  if (r.system) l.emplace_back("systemRunning", r.systemRunning ? "1" : "0");
  return l;
}

// A missing or malformed number takes the default given here, so a file without "startType" loads
// as a demand-start service. "systemRunning" is written just for system services; its absence
// reads as false.
Record RecordFrom(const Lines& l) {
  Record r;
  ServiceConfig& c = r.config;
  c.name = cp::Wide(Value(l, "name"));
  c.displayName = cp::Wide(Value(l, "displayName"));
  r.system = Value(l, "kind") == "system";
  c.serviceType = Number(l, "serviceType", SERVICE_WIN32_OWN_PROCESS);
  c.startType = Number(l, "startType", SERVICE_DEMAND_START);
  c.errorControl = Number(l, "errorControl", SERVICE_ERROR_NORMAL);
  c.program = cp::Wide(Value(l, "program"));
  for (const auto& a : Values(l, "arg")) c.arguments.push_back(cp::Wide(a));
  for (const auto& d : Values(l, "dependency")) c.dependencies.push_back(cp::Wide(d));
  r.deletePending = Value(l, "deletePending") == "1";
  r.systemRunning = Value(l, "systemRunning") == "1";
  return r;
}

Lines StateLines(const State& s) {
  Lines l;
  l.emplace_back("serviceType", std::to_string(s.status.serviceType));
  l.emplace_back("state", std::to_string(s.status.currentState));
  l.emplace_back("controlsAccepted", std::to_string(s.status.controlsAccepted));
  l.emplace_back("win32ExitCode", std::to_string(s.status.win32ExitCode));
  l.emplace_back("serviceSpecificExitCode", std::to_string(s.status.serviceSpecificExitCode));
  l.emplace_back("checkPoint", std::to_string(s.status.checkPoint));
  l.emplace_back("waitHint", std::to_string(s.status.waitHint));
  l.emplace_back("pid", std::to_string(s.processId));
  l.emplace_back("connected", s.connected ? "1" : "0");
  // "all" shares its key with the class GUIDs. The two cannot be confused, as GuidText output
  // starts with a brace.
  if (s.deviceNotifyAll) l.emplace_back("deviceNotify", "all");
  for (const auto& g : s.deviceNotifyClasses) l.emplace_back("deviceNotify", GuidText(g));
  for (const auto& a : s.startArgs) l.emplace_back("startArg", cp::Utf8(a));
  for (const auto& r : s.reports)
    l.emplace_back("report", std::to_string(r.serviceType) + " " + std::to_string(r.currentState) +
                                 " " + std::to_string(r.controlsAccepted) + " " +
                                 std::to_string(r.win32ExitCode) + " " +
                                 std::to_string(r.checkPoint) + " " + std::to_string(r.waitHint));
  return l;
}

// Inverse of StateLines. An empty list of lines gives a stopped state, because "state" falls back
// to SERVICE_STOPPED rather than to 0.
State StateFrom(const Lines& l) {
  State s;
  s.status.serviceType = Number(l, "serviceType");
  s.status.currentState = Number(l, "state", SERVICE_STOPPED);
  s.status.controlsAccepted = Number(l, "controlsAccepted");
  s.status.win32ExitCode = Number(l, "win32ExitCode");
  s.status.serviceSpecificExitCode = Number(l, "serviceSpecificExitCode");
  s.status.checkPoint = Number(l, "checkPoint");
  s.status.waitHint = Number(l, "waitHint");
  s.processId = Number(l, "pid");
  s.connected = Value(l, "connected") == "1";
  for (const auto& v : Values(l, "deviceNotify")) {
    Guid g{};
    if (v == "all")
      s.deviceNotifyAll = true;
    else if (ParseGuid(v, g))
      s.deviceNotifyClasses.push_back(g);
  }
  for (const auto& a : Values(l, "startArg")) s.startArgs.push_back(cp::Wide(a));
  for (const auto& v : Values(l, "report")) {
    ServiceStatus r;
    // The order of the six numbers is fixed by StateLines. "16 4 1 0 0 0" gives type 16, state 4,
    // accepted controls 1 and zeros for the rest; a line with fewer numbers is dropped.
    if (std::sscanf(v.c_str(), "%u %u %u %u %u %u", &r.serviceType, &r.currentState,
                    &r.controlsAccepted, &r.win32ExitCode, &r.checkPoint, &r.waitHint) == 6)
      s.reports.push_back(r);
  }
  return s;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Escaping the line ends in a value keeps it on one line; a raw newline would be read back as the
// start of another pair. Keys are written as they are, so they must hold neither '=' nor a
// newline.
std::string FormatLines(const Lines& lines) {
  std::string out;
  for (const auto& [k, v] : lines)
    out += k + "=" + plat::text::EscapeValue(v, plat::text::kLineEnds) + "\n";
  return out;
}

Lines ParseLines(const std::string& text) {
  Lines out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // A last line without a newline still counts; pos then passes the end and the loop stops.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    // Splits at the first '=', so "arg=a=b" gives the key "arg" and the value "a=b". Lines without
    // '=' are skipped.
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    out.emplace_back(line.substr(0, eq), plat::text::UnescapeValue(line.substr(eq + 1)));
  }
  return out;
}

std::string Value(const Lines& lines, const std::string& key, const std::string& fallback) {
  for (const auto& [k, v] : lines)
    if (k == key) return v;
  return fallback;
}

std::vector<std::string> Values(const Lines& lines, const std::string& key) {
  std::vector<std::string> out;
  for (const auto& [k, v] : lines)
    if (k == key) out.push_back(v);
  return out;
}

uint32_t Number(const Lines& lines, const std::string& key, uint32_t fallback) {
  std::string v = Value(lines, key);
  if (v.empty()) return fallback;
  char* end = nullptr;
  errno = 0;
  unsigned long long n = std::strtoull(v.c_str(), &end, 10);
  // The whole value must be a decimal number that fits 32 bits: "12x" and "4294967296" both give
  // the fallback. "-1" does too, since strtoull wraps it to a huge value.
  if (errno != 0 || *end != '\0' || n > 0xFFFFFFFFull) return fallback;
  return static_cast<uint32_t>(n);
}

// Letters outside A to Z keep their case, so names that differ in the case of an accented letter
// get different keys.
std::wstring Fold(const std::wstring& name) {
  std::wstring out = name;
  for (auto& c : out)
    if (c >= L'A' && c <= L'Z') c = c - L'A' + L'a';
  return out;
}

// Folds the name, then writes each UTF-8 byte outside a-z, 0-9, '.', '_' and '-' as '%' and two
// hex digits: "My Svc" becomes "my%20svc". As '%' is itself escaped, to "%25", two different
// folded names cannot share a key.
std::string KeyOf(const std::wstring& name) {
  if (name.empty() || name.size() > kMaxNameLength) return {};
  for (wchar_t c : name)
    if (c == L'/' || c == L'\\' || c < 0x20 || c == 0x7F) return {};
  static const char* hex = "0123456789ABCDEF";
  std::string key;
  for (unsigned char b : cp::Utf8(Fold(name))) {
    if ((b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '.' || b == '_' || b == '-') {
      key += static_cast<char>(b);
    } else {
      key += '%';
      key += hex[b >> 4];
      key += hex[b & 15];
    }
  }
  // Escaping triples a byte, so a name well under the first limit can fail here: 34 letters of two
  // UTF-8 bytes each need 204 characters.
  if (key.size() > kMaxKeyLength) return {};
  return key;
}

// The path helpers below call this or RuntimeFolder each time, so the folder is created on first
// use.
std::string StoreFolder() {
  std::string path = machine::Path("services");
  machine::EnsureFolder(path);
  return path;
}

std::string RuntimeFolder() {
  std::string path = machine::Path("run/services");
  machine::EnsureFolder(path);
  return path;
}

std::string RecordPath(const std::string& key) {
  return StoreFolder() + "/" + key + ".ini";
}
std::string StatePath(const std::string& key) {
  return RuntimeFolder() + "/" + key + ".state";
}
std::string LockPath(const std::string& key) {
  return RuntimeFolder() + "/" + key + ".lock";
}

std::string SocketName(const std::string& key) {
  // FNV-1a: a short, fixed-length name keeps the socket path within the
  // limit of a Unix socket address.
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : key) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  // The result has 23 characters whatever the key's length: "c-", 16 zero-padded hex digits and
  // ".sock".
  char buf[32];
  std::snprintf(buf, sizeof buf, "c-%016llx.sock", static_cast<unsigned long long>(h));
  return buf;
}

uint32_t LoadRecord(const std::string& key, Record& record) {
  int fd = ::open(RecordPath(key).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0)
    return errno == ENOENT || errno == ELOOP ? err::kServiceDoesNotExist : FromErrno(errno);
  struct stat st {};
  std::string text;
  // The check uses the open descriptor, not the path, so the file examined is the one that is read
  // even if the path is replaced meanwhile.
  bool ok = ::fstat(fd, &st) == 0 && Trusted(st) && ReadFd(fd, text);
  ::close(fd);
  if (!ok) return err::kServiceDoesNotExist;
  record = RecordFrom(ParseLines(text));
  // The name inside must lead back to the file's key, so a record copied or renamed to another
  // file name is not accepted. `record` has already been overwritten at this point, so callers
  // must go by the return value.
  if (KeyOf(record.config.name) != key) return err::kServiceDoesNotExist;
  return 0;
}

// The file name comes from the name in the record. Saving under a changed name therefore writes a
// second file and leaves the old one.
uint32_t SaveRecord(const Record& record) {
  std::string key = KeyOf(record.config.name);
  if (key.empty()) return err::kInvalidName;
  return WriteAtomically(RecordPath(key), FormatLines(RecordLines(record)));
}

// Results are ignored, so removing a service that has no state file is fine. The run lock file
// stays.
void RemoveRecord(const std::string& key) {
  ::unlink(RecordPath(key).c_str());
  ::unlink(StatePath(key).c_str());
}

// Returns the records in directory order, not sorted. Files that LoadRecord refuses are left out
// without an error, and a folder that cannot be opened gives an empty list.
std::vector<Record> AllRecords() {
  std::vector<Record> out;
  std::string folder = StoreFolder();
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return out;
  std::vector<std::string> keys;
  while (dirent* e = ::readdir(dir)) {
    std::string n = e->d_name;
    // The length test leaves out a bare ".ini", whose key would be empty.
    if (n.size() > 4 && n.compare(n.size() - 4, 4, ".ini") == 0 && n[0] != '.')
      keys.push_back(n.substr(0, n.size() - 4));
  }
  ::closedir(dir);
  for (const auto& k : keys) {
    Record r;
    if (LoadRecord(k, r) == 0) out.push_back(r);
  }
  return out;
}

bool ReadState(const std::string& key, State& state) {
  // Set before anything can fail, so the caller has a stopped state even when this returns false.
  // EffectiveStatus relies on that.
  state = State{};
  state.status.currentState = SERVICE_STOPPED;
  int fd = ::open(StatePath(key).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno == ENOENT;
  // Waits out a writer; without it a read could fall between the truncation and the write in
  // UpdateState and see an empty or partial file. Closing the descriptor releases the lock.
  Flock(fd, LOCK_SH);
  struct stat st {};
  std::string text;
  bool ok = ::fstat(fd, &st) == 0 && Trusted(st) && ReadFd(fd, text);
  ::close(fd);
  if (ok) state = StateFrom(ParseLines(text));
  return ok;
}

// Rewrites the file in place because the flock belongs to the opened file: after a rename, a
// waiter would hold a lock on the replaced one. `change` runs with the lock held and must not call
// ReadState or UpdateState for the same key, as their new descriptor would wait for this one
// without end.
bool UpdateState(const std::string& key, const std::function<void(State&)>& change) {
  int fd = ::open(StatePath(key).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  Flock(fd, LOCK_EX);
  struct stat st {};
  std::string text;
  bool ok = ::fstat(fd, &st) == 0 && Trusted(st) && ReadFd(fd, text);
  if (ok) {
    State state = text.empty() ? State{} : StateFrom(ParseLines(text));
    // A file just created by the open is empty and counts as stopped, as a missing file does in
    // ReadState.
    if (text.empty()) state.status.currentState = SERVICE_STOPPED;
    change(state);
    std::string bytes = FormatLines(StateLines(state));
    ok = ::ftruncate(fd, 0) == 0 && WriteFd(fd, bytes);
  }
  int e = errno;
  ::close(fd);
  // A file turned down by Trusted sets no errno of its own, so EACCES is used when errno is 0.
  if (!ok) SetLastErrorFromErrno(e ? e : EACCES);
  return ok;
}

bool IsAlive(const std::string& key) {
  int fd = ::open(LockPath(key).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  // Zeroed because the F_OFD commands require l_pid to be 0.
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  // Length 0 from offset 0 covers the whole file, however long it grows.
  fl.l_len = 0;
  // Asks whether a write lock could be placed, without placing it. The kernel sets l_type to
  // F_UNLCK when nothing conflicts; otherwise it describes the lock in the way, which means a
  // holder exists.
  bool alive = ::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
  ::close(fd);
  return alive;
}

// Blocks until the lock is free. Each object opens the file anew, so a second StoreLock in the
// same process waits for the first too, and nesting them in one thread would hang.
StoreLock::StoreLock() {
  m_fd =
      ::open((StoreFolder() + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (m_fd >= 0) Flock(m_fd, LOCK_EX);
}

StoreLock::~StoreLock() {
  if (m_fd >= 0) ::close(m_fd);
}

ServiceStatus EffectiveStatus(const Record& record, const std::string& key, uint32_t* pid) {
  if (pid) *pid = 0;
  ServiceStatus s;
  s.serviceType = record.config.serviceType;
  // System services have no process here: their status comes from the record alone and the pid
  // stays 0.
  if (record.system) {
    s.currentState = record.systemRunning ? SERVICE_RUNNING : SERVICE_STOPPED;
    s.controlsAccepted = record.systemRunning ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    return s;
  }
  State state;
  ReadState(key, state);
  // Both tests are needed. The state file outlives its process, so a stored "running" counts only
  // while the run lock is held.
  if (IsAlive(key) && state.status.currentState != SERVICE_STOPPED) {
    s = state.status;
    // The state may hold no type yet, so the installed type fills in.
    if (s.serviceType == 0) s.serviceType = record.config.serviceType;
    if (pid) *pid = state.processId;
    return s;
  }
  s.currentState = SERVICE_STOPPED;
  // A service that recorded its own stop keeps its exit codes. One whose file still says running,
  // with no lock held, ended without reporting and gets kProcessAborted.
  if (state.status.currentState == SERVICE_STOPPED) {
    s.win32ExitCode = state.status.win32ExitCode;
    s.serviceSpecificExitCode = state.status.serviceSpecificExitCode;
  } else {
    s.win32ExitCode = err::kProcessAborted;
  }
  return s;
}

std::string GuidText(const Guid& g) {
  // The text takes 38 characters, 32 digits, 4 hyphens and 2 braces, plus the terminating null.
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1,
                g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

// Accepts the form GuidText writes, with hex digits in either case. `g` is assigned only after the
// whole text has been checked, so a failure leaves it unchanged.
bool ParseGuid(const std::string& text, Guid& g) {
  // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}
  if (text.size() != 38 || text[0] != '{' || text[37] != '}') return false;
  std::string hex;
  for (size_t i = 1; i < 37; ++i) {
    if (i == 9 || i == 14 || i == 19 || i == 24) {
      if (text[i] != '-') return false;
      continue;
    }
    if (HexDigit(text[i]) < 0) return false;
    hex += text[i];
  }
  // Reads `len` digits as one number, so "1F" gives 1 * 16 + 15 = 31. The digits were checked
  // above, so HexDigit cannot return -1 here.
  auto take = [&](size_t pos, size_t len) {
    uint64_t v = 0;
    for (size_t i = 0; i < len; ++i) v = v * 16 + static_cast<uint64_t>(HexDigit(hex[pos + i]));
    return v;
  };
  g.Data1 = static_cast<uint32_t>(take(0, 8));
  g.Data2 = static_cast<uint16_t>(take(8, 4));
  g.Data3 = static_cast<uint16_t>(take(12, 4));
  for (size_t i = 0; i < 8; ++i) g.Data4[i] = static_cast<uint8_t>(take(16 + 2 * i, 2));
  return true;
}

}  // namespace plat::svc::detail
