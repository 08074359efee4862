// The real modem service program: installed as "TarvelModemSvc" in the
// machine's program files and run by the simulated service control manager,
// and by hand with "-run" until a stop signal. The service process runs on
// the real clock; the tests wait for what it does (kc::test::WaitUntil) and
// never for a time.

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "lib/IPC/IPCSocket.h"
#include "lib/MBB/MBBServiceClient.h"
#include "lib/Registry/Registry.h"
#include "platform/autoplay/AutoPlay.h"
#include "platform/config/FamilyKey.h"
#include "platform/cp/CodePage.h"
#include "platform/model/Model.h"
#include "platform/session/Session.h"
#include "tests/platform/autoplay/AutoPlayTestSupport.h"
#include "tests/platform/svc/SvcTestSupport.h"
#include "tools/modemsim/ModemSim.h"

namespace {

namespace svc = plat::svc;
using kc::test::WaitUntil;

constexpr const wchar_t* kService = L"TarvelModemSvc";
constexpr const wchar_t* kRoot = L"SOFTWARE\\Tarvel\\ModemSvc";
constexpr const wchar_t* kCancelAutoplayKey =
    L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\explorer\\AutoplayHandlers\\CancelAutoplay\\"
    L"CLSID";
constexpr const wchar_t* kCancelAutoplayValue = L"5ABD22FB-BD78-4a93-9D0E-85C9E6EC9F76";
constexpr const char* kFamilyKey = "modemsvc-shell:Fam1ly#key/51.printable~chars(0123)!";
// A reply wait that never ends within a test.
constexpr uint64_t kPatientMs = 100'000'000;

uint32_t PortValue() {
  return KC::Registry::DWORD(KC::Registry::HKLM, kRoot, L"Port").Get();
}
bool PortExists() {
  return KC::Registry::DWORD(KC::Registry::HKLM, kRoot, L"Port").Exists();
}
bool CancelAutoplayExists() {
  return KC::Registry::String(KC::Registry::HKLM, kCancelAutoplayKey, kCancelAutoplayValue,
                              KC::Registry::kView64UnderWow64)
      .Exists();
}

bool ProcessGone(int pid) {
  std::string stat = kc::test::ReadBytes("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return stat.empty() || close == std::string::npos || stat.substr(close + 2, 1) == "Z";
}

class ServiceProgramTest : public kc::test::ServiceMachineTest {
 protected:
  // The service runs on the real clock; so do the manager's waits for it (a
  // STOP's handler may take up to 30 s, as on Windows and under systemd).
  double Scale() const override { return 1.0; }

  void SetUp() override {
    ServiceMachineTest::SetUp();
    ASSERT_TRUE(plat::test::WriteFamilyKey(kFamilyKey));
    // The helper starts in the active session as its user; this user has no
    // account here, so the start is recorded.
    plat::session::SessionInfo session;
    session.id = 1;
    session.state = plat::session::ConnectState::Active;
    session.user = L"kc-nobody-here";
    plat::test::SetSessions({session}, 1);
    // The program in the machine's program files, as the installer puts it.
    m_folder = Machine() + "/drive/Program Files (x86)/Tarvel";
    std::filesystem::create_directories(m_folder);
    m_program = m_folder + "/modemsvc";
    std::filesystem::copy_file(std::string(KC_TEST_PROGRAM_DIR) + "/modemsvc", m_program);
    ::chmod(m_program.c_str(), 0755);
  }

  void TearDown() override {
    if (m_service) svc::CloseServiceHandle(m_service);
    if (m_runPid > 0 && !ProcessGone(m_runPid)) ::kill(m_runPid, SIGKILL);
    m_modem.reset();
    ServiceMachineTest::TearDown();
  }

  void Install() {
    svc::ScHandle manager = svc::OpenSCManager(L"", svc::SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, 0u);
    svc::ServiceConfig config;
    config.name = kService;
    config.program = plat::cp::Wide(m_program);
    m_service = svc::CreateService(manager, config, svc::SERVICE_ALL_ACCESS);
    svc::CloseServiceHandle(manager);
    ASSERT_NE(m_service, 0u) << plat::GetLastError();
  }

  void Start() {
    if (!m_service) Install();
    ASSERT_TRUE(svc::StartService(m_service, {})) << plat::GetLastError();
    ASSERT_TRUE(WaitUntil([&] { return State() == svc::SERVICE_RUNNING; }, "running"));
  }

  // STOP: true when the service stopped within the manager's wait for its
  // handler (else ControlService fails with 1053).
  bool Stop() {
    svc::ServiceStatus status;
    if (!svc::ControlService(m_service, svc::SERVICE_CONTROL_STOP, status)) return false;
    return status.currentState == svc::SERVICE_STOPPED;
  }

  uint32_t State() {
    svc::ServiceStatus status;
    return svc::QueryServiceStatus(m_service, status) ? status.currentState : 0;
  }

  // The states reported, a report of the state it had (after a device
  // event, for instance) counted once.
  std::vector<uint32_t> ReportedStates() {
    std::vector<uint32_t> states;
    for (const auto& s : plat::test::StatusReports(kService))
      if (states.empty() || states.back() != s.currentState) states.push_back(s.currentState);
    return states;
  }

  // A request to the service on its published port ("" when it failed).
  static std::string Call(const std::string& name) {
    try {
      KC::IPC::Socket::Client client(static_cast<uint16_t>(PortValue()));
      client.SetReplyTimeout(kPatientMs);
      std::string reply = client.PerformCommand(
          "<invoke name=\"" + name + "\" returntype=\"xml\"><arguments></arguments></invoke>",
          true);
      return reply.substr(0, reply.find('\0'));
    } catch (const std::exception&) {
      return "";
    }
  }

  // The simulator as a Huawei modem, as `modemsim --family huawei` plays it.
  void PlugHuawei() {
    kc::modemsim::Options options;
    ASSERT_TRUE(kc::modemsim::PlayFamily("huawei", options));
    m_modem = std::make_unique<kc::modemsim::Modem>(options);
  }

  static bool ModemServed() {
    const std::string info = Call("GetGlobalInfo");
    return info.find("<property id=\"deviceConnectedState\"><number>1</number>") !=
           std::string::npos;
  }

  std::string m_folder;
  std::string m_program;
  svc::ScHandle m_service = 0;
  int m_runPid = 0;
  std::unique_ptr<kc::modemsim::Modem> m_modem;
};

TEST_F(ServiceProgramTest, StartsServesHandlesArrivalsAndStopsClean) {
  Start();
  std::vector<svc::ServiceStatus> reports = plat::test::StatusReports(kService);
  ASSERT_EQ(ReportedStates(),
            (std::vector<uint32_t>{svc::SERVICE_START_PENDING, svc::SERVICE_RUNNING}));
  for (const auto& r : reports) {
    EXPECT_EQ(r.serviceType, svc::SERVICE_WIN32);
    EXPECT_EQ(r.checkPoint, 0u);
    EXPECT_EQ(r.waitHint, 0u);
  }
  EXPECT_EQ(reports[0].controlsAccepted, 0u);
  EXPECT_EQ(reports[1].controlsAccepted, svc::SERVICE_ACCEPT_STOP | svc::SERVICE_ACCEPT_SHUTDOWN);
  EXPECT_TRUE(CancelAutoplayExists());

  // The port is published and answers, enciphered.
  ASSERT_TRUE(WaitUntil([] { return PortValue() != 0; }, "port"));
  EXPECT_NE(Call("GetGlobalInfo").find("<property id=\"deviceConnectedState\">"),
            std::string::npos);

  // A Novatel CD-ROM that turns up is ejected (the machine model's arrival).
  const std::wstring novatel = L"USBSTOR\\CDROM&VEN_NVTL&PROD_MASS_STORAGE&REV_2.31\\7&9&0";
  ASSERT_EQ(plat::model::AddDevice(plat::model::MakeCdrom(novatel, L"CD-ROM Drive")), 0u);
  ASSERT_TRUE(WaitUntil(
      [&] {
        plat::model::Device node;
        return plat::model::GetDevice(novatel, node) != 0 || !node.present;
      },
      "Novatel CD-ROM ejected"));

  // A Huawei CD-ROM's arrival starts the helper; its removal does not.
  const plat::Guid cdrom = plat::model::kInterfaceCdrom;
  const std::wstring huawei = L"\\\\?\\usbstor#cdrom&ven_huawei&prod_mass_storage#1";
  EXPECT_EQ(svc::BroadcastDeviceInterfaceEvent(svc::DBT_DEVICEREMOVECOMPLETE, cdrom, huawei), 1);
  EXPECT_EQ(svc::BroadcastDeviceInterfaceEvent(svc::DBT_DEVICEARRIVAL, cdrom, huawei), 1);

  ASSERT_TRUE(Stop());
  EXPECT_EQ(ReportedStates(),
            (std::vector<uint32_t>{svc::SERVICE_START_PENDING, svc::SERVICE_RUNNING,
                                   svc::SERVICE_STOP_PENDING, svc::SERVICE_STOPPED}));
  EXPECT_EQ(plat::test::StatusReports(kService).back().controlsAccepted, 0u);
  EXPECT_FALSE(CancelAutoplayExists());
  EXPECT_FALSE(PortExists());
  // The stop waited for the helper's start: it ran once, with no arguments.
  const auto starts = plat::test::RecordedStarts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].arguments,
            std::vector<std::wstring>{plat::cp::Wide(m_folder) + L"/modemsvc_CA"});
}

