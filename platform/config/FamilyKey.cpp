#include "platform/config/FamilyKey.h"

#include <fcntl.h>
#include <grp.h>
#include <string.h>  // explicit_bzero
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstdint>

#include "platform/core/Error.h"
#include "platform/core/Fault.h"
#include "platform/core/Machine.h"

namespace plat::config {

namespace {

// More than any key file with a line end; a bigger file is not a key.
constexpr size_t kReadLimit = 128;

// Fails with the last error set from errno (or `code`); answers false.
bool FailErrno(int e) {
  SetLastErrorFromErrno(e);
  return false;
}

bool Fail(uint32_t code) {
  SetLastError(code);
  return false;
}

std::string KeyFolder() {
  std::string path = FamilyKeyPath();
  return path.substr(0, path.find_last_of('/'));
}

std::string TemporaryPath() {
  static std::atomic<unsigned> counter{0};
  return FamilyKeyPath() + "." + std::to_string(::getpid()) + "." +
         std::to_string(counter.fetch_add(1)) + ".tmp";
}

// The group id of kFamilyKeyGroup; false when the system has no such group.
bool ModemGroup(gid_t& gid) {
  struct group entry {};
  struct group* found = nullptr;
  char buffer[4096];
  if (::getgrnam_r(kFamilyKeyGroup, &entry, buffer, sizeof buffer, &found) != 0 || !found)
    return false;
  gid = found->gr_gid;
  return true;
}

// Whether a key file with this status may be used: a regular file that only
// its owner (the reading user or root) may read or write, or a file of root
// in the modem users' group that the group may only read and others not at
// all.
bool AcceptableKeyFile(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return false;
  if ((st.st_uid == ::geteuid() || st.st_uid == 0) && (st.st_mode & 077) == 0) return true;
  gid_t modems = 0;
  return st.st_uid == 0 && (st.st_mode & 0137) == 0 && ModemGroup(modems) && st.st_gid == modems;
}

// Writes `text` to a new file at `path` with mode 0600 (with `shared`: mode
// 0640 in the modem users' group); removes it again when the text cannot be
// written whole.
bool WriteNewFile(const std::string& path, const std::string& text, bool shared = false) {
  gid_t modems = 0;
  if (shared && !ModemGroup(modems)) return Fail(err::kNotFound);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return FailErrno(errno);
  // The umask can only take bits away; make the mode exact all the same.
  int e = ::fchmod(fd, 0600) == 0 ? 0 : errno;
  // The group is set before the group may read.
  if (e == 0 && shared && (::fchown(fd, 0, modems) != 0 || ::fchmod(fd, 0640) != 0)) e = errno;
  size_t done = 0;
  while (e == 0 && done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno != EINTR) e = errno;
      continue;
    }
    done += static_cast<size_t>(n);
  }
  if (e == 0 && ::fsync(fd) != 0) e = errno;
  if (::close(fd) != 0 && e == 0) e = errno;
  if (e != 0) {
    ::unlink(path.c_str());
    return FailErrno(e);
  }
  return true;
}

int64_t Nanoseconds(const timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

FamilyKeyStamp StampOf(const struct stat& st) {
  FamilyKeyStamp stamp;
  stamp.device = st.st_dev;
  stamp.inode = st.st_ino;
  stamp.size = st.st_size;
  stamp.mode = st.st_mode;
  stamp.owner = st.st_uid;
  stamp.modifiedNs = Nanoseconds(st.st_mtim);
  stamp.changedNs = Nanoseconds(st.st_ctim);
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  stamp.settled = stamp.modifiedNs <= Nanoseconds(now) - kFamilyKeySettleSeconds * 1000000000;
  return stamp;
}

}  // namespace

bool FamilyKeyStamp::SameFile(const FamilyKeyStamp& other) const {
  return device == other.device && inode == other.inode && size == other.size &&
         mode == other.mode && owner == other.owner && modifiedNs == other.modifiedNs &&
         changedNs == other.changedNs;
}

bool StampFamilyKey(FamilyKeyStamp& stamp) {
  std::string path;
  return StampFamilyKey(stamp, path);
}

