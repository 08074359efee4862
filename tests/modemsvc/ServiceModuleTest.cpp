// The modem service's module in the test process, as the console mode runs
// it (no service control manager): the arrival table and its actions, the
// values it keeps while it runs, a stop at any moment after the start, and a
// server that does not start. The module under the service control manager,
// as the real program, is tested in ServiceProgramTest.cpp.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/File/File.h"
#include "lib/Registry/Registry.h"
#include "modemsvc/ServiceModule.h"
#include "platform/clock/Clock.h"
#include "platform/config/FamilyKey.h"
#include "platform/core/Fault.h"
#include "platform/cp/CodePage.h"
#include "platform/model/Model.h"
#include "platform/session/Session.h"
#include "platform/svc/Service.h"
#include "platform/sys/SysInfo.h"
#include "tests/modemsvc/EventSink.h"
#include "tests/support/Support.h"

namespace {

using Halvo::MBBServiceModule;
using Action = MBBServiceModule::ArrivalAction;
namespace svc = plat::svc;

constexpr const wchar_t* kRoot = L"SOFTWARE\\Tarvel\\ModemSvc";
constexpr const wchar_t* kNovatelCdrom =
    L"USBSTOR\\CDROM&VEN_NVTL&PROD_MASS_STORAGE&REV_2.31\\7&1B2C3D4E&0&0123456789&0";
constexpr const wchar_t* kHuaweiName =
    L"\\\\?\\USBSTOR#CdRom&Ven_HUAWEI&Prod_Mass_Storage&Rev_2.31#8&2&0#"
    L"{53f56308-b6bf-11d0-94f2-00a0c91efb8b}";

KC::Registry::DWORD Port() {
  return KC::Registry::DWORD(KC::Registry::HKLM, kRoot, L"Port");
}

KC::Registry::String CancelAutoplay(int view = KC::Registry::kView64UnderWow64) {
  return KC::Registry::String(KC::Registry::HKLM, MBBServiceModule::kCancelAutoplayKey,
                              MBBServiceModule::kCancelAutoplayValue, view);
}

TEST(ServiceModuleArrivals, TheTableDecidesByContainmentIgnoringCase) {
  const struct {
    const wchar_t* name;
    Action action;
  } cases[] = {
      {L"\\\\?\\USBSTOR#CdRom&Ven_NVTL&Prod_Mass_Storage&Rev_2.31#7&1b#{53f56308}", Action::kEject},
      {L"\\\\?\\usbstor#cdrom&ven_nvtl&prod_mass_storage&rev_2.31#7&1b#{53f56308}", Action::kEject},
      {kHuaweiName, Action::kStartHelper},
      {L"\\\\?\\USBSTOR#CDROM&VEN_HUAWEI&PROD_MASS_STORAGE#1", Action::kStartHelper},
      {L"\\\\?\\USB#VID_19D2&PID_0167#MF821DTLAS#{a5dcbf10-6530-11d2-901f-00c04fb951ed}",
       Action::kStartHelper},
      {L"\\\\?\\usb#vid_19d2&pid_0167#mf821dtlas#{a5dcbf10}", Action::kStartHelper},
      // The first row is tested first.
      {L"USBSTOR#CdRom&Ven_HUAWEI&Prod_Mass_Storage USBSTOR#CdRom&Ven_NVTL&Prod_Mass_Storage",
       Action::kEject},
      // Near misses.
      {L"\\\\?\\USBSTOR#CdRom&Ven_ZTE&Prod_Mass_Storage#1", Action::kNone},
      {L"\\\\?\\USB#VID_19D2&PID_0167#MF820#1", Action::kNone},
      {L"\\\\?\\USBSTOR#Disk&Ven_HUAWEI&Prod_SD_Storage#1", Action::kNone},
      {L"USBSTOR\\CdRom&Ven_NVTL&Prod_Mass_Storage", Action::kNone},
      {L"", Action::kNone},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MBBServiceModule::ActionFor(c.name), c.action) << plat::cp::Utf8(c.name);
}

class ServiceModuleTest : public kc::test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    ASSERT_TRUE(plat::test::WriteFamilyKey(kc::test::modemsvc::kFamilyKey));
    // The service runs as the system: machine-wide values, users' sessions.
    plat::sys::Profile profile = plat::test::GetProfile();
    profile.elevated = true;
    plat::test::SetProfile(profile);
    plat::test::SetSystemAccount(true);
    plat::session::SessionInfo session;
    session.id = 1;
    session.state = plat::session::ConnectState::Active;
    session.user = L"kc-nobody-here";  // no account here: the start is recorded
    plat::test::SetSessions({session}, 1);
  }

  void TearDown() override {
    m_module.reset();
    MachineTest::TearDown();
  }

  MBBServiceModule& Module() {
    if (!m_module) m_module = std::make_unique<MBBServiceModule>();
    return *m_module;
  }

  static bool Arrive(MBBServiceModule& module, const std::wstring& name,
                     uint32_t eventType = svc::DBT_DEVICEARRIVAL) {
    svc::DevBroadcastDeviceInterface data;
    data.name = name;
    return module.OnDeviceEvent(eventType, &data);
  }

  static bool NovatelPresent() {
    plat::model::Device node;
    return plat::model::GetDevice(kNovatelCdrom, node) == 0 && node.present;
  }

  std::unique_ptr<MBBServiceModule> m_module;
};