// The whole road of a modem's virtual CD-ROM: its arrival reaches the
// service, which starts the real AutoPlay-cancel helper in the user's
// session; while the helper runs, an arriving CD-ROM raises no AutoPlay on
// the desktop; then the helper ends on its own.
TEST_F(ServiceProgramTest, TheHelperItStartsKeepsAutoPlayAwayWhileItRuns) {
  // The session's user is this one, so the helper really starts.
  plat::session::SessionInfo session;
  session.id = 1;
  session.state = plat::session::ConnectState::Active;
  session.user = plat::cp::Wide(::getpwuid(::geteuid())->pw_name);
  plat::test::SetSessions({session}, 1);
  std::filesystem::copy_file(std::string(KC_TEST_PROGRAM_DIR) + "/modemsvc_CA",
                             m_folder + "/modemsvc_CA");
  const plat::Guid helper = kc::test::kModemCancelClsid;
  plat::autoplay::Desktop desktop;
  ASSERT_TRUE(desktop.Watching());
  Start();
  ASSERT_TRUE(WaitUntil([] { return PortValue() != 0; }, "port"));

  const std::wstring huawei = L"USBSTOR\\CDROM&VEN_HUAWEI&PROD_MASS_STORAGE&REV_2.31\\8&1&0";
  ASSERT_EQ(plat::model::AddDevice(plat::model::MakeCdrom(huawei, L"HUAWEI Mass Storage")), 0u);
  ASSERT_TRUE(WaitUntil([&] { return plat::autoplay::RotIsRunning(helper); }, "the helper"));
  ASSERT_TRUE(WaitUntil([&] { return desktop.Handled() == 1; }, "the first arrival"));

  // The medium comes again while the helper runs: no AutoPlay.
  ASSERT_EQ(plat::model::EjectDevice(huawei), 0u);
  ASSERT_EQ(plat::model::SetDevicePresent(huawei, true), 0u);
  ASSERT_TRUE(WaitUntil([&] { return desktop.Handled() == 2; }, "the second arrival"));
  const auto outcomes = plat::autoplay::Outcomes();
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_FALSE(outcomes[1].raised);
  EXPECT_EQ(outcomes[1].cancelledBy, L"{5ABD22FB-BD78-4A93-9D0E-85C9E6EC9F76}");

  // It ends on its own a few seconds after the last question.
  EXPECT_TRUE(WaitUntil([&] { return !plat::autoplay::RotIsRunning(helper); }, "the helper ends"));
  ASSERT_TRUE(Stop());
}

