// The Sony Ericsson family on the modem simulator speaking its dialect: the
// connect on the vendor path (account commands, *ENAP, the driver's state on
// the COM port, the modem's network adapter), disconnect, the values that
// may not reach a command, the SIM query with *EPIN, the technology
// preference through +CFUN, radio technology, ICCID, and the messaging
// set-up that keeps the user's 2G-only or 3G-only choice.
//
// Sleeps that follow the last command of an operation run on the manual
// clock (FinishOnManualClock); exchanges run on the fixture's scaled clock.

#include <gtest/gtest.h>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/Logging/Logger.h"
#include "lib/Mobile/SonyEricssonDevice.h"
#include "platform/model/Model.h"
#include "platform/serial/Serial.h"
#include "tests/lib/Mobile/DeviceFixture.h"
#include "tools/modemsim/Dialect.h"

namespace {

using kc::modemsim::State;
using Lines = std::vector<std::wstring>;
namespace sim = kc::modemsim::Impl;

class TestSe : public KC::Mobile::SonyEricssonDevice {
 public:
  using KC::Mobile::Device::IsMessagingInitialised;
  using KC::Mobile::Device::IsUnsolicitedSuspended;
  using KC::Mobile::SonyEricssonDevice::SonyEricssonDevice;
};

KC::Mobile::ConnectSettings Settings(const std::wstring& apn, const std::wstring& user,
                                     const std::wstring& password) {
  KC::Mobile::ConnectSettings settings;
  settings.APN = apn;
  settings.Username = user;
  settings.Password = password;
  return settings;
}

class SonyEricssonDeviceTest : public kc::test::ModemDeviceTest {
 protected:
  static constexpr const wchar_t* kAdapterGuid = L"{5E1C0A2B-7D3F-4E6A-9B1C-2D3E4F5A6B7C}";

  void TearDown() override {
    m_se.reset();
    plat::test::ClearControlAnswers();
    ModemDeviceTest::TearDown();
  }

  // The simulator as a Sony Ericsson modem (or with the generic dialect: a
  // modem whose driver knows no state code), and the family's device on
  // it; transcript and traces start empty.
  TestSe& StartSe(const std::function<void(State&)>& change = nullptr, bool ownDialect = true) {
    kc::modemsim::Options options;
    if (ownDialect) options.dialect = &sim::SonyEricssonDialect();
    if (change) change(options.state);
    m_modem = std::make_unique<kc::modemsim::Modem>(options);
    m_port = std::make_shared<KC::Device::Port>(KC::Device::FindPresent,
                                                KC::Device::MatchDescriptionRegex, kPortPattern);
    m_se = KC::Mobile::Device::Create<TestSe>(m_port);
    m_se->DebugText.connect([this](const std::wstring& text) {
      std::lock_guard<std::mutex> lock(m_traceLock);
      m_traces.push_back(text);
    });
    EXPECT_TRUE(WaitForAnswer("ATE1"));
    Sim().ClearTranscript();
    ClearTraces();
    return *m_se;
  }

  // The modem's network adapter in the machine model, with an address.
  static void AddAdapter(const std::wstring& description) {
    plat::model::Adapter adapter;
    ASSERT_TRUE(plat::model::ParseGuid(kAdapterGuid, adapter.guid));
    adapter.connectionName = L"Mobile Broadband Connection";
    adapter.description = description;
    adapter.ifType = plat::model::kIfMobileBroadband;
    ASSERT_EQ(plat::model::AddNetworkAdapter(
                  plat::model::MakeNetDevice(L"USB\\VID_0FCE&PID_D0CF&MI_06\\7&2A1B3C4D&0&0006",
                                             description),
                  adapter),
              0u);
    ASSERT_EQ(plat::model::SetAdapterAddresses(adapter.guid, {{L"10.64.1.2", L"255.255.255.0", 24}},
                                               {}, {}),
              0u);
  }

  // Every command the modem received has been answered and the device has
  // taken the answer in (its trace of the final result).
  bool AllAnswered() {
    size_t finals = 0;
    for (const auto& trace : Traces())
      if (trace.rfind(L"< ", 0) == 0) ++finals;
    size_t answered = 0;
    for (const auto& entry : Sim().Transcript())
      if (IsFinalResultEntry(entry)) ++answered;
    return answered == Received().size() && finals == answered;
  }

