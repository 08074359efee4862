// The Novatel family against the simulator speaking the Novatel dialect and
// stand-ins of the maker's SDK libraries (tools/vendor/novatel), which
// play a script and record every call with the bytes of its records. Run
// under AddressSanitizer as well: the SDK's events come on the stand-in's
// own thread, also while and after the device is destroyed.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/Mobile/NovatelDevice.h"
#include "lib/Mobile/NovatelSdk.h"
#include "platform/clock/Clock.h"
#include "platform/core/Error.h"
#include "platform/core/Fault.h"
#include "platform/debug/Debug.h"
#include "tests/lib/Mobile/DeviceFixture.h"
#include "tools/modemsim/Dialect.h"

namespace {

namespace fs = std::filesystem;
namespace Sdk = KC::Mobile::Novatel;
using KC::Mobile::NovatelDevice;

class NovatelDeviceTest : public kc::test::ModemDeviceTest {
 protected:
  void SetUp() override {
    ModemDeviceTest::SetUp();
    m_vendor = Sdk::LibraryFolder();
    fs::create_directories(Folder());
    plat::test::SetDebugOutputHook([this](const std::wstring& text) {
      std::lock_guard<std::mutex> hold(m_debugLock);
      m_debug.push_back({std::this_thread::get_id(), text});
    });
  }
  void TearDown() override {
    m_novatel.reset();
    plat::test::SetDebugOutputHook({});
    plat::test::UseScaledClock();
    ModemDeviceTest::TearDown();
  }

  std::string Folder() const { return Machine() + "/vendor/novatel"; }
  void Script(const std::string& text) { kc::test::WriteBytes(Folder() + "/script", text); }
  // The calls recorded, without the note the SDK's event thread writes
  // when its scripted events are done ("events-done", see EventsDone).
  std::vector<std::string> Record() const {
    std::vector<std::string> lines = kc::test::Lines(kc::test::ReadBytes(Folder() + "/record"));
    lines.erase(std::remove(lines.begin(), lines.end(), "events-done"), lines.end());
    return lines;
  }
  bool EventsDone() const {
    const auto lines = kc::test::Lines(kc::test::ReadBytes(Folder() + "/record"));
    return std::find(lines.begin(), lines.end(), "events-done") != lines.end();
  }
  void ClearRecord() { fs::remove(Folder() + "/record"); }
  // The record's lines that start with `call`.
  std::vector<std::string> Calls(const std::string& call) const {
    std::vector<std::string> out;
    for (const auto& line : Record())
      if (line == call || line.rfind(call + " ", 0) == 0) out.push_back(line);
    return out;
  }
  size_t Count(const std::string& call) const { return Calls(call).size(); }

  void InstallSdk() { kc::test::InstallVendorLibrary("NvtlSdk", m_vendor); }
  void InstallConnection() { kc::test::InstallVendorLibrary("NvtlConn", m_vendor); }
  // The connection library without "CallSettings", under the library's name.
  void InstallConnectionWithoutCallSettings() {
    const std::string built =
        kc::test::InstallVendorLibrary("NvtlConnNoCallSettings", Machine() + "/built");
    fs::copy_file(built, m_vendor + "/" + Sdk::kConnectionLibrary,
                  fs::copy_options::overwrite_existing);
  }

  // The simulator with the Novatel dialect, and the device on its port.
  NovatelDevice& StartNovatel() {
    if (!m_modem) {
      kc::modemsim::Options options;
      options.dialect = &kc::modemsim::Impl::NovatelDialect();
      m_modem = std::make_unique<kc::modemsim::Modem>(options);
    }
    m_port = std::make_shared<KC::Device::Port>(KC::Device::FindPresent,
                                                KC::Device::MatchDescriptionRegex, kPortPattern);
    m_novatel = KC::Mobile::Device::Create<NovatelDevice>(m_port);
    m_novatel->DebugText.connect([this](const std::wstring& text) {
      std::lock_guard<std::mutex> lock(m_traceLock);
      m_traces.push_back(text);
    });
    EXPECT_TRUE(WaitForAnswer("ATE1"));
    return *m_novatel;
  }

