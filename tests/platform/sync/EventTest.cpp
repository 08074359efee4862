/*
 * Exercises the manual-reset and auto-reset event, its timed and infinite waits, and the GUID
 * generator. The blocking tests switch to a manual clock, run Wait on a second thread and then
 * move the time or call Set, so no real 50 seconds pass. A single-threaded Wait(0) serves as a
 * plain query of the signal.
 */
#include "platform/sync/Event.h"

#include <chrono>
#include <future>
#include <set>
#include <thread>
#include <tuple>

#include "platform/clock/Clock.h"
#include "platform/core/Error.h"
#include "platform/core/Fault.h"
#include "tests/support/Support.h"

namespace {

class EventTest : public kc::test::MachineTest {};

TEST_F(EventTest, ManualResetStaysSignalledUntilReset) {
  plat::sync::Event event(true, L"{manual}");
  EXPECT_EQ(event.Name(), L"{manual}");
  EXPECT_FALSE(event.Wait(0));
  event.Set();
  EXPECT_TRUE(event.Wait(0));
  EXPECT_TRUE(event.Wait(10));
  event.Reset();
  EXPECT_FALSE(event.Wait(0));
}

TEST_F(EventTest, AutoResetReleasesOneWait) {
  plat::sync::Event event(false, L"");
  event.Set();
  EXPECT_TRUE(event.Wait(0));
  EXPECT_FALSE(event.Wait(0));
}

TEST_F(EventTest, TimedWaitEndsOnlyWhenTheClockPassesItsDeadline) {
  plat::test::UseManualClock();
  plat::sync::Event event(true, L"");
  auto waiter = std::async(std::launch::async, [&] { return event.Wait(50'000); });
  // If the clock moved before the waiter had taken its deadline, that deadline would lie later
  // than 50,000 and get() below would block.
  ASSERT_TRUE(kc::test::WaitForClockWaiters(1));
  plat::test::AdvanceClock(49'999);
  EXPECT_EQ(plat::test::ClockWaiters(), 1u);
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  plat::test::AdvanceClock(1);
  EXPECT_FALSE(waiter.get());
}

TEST_F(EventTest, SetWakesAWait) {
  plat::test::UseManualClock();
  for (uint64_t ms : {uint64_t{50'000}, uint64_t{plat::sync::kInfinite}}) {
    SCOPED_TRACE(ms);
    plat::sync::Event event(true, L"");
    auto waiter = std::async(std::launch::async, [&] { return event.Wait(ms); });
    // An infinite wait has no deadline to look for on the clock. Set may then come before Wait
    // begins, which is harmless because a manual-reset event stays signalled.
    if (ms != plat::sync::kInfinite) {
      ASSERT_TRUE(kc::test::WaitForClockWaiters(1));
    }
    event.Set();
    EXPECT_TRUE(waiter.get());  // the clock stood still
  }
}

TEST_F(EventTest, NewGuidsAreRandomVersion4) {
  std::set<std::tuple<uint32_t, uint16_t, uint16_t>> seen;
  for (int i = 0; i < 100; ++i) {
    const plat::Guid g = plat::NewGuid();
    EXPECT_EQ(g.Data3 >> 12, 4);
    // The top two bits hold the variant, binary 10, so this byte lies between 0x80 and 0xBF.
    EXPECT_EQ(g.Data4[0] & 0xC0, 0x80);
    seen.insert({g.Data1, g.Data2, g.Data3});
  }
  EXPECT_EQ(seen.size(), 100u);

  plat::test::FailNext("random.Fill", plat::err::kGenFailure);
  EXPECT_EQ(plat::NewGuid(), plat::Guid{});
  EXPECT_EQ(plat::GetLastError(), plat::err::kGenFailure);
}

}  // namespace
