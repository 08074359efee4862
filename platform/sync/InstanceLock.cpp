/*
 * Lets one holder at a time own a name, through an exclusive flock on a file in the machine's lock
 * folder. The kernel drops the lock when its last descriptor closes, so a crashed process leaves
 * none behind.
 */
#include "platform/sync/InstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/core/Error.h"
#include "platform/core/Fault.h"
#include "platform/core/Machine.h"
#include "platform/cp/CodePage.h"

namespace plat::sync {

namespace {
std::string FileName(const std::wstring& name) {
  std::string out;
  for (char c : plat::cp::Utf8(name)) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '_' || c == '-';
    // Replacing separators keeps the file inside the folder: "a/b" becomes "a_b.lock".
    out += plain ? c : '_';
  }
  return out + ".lock";
}
}  // namespace

InstanceLock::~InstanceLock() {
  Release();
}

bool InstanceLock::TryAcquire(const std::wstring& name) {
  // An object that already holds a lock succeeds at once, without looking at `name`.
  if (m_fd >= 0) return true;
  uint32_t fault = 0;
  if (plat::fault::Take("sync.InstanceLock", fault)) {
    plat::SetLastError(fault);
    return false;
  }
  const std::string folder = plat::machine::Path("run/locks");
  if (!plat::machine::EnsureFolder(folder)) return false;
  const std::string path = folder + "/" + FileName(name);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    plat::SetLastError(plat::FromErrno(errno));
    return false;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved before close can change errno. EWOULDBLOCK means another holder has the lock.
    const int error = errno;
    ::close(fd);
    plat::SetLastError(error == EWOULDBLOCK ? plat::err::kAlreadyExists : plat::FromErrno(error));
    return false;
  }
  m_fd = fd;
  return true;
}

void InstanceLock::Release() {
  if (m_fd < 0) return;
  ::flock(m_fd, LOCK_UN);
  ::close(m_fd);
  m_fd = -1;
}

}  // namespace plat::sync
