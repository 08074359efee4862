// A Huawei modem on the simulator speaking the Huawei dialect, with its
// three connect paths over the simulated platform: Mobile Broadband
// (platform/mbn), the maker's NDIS library (the stand-in libNDISAPI.so in
// the family's vendor folder) and RAS dial-up (platform/ras). Each back end
// records what it received. The clock is manual: a driver skips the long
// pauses of the code (NDIS polls, the pause after ^SYSCFG, dial-up pauses)
// and lets the short ones of an exchange pass at about the fixture's pace.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "lib/Device/Port.h"
#include "lib/Mobile/HuaweiDevice.h"
#include "lib/Mobile/HuaweiParse.h"
#include "lib/Mobile/WWAN.h"
#include "platform/clock/Clock.h"
#include "platform/core/Fault.h"
#include "platform/cp/CodePage.h"
#include "platform/debug/Debug.h"
#include "platform/mbn/Mbn.h"
#include "platform/model/Model.h"
#include "platform/ras/Ras.h"
#include "platform/sys/SysInfo.h"
#include "platform/win/Window.h"
#include "tests/lib/Mobile/DeviceFixture.h"
#include "tools/modemsim/Dialect.h"

namespace {

namespace fs = std::filesystem;
namespace model = plat::model;
namespace sim = kc::modemsim::Impl;
using KC::Mobile::ConnectSettings;
using KC::Mobile::HuaweiDevice;

constexpr const wchar_t* kPortDescription = L"HUAWEI Mobile Connect - 3G PC UI Interface";
constexpr const wchar_t* kCardGuid = L"{5B2A1E0C-7D3F-4A61-9E8B-0C1D2E3F4A5B}";
constexpr const wchar_t* kMbnId = L"{0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9}";
constexpr const char* kPassword = "s3cr3t-Pa55";

// Runs the manual clock: a wait of a second or more ends at once, shorter
// ones (an exchange's polls, a completion due soon) pass at about a quarter
// of real time, so that the simulator's answers still come in time. A wait
// of kLongest or more is never ended by the driver: it stands for a wait
// that only an event may end (a connect whose activation never completes),
// so a test can see that the event ended it.
class ClockDriver {
 public:
  static constexpr uint64_t kLongest = 100000;
  // What one plat::test::Pause() lets pass on the manual clock.
  static constexpr uint64_t kPauseMs = plat::clock::detail::kManualSlice.count();
  ClockDriver() : m_thread([this] { Run(); }) {}
  ~ClockDriver() {
    m_stop.store(true);
    m_thread.join();
  }

 private:
  void Run() {
    while (!m_stop.load()) {
      const uint64_t next = plat::test::NextClockDeadline();
      const uint64_t now = plat::clock::Ticks();
      if (next == plat::clock::kNever || next - std::min(next, now) >= kLongest) {
        plat::test::Pause();
      } else if (next <= now) {
        plat::test::AdvanceClock(0);
      } else if (next - now >= 1000) {
        plat::test::AdvanceClock(next - now);
      } else {
        // A quarter of the wait in slices of the clock's own pause.
        for (uint64_t looked = 0; looked < (next - now) / 4 + 1; looked += kPauseMs)
          plat::test::Pause();
        plat::test::AdvanceClock(std::min<uint64_t>(next - now, 100));
      }
    }
  }

  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

std::string Narrow(const std::wstring& text) {
  return plat::cp::Utf8(text);
}

class HuaweiDeviceTest : public kc::test::ModemDeviceTest {
 protected:
  void SetUp() override {
    ModemDeviceTest::SetUp();
    m_log = std::make_unique<kc::test::LogCapture>();
    plat::test::SetDebugOutputHook([this](const std::wstring& text) {
      std::lock_guard<std::mutex> lock(m_debugLock);
      m_debug.push_back(text);
    });
    plat::test::RasClearCalls();  // the calls of this process, kept across tests
    plat::test::UseManualClock();
    m_clock = std::make_unique<ClockDriver>();
  }

  void TearDown() override {
    m_huawei.reset();
    m_clock.reset();
    plat::test::UseScaledClock();
    plat::test::SetDebugOutputHook({});
    plat::test::ResetMbn();
    m_log.reset();
    ModemDeviceTest::TearDown();
  }

  // --- The scene ---------------------------------------------------------------

