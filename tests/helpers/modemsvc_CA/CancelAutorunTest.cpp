// modemsvc_CA: while it runs an arriving CD-ROM raises no AutoPlay; it ends
// 60 s after its start, or 5 s after the last question; one instance at a
// time.

#include "helpers/modemsvc_CA/CancelAutorun.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/autoplay/AutoPlay.h"
#include "platform/clock/Clock.h"
#include "platform/core/Error.h"
#include "platform/model/Model.h"
#include "platform/reg/Registry.h"
#include "platform/sys/SysInfo.h"
#include "tests/platform/autoplay/AutoPlayTestSupport.h"

extern char** environ;

namespace ap = plat::autoplay;
namespace ca = KC::CancelAutorun;

namespace {

using kc::test::WaitUntil;

const plat::Guid kClsid = kc::test::kModemCancelClsid;
const wchar_t* const kHuaweiCd = L"USBSTOR\\CdRom&Ven_HUAWEI&Prod_Mass_Storage\\7&1A2B&0";

class CancelAutorunTest : public kc::test::AutoPlayMachineTest {
 protected:
  void TearDown() override {
    if (m_helper.joinable()) m_helper.join();
    plat::test::UseScaledClock();
    AutoPlayMachineTest::TearDown();
  }

  // Runs the helper on a thread of its own.
  void Start() {
    m_helper = std::thread([this] {
      m_exitCode = ca::Run(L"/opt/kc/modemsvc_CA");
      m_ended = true;
    });
    ASSERT_TRUE(WaitUntil([] { return ap::RotIsRunning(kClsid); }, "registered"));
    // On the manual clock: its loop waits for its timer.
    if (plat::test::ManualClock())
      ASSERT_TRUE(WaitUntil([] { return plat::test::ClockWaiters() > 0; }, "timer set"));
  }

  std::thread m_helper;
  std::atomic<int> m_exitCode{1234};
  std::atomic<bool> m_ended{false};
};

TEST_F(CancelAutorunTest, WithoutQuestionsItEndsSixtySecondsAfterItsStart) {
  plat::test::UseManualClock();
  Start();
  plat::test::AdvanceClock(ca::kLifeMs - 1);
  for (int i = 0; i < 20; ++i) plat::test::Pause();
  EXPECT_FALSE(m_ended);
  EXPECT_TRUE(ap::RotIsRunning(kClsid));
  plat::test::AdvanceClock(1);
  ASSERT_TRUE(WaitUntil([this] { return m_ended.load(); }, "ended"));
  EXPECT_EQ(m_exitCode, 0);
  EXPECT_FALSE(ap::RotIsRunning(kClsid));
}

TEST_F(CancelAutorunTest, EachQuestionIsCancelledAndKeepsItFiveSecondsMore) {
  plat::test::UseManualClock();
  Start();
  for (int i = 0; i < 3; ++i) {
    plat::test::AdvanceClock(2000);
    EXPECT_EQ(ap::QueryCancelAutoPlay(kClsid, L"D:\\", ap::ARCONTENT_AUTORUNINF, L"", 0),
              plat::hr::kFalse);
  }
  plat::test::AdvanceClock(ca::kAfterQueryMs - 1);
  for (int i = 0; i < 20; ++i) plat::test::Pause();
  EXPECT_FALSE(m_ended);
  plat::test::AdvanceClock(1);
  ASSERT_TRUE(WaitUntil([this] { return m_ended.load(); }, "ended"));
  EXPECT_EQ(m_exitCode, 0);
  EXPECT_FALSE(ap::RotIsRunning(kClsid));
}

TEST_F(CancelAutorunTest, ASecondInstanceEndsAtOnceWithMinusOne) {
  plat::test::UseManualClock();
  Start();
  EXPECT_EQ(ca::Run(L"/opt/kc/modemsvc_CA"), ca::kAlreadyRunning);
  EXPECT_TRUE(ap::RotIsRunning(kClsid));
  EXPECT_FALSE(m_ended);
  plat::test::AdvanceClock(ca::kLifeMs);
  ASSERT_TRUE(WaitUntil([this] { return m_ended.load(); }, "ended"));
  // Once it has ended the next one runs.
  std::thread next([] { EXPECT_EQ(ca::Run(L"/opt/kc/modemsvc_CA"), 0); });
  ASSERT_TRUE(WaitUntil([] { return ap::RotIsRunning(kClsid); }, "next registered"));
  ASSERT_TRUE(WaitUntil([] { return plat::test::ClockWaiters() > 0; }, "next timer set"));
  plat::test::AdvanceClock(ca::kLifeMs);
  next.join();
}

// The program as the modem service starts it, with the desktop's AutoPlay
// watching the machine's devices.
TEST_F(CancelAutorunTest, WhileTheProgramRunsAnArrivingCdromRaisesNoAutoPlay) {
  WriteCancelValue();
  ap::Desktop desktop;
  ASSERT_TRUE(desktop.Watching());

  const std::string program = std::string(KC_TEST_PROGRAM_DIR) + "/modemsvc_CA";
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
  ASSERT_TRUE(WaitUntil([] { return ap::RotIsRunning(kClsid); }, "registered"));

  ASSERT_EQ(plat::model::AddDevice(plat::model::MakeCdrom(kHuaweiCd, L"HUAWEI Mass Storage")), 0u);
  ASSERT_TRUE(WaitUntil([&] { return desktop.Handled() == 1; }, "first arrival"));

  // A second start while it runs ends at once with -1.
  EXPECT_EQ(kc::test::Run(kc::test::ShellQuote(program)), 255);

  // Once it has gone (here killed, leaving its registration behind) the
  // next arrival raises AutoPlay.
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ASSERT_EQ(plat::model::EjectDevice(kHuaweiCd), 0u);
  ASSERT_EQ(plat::model::SetDevicePresent(kHuaweiCd, true), 0u);
  ASSERT_TRUE(WaitUntil([&] { return desktop.Handled() == 2; }, "second arrival"));

  auto outcomes = ap::Outcomes();
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_FALSE(outcomes[0].raised);
  EXPECT_EQ(outcomes[0].instanceId, kHuaweiCd);
  EXPECT_EQ(outcomes[0].cancelledBy, L"{5ABD22FB-BD78-4A93-9D0E-85C9E6EC9F76}");
  EXPECT_TRUE(outcomes[1].raised);
  EXPECT_FALSE(ap::RotIsRunning(kClsid));
}

}  // namespace
