#pragma once
// Time: the local wall clock, a monotonic clock and sleeps.
//
// Waits of the family's code run on a scalable clock: tests set a time scale
// (for example 0.001) so that a 20-second wait takes 20 ms. Ticks() counts in
// scaled milliseconds, so deadlines computed from it agree with SleepFor().
// SleepFor() is a Boost interruption point.

#include <chrono>
#include <cstdint>
#include <string>

namespace plat::clock {

struct LocalTime {
  int year = 1601;
  int month = 1;        // 1..12
  int day = 1;          // 1..31
  int hour = 0;         // 0..23
  int minute = 0;
  int second = 0;
  int millisecond = 0;  // 0..999
  int dayOfWeek = 0;    // 0 = Sunday
};

// The local time (honours TZ), or the fixed time a test has set.
LocalTime Now();

// Milliseconds on the monotonic clock, in scaled time.
uint64_t Ticks();

// Sleeps `ms` milliseconds of scaled time; a Boost interruption point.
void SleepFor(uint64_t ms);

// Converts scaled milliseconds to the real duration to wait for (for timed
// waits on condition variables and sockets). Never less than 1 ms for a
// non-zero request.
std::chrono::milliseconds Real(uint64_t ms);

// The current time scale (1.0 unless a test changed it).
double Scale();

// Windows date and time pictures of the formatters the log file name uses:
// "yyyy", "yy", "MM", "M", "dd", "d" for dates; "HH", "H", "hh", "h", "mm",
// "m", "ss", "s" for times. With force24, "hh" and "h" also give 0..23.
std::wstring FormatDate(const LocalTime& t, const std::wstring& picture);
std::wstring FormatTime(const LocalTime& t, const std::wstring& picture, bool force24);

}  // namespace plat::clock

namespace plat::test {
// Fixes the local clock at `t` until ClearFixedClock().
void SetFixedClock(const plat::clock::LocalTime& t);
void ClearFixedClock();
// Scales every wait of the layer by `scale` (0 < scale).
void SetTimeScale(double scale);
}  // namespace plat::test
