/*
 * Formats the local time into a fixed buffer from a single clock reading, so that date, time and
 * milliseconds belong to the same moment.
 */
#include "lib/Logging/TimeStamp.h"

#include <cwchar>

#include "platform/clock/Clock.h"

namespace KC::System {

std::wstring GetLocalTimeStamp(bool milliseconds) {
  // Every log entry takes one: formatted without a stream.
  const plat::clock::LocalTime t = plat::clock::Now();
  wchar_t text[64];
  const int length = milliseconds
                         ? std::swprintf(text, 64, L"%d-%02d-%02dT%02d:%02d:%02d.%d", t.year,
                                         t.month, t.day, t.hour, t.minute, t.second, t.millisecond)
                         : std::swprintf(text, 64, L"%d-%02d-%02dT%02d:%02d:%02d", t.year, t.month,
                                         t.day, t.hour, t.minute, t.second);
  // swprintf answers a negative count when formatting fails or the text does not fit; the caller
  // then gets an empty stamp.
  return length > 0 ? std::wstring(text, static_cast<size_t>(length)) : std::wstring();
}

}  // namespace KC::System
