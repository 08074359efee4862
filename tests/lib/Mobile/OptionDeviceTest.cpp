// The Option GlobeTrotter family against the simulator speaking the Option
// dialect, with the Option NDIS driver's device simulated in the machine
// folder (plat::driver): its start on a usable and on a busy port, the
// connect and disconnect through the driver, state and counters, the poll
// loops of the connect, the missing driver, the retried end code, SIM,
// technology and radio reads, and the APN check before anything is sent.

#include "lib/Mobile/OptionDevice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>

#include "platform/core/Error.h"
#include "platform/core/Fault.h"
#include "platform/driver/Driver.h"
#include "platform/model/Model.h"
#include "tests/lib/Mobile/DeviceFixture.h"
#include "tools/modemsim/Dialect.h"

namespace {

using KC::Mobile::OptionDevice;
namespace driver = plat::driver;

constexpr const char* kDriverName = "GTNDIS0";
constexpr const wchar_t* kAdapterGuid = L"{5C7A3E21-9B4D-4F60-8E1A-2D3C4B5A6F70}";

// Lets the test see whether unsolicited codes are suspended.
class TestOptionDevice : public OptionDevice {
 public:
  using OptionDevice::IsMessagingInitialised;
  using OptionDevice::IsUnsolicitedSuspended;
  using OptionDevice::OptionDevice;
};

class OptionDeviceTest : public kc::test::ModemDeviceTest {
 protected:
  void SetUp() override {
    ModemDeviceTest::SetUp();
    m_options.description = L"GlobeTrotter HSUPA Modem - Application Interface";
    m_options.manufacturer = L"Option N.V.";
    m_options.usbId = L"VID_0AF0&PID_6971";
    m_options.dialect = &kc::modemsim::Impl::OptionDialect();
    m_options.state.manufacturer = "Option N.V.";
    m_options.state.model = "GlobeTrotter HSUPA Modem";
  }
  void TearDown() override {
    m_option.reset();
    ModemDeviceTest::TearDown();
  }

  // The simulator, then the family's device on its port; once started on a
  // usable port its "AT_OSQI=1" has been answered.
  TestOptionDevice& StartOption() {
    m_modem = std::make_unique<kc::modemsim::Modem>(m_options);
    m_port = std::make_shared<KC::Device::Port>(KC::Device::FindPresent,
                                                KC::Device::MatchDescriptionRegex,
                                                L"GlobeTrotter(.*)Application Interface(.*)");
    m_option = KC::Mobile::Device::Create<TestOptionDevice>(m_port);
    m_option->DebugText.connect([this](const std::wstring& text) {
      std::lock_guard<std::mutex> lock(m_traceLock);
      m_traces.push_back(text);
    });
    if (!m_option->IsPortUnavailable()) {
      EXPECT_TRUE(WaitForAnswer("AT_OSQI=1"));
    }
    return *m_option;
  }
  TestOptionDevice& Option() { return *m_option; }

  // The driver's device and the connection's network adapter with its
  // address.
  static void AddDriver(int connectAfterPolls = 2) {
    ASSERT_EQ(plat::test::AddDriverDevice(kDriverName), 0u);
    ASSERT_EQ(plat::test::SetDriverConnectAfter(kDriverName, connectAfterPolls), 0u);
  }
  static void AddAdapter() {
    plat::model::Device d = plat::model::MakeNetDevice(
        L"USB\\VID_0AF0&PID_6971&MI_04\\6&2D1E6F8&0&0004", L"GlobeTrotter HSUPA Network Interface");
    plat::model::Adapter a;
    ASSERT_TRUE(plat::model::ParseGuid(kAdapterGuid, a.guid));
    a.deviceInstanceId = d.instanceId;
    a.connectionName = L"Local Area Connection 3";
    ASSERT_EQ(plat::model::AddNetworkAdapter(d, a), 0u);
    ASSERT_EQ(plat::model::SetAdapterAddresses(a.guid, {{L"10.167.20.238", L"255.255.255.0", 24}},
                                               {}, {}),
              0u);
  }
  static std::vector<plat::test::DriverCall> Calls() {
    std::vector<plat::test::DriverCall> calls;
    EXPECT_EQ(plat::test::DriverCalls(kDriverName, calls), 0u);
    return calls;
  }
  static size_t CountCalls(uint32_t code) {
    const auto calls = Calls();
    return static_cast<size_t>(
        std::count_if(calls.begin(), calls.end(),
                      [&](const plat::test::DriverCall& c) { return c.code == code; }));
  }

