#pragma once
// The modem service's snapshot of the modem state and its GetGlobalInfo
// reply.
//
// The snapshot is one MBB::GlobalInfo behind its own lock. The worker reads
// the device into records of its own and stores them under the lock; a few
// request handlers change parts of it the same way; every reader takes a
// copy. Nothing is read from a device while the lock is held.
//
// The reply is the XML of one invoke value (an object, no invoke envelope)
// in UTF-8. Its properties are written in the wire order of property maps
// (names compared as UTF-16 code units), every record an object, every list
// an array of objects (also when empty), every number a signed 32-bit
// number. Texts go through the value writer, which escapes them with the
// family's one XML escaper.
//
// Counters (bytes, frames, errors, seconds connected) never travel as
// negative numbers: a count beyond INT32_MAX travels as INT32_MAX
// (SaturatedCount for the 64-bit counts of a device; a negative count in the
// record, which only a 32-bit wrap makes, is written as INT32_MAX too).

#include <cstdint>
#include <mutex>
#include <string>

#include "lib/Mobile/MBB.h"
#include "lib/XML/Flash.h"

namespace Mobile {

// `count` clamped to 0..INT32_MAX.
int32_t SaturatedCount(uint64_t count);

// The reply object of `info`.
KC::CFlashValue ToFlashValue(const MBB::GlobalInfo& info);
// The reply body: the object's XML in UTF-8.
std::string GlobalInfoReply(const MBB::GlobalInfo& info);

class Snapshot {
 public:
  // A copy of every member taken under the lock, with isEnteringPinPuk as
  // the caller computed it.
  MBB::GlobalInfo Copy(bool enteringPinPuk) const;
  // Clears what belongs to a device (uid and signalQuality stay).
  void Reset();
  // Runs `change` on the snapshot under the lock and answers its result.
  template <typename F>
  auto Update(F change) {
    std::lock_guard<std::mutex> lock(m_lock);
    return change(m_info);
  }

 private:
  mutable std::mutex m_lock;
  MBB::GlobalInfo m_info;
};

}  // namespace Mobile