  static void SetWindows(uint32_t major, uint32_t minor) {
    plat::sys::Profile profile = plat::test::GetProfile();
    profile.version.majorVersion = major;
    profile.version.minorVersion = minor;
    plat::test::SetProfile(profile);
  }

  // The modem's Mobile Broadband interface, with an address on its adapter.
  void AddMobileBroadband() {
    plat::mbn::SimInterface itf;
    itf.id = kMbnId;
    itf.caps.manufacturer = L"huawei";
    itf.caps.model = L"E1550";
    itf.subscriberID = L"262011234567890";
    itf.simIccID = L"89014103211118510720";
    itf.telephoneNumbers = {L"+491701234567"};
    itf.providerID = L"26201";
    itf.providerName = L"Example Net";
    ASSERT_EQ(plat::test::AddMbnInterface(itf), 0u);
    plat::Guid guid{};
    ASSERT_TRUE(model::ParseGuid(kMbnId, guid));
    ASSERT_EQ(model::SetAdapterAddresses(guid, {{L"10.11.12.13", L"255.255.255.0", 0}}, {}, {}),
              0u);
  }

  // The modem's network card, with an address.
  static void AddNetworkCard() {
    model::Adapter a;
    ASSERT_TRUE(model::ParseGuid(kCardGuid, a.guid));
    a.connectionName = L"Local Area Connection 3";
    a.description = HuaweiDevice::kNetworkCard;
    a.mac = std::string("\x00\x1E\x10\x1F\x00\x01", 6);
    a.addresses = {{L"10.64.64.64", L"255.255.255.255", 0}};
    ASSERT_EQ(model::AddNetworkAdapter(
                  model::MakeNetDevice(L"USB\\VID_12D1&PID_1001&MI_01\\7&2A8F3B&0&0001",
                                       HuaweiDevice::kNetworkCard),
                  a),
              0u);
  }

  // The NDIS library (or a variant of it) in the family's vendor folder.
  static void InstallNdis(const std::string& variant = "NDISAPI") {
    const fs::path path = Narrow(HuaweiDevice::NdisLibraryPath());
    const std::string installed =
        kc::test::InstallVendorLibrary(variant, path.parent_path().string());
    if (installed != path.string()) fs::rename(installed, path);
  }

  std::string NdisFolder() const { return Machine() + "/vendor/huawei"; }
  void NdisScript(const std::string& text) const {
    fs::create_directories(NdisFolder());
    kc::test::WriteBytes(NdisFolder() + "/script", text);
  }
  std::vector<std::string> NdisCalls() const {
    return kc::test::Lines(kc::test::ReadBytes(NdisFolder() + "/calls"));
  }
  size_t CountNdis(const std::string& prefix) const {
    size_t n = 0;
    for (const auto& line : NdisCalls()) n += line.rfind(prefix, 0) == 0;
    return n;
  }

  static size_t CountMbn(plat::mbn::Request request) {
    size_t n = 0;
    for (const auto& call : plat::test::MbnCalls()) n += call.request == request;
    return n;
  }

  static size_t CountRas(const std::string& name) {
    size_t n = 0;
    for (const auto& call : plat::test::RasCalls()) n += call.call == name;
    return n;
  }

  // --- The modem ---------------------------------------------------------------

  HuaweiDevice& StartHuawei(const std::function<void(kc::modemsim::Options&)>& tweak = nullptr) {
    kc::modemsim::Options options;
    options.dialect = &sim::HuaweiDialect();
    options.description = kPortDescription;
    options.manufacturer = L"huawei";
    options.usbId = L"VID_12D1&PID_1001";
    options.state.manufacturer = "huawei";
    options.state.model = "E1550";
    options.modemPortName = L"COM8";
    options.modemDescription = HuaweiDevice::kRasDevice;
    if (tweak) tweak(options);
    m_modem = std::make_unique<kc::modemsim::Modem>(options);
    m_port = std::make_shared<KC::Device::Port>(KC::Device::FindPresent,
                                                KC::Device::MatchDescriptionRegex,
                                                std::wstring(kPortDescription) + L"(.*)");
    m_huawei = KC::Mobile::Device::Create<HuaweiDevice>(m_port);
    m_huawei->DebugText.connect([this](const std::wstring& text) {
      std::lock_guard<std::mutex> lock(m_traceLock);
      m_traces.push_back(text);
    });
    EXPECT_TRUE(WaitForAnswer("ATE1"));
    return *m_huawei;
  }