// The modem-service client across a stop of the service and its start by
// the service starter: requests give 4 and the client is gone; once the
// starter has run, a new client reaches the service again.
TEST_F(ServiceProgramTest, TheClientComesBackWhenTheStarterStartsTheService) {
  Start();
  ASSERT_TRUE(WaitUntil([] { return PortValue() != 0; }, "port"));
  ASSERT_EQ(MBB::MBBServiceClient::Init(), MBB::ResultOk);
  MBB::GlobalInfo info;
  EXPECT_EQ(MBB::MBBServiceClient::GetGlobalInfo(info), MBB::ResultOk);

  ASSERT_TRUE(Stop());
  EXPECT_EQ(MBB::MBBServiceClient::GetGlobalInfo(info), MBB::ResultServiceUnavailable);
  EXPECT_EQ(MBB::MBBServiceClient::GetGlobalInfo(info), MBB::ResultNotInitialised);

  EXPECT_EQ(
      kc::test::Run(kc::test::ShellQuote(std::string(KC_TEST_PROGRAM_DIR) + "/EnableModemService")),
      0);
  EXPECT_EQ(State(), svc::SERVICE_RUNNING);
  ASSERT_TRUE(WaitUntil([] { return PortValue() != 0; }, "port again"));
  ASSERT_EQ(MBB::MBBServiceClient::Init(), MBB::ResultOk);
  EXPECT_EQ(MBB::MBBServiceClient::GetGlobalInfo(info), MBB::ResultOk);
  MBB::MBBServiceClient::Uninit();
  ASSERT_TRUE(Stop());
}