TEST_F(ServiceModuleTest, ArrivalsEjectOrStartTheHelperInTheUsersSession) {
  ASSERT_EQ(plat::test::AddFixturePc(), 0u);
  ASSERT_TRUE(NovatelPresent());
  MBBServiceModule& module = Module();

  // Events other than arrivals, and arrivals of other devices, do nothing.
  EXPECT_TRUE(Arrive(module, L"\\\\?\\usbstor#cdrom&ven_nvtl&prod_mass_storage#1",
                     svc::DBT_DEVICEREMOVECOMPLETE));
  EXPECT_TRUE(Arrive(module, kHuaweiName, svc::DBT_DEVICEREMOVECOMPLETE));
  EXPECT_TRUE(Arrive(module, L"\\\\?\\USB#VID_12D1&PID_1001#1"));
  EXPECT_TRUE(NovatelPresent());

  // The Novatel CD-ROM's arrival (any letter case) ejects it.
  EXPECT_TRUE(Arrive(module, L"\\\\?\\usbstor#cdrom&ven_nvtl&prod_mass_storage#1"));
  EXPECT_FALSE(NovatelPresent());

  // A Huawei CD-ROM and a ZTE MF821: the helper beside the executable, with
  // no arguments, in the active session as its user.
  EXPECT_TRUE(Arrive(module, kHuaweiName));
  EXPECT_TRUE(Arrive(module, L"\\\\?\\USB#VID_19D2&PID_0167#MF821DTLAS#1"));
  ASSERT_TRUE(kc::test::WaitUntil([] { return plat::test::RecordedStarts().size() == 2; },
                                  "helper starts"));
  module.OnStop();
  const std::wstring helper = KC::File::GetExecutableDirectory() + L"/modemsvc_CA";
  const auto starts = plat::test::RecordedStarts();
  ASSERT_EQ(starts.size(), 2u);
  for (const auto& s : starts) {
    EXPECT_EQ(s.session, 1u);
    EXPECT_EQ(s.user, L"kc-nobody-here");
    EXPECT_EQ(s.commandLine, L"\"" + helper + L"\" ");
    EXPECT_EQ(s.arguments, std::vector<std::wstring>{helper});
  }
}

TEST_F(ServiceModuleTest, ArrivalsDuringAStopStartNothing) {
  MBBServiceModule& module = Module();
  module.OnStart(0);
  module.OnStop();
  EXPECT_TRUE(Arrive(module, kHuaweiName));
  EXPECT_TRUE(plat::test::RecordedStarts().empty());
}

TEST_F(ServiceModuleTest, RunningKeepsThePortAndCancelAutoplayAndAStopRemovesBoth) {
  ASSERT_EQ(plat::test::AddFixturePc(), 0u);
  MBBServiceModule& module = Module();
  EXPECT_TRUE(module.OnStart(0));
  // The start ejected the Novatel CD-ROM that was there.
  EXPECT_FALSE(NovatelPresent());
  EXPECT_TRUE(CancelAutoplay().Exists());
  EXPECT_EQ(CancelAutoplay().Get(), L"");
  // Written in the 64-bit view of the 32-bit service, not in its own.
  EXPECT_FALSE(CancelAutoplay(KC::Registry::kView32).Exists());
  ASSERT_TRUE(kc::test::WaitUntil([] { return Port().Get() != 0; }, "port"));

  EXPECT_TRUE(module.OnStop());
  EXPECT_FALSE(CancelAutoplay().Exists());
  EXPECT_FALSE(Port().Exists());
}

// A stop at any moment after the start: before the service thread has made
// the manager, while it starts the server, just before or inside the accept
// loop. None hangs, none leaves a value behind.
TEST_F(ServiceModuleTest, AStopAtAnyMomentAfterTheStartEndsTheService) {
  for (int i = 0; i < 40; ++i) {
    MBBServiceModule& module = Module();
    module.OnStart(0);
    if (i % 4 == 1) plat::test::Pause();
    if (i % 4 == 2) {
      ASSERT_TRUE(kc::test::WaitUntil([] { return Port().Get() != 0; }, "port"));
    }
    EXPECT_TRUE(module.OnStop());
    EXPECT_FALSE(Port().Exists()) << i;
    EXPECT_FALSE(CancelAutoplay().Exists()) << i;
    m_module.reset();
  }
}

TEST_F(ServiceModuleTest, AServerThatDoesNotStartLeavesTheServiceRunningWithoutAPort) {
  // An earlier run's port: whoever binds it next must not get the clients.
  ASSERT_TRUE(Port().Set(4242));
  plat::test::FailNext("net.Bind", 10048, 100);
  MBBServiceModule& module = Module();
  EXPECT_TRUE(module.OnStart(0));
  ASSERT_TRUE(kc::test::WaitUntil([] { return !Port().Exists(); }, "stale port removed"));
  EXPECT_TRUE(CancelAutoplay().Exists());
  // It still takes device events and stops.
  EXPECT_TRUE(Arrive(module, L"\\\\?\\USB#VID_12D1&PID_1001#1"));
  plat::test::ClearFaults();
  EXPECT_TRUE(module.OnStop());
  EXPECT_FALSE(CancelAutoplay().Exists());
}

}  // namespace