  HuaweiDevice& Huawei() { return *m_huawei; }

  // Waits until the modem has received `command` `count` times (a raw
  // command may still be on its way when the call that wrote it returns).
  bool WaitForCount(const std::string& command, size_t count) const {
    return WaitUntil([&] { return CountReceived(command) == count; });
  }

  static ConnectSettings Settings(bool pap = false, bool chap = true) {
    return ConnectSettings{L"internet.example", L"web", kc::test::W(kPassword), pap, chap};
  }

  std::vector<std::wstring> DebugLines() {
    std::lock_guard<std::mutex> lock(m_debugLock);
    return m_debug;
  }

  // Neither a trace, a log entry nor a debugger line holds the password.
  void ExpectNoSecret() {
    const std::wstring secret = kc::test::W(kPassword);
    for (const auto& trace : Traces()) EXPECT_EQ(trace.find(secret), std::wstring::npos) << "trace";
    for (const auto& entry : m_log->Entries())
      EXPECT_EQ(entry.description.find(secret), std::wstring::npos) << "log";
    for (const auto& line : DebugLines())
      EXPECT_EQ(line.find(secret), std::wstring::npos) << "debugger output";
    for (const auto& entry : m_modem->Transcript())
      EXPECT_EQ(entry.find(kPassword), std::string::npos) << "sent to the modem";
  }