  // Final results the modem sent, and those the device took in.
  size_t ModemFinals() const {
    const auto t = m_modem->Transcript();
    return static_cast<size_t>(std::count_if(t.begin(), t.end(), IsFinalResultEntry));
  }
  size_t CommandsReceived() const { return Received().size(); }
  size_t DeviceFinals() {
    const auto traces = Traces();
    return static_cast<size_t>(
        std::count_if(traces.begin(), traces.end(),
                      [](const std::wstring& t) { return t.compare(0, 2, L"< ") == 0; }));
  }

  // Runs `operation` on a thread of its own on the manual clock. The clock
  // moves 100 ms at a time, and only while nothing is in flight: every
  // command the modem received is answered and every answer has reached the
  // device. So a command never times out, and every pause of the operation
  // costs no real time.
  bool RunOnManualClock(const std::function<bool()>& operation) {
    // The device has taken every answer so far (its start waited for
    // them): count from here.
    EXPECT_TRUE(WaitUntil([&] { return ModemFinals() == CommandsReceived(); }));
    Sim().ClearTranscript();
    ClearTraces();
    plat::test::UseManualClock();
    std::future<bool> done = std::async(std::launch::async, operation);
    int settled = 0;
    while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      const bool idle = ModemFinals() == CommandsReceived() && DeviceFinals() == ModemFinals();
      settled = idle ? settled + 1 : 0;
      if (settled >= 2 && plat::test::ClockWaiters() > 0) {
        plat::test::AdvanceClock(100);
        settled = 0;
      } else {
        plat::test::Pause();
      }
    }
    const bool result = done.get();
    plat::test::UseScaledClock();
    return result;
  }

  kc::modemsim::Options m_options;
  std::shared_ptr<TestOptionDevice> m_option;
};

TEST_F(OptionDeviceTest, StartsWithSignalReportsAndTellsItsFamily) {
  StartOption();
  EXPECT_EQ(Sim().GetState().option.osqi, 1);
  EXPECT_EQ(Option().GetDeviceType(), 2);
  Option().Test();
  EXPECT_TRUE(WaitForTrace(L"Option Test\r\n"));

  // The modem's signal report raises SignalChanged (the base handles it).
  std::atomic<int> signals{0};
  Option().SignalChanged.connect([&] { ++signals; });
  Sim().SendUnsolicited("_OSIGQ: 4,0");
  EXPECT_TRUE(WaitUntil([&] { return signals.load() == 1; }));

  MBB::DeviceCaps caps;
  ASSERT_TRUE(Option().GetHardwareVersion(caps));
  EXPECT_EQ(caps.hardwareVersion, L"2.0");
}

TEST_F(OptionDeviceTest, ABusyPortStillGivesADeviceAndSendsNothing) {
  m_modem = std::make_unique<kc::modemsim::Modem>(m_options);
  Sim().HoldPort(true);  // another program has the port
  ASSERT_TRUE(Sim().PortHeld());
  m_port =
      std::make_shared<KC::Device::Port>(KC::Device::FindPresent, KC::Device::MatchDescriptionRegex,
                                         L"GlobeTrotter(.*)Application Interface(.*)");
  std::shared_ptr<TestOptionDevice> device;
  ASSERT_NO_THROW(device = KC::Mobile::Device::Create<TestOptionDevice>(m_port));
  EXPECT_TRUE(device->IsPortUnavailable());
  EXPECT_TRUE(Received().empty());  // neither ATE1 nor AT_OSQI=1
  EXPECT_EQ(Sim().GetState().option.osqi, 0);
  MBB::SimStatus status;
  EXPECT_THROW(device->GetSimStatus(status), KC::Mobile::DeviceInUseException);
}

