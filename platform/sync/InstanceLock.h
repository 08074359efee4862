#pragma once
// One instance per user: a named lock that a process holds for as long as it
// lives. The lock is an exclusive flock on a file in the machine folder's
// runtime folder (run/locks/<name>.lock, the folder mode 0700), so it is the
// user's own and the kernel releases it when the process ends on any path,
// a crash included; nothing is left behind that could block a later start.
//
// Faults honoured (plat::test::FailNext): "sync.InstanceLock".

#include <string>

namespace plat::sync {

class InstanceLock {
 public:
  InstanceLock() = default;
  // Releases a lock that is held.
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Takes the lock of `name` without waiting: true when this object holds it
  // now; false when another holder has it (last error 183) or the lock file
  // cannot be made (its error). A name is any text: characters other than
  // letters, digits, '.', '_' and '-' are written as '_' in the file name.
  bool TryAcquire(const std::wstring& name);
  void Release();
  bool IsHeld() const { return m_fd >= 0; }

 private:
  int m_fd = -1;
};

}  // namespace plat::sync
