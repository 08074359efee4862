#pragma once
// The local date and time as the core's stores and reports write it.

#include <string>

#include "platform/clock/Clock.h"

namespace Halvo {

// The current local date and time: the date as "yyyy-MM-dd" and the time as
// "HH:mm:ss" joined by one blank, so that text order is time order.
std::wstring GetCurrentDateTime();

// The same text for a given local time.
std::wstring FormatDateTime(const plat::clock::LocalTime& t);

// `t` moved `seconds` forward on the calendar (days, months and years carry).
plat::clock::LocalTime AddSeconds(const plat::clock::LocalTime& t, long seconds);

}  // namespace Halvo
