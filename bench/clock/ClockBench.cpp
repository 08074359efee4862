// How soon a wait on the platform's clock ends once its cause comes: the
// latencies that the family's stop and cancel paths rely on. Goal: each is
// far below the 1 to 2 s a user or a service manager may wait for a stop (a
// few milliseconds on an idle machine).
//
//   bench_clock [Google Benchmark flags]
//
// Each iteration starts a waiter with a wait of an hour of scaled time,
// waits until it waits, then times (in real time) from the cause to the end
// of the wait: an interruption of SleepFor, a notification for WaitUntil,
// a ready descriptor for Poll, and AdvanceClock past the deadline on the
// manual clock.

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/thread/thread.hpp>

#include "platform/clock/Clock.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t kHour = 3600 * 1000;

void WaitForWaiters(size_t count) {
  while (plat::test::ClockWaiters() < count) std::this_thread::yield();
}

double Seconds(Clock::time_point from) {
  return std::chrono::duration<double>(Clock::now() - from).count();
}

void BM_InterruptEndsSleep(benchmark::State& state) {
  plat::test::UseManualClock();  // the sleep shows among the waiters
  for (auto _ : state) {
    boost::thread sleeper([] {
      try {
        plat::clock::SleepFor(kHour);
      } catch (const boost::thread_interrupted&) {
      }
    });
    WaitForWaiters(1);
    const auto start = Clock::now();
    sleeper.interrupt();
    sleeper.join();
    state.SetIterationTime(Seconds(start));
  }
  plat::test::UseScaledClock();
}
BENCHMARK(BM_InterruptEndsSleep)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_NotifyEndsWaitUntil(benchmark::State& state) {
  const bool manual = state.range(0) != 0;
  if (manual) plat::test::UseManualClock();
  std::mutex lock;
  std::condition_variable cv;
  for (auto _ : state) {
    bool ready = false;
    std::atomic<bool> waiting{false};
    std::thread waiter([&] {
      std::unique_lock<std::mutex> l(lock);
      waiting = true;
      plat::clock::WaitUntil(cv, l, plat::clock::Deadline(kHour), [&] { return ready; });
    });
    while (!waiting) std::this_thread::yield();
    if (manual) WaitForWaiters(1);
    const auto start = Clock::now();
    {
      std::lock_guard<std::mutex> l(lock);
      ready = true;
    }
    cv.notify_all();
    waiter.join();
    state.SetIterationTime(Seconds(start));
  }
  plat::test::UseScaledClock();
}
BENCHMARK(BM_NotifyEndsWaitUntil)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("manual")
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

void BM_ReadyDescriptorEndsPoll(benchmark::State& state) {
  plat::test::UseManualClock();
  int fds[2];
  if (::pipe(fds) != 0) {
    state.SkipWithError("pipe");
    return;
  }
  for (auto _ : state) {
    std::thread poller([&] {
      pollfd p{fds[0], POLLIN, 0};
      plat::clock::Poll(&p, 1, plat::clock::Deadline(kHour));
      char c;
      (void)!::read(fds[0], &c, 1);
    });
    WaitForWaiters(1);
    const auto start = Clock::now();
    (void)!::write(fds[1], "x", 1);
    poller.join();
    state.SetIterationTime(Seconds(start));
  }
  ::close(fds[0]);
  ::close(fds[1]);
  plat::test::UseScaledClock();
}
BENCHMARK(BM_ReadyDescriptorEndsPoll)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_AdvanceClockEndsSleep(benchmark::State& state) {
  plat::test::UseManualClock();
  for (auto _ : state) {
    std::thread sleeper([] { plat::clock::SleepFor(kHour); });
    WaitForWaiters(1);
    const auto start = Clock::now();
    plat::test::AdvanceClock(kHour);
    sleeper.join();
    state.SetIterationTime(Seconds(start));
  }
  plat::test::UseScaledClock();
}
BENCHMARK(BM_AdvanceClockEndsSleep)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
