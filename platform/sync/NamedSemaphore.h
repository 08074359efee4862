#pragma once
// A named semaphore of count one that every process of the machine shares,
// in the manner of CreateSemaphore(name, 1, 1): TryWait takes it without
// waiting, Release gives it back.
//
// It is a lock file, "run/locks/<name>.lock" in the machine folder (name
// bytes outside [A-Za-z0-9._-] written as %XX), held with flock by the
// object that took it. A process that ends, however it ends, gives it back,
// so a crash never locks a program out for good.

#include <string>

namespace plat::sync {

class NamedSemaphore {
 public:
  explicit NamedSemaphore(const std::wstring& name);
  ~NamedSemaphore();  // releases it when taken
  NamedSemaphore(const NamedSemaphore&) = delete;
  NamedSemaphore& operator=(const NamedSemaphore&) = delete;

  // Takes the semaphore; false (last error 258, WAIT_TIMEOUT) when another
  // holder has it, or the file error when the lock file cannot be made.
  bool TryWait();
  void Release();
  bool Held() const { return m_fd >= 0; }

 private:
  std::string m_path;
  int m_fd = -1;
};

}  // namespace plat::sync