TEST_F(ServiceProgramTest, AStopRightAfterTheStartEndsTheService) {
  for (int i = 0; i < 3; ++i) {
    Start();
    ASSERT_TRUE(Stop()) << i;
    EXPECT_FALSE(PortExists()) << i;
    EXPECT_FALSE(CancelAutoplayExists()) << i;
  }
}

TEST_F(ServiceProgramTest, AStopWhileTheModemDoesNotAnswerEndsWithinTheBound) {
  PlugHuawei();
  Start();
  ASSERT_TRUE(WaitUntil([] { return PortValue() != 0; }, "port"));
  ASSERT_TRUE(WaitUntil(ModemServed, "modem served"));
  // The modem falls silent: the next command is never answered, and the
  // ones after it wait behind it.
  m_modem->ClearTranscript();
  m_modem->DelayNextAnswer("", kPatientMs);
  ASSERT_TRUE(WaitUntil([&] { return !m_modem->Transcript().empty(); }, "a command sent"));
  ASSERT_TRUE(Stop());
  EXPECT_FALSE(PortExists());
  EXPECT_FALSE(CancelAutoplayExists());
}

TEST_F(ServiceProgramTest, TheConsoleModeServesAModemAndEndsCleanlyOnSigterm) {
  PlugHuawei();
  std::string out;
  ASSERT_EQ(
      kc::test::Run(kc::test::ShellQuote(m_program) + " -run >/dev/null 2>&1 & echo $!", &out), 0);
  m_runPid = std::stoi(out);
  ASSERT_TRUE(WaitUntil([] { return PortValue() != 0; }, "port"));
  ASSERT_TRUE(WaitUntil(ModemServed, "modem served"));
  EXPECT_NE(Call("GetGlobalInfo").find("huawei"), std::string::npos);
  EXPECT_TRUE(CancelAutoplayExists());
  // A second terminal's query tool finds the port and speaks the family key.
  const std::string modemctl = kc::test::ShellQuote(std::string(KC_TEST_PROGRAM_DIR) + "/modemctl");
  std::string reply;
  ASSERT_EQ(kc::test::Run(modemctl + " GetGlobalInfo", &reply), 0);
  EXPECT_NE(reply.find("<property id=\"deviceCaps\">"), std::string::npos) << reply;
  EXPECT_NE(reply.find("huawei"), std::string::npos) << reply;
  // No service status in the console mode.
  EXPECT_TRUE(plat::test::StatusReports(kService).empty());

  ASSERT_EQ(::kill(m_runPid, SIGTERM), 0);
  ASSERT_TRUE(WaitUntil([&] { return ProcessGone(m_runPid); }, "ended"));
  EXPECT_FALSE(PortExists());
  EXPECT_FALSE(CancelAutoplayExists());
}

TEST_F(ServiceProgramTest, StartedByHandWithoutTheSwitchItEndsAtOnce) {
  // Not started by the manager: the dispatcher refuses, nothing starts.
  ASSERT_EQ(kc::test::Run(kc::test::ShellQuote(m_program) + " /install"), 0);
  EXPECT_FALSE(PortExists());
  EXPECT_FALSE(CancelAutoplayExists());
}

TEST_F(ServiceProgramTest, TheSystemdUnitVerifies) {
  if (kc::test::Run("command -v systemd-analyze >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "systemd-analyze is not installed";
  // The unit as installed, its program where ExecStart names it.
  std::string unit = kc::test::ReadBytes(std::string(KC_SOURCE_DIR) + "/modemsvc/modemsvc.service");
  ASSERT_FALSE(unit.empty());
  const std::string installed = "/usr/lib/kc/modemsvc";
  ASSERT_NE(unit.find("ExecStart=" + installed + " -run"), std::string::npos);
  unit.replace(unit.find(installed), installed.size(),
               std::string(KC_TEST_PROGRAM_DIR) + "/modemsvc");
  const std::string path = Machine() + "/modemsvc.service";
  kc::test::WriteBytes(path, unit);
  std::string out;
  EXPECT_EQ(kc::test::Run("systemd-analyze verify --man=no " + kc::test::ShellQuote(path) + " 2>&1",
                          &out),
            0)
      << out;
  EXPECT_EQ(out, "");
}

}  // namespace
