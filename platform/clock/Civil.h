#pragma once
// Calendar fields and seconds since 1970-01-01 00:00:00 UTC.

#include <cstdint>

namespace plat::clock {

struct CivilTime {
  int year = 1970, month = 1, day = 1;  // month 1..12, day 1..31
  int hour = 0, minute = 0, second = 0;
};

// The fields read as UTC (out-of-range fields carry over, as timegm does).
int64_t FromUtcFields(const CivilTime& t);
// The fields read as local time of the machine's zone (honours TZ); false
// when the C library cannot place them.
bool FromLocalFields(const CivilTime& t, int64_t& seconds);
// The UTC fields of `seconds`; false when the C library cannot convert it.
bool ToUtcFields(int64_t seconds, CivilTime& t);

}  // namespace plat::clock