  std::shared_ptr<HuaweiDevice> m_huawei;
  std::unique_ptr<kc::test::LogCapture> m_log;
  std::unique_ptr<ClockDriver> m_clock;
  std::mutex m_debugLock;
  std::vector<std::wstring> m_debug;
};

// --- The AT dialect -----------------------------------------------------------------

TEST_F(HuaweiDeviceTest, DialectOperations) {
  StartHuawei();
  EXPECT_EQ(Huawei().GetDeviceType(), 3);
  Huawei().Test();
  EXPECT_TRUE(WaitForTrace(L"Huawei Test\r\n"));

  // SIM ready: the counters, then the identity reads and the messaging set-up.
  MBB::SimStatus status;
  ASSERT_TRUE(Huawei().GetSimStatus(status));
  EXPECT_EQ(status.pinType, MBB::kPinReady);
  EXPECT_TRUE(status.simInserted);
  EXPECT_EQ(status.pinTriesRemaining, 3);
  EXPECT_EQ(status.pukTriesRemaining, 10);
  EXPECT_EQ(status.imsi, L"262011234567890");
  EXPECT_EQ(status.iccid, L"89014103211118510720");
  for (const char* command :
       {"AT+CIMI", "AT+CRSM=176,12258,0,0,10", "AT+CLCK=\"SC\",2", "AT+CPMS=\"SM\",\"SM\",\"SM\"",
        "AT+CMGF=0", "AT+CGSMS=3;+CGSMS?", "AT+CREG=0"})
    EXPECT_EQ(CountReceived(command), 1u) << command;
  EXPECT_EQ(Sim().GetState().huawei.cgsms, 3);
  EXPECT_FALSE(Huawei().InitMessaging());  // once only
  EXPECT_EQ(CountReceived("AT+CMGF=0"), 1u);

  // A SIM that asks for its PIN: no identity reads.
  Sim().Update([](kc::modemsim::State& s) {
    s.sim = kc::modemsim::State::Sim::kPin;
    s.pinTries = 2;
  });
  MBB::SimStatus locked;
  ASSERT_TRUE(Huawei().GetSimStatus(locked));
  EXPECT_EQ(locked.pinType, MBB::kPinSimPin);
  EXPECT_EQ(locked.pinTriesRemaining, 2);
  EXPECT_EQ(CountReceived("AT+CIMI"), 1u);

  // No SIM: three attempts, 5 s apart, then the state of the last one.
  Sim().Update([](kc::modemsim::State& s) { s.sim = kc::modemsim::State::Sim::kAbsent; });
  MBB::SimStatus absent;
  const uint64_t before = plat::clock::Ticks();
  EXPECT_TRUE(Huawei().GetSimStatus(absent));
  EXPECT_GE(plat::clock::Ticks() - before, 10000u);
  EXPECT_EQ(absent.pinType, MBB::kPinNoSim);
  EXPECT_FALSE(absent.simInserted);
  EXPECT_EQ(CountReceived("AT^CPIN?"), 5u);

  MBB::DeviceCaps caps;
  ASSERT_TRUE(Huawei().GetHardwareVersion(caps));
  EXPECT_EQ(caps.hardwareVersion, L"CD6ATCPU");

  int32_t networkCap = -1, domainCap = -1;
  ASSERT_TRUE(Huawei().GetRadioTechnology(networkCap, domainCap));
  EXPECT_EQ(networkCap, 4);  // WCDMA
  EXPECT_EQ(domainCap, 3);
  // The older five-value answer has no sub-mode: no technology, the domain
  // all the same.
  Sim().Update([](kc::modemsim::State& s) { s.huawei.subMode = -1; });
  ASSERT_TRUE(Huawei().GetRadioTechnology(networkCap, domainCap));
  EXPECT_EQ(networkCap, 0);
  EXPECT_EQ(domainCap, 3);

  EXPECT_TRUE(Huawei().SetSmsIndication(true));
  EXPECT_EQ(Sim().GetState().cnmi, (std::vector<int>{1, 1, 0, 1, 1}));
  EXPECT_TRUE(Huawei().SetSmsIndication(false));
  EXPECT_EQ(Sim().GetState().cnmi, (std::vector<int>{0, 1, 0, 1, 1}));

  // Huawei's unsolicited reports raise their signals.
  std::atomic<int> signal{0}, network{0};
  Huawei().SignalChanged.connect([&] { ++signal; });
  Huawei().NetworkChanged.connect([&] { ++network; });
  Sim().SendUnsolicited(sim::HuaweiRssiReport(Sim().GetState()));
  Sim().SendUnsolicited(sim::HuaweiModeReport(Sim().GetState()));
  EXPECT_TRUE(WaitUntil([&] { return signal.load() == 1 && network.load() == 1; }));
}

TEST_F(HuaweiDeviceTest, TechnologyPreferenceRoundTrips) {
  StartHuawei();
  const char* sent[] = {nullptr, "AT^SYSCFG=2,2,3FFFFFFF,1,2", "AT^SYSCFG=14,2,3FFFFFFF,1,2",
                        "AT^SYSCFG=2,1,3FFFFFFF,1,2", "AT^SYSCFG=13,1,3FFFFFFF,1,2"};
  for (int code = 4; code >= 1; --code) {
    SCOPED_TRACE(code);
    int requested = code;
    const uint64_t before = plat::clock::Ticks();
    ASSERT_TRUE(Huawei().SetTechnologyPreference(requested));
    EXPECT_GE(plat::clock::Ticks() - before, 10000u);  // the modem settles
    EXPECT_EQ(CountReceived(sent[code]), 1u);
    int read = 0;
    ASSERT_TRUE(Huawei().GetTechnologyPreference(read));
    EXPECT_EQ(read, code);
  }
  // Automatic order: read, but no code of the family.
  Sim().Update([](kc::modemsim::State& s) { s.huawei.acqOrder = 0; });
  int unchanged = 7;
  EXPECT_TRUE(Huawei().GetTechnologyPreference(unchanged));
  EXPECT_EQ(unchanged, 7);
  // A modem that refuses the setting.
  Sim().AnswerWith("AT^SYSCFG=", "\r\nERROR\r\n");
  int code = 2;
  EXPECT_FALSE(Huawei().SetTechnologyPreference(code));
}

// --- The three paths ------------------------------------------------------------------

enum class Backend { kMobileBroadband, kNdis, kDialUp };

struct PathCase {
  const char* name;
  uint32_t major, minor;  // Windows version
  bool mbn, card;
  Backend expected;
};

void PrintTo(const PathCase& c, std::ostream* out) {
  *out << c.name;
}

class HuaweiPathTest : public HuaweiDeviceTest, public ::testing::WithParamInterface<PathCase> {};

TEST_P(HuaweiPathTest, ConnectsAndDisconnectsByTheChosenPath) {
  const PathCase& c = GetParam();
  SetWindows(c.major, c.minor);
  if (c.mbn) AddMobileBroadband();
  if (c.card) AddNetworkCard();
  InstallNdis();
  NdisScript("states=2 2 1\nidle=0\n");
  StartHuawei();

  ASSERT_TRUE(Huawei().Connect(Settings()));
  EXPECT_EQ(CountMbn(plat::mbn::Request::kConnect),
            c.expected == Backend::kMobileBroadband ? 1u : 0u);
  EXPECT_EQ(CountNdis("connect"), c.expected == Backend::kNdis ? 1u : 0u);
  EXPECT_EQ(plat::test::RasDials().size(), c.expected == Backend::kDialUp ? 1u : 0u);
  EXPECT_TRUE(WaitForCount("ATE1", 3u));  // the start's, then two after the connect
  EXPECT_EQ(ReceivedStartingWith("AT+CGDCONT=1,"), c.expected == Backend::kDialUp);
  if (c.expected == Backend::kNdis) {
    EXPECT_EQ(Huawei().GetAdapterId(), kCardGuid);
  }

  MBB::ConnectionStatus status;
  ASSERT_TRUE(Huawei().GetConnectionState(status));
  EXPECT_EQ(status.Status, 1);

  ASSERT_TRUE(Huawei().Disconnect());
  EXPECT_EQ(CountMbn(plat::mbn::Request::kDisconnect),
            c.expected == Backend::kMobileBroadband ? 1u : 0u);
  EXPECT_EQ(CountNdis("disconnect"), c.expected == Backend::kNdis ? 1u : 0u);
  EXPECT_EQ(CountRas("HangUp"), c.expected == Backend::kDialUp ? 1u : 0u);
  EXPECT_TRUE(WaitForCount("ATE1", 5u));
  EXPECT_TRUE(WaitForAnswer("AT+CGDCONT=1"));

  ASSERT_TRUE(Huawei().GetConnectionState(status));
  EXPECT_EQ(status.Status, c.expected == Backend::kDialUp ? 0 : 2);
  ExpectNoSecret();
}

INSTANTIATE_TEST_SUITE_P(
    Paths, HuaweiPathTest,
    ::testing::Values(
        PathCase{"Windows7WithInterfaceAndCard", 6, 1, true, true, Backend::kMobileBroadband},
        PathCase{"Windows8WithInterface", 6, 2, true, false, Backend::kMobileBroadband},
        PathCase{"VistaWithInterfaceAndCard", 6, 0, true, true, Backend::kNdis},
        PathCase{"Windows7WithCardOnly", 6, 1, false, true, Backend::kNdis},
        PathCase{"Windows7WithNeither", 6, 1, false, false, Backend::kDialUp},
        PathCase{"XpWithInterfaceOnly", 5, 1, true, false, Backend::kDialUp}),
    [](const ::testing::TestParamInfo<PathCase>& info) { return info.param.name; });

TEST_F(HuaweiDeviceTest, NdisConnectionStateMaps) {
  AddNetworkCard();
  InstallNdis();
  StartHuawei();
  // The NDIS library's states.
  const int ndis[][2] = {{0, 2}, {1, 1}, {2, 4}, {3, 6}};
  for (const auto& [state, expected] : ndis) {
    NdisScript("idle=" + std::to_string(state) + "\n");
    MBB::ConnectionStatus status;
    ASSERT_TRUE(Huawei().GetConnectionState(status));
    EXPECT_EQ(status.Status, expected) << state;
    EXPECT_EQ(status.Reason, 0);
  }
}

TEST_F(HuaweiDeviceTest, MobileBroadbandStateAndTheCardsCounters) {
  AddMobileBroadband();
  AddNetworkCard();
  plat::Guid card{};
  ASSERT_TRUE(model::ParseGuid(kCardGuid, card));
  ASSERT_EQ(model::AddAdapterTraffic(card, 123456, 654321), 0u);
  StartHuawei();
  ASSERT_FALSE(Huawei().GetMbnInterfaceId().empty());
  const int activation[][2] = {{0, 8}, {1, 1}, {2, 4}, {3, 2}, {4, 6}};
  for (const auto& [state, expected] : activation) {
    plat::mbn::SimInterface itf;
    ASSERT_EQ(plat::test::GetMbnInterface(kMbnId, itf), 0u);
    itf.activationState = state;
    ASSERT_EQ(plat::test::UpdateMbnInterface(itf), 0u);
    MBB::ConnectionStatus status;
    ASSERT_TRUE(Huawei().GetConnectionState(status));
    EXPECT_EQ(status.Status, expected) << state;
    EXPECT_EQ(status.BytesRcved, 123456);
    EXPECT_EQ(status.BytesXmited, 654321);
  }
  // Counters beyond the 32-bit field's positive range stop at its top.
  ASSERT_EQ(model::AddAdapterTraffic(card, 3000000000u, 0), 0u);
  MBB::ConnectionStatus status;
  ASSERT_TRUE(Huawei().GetConnectionState(status));
  EXPECT_EQ(status.BytesRcved, 2147483647);
  // An interface that cannot be read: false.
  plat::test::FailNext("mbn.GetConnectionState", 0x80004005u);
  EXPECT_FALSE(Huawei().GetConnectionState(status));
}

// --- The Mobile Broadband connect ----------------------------------------------------

TEST_F(HuaweiDeviceTest, MobileBroadbandProfileAndFailures) {
  AddMobileBroadband();
  StartHuawei();
  ASSERT_TRUE(Huawei().Connect(Settings(true, true)));
  const auto profiles = plat::test::MbnProfiles();
  ASSERT_EQ(profiles.size(), 1u);
  EXPECT_NE(profiles[0].find(L"<Name>Connection</Name>"), std::wstring::npos);
  EXPECT_NE(profiles[0].find(L"<AccessString>internet.example</AccessString>"), std::wstring::npos);
  EXPECT_NE(profiles[0].find(L"<AuthProtocol>CHAP</AuthProtocol>"), std::wstring::npos);

  // The service stopped, the interface gone, a failed activation: false,
  // and the connect still ends with the echo turned on.
  plat::test::FailMbnNext("Connect", static_cast<int32_t>(0x80070426u));
  EXPECT_FALSE(Huawei().Connect(Settings()));
  plat::test::FailMbnNext("Connect", static_cast<int32_t>(0x80070490u));
  EXPECT_FALSE(Huawei().Connect(Settings()));
  plat::mbn::Outcome failed;
  failed.status = static_cast<int32_t>(0x80070005u);
  ASSERT_EQ(plat::test::ScriptMbnRequest(kMbnId, plat::mbn::Request::kConnect, failed), 0u);
  EXPECT_FALSE(Huawei().Connect(Settings()));
  EXPECT_TRUE(WaitForCount("ATE1", 1u + 4 * 2));
  EXPECT_FALSE(Sim().GetState().contexts.empty());  // no AT+CGDCONT on this path
  ExpectNoSecret();
}

// The device's removal notice for its port, as the window system sends it.
void SendRemoval(HuaweiDevice& device, const std::wstring& interfacePath) {
  plat::win::DevBroadcastDeviceInterface broadcast;
  broadcast.size = sizeof broadcast;
  broadcast.deviceType = plat::win::DBT_DEVTYP_DEVICEINTERFACE;
  broadcast.name = interfacePath;
  plat::win::SendMessage(device.GetWindow(), plat::win::WM_DEVICECHANGE,
                         plat::win::DBT_DEVICEREMOVECOMPLETE,
                         reinterpret_cast<plat::win::LPARAM>(&broadcast));
}

// A Mobile Broadband connect whose activation never completes, under way on
// a thread of its own once the provider has its request.
std::future<bool> StartEndlessConnect(HuaweiDevice& device) {
  EXPECT_EQ(plat::test::ScriptMbnRequest(kMbnId, plat::mbn::Request::kConnect,
                                         plat::mbn::Outcome::Never()),
            0u);
  auto connect = std::async(std::launch::async, [&device] {
    return device.Connect(ConnectSettings{L"internet", L"", L"", false, false});
  });
  EXPECT_TRUE(kc::test::WaitUntil([] {
    size_t n = 0;
    for (const auto& call : plat::test::MbnCalls())
      n += call.request == plat::mbn::Request::kConnect;
    return n == 1;
  }));
  return connect;
}

TEST_F(HuaweiDeviceTest, ARemovalNoticeEndsAWaitingMobileBroadbandConnect) {
  AddMobileBroadband();
  StartHuawei();
  const uint64_t before = plat::clock::Ticks();
  auto connect = StartEndlessConnect(Huawei());
  SendRemoval(Huawei(), Sim().PortInterfacePath());
  EXPECT_FALSE(connect.get());
  // Ended by the notice, not by the connect's time-out (which the clock
  // driver never reaches on its own).
  EXPECT_LT(plat::clock::Ticks() - before, KC::Mobile::WWAN::kConnectTimeout * 1000u);
  EXPECT_TRUE(WaitForCount("ATE1", 3u));
  // The cancelled connection is no longer the connect under way: a later
  // notice finds none, and the next connect goes through.
  SendRemoval(Huawei(), Sim().PortInterfacePath());
  ASSERT_EQ(plat::test::ClearMbnScripts(), 0u);
  EXPECT_TRUE(Huawei().Connect(Settings()));
}

TEST_F(HuaweiDeviceTest, AnUnplugDuringAMobileBroadbandConnectEndsItAtOnce) {
  AddMobileBroadband();
  StartHuawei();
  const uint64_t before = plat::clock::Ticks();
  auto connect = StartEndlessConnect(Huawei());
  Sim().Unplug();
  // The removal cancels the wait; the modem is gone, which the device
  // reports as it does for every operation.
  EXPECT_THROW(connect.get(), KC::Mobile::DeviceNotFoundException);
  EXPECT_LT(plat::clock::Ticks() - before, KC::Mobile::WWAN::kConnectTimeout * 1000u);
}

// --- The NDIS connect ------------------------------------------------------------------

TEST_F(HuaweiDeviceTest, NdisConnectingForeverEndsAfterFortyPolls) {
  AddNetworkCard();
  InstallNdis();
  NdisScript("states=2\n");
  StartHuawei();
  const uint64_t before = plat::clock::Ticks();
  EXPECT_FALSE(Huawei().Connect(Settings()));
  const uint64_t elapsed = plat::clock::Ticks() - before;
  EXPECT_EQ(CountNdis("state "), static_cast<size_t>(HuaweiDevice::kNdisPolls));
  EXPECT_GE(elapsed, 41000u);  // one second, then a second after each poll
  EXPECT_TRUE(WaitForCount("ATE1", 3u));
}

TEST_F(HuaweiDeviceTest, NdisRecordForEachAuthentication) {
  AddNetworkCard();
  InstallNdis();
  StartHuawei();
  struct Case {
    bool pap, chap;
    uint32_t auth;
  };
  for (const Case& c :
       {Case{false, false, 0}, Case{true, false, 1}, Case{false, true, 2}, Case{true, true, 3}}) {
    SCOPED_TRACE(c.auth);
    ASSERT_TRUE(Huawei().Connect(Settings(c.pap, c.chap)));
    const std::string record = kc::test::ReadBytes(NdisFolder() + "/record");
    ASSERT_EQ(record.size(), KC::Mobile::Huawei::kNdisRecordSize);
    EXPECT_EQ(record.substr(0, 1028), std::string(1028, '\0'));
    EXPECT_EQ(record.substr(1028, 514), "internet.example" + std::string(514 - 16, '\0'));
    EXPECT_EQ(record.substr(1542, 257), "web" + std::string(257 - 3, '\0'));
    EXPECT_EQ(record.substr(1799, 257),
              std::string(kPassword) + std::string(257 - std::strlen(kPassword), '\0'));
    EXPECT_EQ(record.substr(2056), std::string({static_cast<char>(c.auth), 0, 0, 0}));
    EXPECT_EQ(kc::test::FileMode(NdisFolder() + "/record") & 0777, 0600u);
  }
  ExpectNoSecret();
}

TEST_F(HuaweiDeviceTest, NdisFieldsTooLongRefuseTheConnect) {
  AddNetworkCard();
  InstallNdis();
  StartHuawei();
  ConnectSettings settings = Settings();
  settings.Username = std::wstring(200, L'\u00FC');  // 400 bytes in UTF-8
  EXPECT_FALSE(Huawei().Connect(settings));
  EXPECT_EQ(CountNdis("connect"), 0u);
  EXPECT_EQ(m_log->Count(L"NDIS connect refused: the user name is longer than 256 bytes"), 1u);
  EXPECT_EQ(m_log->Count(settings.Username), 0u);
  settings = Settings();
  settings.Password = kc::test::W(kPassword) + std::wstring(250, L'x');
  EXPECT_FALSE(Huawei().Connect(settings));
  EXPECT_EQ(CountNdis("connect"), 0u);
  EXPECT_EQ(m_log->Count(L"the password is longer"), 1u);
  ExpectNoSecret();
}

TEST_F(HuaweiDeviceTest, NdisLibraryMissingWithoutAnEntryOrRefused) {
  AddNetworkCard();
  StartHuawei();
  const auto expectNdisFails = [&](const char* what) {
    SCOPED_TRACE(what);
    EXPECT_FALSE(Huawei().Connect(Settings()));
    MBB::ConnectionStatus status;
    EXPECT_FALSE(Huawei().GetConnectionState(status));
    EXPECT_FALSE(Huawei().Disconnect());
    EXPECT_EQ(CountNdis("connect"), 0u);
  };
  expectNdisFails("missing");
  // An older library without NdisGetConnState: nothing is connected that
  // could not be watched; the disconnect still reaches it.
  InstallNdis("NDISAPI_NoConnState");
  EXPECT_FALSE(Huawei().Connect(Settings()));
  EXPECT_EQ(CountNdis("connect"), 0u);
  MBB::ConnectionStatus status;
  EXPECT_FALSE(Huawei().GetConnectionState(status));
  EXPECT_TRUE(Huawei().Disconnect());
  EXPECT_EQ(CountNdis("disconnect"), 1u);
  // A library somebody else may have changed is not loaded.
  InstallNdis();
  fs::permissions(Narrow(HuaweiDevice::NdisLibraryPath()), fs::perms::group_write,
                  fs::perm_options::add);
  expectNdisFails("group-writable");
  EXPECT_EQ(CountNdis("disconnect"), 1u);
}

// --- Checks before anything is sent ------------------------------------------------------

TEST_F(HuaweiDeviceTest, AnApnThatCouldChangeTheCommandIsRefused) {
  // Neither the interface nor the card: the dial-up path, which puts the
  // APN into AT+CGDCONT.
  StartHuawei();
  Sim().ClearTranscript();
  for (const wchar_t* apn :
       {L"internet\",\"x", L"internet\r\nAT+CFUN=0", L"internet;+CFUN=0", L"in ternet"}) {
    ConnectSettings settings = Settings();
    settings.APN = apn;
    EXPECT_FALSE(Huawei().Connect(settings));
  }
  EXPECT_TRUE(Received().empty());
  EXPECT_TRUE(plat::test::RasDials().empty());
  EXPECT_EQ(m_log->Count(L"Connect refused: the APN is not an access point name"), 4u);
  // A proper one goes through.
  EXPECT_TRUE(Huawei().Connect(Settings()));
  EXPECT_EQ(CountReceived("AT+CGDCONT=1,\"IP\",\"internet.example\""), 1u);
}

// --- Dial-up ----------------------------------------------------------------------------

TEST_F(HuaweiDeviceTest, DialUpEntryAsWritten) {
  StartHuawei();
  for (bool pap : {false, true}) {
    SCOPED_TRACE(pap);
    ASSERT_TRUE(Huawei().Connect(Settings(pap, true)));
    plat::ras::Entry entry;
    ASSERT_EQ(plat::test::RasReadEntry(L"", L"Mobile Broadband", entry), 0u);
    EXPECT_EQ(entry.options, pap ? 0x08350510u : 0x08310510u);
    EXPECT_EQ(entry.options2, 7u);
    EXPECT_EQ(entry.localPhoneNumber, L"*99#");
    EXPECT_NE(entry.deviceName.find(HuaweiDevice::kRasDevice), std::wstring::npos);
    EXPECT_EQ(entry.deviceType, L"modem");
    EXPECT_EQ(entry.encryptionType, 3u);
    EXPECT_EQ(entry.netProtocols, 4u);
    EXPECT_EQ(entry.type, 1u);
    EXPECT_EQ(entry.framingProtocol, 1u);
    EXPECT_EQ(entry.countryId, 61u);
    EXPECT_EQ(entry.countryCode, 61u);
    EXPECT_EQ(entry.redialCount, 0u);
    EXPECT_EQ(entry.idleDisconnectSeconds, 0u);
    ASSERT_TRUE(Huawei().Disconnect());
  }
  // The APN goes into the modem's context; user name and password are not
  // used on this path.
  EXPECT_EQ(CountReceived("AT+CGDCONT=1,\"IP\",\"internet.example\""), 2u);
  for (const auto& dial : plat::test::RasDials()) EXPECT_TRUE(dial.userName.empty());
  // Without the modem's dial-up device: false, nothing dialled.
  const size_t dials = plat::test::RasDials().size();
  ASSERT_EQ(model::SetDevicePresent(Sim().ModemInstanceId(), false), 0u);
  EXPECT_FALSE(Huawei().Connect(Settings()));
  MBB::ConnectionStatus status;
  EXPECT_FALSE(Huawei().GetConnectionState(status));
  EXPECT_EQ(plat::test::RasDials().size(), dials);
  ExpectNoSecret();
}

}  // namespace