  // Runs `operation` on a thread. Once the modem has received `commands`
  // command lines, each answered and taken in, only sleeps are left: the
  // clock stops and moves from one wait's deadline to the next until the
  // operation returns. `movedMs` gets the time the clock was moved.
  template <typename R>
  R FinishOnManualClock(const std::function<R()>& operation, size_t commands,
                        uint64_t* movedMs = nullptr) {
    std::atomic<bool> done{false};
    R result{};
    std::exception_ptr error;
    std::thread worker([&] {
      try {
        result = operation();
      } catch (...) {
        error = std::current_exception();
      }
      done.store(true);
    });
    EXPECT_TRUE(
        WaitUntil([&] { return done.load() || (Received().size() >= commands && AllAnswered()); }));
    plat::test::UseManualClock();
    uint64_t moved = 0;
    while (!done.load()) {
      const uint64_t next = plat::test::NextClockDeadline();
      if (plat::test::ClockWaiters() == 0 || next == plat::clock::kNever) {
        plat::test::Pause();
        continue;
      }
      const uint64_t now = plat::clock::Ticks();
      const uint64_t step = next > now ? next - now : 1;
      plat::test::AdvanceClock(step);
      moved += step;
    }
    worker.join();
    plat::test::UseScaledClock();
    if (movedMs) *movedMs = moved;
    if (error) std::rethrow_exception(error);
    return result;
  }

  bool TracesHold(const std::wstring& text) {
    for (const auto& trace : Traces())
      if (trace.find(text) != std::wstring::npos) return true;
    return false;
  }

