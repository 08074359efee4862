#include "platform/thread/Thread.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace plat::thread {

namespace {
// The longest prefix of `name` that fits and ends on a character boundary.
std::string Fit(const std::string& name) {
  if (name.size() <= kMaxName) return name;
  // Never keep half a character: when the first byte left out continues a
  // UTF-8 sequence (10xxxxxx), leave out that sequence's lead byte as well.
  size_t n = kMaxName;
  while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  return name.substr(0, n);
}
}  // namespace

void SetName(uint32_t tid, const std::string& name) {
  std::string fitted = Fit(name);
  if (tid == kSelf || tid == CurrentId()) {
    ::pthread_setname_np(::pthread_self(), fitted.c_str());
    return;
  }
  // Another thread of this process: its name is its comm file.
  std::string path = "/proc/self/task/" + std::to_string(tid) + "/comm";
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  ssize_t written;
  do {
    written = ::write(fd, fitted.data(), fitted.size());
  } while (written < 0 && errno == EINTR);
  ::close(fd);
}

uint32_t CurrentId() {
  return static_cast<uint32_t>(::syscall(SYS_gettid));
}

}  // namespace plat::thread