TEST_F(OptionDeviceTest, ConnectsAndDisconnectsThroughTheDriver) {
  AddDriver(2);
  AddAdapter();
  ASSERT_EQ(plat::test::SetDriverStatistics(kDriverName, {123456, 654321, 300, 400, 2, 61}), 0u);
  StartOption();
  Sim().ClearTranscript();

  KC::Mobile::ConnectSettings settings;
  settings.APN = L"internet.example-net.com";
  settings.CHAPEnabled = true;
  settings.Username = L"web";
  settings.Password = L"s3cr3t-pw";
  kc::test::LogCapture log;
  ASSERT_TRUE(Option().Connect(settings));
  EXPECT_EQ(log.Count(L"Waiting IP"), 1u);  // the adapter was found with its address
  EXPECT_FALSE(Option().IsUnsolicitedSuspended());
  const std::vector<std::string> expected = {
      "AT_OCHAP=1",        "AT$QCPDPP=1,0", "AT+CGDCONT=1,\"IP\",\"internet.example-net.com\"",
      "AT_OWANCALL=1,1,1", "AT_OHCIP?",     "AT_OWANDATA?"};
  EXPECT_EQ(Received(), expected);
  EXPECT_EQ(Sim().GetState().option.call, 1);
  EXPECT_EQ(Sim().GetState().option.chap, 1);
  // Start, then state polls until the driver answers connected (the second).
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].code, driver::kStartCode);
  EXPECT_EQ(calls[1].code, driver::kStateCode);
  EXPECT_EQ(calls[2].code, driver::kStateCode);
  // The credentials are not used by this family: nowhere on the wire or in
  // a trace.
  for (const auto& entry : Sim().Transcript()) EXPECT_EQ(entry.find("s3cr3t"), std::string::npos);
  for (const auto& trace : Traces()) EXPECT_EQ(trace.find(L"s3cr3t"), std::wstring::npos);

  MBB::ConnectionStatus state;
  ASSERT_TRUE(Option().GetConnectionState(state));
  EXPECT_EQ(state.Status, 1);
  EXPECT_EQ(state.BytesXmited, 123456);
  EXPECT_EQ(state.BytesRcved, 654321);
  EXPECT_EQ(state.FramesXmited, 300);
  EXPECT_EQ(state.FramesRcved, 400);
  EXPECT_EQ(state.Errors, 2);
  EXPECT_EQ(state.ConnectDuration, 61);

  ASSERT_TRUE(Option().Disconnect());
  MBB::ConnectionStatus after;
  ASSERT_TRUE(Option().GetConnectionState(after));
  EXPECT_EQ(after.Status, 0);
  EXPECT_EQ(CountCalls(driver::kEndCode), 1u);

  // One code failing still gives a state.
  ASSERT_EQ(plat::test::FailDriverControl(kDriverName, driver::kStatisticsCode, 1, 31), 0u);
  MBB::ConnectionStatus partial;
  ASSERT_TRUE(Option().GetConnectionState(partial));
  EXPECT_EQ(partial.BytesXmited, 0);
  EXPECT_EQ(partial.Status, 0);
}

TEST_F(OptionDeviceTest, ConnectPollsTheModemUntilItsAnswersQualify) {
  AddDriver(1);
  m_options.state.option.addressWaits = 3;  // "_OHCIP: 1" three times
  m_options.state.option.wanDataWaits = 2;  // ERROR twice
  StartOption();
  KC::Mobile::ConnectSettings settings;
  settings.APN = L"internet";
  ASSERT_TRUE(RunOnManualClock([&] { return Option().Connect(settings); }));
  EXPECT_EQ(CountReceived("AT_OCHAP=0"), 1u);
  EXPECT_EQ(CountReceived("AT_OHCIP?"), 4u);
  EXPECT_EQ(CountReceived("AT_OWANDATA?"), 3u);
  EXPECT_EQ(CountCalls(driver::kStartCode), 1u);
  EXPECT_EQ(CountCalls(driver::kStateCode), 1u);
}

