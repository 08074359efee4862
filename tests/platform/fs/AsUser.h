#pragma once
// Runs a piece of a test in a child process that holds no root rights, so
// that permission checks (a read-only folder) bite even when the tests run
// as root. The child's answer is its exit status (0 = as expected).

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

namespace kc::test {

constexpr uid_t kNobody = 65534;

inline int RunUnprivileged(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (::geteuid() == 0 && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) ::_exit(90);
    int result = body();
    ::_exit(result);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

// Lets the unprivileged child reach and change the folder tree (files and
// folders it is to write must belong to it).
inline void HandToNobody(const std::string& path) {
  if (::geteuid() == 0) {
    [[maybe_unused]] int r = ::chown(path.c_str(), kNobody, kNobody);
  }
}

}  // namespace kc::test
