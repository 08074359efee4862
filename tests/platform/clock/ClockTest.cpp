#include "platform/clock/Clock.h"

#include <boost/thread/thread.hpp>

#include "tests/support/Support.h"

using plat::clock::LocalTime;

namespace {

class ClockTest : public kc::test::MachineTest {};

TEST_F(ClockTest, FixedClockIsReturnedUntilCleared) {
  LocalTime t;
  t.year = 2012; t.month = 2; t.day = 3; t.hour = 9; t.minute = 5; t.second = 7; t.millisecond = 5;
  plat::test::SetFixedClock(t);
  EXPECT_EQ(plat::clock::Now().year, 2012);
  EXPECT_EQ(plat::clock::Now().millisecond, 5);
  plat::test::ClearFixedClock();
  EXPECT_GE(plat::clock::Now().year, 2024);
}

TEST_F(ClockTest, DateAndTimePictures) {
  LocalTime t;
  t.year = 2012; t.month = 10; t.day = 7; t.hour = 13; t.minute = 21; t.second = 43;
  EXPECT_EQ(plat::clock::FormatDate(t, L"yyyyMMdd"), L"20121007");
  EXPECT_EQ(plat::clock::FormatTime(t, L"hhmmss", true), L"132143");
  EXPECT_EQ(plat::clock::FormatTime(t, L"hhmmss", false), L"012143");
  t.month = 1; t.day = 2; t.hour = 0;
  EXPECT_EQ(plat::clock::FormatDate(t, L"yyyy-M-d"), L"2012-1-2");
  EXPECT_EQ(plat::clock::FormatTime(t, L"hh:mm", false), L"12:21");
  EXPECT_EQ(plat::clock::FormatTime(t, L"HH:mm", false), L"00:21");
}

TEST_F(ClockTest, ScaledSleepAndTicksAgree) {
  // At a scale of 1/1000, twenty scaled seconds pass in about 20 ms.
  uint64_t before = plat::clock::Ticks();
  plat::clock::SleepFor(20000);
  EXPECT_GE(plat::clock::Ticks() - before, 20000u);
  EXPECT_EQ(plat::clock::Real(20000).count(), 20);
  EXPECT_EQ(plat::clock::Real(1).count(), 1);
}

TEST_F(ClockTest, SleepIsAnInterruptionPoint) {
  bool interrupted = false;
  boost::thread worker([&] {
    try {
      plat::clock::SleepFor(600000000);  // a week of scaled time
    } catch (const boost::thread_interrupted&) {
      interrupted = true;
    }
  });
  worker.interrupt();
  ASSERT_TRUE(worker.try_join_for(boost::chrono::seconds(10)));
  EXPECT_TRUE(interrupted);
}

}  // namespace
