#pragma once
// Events between the threads of one process: manual-reset events stay
// signalled until Reset(), auto-reset events release one waiter and reset
// themselves.
//
// The name an event is created with (the family names some with a fresh
// GUID) is kept for the logs; nothing outside the process can open it.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/core/Guid.h"

namespace plat::sync {

// Wait() without a time limit.
constexpr uint64_t kInfinite = 0xFFFFFFFFu;

class Event {
 public:
  // Not signalled at creation.
  Event(bool manualReset, const std::wstring& name);
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set();
  void Reset();
  // Waits at most `ms` milliseconds of scaled time (plat::clock) until the
  // event is signalled; true when it is (an auto-reset event is reset by
  // the successful wait), false when the time ran out. Wait(0) only tests.
  // Not an interruption point.
  bool Wait(uint64_t ms);

  const std::wstring& Name() const { return m_name; }

 private:
  const bool m_manualReset;
  const std::wstring m_name;
  std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_signalled = false;
};

}  // namespace plat::sync

namespace plat {

// A fresh random GUID (version 4, RFC 4122 variant), as CoCreateGuid gives.
// The null GUID, with the last error set, when the random source fails.
Guid NewGuid();

}  // namespace plat
