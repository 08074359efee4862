/*
 * Implements events on a mutex and condition variable, and builds random GUIDs. Set and Reset
 * change one flag under the lock; Wait sleeps until it is set, and for auto-reset events clears it
 * before unlocking.
 */
#include "platform/sync/Event.h"

#include <chrono>
#include <cstring>

#include "platform/clock/Clock.h"
#include "platform/core/Random.h"

namespace plat::sync {

Event::Event(bool manualReset, const std::wstring& name)
    : m_manualReset(manualReset), m_name(name) {}

void Event::Set() {
  // Notified under the lock: a waiter that frees the event once its wait
  // returns cannot do so while the notification still runs.
  std::lock_guard<std::mutex> lock(m_lock);
  m_signalled = true;
  if (m_manualReset)
    m_changed.notify_all();
  else
    m_changed.notify_one();
}

void Event::Reset() {
  std::lock_guard<std::mutex> lock(m_lock);
  m_signalled = false;
}

bool Event::Wait(uint64_t ms) {
  std::unique_lock<std::mutex> lock(m_lock);
  // Testing the flag covers spurious wakeups and a Set that came before the wait.
  const auto signalled = [this] { return m_signalled; };
  bool ok;
  if (ms == kInfinite) {
    m_changed.wait(lock, signalled);
    ok = true;
  } else {
    ok = plat::clock::WaitUntil(m_changed, lock, plat::clock::Deadline(ms), signalled);
  }
  // Still under the lock, so one Set releases one waiter. Two Sets before a wait also count as
  // one.
  if (ok && !m_manualReset) m_signalled = false;
  return ok;
}

}  // namespace plat::sync

namespace plat {

Guid NewGuid() {
  unsigned char bytes[16];
  Guid guid{};
  if (!plat::random::Fill(bytes, sizeof bytes)) return guid;
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  // High byte first, so the version bits in bytes[6] land at the top of Data3.
  guid.Data1 = static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
               static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
  guid.Data2 = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
  guid.Data3 = static_cast<uint16_t>(bytes[6] << 8 | bytes[7]);
  std::memcpy(guid.Data4, bytes + 8, 8);
  return guid;
}

}  // namespace plat