TEST_F(OptionDeviceTest, TheStartCodeIsSentEvenWhenTheConnectionNeverComesUp) {
  AddDriver(1);
  // Not registered: the modem refuses the call, so its link never comes up
  // and neither poll of the modem ever qualifies.
  m_options.state.regStatus = 0;
  StartOption();
  KC::Mobile::ConnectSettings settings;
  settings.APN = L"internet";
  uint64_t elapsed = 0;  // scaled time on the manual clock
  const bool connected = RunOnManualClock([&] {
    const uint64_t start = plat::clock::Ticks();
    const bool result = Option().Connect(settings);
    elapsed = plat::clock::Ticks() - start;
    return result;
  });
  EXPECT_FALSE(connected);
  EXPECT_FALSE(Option().IsUnsolicitedSuspended());
  EXPECT_EQ(CountReceived("AT_OHCIP?"), 10u);
  EXPECT_EQ(CountReceived("AT_OWANDATA?"), 12u);
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 13u);
  EXPECT_EQ(calls[0].code, driver::kStartCode);
  EXPECT_EQ(calls[0].result, 0u);
  for (size_t i = 1; i < calls.size(); ++i) EXPECT_EQ(calls[i].code, driver::kStateCode) << i;
  EXPECT_TRUE(WaitForTrace(L"Option connection did not come up\r\n"));
  // 22 pauses of the polls, 3 s after the start, 12 pauses of the state.
  EXPECT_GE(elapsed, (22 + 3 + 12) * 1000u);
}

TEST_F(OptionDeviceTest, WithoutTheDriverDeviceEverythingOfTheConnectionIsFalse) {
  StartOption();
  Sim().ClearTranscript();
  KC::Mobile::ConnectSettings settings;
  settings.APN = L"internet";
  EXPECT_FALSE(Option().Connect(settings));
  EXPECT_FALSE(Option().IsUnsolicitedSuspended());
  EXPECT_TRUE(Received().empty());  // nothing sent to the modem
  EXPECT_FALSE(Option().Disconnect());
  MBB::ConnectionStatus state;
  EXPECT_FALSE(Option().GetConnectionState(state));
  EXPECT_EQ(state.Status, 8);
  EXPECT_TRUE(WaitForTrace(L"Option driver device not found\r\n"));

  // A driver that refuses to open fails the same way.
  AddDriver();
  plat::test::FailNext("driver.Open", plat::err::kAccessDenied, 3);
  EXPECT_FALSE(Option().Connect(settings));
  EXPECT_FALSE(Option().Disconnect());
  EXPECT_FALSE(Option().GetConnectionState(state));
  EXPECT_TRUE(Calls().empty());
}

TEST_F(OptionDeviceTest, AModemGoneDuringTheConnectLeavesNothingSuspended) {
  AddDriver();
  StartOption();
  Sim().Unplug();
  ASSERT_TRUE(WaitUntil([&] {
    try {
      Option().CheckDevice();
      return false;
    } catch (const KC::Mobile::DeviceNotFoundException&) {
      return true;
    }
  }));
  KC::Mobile::ConnectSettings settings;
  settings.APN = L"internet";
  EXPECT_THROW(Option().Connect(settings), KC::Mobile::DeviceNotFoundException);
  EXPECT_FALSE(Option().IsUnsolicitedSuspended());
  EXPECT_TRUE(Calls().empty());
}

TEST_F(OptionDeviceTest, AFailedEndCodeIsSentOnceMore) {
  AddDriver();
  StartOption();
  ASSERT_EQ(plat::test::FailDriverControl(kDriverName, driver::kEndCode, 1, plat::err::kGenFailure),
            0u);
  const uint64_t start = plat::clock::Ticks();
  EXPECT_TRUE(Option().Disconnect());
  EXPECT_GE(plat::clock::Ticks() - start, 3000u);  // scaled time: the pause before the retry
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].result, plat::err::kGenFailure);
  EXPECT_EQ(calls[1].result, 0u);

  // Both failing: false, and no third try.
  ASSERT_EQ(plat::test::ClearDriverCalls(kDriverName), 0u);
  ASSERT_EQ(plat::test::FailDriverControl(kDriverName, driver::kEndCode, 1, 31), 0u);
  ASSERT_EQ(plat::test::FailDriverControl(kDriverName, driver::kEndCode, 2, 31), 0u);
  EXPECT_FALSE(Option().Disconnect());
  EXPECT_EQ(Calls().size(), 2u);
}

