// The round trip of a simple command ("AT") through the modem device's AT
// command engine against the modem simulator, beside a bare write-and-read
// of the same bytes on the simulator's pseudo-terminal, in one run: both
// medians and their ratio.
//
// The engine's exchange has fixed pauses on the scalable clock: 100 ms
// before, 100 ms after and 100 ms per poll, so an "AT" exchange sleeps three
// times. The clock never sleeps less than 1 ms of real time, so no time
// scale makes the pauses vanish. The run therefore reports: the exchange at
// a time scale of 1/100 (each pause at the 1 ms floor), the measured pause
// itself, the engine's own work beyond its pauses (the presence
// check, threads, window messages, line assembly), the presence check alone
// (the device asks the machine model whether its modem is still there, once
// per "AT" exchange) and a few exchanges at full scale as the field sees
// them.
//
// The goal: the engine's own work within 2x the bare round trip of the same
// bytes. Every line gives its time against the bare round trip and against
// that goal (1.00 is the goal itself; below it meets it).
//
//   bench_mobile [exchanges (default 200)]
//
// Runs in a machine folder of its own (a temporary folder).

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "lib/Device/Port.h"
#include "lib/Mobile/Device.h"
#include "platform/clock/Clock.h"
#include "platform/core/Machine.h"
#include "tools/modemsim/ModemSim.h"

namespace {

using Clock = std::chrono::steady_clock;

// The engine's own work against the bare round trip of the same bytes.
constexpr double kGoal = 2.0;

double Microseconds(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0.0 : values[values.size() / 2];
}

// `exchanges` round trips of "AT" through the engine at a time scale; the
// time-out is a real second whatever the scale.
bool EngineRun(KC::Mobile::Device& device, double scale, int exchanges,
               std::vector<double>& times) {
  plat::test::SetTimeScale(scale);
  const int timeout = static_cast<int>(1.0 / scale);
  std::vector<std::wstring> lines;
  for (int i = 0; i < exchanges; ++i) {
    const auto start = Clock::now();
    const bool answered = device.SendCommand(L"AT", lines, timeout);
    times.push_back(Microseconds(Clock::now() - start));
    if (!answered || lines != std::vector<std::wstring>{L"OK"}) {
      std::fprintf(stderr, "AT was not answered with OK\n");
      return false;
    }
  }
  return true;
}

// The bare exchange: "AT\r" written to the pty slave, read until the final
// "OK\r\n" (after the echo) has come.
bool BareRun(const std::string& tty, int exchanges, std::vector<double>& times) {
  const int fd = ::open(tty.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  termios t{};
  ::tcgetattr(fd, &t);
  ::cfmakeraw(&t);
  ::cfsetspeed(&t, B9600);
  ::tcsetattr(fd, TCSANOW, &t);
  bool ok = true;
  for (int i = 0; i < exchanges && ok; ++i) {
    std::string got;
    const auto start = Clock::now();
    if (::write(fd, "AT\r", 3) != 3) ok = false;
    while (ok && got.find("OK\r\n") == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) {
        ok = false;
        break;
      }
      char buf[256];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) {
        ok = false;
        break;
      }
      got.append(buf, static_cast<size_t>(n));
    }
    times.push_back(Microseconds(Clock::now() - start));
  }
  ::close(fd);
  if (!ok) std::fprintf(stderr, "the bare exchange got no OK\n");
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const int exchanges = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;

  std::string folder = (std::filesystem::temp_directory_path() / "kc-bench-mobile-XXXXXX").string();
  if (!::mkdtemp(folder.data())) return 1;
  plat::test::UseMachineFolder(folder);
  plat::test::SetTimeScale(0.01);

  std::vector<double> scaled, full, bare, pauses, presence;
  std::string tty;
  {
    kc::modemsim::Modem modem;
    tty = modem.TtyPath();
    {
      auto port = std::make_shared<KC::Device::Port>(
          KC::Device::FindPresent, KC::Device::MatchDescriptionRegex,
          L"Generic Mobile Connect - 3G PC UI Interface(.*)");
      auto created = KC::Mobile::Device::Create(port);
      KC::Mobile::Device& device = *created;
      if (device.IsPortUnavailable()) {
        std::fprintf(stderr, "the simulator's port could not be opened\n");
        return 1;
      }
      if (!EngineRun(device, 0.01, exchanges, scaled)) return 1;
      for (int i = 0; i < exchanges; ++i) {
        const auto start = Clock::now();
        const bool present = port->IsPresent();
        presence.push_back(Microseconds(Clock::now() - start));
        if (!present) {
          std::fprintf(stderr, "the simulator's modem was not present\n");
          return 1;
        }
      }
      for (int i = 0; i < exchanges; ++i) {
        const auto start = Clock::now();
        plat::clock::SleepFor(100);
        pauses.push_back(Microseconds(Clock::now() - start));
      }
      if (!EngineRun(device, 1.0, std::max(3, exchanges / 40), full)) return 1;
      plat::test::SetTimeScale(0.01);
    }
    if (!BareRun(tty, exchanges, bare)) return 1;
  }
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);

  const double scaledMedian = Median(scaled), pause = Median(pauses), fullMedian = Median(full),
               bareMedian = Median(bare), presenceMedian = Median(presence);
  // An exchange sleeps three pauses, or more when the answer was not there
  // at the first poll (a loaded machine): each exchange's own work is what
  // is left beyond its whole pauses.
  std::vector<double> works;
  for (double t : scaled) works.push_back(t - std::floor(t / pause) * pause);
  const double work = Median(works);
  const double goal = kGoal * bareMedian;
  const auto line = [&](const char* what, double us, const char* note) {
    std::printf("  %-34s %10.1f us %8.2fx bare %8.2f of goal  %s\n", what, us, us / bareMedian,
                us / goal, note);
  };
  std::printf("round trip of \"AT\" (echo and OK) against the modem simulator, %d exchanges\n",
              exchanges);
  std::printf("goal: the engine's own work within %.0fx the bare round trip = %.1f us\n", kGoal,
              goal);
  line("bare write and read (median)", bareMedian, "");
  line("engine work beyond its pauses", work, "<- the goal's line");
  line("  of it: presence check (median)", presenceMedian, "(one per exchange)");
  line("one 100 ms pause at 1/100 (median)", pause, "(the clock's 1 ms floor)");
  line("engine, time scale 1/100 (median)", scaledMedian, "(three pauses included)");
  char fullNote[64];
  std::snprintf(fullNote, sizeof fullNote, "(%zu exchanges, pauses included)", full.size());
  line("engine, full scale (median)", fullMedian, fullNote);
  std::printf("the engine's own work %s the goal\n", work <= goal ? "meets" : "misses");
  return 0;
}
