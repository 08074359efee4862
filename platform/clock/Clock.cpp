#include "platform/clock/Clock.h"

#include <atomic>
#include <ctime>
#include <mutex>
#include <optional>

#include <boost/thread/thread.hpp>

namespace plat::clock {

namespace {
std::mutex g_lock;
std::optional<LocalTime> g_fixed;
std::atomic<double> g_scale{1.0};

uint64_t RealMilliseconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec / 1000000);
}

std::wstring Pad(int value, size_t width) {
  std::wstring s = std::to_wstring(value);
  if (s.size() < width) s.insert(0, width - s.size(), L'0');
  return s;
}

// Replaces runs of one picture letter by the field they name.
template <typename Field>
std::wstring Expand(const std::wstring& picture, Field field) {
  std::wstring out;
  for (size_t i = 0; i < picture.size();) {
    wchar_t c = picture[i];
    size_t run = 1;
    while (i + run < picture.size() && picture[i + run] == c) ++run;
    std::wstring piece;
    if (field(c, run, piece))
      out += piece;
    else
      out.append(run, c);
    i += run;
  }
  return out;
}
}  // namespace

LocalTime Now() {
  {
    std::lock_guard<std::mutex> lock(g_lock);
    if (g_fixed) return *g_fixed;
  }
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  std::tm tm{};
  ::localtime_r(&ts.tv_sec, &tm);
  LocalTime t;
  t.year = tm.tm_year + 1900;
  t.month = tm.tm_mon + 1;
  t.day = tm.tm_mday;
  t.hour = tm.tm_hour;
  t.minute = tm.tm_min;
  t.second = tm.tm_sec;
  t.millisecond = static_cast<int>(ts.tv_nsec / 1000000);
  t.dayOfWeek = tm.tm_wday;
  return t;
}

double Scale() { return g_scale.load(); }

uint64_t Ticks() { return static_cast<uint64_t>(RealMilliseconds() / Scale()); }

std::chrono::milliseconds Real(uint64_t ms) {
  if (ms == 0) return std::chrono::milliseconds(0);
  auto real = static_cast<int64_t>(static_cast<double>(ms) * Scale());
  return std::chrono::milliseconds(real < 1 ? 1 : real);
}

void SleepFor(uint64_t ms) {
  auto real = Real(ms);
  if (real.count() == 0) {
    boost::this_thread::interruption_point();
    return;
  }
  boost::this_thread::sleep_for(boost::chrono::milliseconds(real.count()));
}

std::wstring FormatDate(const LocalTime& t, const std::wstring& picture) {
  return Expand(picture, [&](wchar_t c, size_t run, std::wstring& out) {
    if (c == L'y') {
      out = run >= 3 ? Pad(t.year, 4) : Pad(t.year % 100, run == 1 ? 1 : 2);
      return true;
    }
    if (c == L'M' && run <= 2) { out = Pad(t.month, run); return true; }
    if (c == L'd' && run <= 2) { out = Pad(t.day, run); return true; }
    return false;
  });
}

std::wstring FormatTime(const LocalTime& t, const std::wstring& picture, bool force24) {
  return Expand(picture, [&](wchar_t c, size_t run, std::wstring& out) {
    if (run > 2) return false;
    if (c == L'H') { out = Pad(t.hour, run); return true; }
    if (c == L'h') {
      int h = force24 ? t.hour : (t.hour % 12 == 0 ? 12 : t.hour % 12);
      out = Pad(h, run);
      return true;
    }
    if (c == L'm') { out = Pad(t.minute, run); return true; }
    if (c == L's') { out = Pad(t.second, run); return true; }
    return false;
  });
}

}  // namespace plat::clock

namespace plat::test {
void SetFixedClock(const plat::clock::LocalTime& t) {
  std::lock_guard<std::mutex> lock(plat::clock::g_lock);
  plat::clock::g_fixed = t;
}
void ClearFixedClock() {
  std::lock_guard<std::mutex> lock(plat::clock::g_lock);
  plat::clock::g_fixed.reset();
}
void SetTimeScale(double scale) {
  if (scale > 0) plat::clock::g_scale = scale;
}
}  // namespace plat::test