bool StampFamilyKey(FamilyKeyStamp& stamp, std::string& path) {
  stamp = FamilyKeyStamp();
  path = plat::machine::LookupPath(kFamilyKeyFile);
  uint32_t code = 0;
  if (fault::Take("config.ReadFamilyKey", code)) return Fail(code);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return FailErrno(errno);
  stamp = StampOf(st);
  SetLastError(err::kSuccess);
  return true;
}

std::string FamilyKeyPath() {
  return plat::machine::Path(kFamilyKeyFile);
}

bool IsFamilyKeyText(const std::string& key) {
  if (key.size() != kFamilyKeyLength) return false;
  for (unsigned char c : key) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

bool ReadFamilyKey(std::string& key) {
  FamilyKeyStamp stamp;
  return ReadFamilyKey(key, stamp);
}

bool ReadFamilyKey(std::string& key, FamilyKeyStamp& stamp) {
  key.clear();
  stamp = FamilyKeyStamp();
  uint32_t code = 0;
  if (fault::Take("config.ReadFamilyKey", code)) return Fail(code);

  const std::string path = FamilyKeyPath();
  // No link is followed, and a FIFO must not block the open.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return FailErrno(errno);

  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return FailErrno(e);
  }
  if (!AcceptableKeyFile(st)) {
    ::close(fd);
    return Fail(err::kAccessDenied);
  }

  stamp = StampOf(st);

  char buffer[kReadLimit + 1];
  size_t size = 0;
  int e = 0;
  while (size < sizeof buffer) {
    ssize_t n = ::read(fd, buffer + size, sizeof buffer - size);
    if (n < 0) {
      if (errno == EINTR) continue;
      e = errno;
      break;
    }
    if (n == 0) break;
    size += static_cast<size_t>(n);
  }
  ::close(fd);

  bool ok = e == 0 && size <= kReadLimit;
  if (ok) {
    // One line end after the key, as an editor leaves it.
    if (size > 0 && buffer[size - 1] == '\n') --size;
    if (size > 0 && buffer[size - 1] == '\r') --size;
    key.reserve(kFamilyKeyLength);
    if (size <= key.capacity()) {
      key.assign(buffer, size);
      ok = IsFamilyKeyText(key);
    } else {
      ok = false;
    }
  }
  explicit_bzero(buffer, sizeof buffer);
  if (!ok) {
    if (!key.empty()) explicit_bzero(&key[0], key.size());
    key.clear();
    stamp = FamilyKeyStamp();
    return e != 0 ? FailErrno(e) : Fail(err::kInvalidData);
  }
  SetLastError(err::kSuccess);
  return true;
}

bool CreateFamilyKey(const std::string& key, bool shared) {
  uint32_t code = 0;
  if (fault::Take("config.CreateFamilyKey", code)) return Fail(code);
  if (!IsFamilyKeyText(key)) return Fail(err::kInvalidData);
  if (!plat::machine::EnsureFolder(KeyFolder())) return FailErrno(errno ? errno : EACCES);

  // Written aside and then linked into place: the key file is whole or
  // absent, and an existing one is never replaced.
  const std::string temporary = TemporaryPath();
  if (!WriteNewFile(temporary, key, shared)) return false;
  int e = ::link(temporary.c_str(), FamilyKeyPath().c_str()) == 0 ? 0 : errno;
  ::unlink(temporary.c_str());
  if (e != 0) return FailErrno(e);
  SetLastError(err::kSuccess);
  return true;
}

}  // namespace plat::config

namespace plat::test {

bool WriteFamilyKey(const std::string& text) {
  using namespace plat::config;
  if (!plat::machine::EnsureFolder(KeyFolder())) return false;
  const std::string temporary = TemporaryPath();
  if (!WriteNewFile(temporary, text)) return false;
  if (::rename(temporary.c_str(), FamilyKeyPath().c_str()) != 0) {
    int e = errno;
    ::unlink(temporary.c_str());
    return FailErrno(e);
  }
  return true;
}

bool BackdateFamilyKey(int64_t seconds) {
  struct stat st {};
  if (::lstat(plat::config::FamilyKeyPath().c_str(), &st) != 0) return false;
  timespec times[2] = {st.st_atim, st.st_mtim};
  times[1].tv_sec -= seconds;
  return ::utimensat(AT_FDCWD, plat::config::FamilyKeyPath().c_str(), times, AT_SYMLINK_NOFOLLOW) ==
         0;
}

}  // namespace plat::test