  // Runs `operation` on a thread of its own on the manual clock, moving the
  // clock to each wait's deadline in turn; its result. Short waits (the
  // polls of a command's answer) are given a few slices of real time first,
  // so that the modem's answer is in before the clock moves on.
  bool OnManualClock(const std::function<bool()>& operation) {
    plat::test::UseManualClock();
    std::atomic<bool> done{false};
    bool result = false;
    std::thread runner([&] {
      result = operation();
      done.store(true);
    });
    while (!done.load()) {
      const uint64_t next = plat::test::NextClockDeadline();
      if (next == plat::clock::kNever) {
        plat::test::Pause();
        continue;
      }
      const uint64_t now = plat::clock::Ticks();
      const uint64_t gap = next > now ? next - now : 1;
      if (gap < 1000) {
        for (int k = 0; k < 10 && !done.load(); ++k) plat::test::Pause();
      }
      plat::test::AdvanceClock(gap);
    }
    runner.join();
    plat::test::UseScaledClock();
    return result;
  }

  // The debugger texts written on `thread`.
  std::vector<std::wstring> DebugOn(std::thread::id thread) {
    std::lock_guard<std::mutex> hold(m_debugLock);
    std::vector<std::wstring> out;
    for (const auto& entry : m_debug)
      if (entry.first == thread) out.push_back(entry.second);
    return out;
  }

  static KC::Mobile::ConnectSettings Settings() {
    KC::Mobile::ConnectSettings settings;
    settings.APN = L"internet.example-net.de";
    settings.Username = L"web";
    settings.Password = L"s3cr\u00e9t!";  // UTF-8 in the record
    return settings;
  }