  std::shared_ptr<TestSe> m_se;
};

const std::vector<std::string> kConnectCommands = {
    "AT+CGDCONT=1,\"IP\",\"internet.example\",\"\",0,0",
    "AT+CGQREQ=1,0,0,3,0,0",
    "AT+CGQMIN=1,0,0,0,0,0",
    "AT*EIAD=0",
    "AT*EIAC=1, \"Sony Ericsson\"",
    "AT*EIAPSW=1,1,\"internet.example\"",
    "AT*EIAAUW=1,1,\"u\",\"p,1\",00111,0",
    "AT*ENAP=1,1",
    "AT*ENAP?",
    "AT*ENAP?",  // after the 4-second pause
};

TEST_F(SonyEricssonDeviceTest, ConnectsReportsAndDisconnectsOnItsVendorPath) {
  AddAdapter(L"Sony Ericsson MD400 Network Adapter");
  TestSe& device = StartSe();
  EXPECT_EQ(device.GetDeviceType(), 4);
  device.Test();
  EXPECT_TRUE(WaitForTrace(L"SonyEricsson Test\r\n"));
  ClearTraces();

  MBB::ConnectionStatus state;
  ASSERT_TRUE(device.GetConnectionState(state));
  EXPECT_EQ(state.Status, 0);  // not connected

  // Unsolicited codes wait while the connect runs.
  std::atomic<int> networkChanges{0};
  device.NetworkChanged.connect([&] { ++networkChanges; });
  Sim().InjectMidAnswer("AT*EIAD=0", "+CREG: 1");

  kc::test::LogCapture log;
  uint64_t moved = 0;
  const bool connected = FinishOnManualClock<bool>(
      [&] { return device.Connect(Settings(L"internet.example", L"u", L"p,1")); },
      kConnectCommands.size(), &moved);
  ASSERT_TRUE(connected);
  EXPECT_EQ(Received(), kConnectCommands);
  EXPECT_FALSE(device.IsUnsolicitedSuspended());
  EXPECT_TRUE(InTranscript("< +CREG: 1"));
  EXPECT_EQ(networkChanges.load(), 0);
  Sim().SendUnsolicited("+CREG: 1");
  EXPECT_TRUE(WaitUntil([&] { return networkChanges.load() == 1; }));
  // The quoted password reached the modem whole, as one field.
  const auto se = Sim().GetState().sonyEricsson;
  EXPECT_TRUE(se.account);
  EXPECT_EQ(se.accountName, "Sony Ericsson");
  EXPECT_EQ(se.apn, "internet.example");
  EXPECT_EQ(se.user, "u");
  EXPECT_EQ(se.password, "p,1");
  EXPECT_EQ(se.authentication, "00111");
  // Connected on the third poll (the driver said "connecting" twice), the
  // adapter found and its address awaited, then 4 s.
  EXPECT_EQ(se.statePolls, 3 + 1);
  EXPECT_EQ(se.enap, 1);
  EXPECT_EQ(log.Count(L"Waiting IP... 0"), 1u);
  EXPECT_GE(moved, 2 * 1000u + 4000u);

  // The password went into no trace and no log entry.
  EXPECT_TRUE(TracesHold(L"> AT*EIAAUW=\r\n"));
  EXPECT_FALSE(TracesHold(L"p,1"));
  for (const auto& entry : log.Entries())
    EXPECT_EQ(entry.description.find(L"p,1"), std::wstring::npos) << entry.description;

  ASSERT_TRUE(device.GetConnectionState(state));
  EXPECT_EQ(state.Status, 1);
  EXPECT_EQ(state.Reason, 0);
  int32_t networkCap = -1, domainCap = -1;
  ASSERT_TRUE(device.GetRadioTechnology(networkCap, domainCap));
  EXPECT_EQ(networkCap, 5);  // HSDPA service
  EXPECT_EQ(domainCap, 0);
  uint64_t sent = 0, received = 0;
  EXPECT_FALSE(device.GetByteCounters(sent, received));  // the family keeps none

  Sim().ClearTranscript();
  ClearTraces();
  EXPECT_TRUE(FinishOnManualClock<bool>([&] { return device.Disconnect(); }, 1, &moved));
  EXPECT_EQ(Received(), std::vector<std::string>{"AT*ENAP=0"});
  EXPECT_GE(moved, 3000u);
  ASSERT_TRUE(device.GetConnectionState(state));
  EXPECT_EQ(state.Status, 0);

  // A disconnect the modem refuses is no success.
  Sim().AnswerWith("AT*ENAP=0", "\r\nERROR\r\n");
  EXPECT_FALSE(FinishOnManualClock<bool>([&] { return device.Disconnect(); }, 2));
}

TEST_F(SonyEricssonDeviceTest, TheSecondAdapterNameOrNoAdapterAtAll) {
  TestSe& device = StartSe([](State& s) { s.sonyEricsson.connectPolls = 0; });
  // Without an adapter of the modem the connect stands; no address is awaited.
  {
    kc::test::LogCapture log;
    ASSERT_TRUE(FinishOnManualClock<bool>(
        [&] { return device.Connect(Settings(L"internet.example", L"u", L"p,1")); },
        kConnectCommands.size()));
    EXPECT_EQ(log.Count(L"Waiting IP"), 0u);
  }
  // An adapter by the second name is found.
  AddAdapter(L"Sony Ericsson Mobile Broadband Minicard");
  Sim().ClearTranscript();
  ClearTraces();
  kc::test::LogCapture log;
  ASSERT_TRUE(FinishOnManualClock<bool>(
      [&] { return device.Connect(Settings(L"internet.example", L"u", L"p,1")); },
      kConnectCommands.size()));
  EXPECT_EQ(log.Count(L"Waiting IP... 0"), 1u);
}

TEST_F(SonyEricssonDeviceTest, ConnectRefusesWhatCouldChangeItsCommands) {
  TestSe& device = StartSe();
  struct Case {
    const char* what;
    std::wstring apn, user, password;
  };
  const Case refused[] = {
      {"a quote in the APN", L"inter\"net", L"u", L"secret"},
      {"a semicolon in the APN", L"internet;+CFUN=0", L"u", L"secret"},
      {"an underscore in the APN", L"my_apn", L"u", L"secret"},
      {"an APN of 101 characters", std::wstring(101, L'a'), L"u", L"secret"},
      {"a quote in the user name", L"internet", L"u\",\"x", L"secret"},
      {"a CR in the password", L"internet", L"u", L"sec\rAT+CFUN=0"},
      {"Ctrl-Z in the password", L"internet", L"u", L"sec\x1A"},
      {"a quote in the password", L"internet", L"u", L"se\"cret"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(device.Connect(Settings(c.apn, c.user, c.password)));
    EXPECT_TRUE(Received().empty());
    EXPECT_FALSE(TracesHold(L"secret"));
    EXPECT_FALSE(device.IsUnsolicitedSuspended());
  }

  // Within quotes a semicolon and a comma are data: the modem keeps them
  // and runs no second command.
  Sim().Update([](State& s) { s.sonyEricsson.connectPolls = 0; });
  ASSERT_TRUE(
      FinishOnManualClock<bool>([&] { return device.Connect(Settings(L"", L"a,b", L"p;+CFUN=0")); },
                                kConnectCommands.size()));
  const State state = Sim().GetState();
  EXPECT_EQ(state.sonyEricsson.user, "a,b");
  EXPECT_EQ(state.sonyEricsson.password, "p;+CFUN=0");
  EXPECT_EQ(state.cfun, 1);
  EXPECT_EQ(Received().front(), "AT+CGDCONT=1,\"IP\",\"\",\"\",0,0");  // an empty APN: the default
  EXPECT_FALSE(TracesHold(L"+CFUN=0"));
}

TEST_F(SonyEricssonDeviceTest, AConnectionThatNeverComesUpEndsAfterTwelvePolls) {
  TestSe& device = StartSe([](State& s) { s.sonyEricsson.connectPolls = -1; });
  uint64_t moved = 0;
  EXPECT_FALSE(FinishOnManualClock<bool>(
      [&] { return device.Connect(Settings(L"internet.example", L"u", L"p,1")); },
      kConnectCommands.size(), &moved));
  EXPECT_EQ(Sim().GetState().sonyEricsson.statePolls, 12);
  EXPECT_EQ(Sim().GetState().sonyEricsson.enap, 2);  // still connecting
  EXPECT_GE(moved, 12 * 1000u);
  EXPECT_LT(moved, 13 * 1000u);
  EXPECT_EQ(Received(), kConnectCommands);  // nothing more was sent
  EXPECT_FALSE(device.IsUnsolicitedSuspended());
}

TEST_F(SonyEricssonDeviceTest, APortWhoseDriverKnowsNoStateReportsNone) {
  TestSe& device = StartSe(nullptr, /*ownDialect=*/false);
  MBB::ConnectionStatus state;
  EXPECT_FALSE(device.GetConnectionState(state));  // "not supported" from the driver
  // An answer of the wrong size is no state either.
  ASSERT_TRUE(plat::test::SetControlAnswer(
      Sim().TtyPath(), KC::Mobile::SonyEricssonDevice::kConnectionStateCode, {1, 0, 0, 0}));
  EXPECT_FALSE(device.GetConnectionState(state));
  ASSERT_TRUE(plat::test::SetControlAnswer(Sim().TtyPath(),
                                           KC::Mobile::SonyEricssonDevice::kConnectionStateCode,
                                           {1, 0, 0, 0, 7, 0, 0, 0}));
  ASSERT_TRUE(device.GetConnectionState(state));
  EXPECT_EQ(state.Status, 1);
  EXPECT_EQ(state.Reason, 7);
}

TEST_F(SonyEricssonDeviceTest, AModemThatIsGoneThrowsAndLeavesNothingSuspended) {
  TestSe& device = StartSe();
  Sim().Unplug();
  MBB::SimStatus status;
  EXPECT_THROW(device.GetSimStatus(status), KC::Mobile::DeviceNotFoundException);
  EXPECT_THROW(device.Connect(Settings(L"internet.example", L"u", L"p,1")),
               KC::Mobile::DeviceNotFoundException);
  EXPECT_FALSE(device.IsUnsolicitedSuspended());
  EXPECT_FALSE(TracesHold(L"p,1"));
}

TEST_F(SonyEricssonDeviceTest, TechnologyPreferenceThroughCfun) {
  TestSe& device = StartSe();
  struct Case {
    int preference;
    int cfun;
  };
  for (const Case& c : {Case{4, 5}, Case{2, 6}, Case{1, 1}}) {
    SCOPED_TRACE(c.preference);
    Sim().ClearTranscript();
    ClearTraces();
    int preference = c.preference;
    uint64_t moved = 0;
    ASSERT_TRUE(FinishOnManualClock<bool>(
        [&] { return device.SetTechnologyPreference(preference); }, 1, &moved));
    EXPECT_EQ(Received(), std::vector<std::string>{"AT+CFUN=" + std::to_string(c.cfun)});
    EXPECT_GE(moved, 10000u);
    EXPECT_EQ(Sim().GetState().cfun, c.cfun);
    int read = -1;
    ASSERT_TRUE(device.GetTechnologyPreference(read));
    EXPECT_EQ(read, c.preference);
  }
  // 3 (automatic, 2G preferred) is not offered: nothing is sent.
  Sim().ClearTranscript();
  int preference = 3;
  EXPECT_FALSE(device.SetTechnologyPreference(preference));
  EXPECT_TRUE(Received().empty());
  // Radio off reads as no preference, and is still an answer.
  Sim().Update([](State& s) { s.cfun = 4; });
  int read = -1;
  ASSERT_TRUE(device.GetTechnologyPreference(read));
  EXPECT_EQ(read, 0);
}

TEST_F(SonyEricssonDeviceTest, SimStatusWithAttemptsAndIdentity) {
  TestSe& device = StartSe([](State& s) {
    s.pinTries = 2;
    s.sonyEricsson.epinMore = {0};  // five values: the counters are read
  });
  MBB::SimStatus status;
  ASSERT_TRUE(device.GetSimStatus(status));
  EXPECT_EQ(CountReceived("AT+CPIN?;*EPIN?"), 1u);
  EXPECT_EQ(status.pinType, 3);
  EXPECT_TRUE(status.simInserted);
  EXPECT_EQ(status.pinTriesRemaining, 2);
  EXPECT_EQ(status.pukTriesRemaining, 10);
  EXPECT_EQ(status.imsi, L"262011234567890");
  EXPECT_EQ(status.iccid, L"89014103211118510720");  // by *E2SSN
  EXPECT_EQ(CountReceived("AT*E2SSN"), 1u);
  EXPECT_TRUE(device.IsMessagingInitialised());

  // Four values (as MBM modems answer) leave the counters alone; a PIN
  // asked for is no ready SIM: no identity reads.
  Sim().Update([](State& s) {
    s.sonyEricsson.epinMore.clear();
    s.sim = State::Sim::kPin;
  });
  Sim().ClearTranscript();
  MBB::SimStatus locked;
  locked.pinTriesRemaining = 77;
  ASSERT_TRUE(device.GetSimStatus(locked));
  EXPECT_EQ(locked.pinType, 4);
  EXPECT_EQ(locked.pinTriesRemaining, 77);
  EXPECT_EQ(Received(), std::vector<std::string>{"AT+CPIN?;*EPIN?"});
}

TEST_F(SonyEricssonDeviceTest, AReadySimWithoutItsEpinLineIsTakenOnlyInTheThirdAttempt) {
  TestSe& device = StartSe();
  Sim().AnswerWith("AT+CPIN?;*EPIN?", "\r\n+CPIN: READY\r\n\r\nOK\r\n", /*every=*/true);
  MBB::SimStatus status;
  status.pinTriesRemaining = 77;
  const uint64_t start = plat::clock::Ticks();
  ASSERT_TRUE(device.GetSimStatus(status));
  EXPECT_GE(plat::clock::Ticks() - start, 2 * 5000u);  // two pauses before the third attempt
  EXPECT_EQ(CountReceived("AT+CPIN?;*EPIN?"), 3u);
  EXPECT_EQ(status.pinType, 3);
  EXPECT_EQ(status.pinTriesRemaining, 77);
  EXPECT_EQ(CountReceived("AT+CIMI"), 1u);  // read once, in the third attempt

  // A busy SIM (an error in place of both lines) is asked three times too.
  Sim().AnswerWith("AT+CPIN?;*EPIN?", "\r\n+CME ERROR: SIM busy\r\n", /*every=*/true);
  Sim().ClearTranscript();
  MBB::SimStatus busy;
  ASSERT_TRUE(device.GetSimStatus(busy));
  EXPECT_EQ(CountReceived("AT+CPIN?;*EPIN?"), 3u);
  EXPECT_EQ(busy.pinType, 2);
  EXPECT_TRUE(busy.simInserted);
}

TEST_F(SonyEricssonDeviceTest, MessagingSetUpKeepsTheUsersTechnologyChoice) {
  struct Case {
    int cfun;
    bool turnedOn;
  };
  for (const Case& c : {Case{5, false}, Case{6, false}, Case{4, true}, Case{0, true}}) {
    SCOPED_TRACE(c.cfun);
    TestSe& device = StartSe([&](State& s) { s.cfun = c.cfun; });
    ASSERT_TRUE(device.InitMessaging());
    EXPECT_EQ(CountReceived("AT+CFUN=1"), c.turnedOn ? 1u : 0u);
    EXPECT_EQ(Sim().GetState().cfun, c.turnedOn ? 1 : c.cfun);
    const auto r = Received();
    ASSERT_GE(r.size(), 6u);
    EXPECT_EQ(r.front(), "AT+CPMS=\"ME\",\"ME\",\"ME\"");
    EXPECT_EQ(r.back(), "AT+CREG=0");
    EXPECT_EQ(Sim().GetState().sonyEricsson.smsMemory, "ME");
    EXPECT_EQ(Sim().GetState().sonyEricsson.emwi, 0);
    EXPECT_TRUE(device.IsMessagingInitialised());
    EXPECT_FALSE(device.InitMessaging());  // once only
    m_se.reset();
    m_modem.reset();
  }
}

}  // namespace
