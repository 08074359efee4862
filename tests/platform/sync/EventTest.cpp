#include "platform/sync/Event.h"

#include <chrono>
#include <future>
#include <set>
#include <tuple>
#include <thread>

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

TEST_F(EventTest, WaitRunsOnTheScaledClockAndWakesOnSet) {
  plat::sync::Event event(true, L"");
  // 50 s of scaled time are 50 ms here.
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(event.Wait(50'000));
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(45));
  EXPECT_LT(waited, std::chrono::seconds(5));

  auto waiter = std::async(std::launch::async, [&] { return event.Wait(plat::sync::kInfinite); });
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  start = std::chrono::steady_clock::now();
  event.Set();
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(waiter.get());
}

TEST_F(EventTest, NewGuidsAreRandomVersion4) {
  std::set<std::tuple<uint32_t, uint16_t, uint16_t>> seen;
  for (int i = 0; i < 100; ++i) {
    const plat::Guid g = plat::NewGuid();
    EXPECT_EQ(g.Data3 >> 12, 4);
    EXPECT_EQ(g.Data4[0] & 0xC0, 0x80);
    seen.insert({g.Data1, g.Data2, g.Data3});
  }
  EXPECT_EQ(seen.size(), 100u);

  plat::test::FailNext("random.Fill", plat::err::kGenFailure);
  EXPECT_EQ(plat::NewGuid(), plat::Guid{});
  EXPECT_EQ(plat::GetLastError(), plat::err::kGenFailure);
}

}  // namespace