  std::string m_vendor;
  std::shared_ptr<NovatelDevice> m_novatel;
  std::mutex m_debugLock;
  std::vector<std::pair<std::thread::id, std::wstring>> m_debug;
};

// The bytes of a record at `offset`: `text` and its NUL.
void ExpectText(const std::string& record, size_t offset, const std::string& text) {
  EXPECT_EQ(record.substr(offset, text.size() + 1), text + std::string(1, '\0')) << offset;
}

TEST_F(NovatelDeviceTest, StartsTheSdkAndAnswersItsAtQueries) {
  InstallSdk();
  Script("hardware MC990D-Ovation\n");
  NovatelDevice& device = StartNovatel();
  EXPECT_EQ(device.GetDeviceType(), 6);
  EXPECT_EQ(Record(), (std::vector<std::string>{
                          "NvtlCommon_CreateSession", "NvtlCommon_RegisterEventCallback",
                          "NvtlCommon_GetAvailableDevices 5",
                          "NvtlCommon_AttachDevice NVTL-DEVICE-1", "NvtlCommon_GetDeviceInfo"}));
  MBB::DeviceCaps caps;
  EXPECT_TRUE(device.GetHardwareVersion(caps));
  EXPECT_EQ(caps.hardwareVersion, L"MC990D-Ovation");
  ASSERT_TRUE(device.GetDeviceInfo(caps));  // the base's identity, the SDK's version
  EXPECT_EQ(caps.hardwareVersion, L"MC990D-Ovation");

  device.Test();
  EXPECT_TRUE(WaitForTrace(L"Novatel Test\r\n"));

  // SIM: the PIN's tries from $NWPINR.
  Sim().Update([](kc::modemsim::State& s) {
    s.sim = kc::modemsim::State::Sim::kPin;
    s.pinTries = 2;
  });
  MBB::SimStatus status;
  ASSERT_TRUE(device.GetSimStatus(status));
  EXPECT_EQ(status.pinType, MBB::kPinSimPin);
  EXPECT_EQ(status.pinTriesRemaining, 2);
  EXPECT_TRUE(status.simInserted);
  EXPECT_EQ(CountReceived("AT+CPIN?;$NWPINR?"), 1u);
  EXPECT_EQ(CountReceived("AT+CIMI"), 0u);

  // Ready: identity of the SIM, then the Huawei messaging set-up, once.
  Sim().Update([](kc::modemsim::State& s) { s.sim = kc::modemsim::State::Sim::kReady; });
  status = MBB::SimStatus();
  ASSERT_TRUE(device.GetSimStatus(status));
  EXPECT_EQ(status.pinType, MBB::kPinReady);
  EXPECT_EQ(status.pinTriesRemaining, 2);  // as the modem still counts them
  EXPECT_EQ(status.imsi, L"262011234567890");
  EXPECT_EQ(status.iccid, L"89014103211118510720");
  EXPECT_EQ(CountReceived("AT+CPMS=\"SM\",\"SM\",\"SM\""), 1u);
  ASSERT_TRUE(device.GetSimStatus(status));
  EXPECT_EQ(CountReceived("AT+CPMS=\"SM\",\"SM\",\"SM\""), 1u);
  EXPECT_FALSE(device.InitMessaging());  // already set up

  EXPECT_TRUE(device.SetSmsIndication(true));
  EXPECT_EQ(CountReceived("AT+CNMI=1,1,0,1,1"), 1u);

  // Radio technology and domain.
  int32_t network = 0, domain = 0;
  ASSERT_TRUE(device.GetRadioTechnology(network, domain));
  EXPECT_EQ(network, 6);  // HSDPA
  EXPECT_EQ(domain, 3);
  Sim().Update([](kc::modemsim::State& s) { s.novatel.technology = "HSPA+"; });
  ASSERT_TRUE(device.GetRadioTechnology(network, domain));
  EXPECT_EQ(network, 10);
  Sim().Update([](kc::modemsim::State& s) { s.regStatus = 0; });  // "$CNTI: 0,NONE"
  EXPECT_FALSE(device.GetRadioTechnology(network, domain));
  EXPECT_EQ(network, 0);
}

TEST_F(NovatelDeviceTest, ASimThatDoesNotDecideIsAskedThreeTimes) {
  NovatelDevice& device = StartNovatel();
  const struct {
    kc::modemsim::State::Sim sim;
    int pinType;
    bool inserted;
  } cases[] = {{kc::modemsim::State::Sim::kBusy, MBB::kPinSimBusy, true},
               {kc::modemsim::State::Sim::kAbsent, MBB::kPinNoSim, false},
               {kc::modemsim::State::Sim::kFailure, MBB::kPinNoSim, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pinType);
    Sim().Update([&](kc::modemsim::State& s) { s.sim = c.sim; });
    Sim().ClearTranscript();
    MBB::SimStatus status;
    uint64_t elapsed = 0;
    EXPECT_TRUE(OnManualClock([&] {
      const uint64_t start = plat::clock::Ticks();
      const bool answered = device.GetSimStatus(status);
      elapsed = plat::clock::Ticks() - start;
      return answered;
    }));
    EXPECT_EQ(status.pinType, c.pinType);
    EXPECT_EQ(status.simInserted, c.inserted);
    EXPECT_EQ(CountReceived("AT+CPIN?;$NWPINR?"), 3u);
    EXPECT_GE(elapsed, 10000u);  // 5 s between the attempts
  }
}

TEST_F(NovatelDeviceTest, TechnologyPreferenceRoundTrip) {
  NovatelDevice& device = StartNovatel();
  const struct {
    int asked;
    const char* sent;
    int readBack;
  } cases[] = {{4, "AT$NWRAT=1,2", 4},
               {2, "AT$NWRAT=2,2", 2},
               {3, "AT$NWRAT=0,2", 1},  // automatic with 2G preferred is sent as automatic
               {1, "AT$NWRAT=0,2", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    Sim().ClearTranscript();
    int asked = c.asked;
    EXPECT_TRUE(OnManualClock([&] { return device.SetTechnologyPreference(asked); }));
    EXPECT_EQ(CountReceived(c.sent), 1u);
    int preference = 0;
    ASSERT_TRUE(device.GetTechnologyPreference(preference));
    EXPECT_EQ(preference, c.readBack);
  }
  // A refused mode: false, and the preference read is left.
  Sim().AnswerWith("AT$NWRAT=", "\r\n+CME ERROR: 50\r\n");
  int asked = 4;
  EXPECT_FALSE(device.SetTechnologyPreference(asked));
  Sim().AnswerWith("AT$NWRAT?", "\r\n$NWRAT: 5,2,0\r\n\r\nOK\r\n");
  int preference = 2;
  EXPECT_TRUE(device.GetTechnologyPreference(preference));
  EXPECT_EQ(preference, 2);
}

TEST_F(NovatelDeviceTest, ConnectFollowsTheStatusPolls) {
  InstallSdk();
  InstallConnection();
  NovatelDevice& device = StartNovatel();
  struct Case {
    const char* script;
    bool connected;
    size_t polls;
    uint64_t ms;  // at least, on the manual clock: a second after each poll that waits
  };
  const Case cases[] = {
      {"status 0\n", false, 4, 3000},    // idle: given up at the fourth poll
      {"status 2\n", false, 10, 10000},  // authenticating for good: all ten polls
      {"status 1 2 3\n", true, 3, 2000},
      {"status 0 0 3\n", true, 3, 2000},     // idle at first is waited out up to the third poll
      {"status 1 9 9 9\n", false, 4, 3000},  // an unknown state counts as idle
      {"status 4\n", false, 1, 0},           // ended
      {"status-result 7\n", false, 1, 0},    // GetConnectionStatus failed
      {"connect-result 5\nstatus 1 3\n", true, 2, 1000},  // Connect's answer is not examined
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    Script(c.script);
    ClearRecord();
    uint64_t elapsed = 0;
    EXPECT_EQ(OnManualClock([&] {
                const uint64_t start = plat::clock::Ticks();
                const bool connected = device.Connect(Settings());
                elapsed = plat::clock::Ticks() - start;
                return connected;
              }),
              c.connected);
    EXPECT_EQ(Count("GetConnectionStatus"), c.polls);
    EXPECT_GE(elapsed, c.ms);  // other waits of the process may move the clock further
    EXPECT_EQ(Count("Connect"), 1u);
    EXPECT_EQ(Calls("ReleaseSession"), std::vector<std::string>{"ReleaseSession ok"});
  }
}

TEST_F(NovatelDeviceTest, ConnectHandsTheSdkItsRecords) {
  InstallSdk();
  InstallConnection();
  Script("ethernet 1\nstatus 1 3\n");
  NovatelDevice& device = StartNovatel();
  ClearRecord();
  EXPECT_TRUE(OnManualClock([&] { return device.Connect(Settings()); }));
  const auto record = Record();
  ASSERT_EQ(record.size(), 9u);
  EXPECT_EQ(record[0], "CreateSession sdk");
  EXPECT_EQ(record[1], "EthernetModeAvailable 260");
  EXPECT_EQ(record[2], "ConnectionMode 1 1");
  ASSERT_EQ(record[3].rfind("CallSettings 1 0 ", 0), 0u);
  ASSERT_EQ(record[4].rfind("ConnectionSettings 1 ", 0), 0u);
  // The password left the caller's record as soon as the SDK had it.
  EXPECT_EQ(record[5], "Connect password-wiped");
  EXPECT_EQ(record[8], "ReleaseSession ok");

  std::string call = kc::test::FromHex(record[3].substr(17));
  ASSERT_EQ(call.size(), Sdk::kCallSettingsSize);
  std::string expected(Sdk::kCallSettingsSize, '\0');
  expected.replace(0, 23, "internet.example-net.de");
  expected[264] = 1;  // u32 1 after a u32 0
  EXPECT_EQ(kc::test::Hex(call), kc::test::Hex(expected));

  std::string account = kc::test::FromHex(record[4].substr(21));
  ASSERT_EQ(account.size(), Sdk::kConnectionSettingsSize);
  expected.assign(Sdk::kConnectionSettingsSize, '\0');
  expected.replace(0, 13, "3G Connection");
  expected.replace(260, 3, "web");
  expected.replace(520, 8, "s3cr\xc3\xa9t!");
  expected.replace(780, 4, "*99#");
  EXPECT_EQ(kc::test::Hex(account), kc::test::Hex(expected));

  // The longest credentials (64 characters of 3 bytes) fit a field whole.
  KC::Mobile::ConnectSettings settings = Settings();
  settings.Username = std::wstring(64, L'\u20ac');
  ClearRecord();
  EXPECT_TRUE(OnManualClock([&] { return device.Connect(settings); }));
  account = kc::test::FromHex(Calls("ConnectionSettings").at(0).substr(21));
  std::string euros;
  for (int i = 0; i < 64; ++i) euros += "\xe2\x82\xac";
  ExpectText(account, 260, euros);
}

TEST_F(NovatelDeviceTest, UnsafeSettingsNeverReachTheSdk) {
  InstallSdk();
  InstallConnection();
  NovatelDevice& device = StartNovatel();
  struct Case {
    const char* what;
    std::wstring apn, user, password;
  };
  const Case cases[] = {
      {"APN with a quote", L"inter\"net", L"", L""},
      {"APN with a line end", L"internet\r\nAT+CFUN=0", L"", L""},
      {"APN not of 23.003", L"intern\u00e9t", L"", L""},
      {"APN too long", std::wstring(101, L'a'), L"", L""},
      {"user with a quote", L"internet", L"we\"b", L""},
      {"password with a control character", L"internet", L"web", L"pa\x01ss"},
      {"password with a line end", L"internet", L"web", L"pass\n"},
      {"password too long for its field", L"internet", L"web", std::wstring(260, L'p')},
      {"user name too long for its field", L"internet", std::wstring(130, L'\u00e4'), L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ClearRecord();
    KC::Mobile::ConnectSettings settings;
    settings.APN = c.apn;
    settings.Username = c.user;
    settings.Password = c.password;
    EXPECT_FALSE(device.Connect(settings));
    EXPECT_TRUE(Record().empty());
  }
  // An empty APN (the network's default) and empty credentials are fine.
  Script("status 3\n");
  EXPECT_TRUE(device.Connect(KC::Mobile::ConnectSettings()));
}

TEST_F(NovatelDeviceTest, DisconnectAndStateReportWhatTheSdkSays) {
  InstallSdk();
  InstallConnection();
  NovatelDevice& device = StartNovatel();
  ClearRecord();
  EXPECT_TRUE(device.Disconnect());
  EXPECT_EQ(Record(),
            (std::vector<std::string>{"CreateSession sdk", "Disconnect", "ReleaseSession ok"}));
  // A disconnect the SDK refused is not reported as done.
  Script("disconnect-result 9\n");
  EXPECT_FALSE(device.Disconnect());
  Script("conn-session 0\n");
  EXPECT_FALSE(device.Disconnect());

  const struct {
    const char* script;
    bool read;
    int status;
  } cases[] = {{"status 3\n", true, 1},         {"status 1\n", true, 4},
               {"status 2\n", true, 4},         {"status 0\n", true, 0},
               {"status 4\n", true, 0},         {"status 7\n", true, 0},
               {"status-result 3\n", false, 8}, {"conn-session 0\n", false, 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Script(c.script);
    ClearRecord();
    MBB::ConnectionStatus status;
    EXPECT_EQ(device.GetConnectionState(status), c.read);
    EXPECT_EQ(status.Status, c.status);
    EXPECT_EQ(Count("CreateSession"), 1u);
  }
}

TEST_F(NovatelDeviceTest, MissingPiecesDegrade) {
  const auto connect = [&](NovatelDevice& device) {
    return OnManualClock([&] { return device.Connect(Settings()); });
  };
  {
    SCOPED_TRACE("no CallSettings: the account is skipped, the connect still made");
    InstallSdk();
    InstallConnectionWithoutCallSettings();
    Script("status 1 3\n");
    NovatelDevice& device = StartNovatel();
    ClearRecord();
    EXPECT_TRUE(connect(device));
    EXPECT_EQ(Count("CallSettings"), 0u);
    EXPECT_EQ(Count("ConnectionSettings"), 0u);
    EXPECT_EQ(Count("Connect"), 1u);
  }
  {
    SCOPED_TRACE("CallSettings failed: the same");
    InstallConnection();
    Script("call-settings-result 4\nstatus 3\n");
    ClearRecord();
    EXPECT_TRUE(connect(*m_novatel));
    EXPECT_EQ(Count("CallSettings"), 1u);
    EXPECT_EQ(Count("ConnectionSettings"), 0u);
    EXPECT_EQ(Count("Connect"), 1u);
  }
  {
    SCOPED_TRACE("no connection library: connect, disconnect and state are false");
    fs::remove(m_vendor + "/" + Sdk::kConnectionLibrary);
    MBB::ConnectionStatus status;
    EXPECT_FALSE(connect(*m_novatel));
    EXPECT_FALSE(m_novatel->Disconnect());
    EXPECT_FALSE(m_novatel->GetConnectionState(status));
    EXPECT_EQ(status.Status, 8);
  }
  {
    SCOPED_TRACE("a connection library somebody else may have changed is refused");
    InstallConnection();
    fs::permissions(m_vendor + "/" + Sdk::kConnectionLibrary, fs::perms(0757));
    ClearRecord();
    EXPECT_FALSE(connect(*m_novatel));
    EXPECT_FALSE(m_novatel->Disconnect());
    EXPECT_TRUE(Record().empty());
    fs::permissions(m_vendor + "/" + Sdk::kConnectionLibrary, fs::perms(0755));
    Script("status 3\n");
    EXPECT_TRUE(connect(*m_novatel));  // loaded afresh for each operation
  }
  m_novatel.reset();

  const auto expectSdkOperationsFail = [&](NovatelDevice& device) {
    MBB::ConnectionStatus status;
    EXPECT_FALSE(connect(device));
    EXPECT_FALSE(device.Disconnect());
    EXPECT_FALSE(device.GetConnectionState(status));
    MBB::DeviceCaps caps;
    EXPECT_TRUE(device.GetHardwareVersion(caps));
    EXPECT_EQ(caps.hardwareVersion, L"");
    // The AT side works all the same.
    MBB::SimStatus sim;
    EXPECT_TRUE(device.GetSimStatus(sim));
    EXPECT_EQ(sim.pinType, MBB::kPinReady);
    int preference = 0;
    EXPECT_TRUE(device.GetTechnologyPreference(preference));
  };
  {
    SCOPED_TRACE("the common library refused");
    fs::permissions(m_vendor, fs::perms(0777));
    ClearRecord();
    expectSdkOperationsFail(StartNovatel());
    EXPECT_TRUE(Record().empty());
    m_novatel.reset();
    fs::permissions(m_vendor, fs::perms(0755));
  }
  {
    SCOPED_TRACE("the common library failed to load");
    plat::test::FailNext("dl.Load", plat::err::kNotEnoughMemory);
    ClearRecord();
    expectSdkOperationsFail(StartNovatel());
    EXPECT_EQ(Count("NvtlCommon_CreateSession"), 0u);
    m_novatel.reset();
  }
  {
    SCOPED_TRACE("no common session");
    Script("session 0\n");
    ClearRecord();
    expectSdkOperationsFail(StartNovatel());
    EXPECT_EQ(Count("NvtlCommon_RegisterEventCallback"), 0u);
    m_novatel.reset();
  }
  {
    SCOPED_TRACE("no common library");
    fs::remove(m_vendor + "/" + Sdk::kSdkLibrary);
    ClearRecord();
    expectSdkOperationsFail(StartNovatel());
    EXPECT_TRUE(Record().empty());
    m_novatel.reset();
  }
}

TEST_F(NovatelDeviceTest, AttachesLazilyToTheFirstModem) {
  InstallSdk();
  InstallConnection();
  Script("devices 0\n");
  NovatelDevice& device = StartNovatel();
  MBB::ConnectionStatus status;
  EXPECT_FALSE(device.GetConnectionState(status));  // no modem to attach to yet
  EXPECT_EQ(Count("NvtlCommon_AttachDevice"), 0u);
  EXPECT_EQ(Count("CreateSession"), 0u);

  Script("devices 3\ninfo-result 6\n");  // the information failed: not attached
  EXPECT_FALSE(device.GetConnectionState(status));
  EXPECT_EQ(Calls("NvtlCommon_AttachDevice"),
            std::vector<std::string>{"NvtlCommon_AttachDevice NVTL-DEVICE-1"});

  // A version that fills its record without an end is read within its field.
  Script("devices 3\nhardware-unterminated 900\nstatus 3\n");
  ASSERT_TRUE(device.GetConnectionState(status));
  EXPECT_EQ(status.Status, 1);
  MBB::DeviceCaps caps;
  device.GetHardwareVersion(caps);
  EXPECT_EQ(caps.hardwareVersion, std::wstring(Sdk::kTextSize - 1, L'X'));
  ASSERT_TRUE(device.GetConnectionState(status));
  EXPECT_EQ(Count("NvtlCommon_GetDeviceInfo"), 2u);  // failed, attached; then no more
}

TEST_F(NovatelDeviceTest, SdkEventsOnTheSdksThread) {
  InstallSdk();
  std::string script = "wait-for-go 1\n";  // the events once the test is listening
  for (int type = 0; type <= 13; ++type)
    script += "event " + std::to_string(type) + " " + std::to_string(100 + type) + "\n";
  Script(script);
  NovatelDevice& device = StartNovatel();
  std::atomic<int> signals{0};
  std::mutex lock;
  std::thread::id signalThread;
  device.SignalChanged.connect([&] {
    std::lock_guard<std::mutex> hold(lock);
    ++signals;
    signalThread = std::this_thread::get_id();
  });
  kc::test::WriteBytes(Folder() + "/go", "");
  ASSERT_TRUE(WaitUntil([&] { return EventsDone(); }));

  EXPECT_EQ(signals.load(), 1);  // event 0 only
  std::lock_guard<std::mutex> hold(lock);
  EXPECT_NE(signalThread, std::this_thread::get_id());
  // Exactly these lines, all on the SDK's thread; nothing for 3 and 6-11.
  EXPECT_EQ(DebugOn(signalThread), (std::vector<std::wstring>{
                                       L"Signal Strength Received = 100\n",
                                       L"Roaming Status Received = 101\n",
                                       L"Device State Recevied = 102\n",
                                       L"EVENT NETWORK = 104\n",
                                       L"EVENT SERVER ERROR = 105\n",
                                       L"A new device was detected\n",
                                       L"A device was removed\n",
                                   }));
}

TEST_F(NovatelDeviceTest, EventsWhileAndAfterTheDeviceIsDestroyed) {
  InstallSdk();
  for (const char* script : {"storm 1\n", "storm 1\nfire-after-release 1\n"}) {
    SCOPED_TRACE(script);
    Script(script);
    ClearRecord();
    std::atomic<int> signals{0};
    NovatelDevice& device = StartNovatel();
    device.SignalChanged.connect([&] { ++signals; });
    ASSERT_TRUE(WaitUntil([&] { return signals.load() > 20; }));
    m_novatel.reset();  // while the SDK fires; with the second script it goes on firing
    EXPECT_EQ(Calls("NvtlCommon_ReleaseSession"),
              std::vector<std::string>{"NvtlCommon_ReleaseSession ok"});
    const int seen = signals.load();
    for (int i = 0; i < 50; ++i) plat::test::Pause();
    EXPECT_EQ(signals.load(), seen);  // nothing reaches the released device
  }
}

TEST(NovatelSdkTextTest, TextsAreCopiedAndReadWithinTheirField) {
  unsigned char field[Sdk::kTextSize + 8];
  std::memset(field, 0x55, sizeof field);
  // 300 characters of 2 bytes: cut to 129 whole characters (258 bytes).
  Sdk::PutText(field, std::wstring(300, L'\u00e9'));
  EXPECT_EQ(field[257], 0xA9);
  EXPECT_EQ(field[258], 0);
  EXPECT_EQ(field[Sdk::kTextSize - 1], 0);
  EXPECT_EQ(field[Sdk::kTextSize], 0x55);  // nothing beyond the field
  EXPECT_EQ(Sdk::GetText(field, Sdk::kTextSize), std::wstring(129, L'\u00e9'));
  // 259 ASCII bytes fit; the 260th is the NUL.
  Sdk::PutText(field, std::wstring(400, L'a'));
  EXPECT_EQ(Sdk::GetText(field, Sdk::kTextSize), std::wstring(259, L'a'));
  // A text without its NUL is read up to the bound given.
  std::memset(field, 'b', sizeof field);
  EXPECT_EQ(Sdk::GetText(field, 10), std::wstring(10, L'b'));
}

}  // namespace