TEST_F(OptionDeviceTest, AnUnsafeApnIsRefusedBeforeAnythingIsSent) {
  AddDriver();
  StartOption();
  Sim().ClearTranscript();
  const std::wstring refused[] = {
      L"internet\",\"IP\",\"x", L"internet\r\nAT+CFUN=0", L"inter;net",         L"inter net",
      L"internet\x1A",          std::wstring(101, L'a'),  L"\x00fcber.example", L"apn_under",
  };
  for (const auto& apn : refused) {
    KC::Mobile::ConnectSettings settings;
    settings.APN = apn;
    EXPECT_FALSE(Option().Connect(settings)) << apn.size();
  }
  EXPECT_TRUE(Received().empty());
  EXPECT_TRUE(Calls().empty());
  EXPECT_FALSE(Option().IsUnsolicitedSuspended());
  EXPECT_TRUE(WaitForTrace(L"APN refused: letters, digits, '-' and '.' only, at most 100\r\n"));
}

TEST_F(OptionDeviceTest, SimStateWithTriesAndTheReadsOfAReadySim) {
  m_options.state.pinTries = 2;
  m_options.state.pukTries = 9;
  StartOption();
  MBB::SimStatus status;
  ASSERT_TRUE(Option().GetSimStatus(status));
  EXPECT_EQ(status.pinType, 3);
  EXPECT_TRUE(status.simInserted);
  EXPECT_EQ(status.pinTriesRemaining, 2);
  EXPECT_EQ(status.pukTriesRemaining, 9);
  EXPECT_EQ(status.imsi, L"262011234567890");
  EXPECT_EQ(status.iccid, L"89014103211118510720");
  EXPECT_EQ(CountReceived("AT+CLCK=\"SC\",2"), 1u);
  // Messaging in SIM storage, once.
  EXPECT_TRUE(Option().IsMessagingInitialised());
  EXPECT_EQ(CountReceived("AT+CPMS=\"SM\",\"SM\",\"SM\""), 1u);
  EXPECT_EQ(CountReceived("AT+CMGF=0"), 1u);
  EXPECT_FALSE(Option().InitMessaging());

  // A SIM that asks for its PIN: no identity reads.
  Sim().Update([](kc::modemsim::State& s) { s.sim = kc::modemsim::State::Sim::kPin; });
  Sim().ClearTranscript();
  MBB::SimStatus locked;
  ASSERT_TRUE(Option().GetSimStatus(locked));
  EXPECT_EQ(locked.pinType, 4);
  EXPECT_EQ(locked.pinTriesRemaining, 2);
  EXPECT_EQ(Received(), std::vector<std::string>{"AT+CPIN?;_OERCN?"});
}

TEST_F(OptionDeviceTest, TechnologyPreferenceAndRadio) {
  StartOption();
  int preference = -1;
  ASSERT_TRUE(Option().GetTechnologyPreference(preference));
  EXPECT_EQ(preference, 1);  // _OPSYS 3: 3G preferred
  int wanted = 4;
  ASSERT_TRUE(Option().SetTechnologyPreference(wanted));
  EXPECT_EQ(CountReceived("AT_OPSYS=0,2"), 1u);
  ASSERT_TRUE(Option().GetTechnologyPreference(preference));
  EXPECT_EQ(preference, 4);
  Sim().Update([](kc::modemsim::State& s) { s.option.opsysMode = 5; });
  ASSERT_TRUE(Option().GetTechnologyPreference(preference));
  EXPECT_EQ(preference, 0);

  int32_t networkCap = -1, domainCap = -1;
  ASSERT_TRUE(Option().GetRadioTechnology(networkCap, domainCap));
  EXPECT_EQ(networkCap, 8);  // _OWCTI 4: HSDPA and HSUPA
  EXPECT_EQ(domainCap, 3);
  // An _OCTI line and no _OWCTI value: no technology, the domain all the same.
  Sim().AnswerWith("AT_OCTI?", "\r\n_OCTI: 1,3\r\n\r\n_OWCTI:\r\n\r\n_OPSYS: 3,1\r\n\r\nOK\r\n");
  ASSERT_TRUE(Option().GetRadioTechnology(networkCap, domainCap));
  EXPECT_EQ(networkCap, 0);
  EXPECT_EQ(domainCap, 2);
  Sim().AnswerWith("AT_OCTI?", "\r\nERROR\r\n");
  EXPECT_FALSE(Option().GetRadioTechnology(networkCap, domainCap));
}

}  // namespace
