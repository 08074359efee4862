#pragma once
// The modem state record as the modem service's clients keep it, and the
// reading of the service's GetGlobalInfo reply into it.
//
// The records themselves are the service's own (lib/Mobile/MBB.h): one
// definition for both ends of the wire. A new record holds the defaults of
// a modem not read yet (registrationStatus 4, networkMode -1, Status 8, an
// SMS's type 6).
//
// Reading a reply:
//   - the reply must be one object value; anything else (a text that is no
//     value, "<undefined/>", a boolean, ...) is refused and the record stays
//     as it was;
//   - within the object every member is read by the kind the service writes
//     it with; a member that is absent or of another kind reads as the empty
//     text, 0 or false: it does not keep the old value and does not fall
//     back to a new record's default (an absent "networkMode" gives 0);
//   - "availableNetworks" and "smsList" are appended to the record's lists,
//     which keep their earlier entries: a holder that keeps one record across
//     refreshes empties them once it has used them;
//   - texts arrive wide; the message fields that the SMS codec holds as
//     narrow text (senderNumber, concatenationID, time, timestamp,
//     concatenationIndicies) are stored as UTF-8.
//
// Counters (BytesXmited, BytesRcved, FramesXmited, FramesRcved, Errors,
// ConnectDuration) are signed 32-bit numbers on the wire; the service
// saturates them at kSaturatedCount, which therefore reads as "this much or
// more" (2 GiB or more for the byte counts).

#include <cstdint>
#include <limits>
#include <string>

#include "lib/Mobile/MBB.h"
#include "lib/XML/Flash.h"

namespace MBB {

constexpr int32_t kSaturatedCount = std::numeric_limits<int32_t>::max();

// True when a counter stands at its bound: the real count may be larger.
inline bool IsSaturated(int32_t count) {
  return count == kSaturatedCount;
}

// Reads the reply object into `info` (see above). False, `info` untouched,
// when `reply` is not an object.
bool ReadGlobalInfo(const KC::CFlashValue& reply, GlobalInfo& info);

// Reads the reply's XML text (one invoke value, as the service answers).
// False, `info` untouched, when the text is no value or not an object.
bool ReadGlobalInfoXML(const std::wstring& replyText, GlobalInfo& info);

}  // namespace MBB
