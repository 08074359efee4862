// The named semaphore: one holder at a time, across processes, given back
// when its holder goes.

#include "platform/sync/NamedSemaphore.h"

#include "platform/core/Error.h"
#include "tests/support/Support.h"

namespace {

using plat::sync::NamedSemaphore;

class NamedSemaphoreTest : public kc::test::MachineTest {};

TEST_F(NamedSemaphoreTest, OneHolderAtATime) {
  const std::wstring name = L"Tarvel.Halvo.MobileServiceCancelAutorun.1_0_0_0";
  NamedSemaphore first(name);
  NamedSemaphore second(name);
  ASSERT_TRUE(first.TryWait());
  EXPECT_FALSE(first.TryWait());  // count one, even for its holder
  EXPECT_FALSE(second.TryWait());
  EXPECT_EQ(plat::GetLastError(), 258u);
  EXPECT_TRUE(NamedSemaphore(L"another").TryWait());
  first.Release();
  EXPECT_TRUE(second.TryWait());
  EXPECT_TRUE(second.Held());
}

TEST_F(NamedSemaphoreTest, AHolderThatEndsGivesItBack) {
  const std::wstring name = L"Tarvel.Halvo.MobileServiceCancelAutorun.1_0_0_0";
  {
    NamedSemaphore holder(name);
    ASSERT_TRUE(holder.TryWait());
  }
  NamedSemaphore next(name);
  EXPECT_TRUE(next.TryWait());
  // Another process sees it taken; once that process has ended (killed, its
  // lock file left behind) it can be taken again.
  const std::string lock =
      Machine() + "/run/locks/Tarvel.Halvo.MobileServiceCancelAutorun.1_0_0_0.lock";
  EXPECT_EQ(kc::test::Run("flock -n " + kc::test::ShellQuote(lock) + " true"), 1);
  next.Release();
  EXPECT_EQ(kc::test::Run("flock -n " + kc::test::ShellQuote(lock) + " true"), 0);
  EXPECT_EQ(kc::test::Run("(flock -n 9 && kill -9 $$) 9>" + kc::test::ShellQuote(lock)), -1);
  EXPECT_TRUE(NamedSemaphore(name).TryWait());
}

TEST_F(NamedSemaphoreTest, NamesStayInsideTheLockFolder) {
  NamedSemaphore odd(L"../../x/..");
  ASSERT_TRUE(odd.TryWait());
  EXPECT_NE(kc::test::FileMode(Machine() + "/run/locks/..%2F..%2Fx%2F...lock"), 0xFFFFu);
  EXPECT_EQ(kc::test::FileMode(Machine() + "/x"), 0xFFFFu);
  NamedSemaphore dots(L"..");
  EXPECT_TRUE(dots.TryWait());
  EXPECT_NE(kc::test::FileMode(Machine() + "/run/locks/%2E...lock"), 0xFFFFu);
}

}  // namespace
