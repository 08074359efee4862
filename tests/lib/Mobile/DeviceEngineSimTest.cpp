// The AT command engine of a device against the simulator: line assembly,
// the unsolicited codes, echo recovery, removal, a busy port, secrets,
// injection, the wait for an IP address, and the faults the engine mends.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <stdexcept>
#include <thread>

#include "lib/Com/COM.h"
#include "lib/Mobile/Exceptions.h"
#include "lib/Network/Adapter.h"
#include "lib/Serial/Serial.h"
#include "platform/core/Fault.h"
#include "platform/model/Model.h"
#include "tests/lib/Mobile/DeviceFixture.h"

namespace {

using KC::Mobile::DeviceInUseException;
using KC::Mobile::DeviceNotFoundException;
using kc::modemsim::Options;
using kc::modemsim::State;
using kc::test::ModemDeviceTest;
using Lines = std::vector<std::wstring>;

class DeviceEngineSimTest : public ModemDeviceTest {
 protected:
  // The received command lines after the first one that starts with
  // `prefix` (that one excluded).
  std::vector<std::string> ReceivedAfter(const std::string& prefix) const {
    const auto all = Received();
    std::vector<std::string> out;
    bool seen = false;
    for (const auto& line : all) {
      if (seen) out.push_back(line);
      if (!seen && line.rfind(prefix, 0) == 0) seen = true;
    }
    return out;
  }
  static size_t Count(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
  }
};

TEST_F(DeviceEngineSimTest, LineAssemblyIsTheSameWholeByteByByteAndInRandomPieces) {
  Options options;
  // Multi-byte characters, so that pieces also cut UTF-8 sequences.
  options.state.model = "GM-3G \xC3\x9C\xE2\x82\xAC \xF0\x9F\x93\xB6";
  auto& dev = Start(options);
  // Answers written in pieces arrive slowly on a loaded machine: here a
  // command's 10 s time-out is 5 s of real time.
  plat::test::SetTimeScale(2 * kTimeScale);
  struct Split {
    size_t bytes;
    bool random;
  };
  const Split splits[] = {{0, false}, {1, false}, {3, false}, {16, true}, {5, true}};
  Sim().SetRandomSeed(1234);
  for (const auto& split : splits) {
    Sim().SetSplit(split.bytes, split.random);
    MBB::DeviceCaps caps;
    ASSERT_TRUE(dev.GetDeviceInfo(caps)) << split.bytes << split.random;
    EXPECT_EQ(caps.manufacturer, L"Generic");
    EXPECT_EQ(caps.model, L"GM-3G \u00DC\u20AC \U0001F4F6") << split.bytes << split.random;
    EXPECT_EQ(caps.imei, L"356938035643809");
    MBB::SignalQuality quality;
    ASSERT_TRUE(dev.GetSignalQuality(quality));
    EXPECT_EQ(quality.signalQualityRssi, 17);
  }
  // No line ever came apart: nothing unrecognised was traced.
  for (const auto& trace : Traces()) EXPECT_NE(trace.rfind(L"? ", 0), 0u) << trace.size();
}

TEST_F(DeviceEngineSimTest, UnsolicitedCodesRaiseTheirSignals) {
  auto& dev = Start();
  std::atomic<int> sms{0}, network{0}, signal{0}, sim{0};
  dev.NewSms.connect([&] { ++sms; });
  dev.NetworkChanged.connect([&] { ++network; });
  dev.SignalChanged.connect([&] { ++signal; });
  dev.SimRemoved.connect([&] { ++sim; });

  Sim().SendUnsolicited("+CMTI: \"SM\",3");
  Sim().SendUnsolicited("+CGREG: 1");
  Sim().SendUnsolicited("^RSSI:20");
  Sim().SendUnsolicited("^SIMST:255");
  Sim().SendUnsolicited("note: +creg: 5 follows");  // containment, ignoring case
  ASSERT_TRUE(WaitUntil([&] { return sim.load() == 1 && network.load() == 2; }));
  EXPECT_EQ(sms.load(), 1);
  EXPECT_EQ(signal.load(), 1);

  // A message the modem stores announces itself once indications are on.
  ASSERT_TRUE(dev.SetSmsIndication(true));
  Sim().DeliverSms(kc::modemsim::Modem::MakeDeliverPdu("+4917012", "ping"));
  ASSERT_TRUE(WaitUntil([&] { return sms.load() == 2; }));

  // While suspended nothing is raised; the codes are traced as recognised.
  dev.SetUnsolicitedSuspended(true);
  ClearTraces();
  Sim().SendUnsolicited("+CMTI: \"SM\",4");
  ASSERT_TRUE(WaitForTrace(L"# +CMTI: \"SM\",4\r\n"));
  EXPECT_EQ(sms.load(), 2);
  dev.SetUnsolicitedSuspended(false);
  EXPECT_FALSE(dev.HandleUnsolicited(L"RING"));
  EXPECT_TRUE(dev.HandleUnsolicited(L"+CMTI: \"SM\",5"));
  EXPECT_EQ(sms.load(), 3);
}

TEST_F(DeviceEngineSimTest, UnsolicitedCodeInTheMiddleOfAnAnswerStillRaisesItsSignal) {
  auto& dev = Start();
  std::atomic<int> sms{0}, signal{0};
  dev.NewSms.connect([&] { ++sms; });
  dev.SignalChanged.connect([&] { ++signal; });
  Sim().InjectMidAnswer("AT+CSQ", "+CMTI: \"SM\",5");
  Lines lines;
  ASSERT_TRUE(dev.SendCommand(L"AT+CSQ", lines));
  EXPECT_EQ(lines, (Lines{L"+CSQ: 17,99", L"OK"}));
  EXPECT_EQ(sms.load(), 1);

  Sim().InjectMidAnswer("AT+CIMI", "^RSSI:9");
  ASSERT_TRUE(dev.SendCommand(L"AT+CIMI", lines));
  EXPECT_EQ(lines, (Lines{L"262011234567890", L"OK"}));
  EXPECT_EQ(signal.load(), 1);
}

TEST_F(DeviceEngineSimTest, CommandNeverReceivesTheAnswerOfAnEarlierCommandThatTimedOut) {
  auto& dev = Start();
  plat::test::SetTimeScale(0.05);  // the 10 s wait is 0.5 s of real time
  // The first AT+CSQ is answered after its 10 s wait, and so late (by
  // kSlowExchangeMs of real time) that even a slow machine has given up
  // waiting by then. Its answer carries a line of its own, so that it
  // cannot pass for the answer of a later AT+CSQ.
  Sim().DelayNextAnswer("AT+CSQ", 10000 + ScaledMs(kSlowExchangeMs));
  Sim().InjectMidAnswer("AT+CSQ", "LATE");
  Lines lines;
  EXPECT_FALSE(dev.SendCommand(L"AT+CSQ", lines));
  // The late answer comes while the second AT+CSQ waits (the modem answers
  // in order): the second one gets its own answer.
  ASSERT_TRUE(dev.SendCommand(L"AT+CSQ", lines, PatientTimeout()));
  EXPECT_EQ(lines, (Lines{L"+CSQ: 17,99", L"OK"}));
  EXPECT_TRUE(InTranscript("< LATE"));
  // The late answer was dropped, not kept for a later command.
  ASSERT_TRUE(dev.SendCommand(L"AT+CSQ", lines, PatientTimeout()));
  EXPECT_EQ(lines, (Lines{L"+CSQ: 17,99", L"OK"}));
}

TEST_F(DeviceEngineSimTest, NewEchoWhileAnAnswerIsOpenStartsANewAnswer) {
  auto& dev = Start();
  // The answer of a raw command loses its final line ("AT+CGMR\r\n" and
  // "\r\n11.608.12.00.00\r\n" only).
  Sim().CutNextAnswer("AT+CGMR", 28);
  dev.SendRaw(L"AT+CGMR");
  // The device has taken in the open answer before the next command goes
  // out.
  ASSERT_TRUE(WaitForTrace(L" - 11.608.12.00.00\r\n"));
  // Without a new answer for the new echo, the answer of AT+CSQ would end
  // the open one and AT+CSQ would time out.
  Lines lines;
  ASSERT_TRUE(dev.SendCommand(L"AT+CSQ", lines));
  EXPECT_EQ(lines, (Lines{L"+CSQ: 17,99", L"OK"}));
}

TEST_F(DeviceEngineSimTest, EchoOffRecoverySchedule) {
  auto& dev = Start();
  Sim().Update([](State& s) { s.echo = false; });
  Sim().ClearTranscript();
  ClearTraces();
  plat::test::SetTimeScale(0.02);  // the time-out below is 0.2 s
  Lines lines;
  const uint64_t start = plat::clock::Ticks();
  EXPECT_FALSE(dev.SendCommand(L"AT+CSQ", lines));
  EXPECT_GE(plat::clock::Ticks() - start, 10000u);
  // No "ATE1" during the wait, one after the time-out.
  ASSERT_TRUE(WaitForAnswer("ATE1"));
  EXPECT_EQ(Received(), (std::vector<std::string>{"AT+CSQ", "ATE1"}));
  EXPECT_TRUE(Sim().GetState().echo);
  const auto traces = Traces();
  EXPECT_NE(std::find(traces.begin(), traces.end(),
                      L"Failed to receive response in 10 seconds, device check and echo on to "
                      L"double check nothing funny has happened"),
            traces.end());
  // The next command starts with echo on.
  ASSERT_TRUE(dev.SendCommand(L"AT+CSQ", lines, PatientTimeout()));
  EXPECT_EQ(lines.front(), L"+CSQ: 17,99");
}

TEST_F(DeviceEngineSimTest, NoEchoRequestInTheMiddleOfALongCommand) {
  auto& dev = Start();
  // A scan that takes 60 s completes undisturbed. Its answer comes 60 s
  // before the 120 s time-out: kSlowExchangeMs of real time at this scale.
  plat::test::SetTimeScale(kSlowExchangeMs / 60000.0);
  Sim().Update([](State& s) { s.scanMs = 60000; });
  Sim().ClearTranscript();
  std::vector<MBB::AvailableNetwork> networks;
  ASSERT_TRUE(dev.ScanNetworks(networks));
  EXPECT_EQ(networks.size(), 3u);
  EXPECT_EQ(Received(), std::vector<std::string>{"AT+COPS=?"});

  // A scan that never answers: "ATE1" only after the 120 s time-out (0.6 s
  // of real time here).
  plat::test::SetTimeScale(0.005);
  Sim().Update([](State& s) { s.scanMs = 0; });
  Sim().DropNextAnswer("AT+COPS=?");
  Sim().ClearTranscript();
  const uint64_t start = plat::clock::Ticks();
  EXPECT_FALSE(dev.ScanNetworks(networks));
  EXPECT_GE(plat::clock::Ticks() - start, 120000u);
  ASSERT_TRUE(WaitForTranscript("> ATE1"));
  EXPECT_EQ(Received(), (std::vector<std::string>{"AT+COPS=?", "ATE1"}));
}

TEST_F(DeviceEngineSimTest, GarbageIsTracedBoundedAndDoesNotDisturbTheNextCommand) {
  auto& dev = Start();
  Sim().SendGarbage(std::string(100000, 'x') + "\r\n\x01\xFF\xFE\r\n");
  ASSERT_TRUE(WaitUntil([&] { return Traces().size() >= 2; }));
  for (const auto& trace : Traces()) EXPECT_LE(trace.size(), 65536u + 4);
  Lines lines;
  ASSERT_TRUE(dev.SendCommand(L"AT+CSQ", lines));
  EXPECT_EQ(lines.front(), L"+CSQ: 17,99");
}

TEST_F(DeviceEngineSimTest, DataThatComesWithALineErrorIsReadAllTheSame) {
  auto& dev = Start();
  std::atomic<int> sms{0};
  std::mutex gate;
  std::condition_variable opened;
  bool secondSent = false;
  // On the window thread, while it handles the first code: wait until the
  // second code sits in the port, withdraw the port's own notices of it,
  // and leave one notice that carries an error with the data.
  dev.NewSms.connect([&] {
    if (++sms != 1) return;
    WaitUntil([&] {
      std::lock_guard<std::mutex> held(gate);
      return secondSent;
    });
    const plat::win::HWND window = dev.GetWindow();
    plat::win::Msg msg;
    WaitUntil([&] {
      return plat::win::PeekMessage(&msg, window, KC::Mobile::Device::kSerialEventMessage,
                                    KC::Mobile::Device::kSerialEventMessage,
                                    plat::win::PM_NOREMOVE);
    });
    while (plat::win::PeekMessage(&msg, window, KC::Mobile::Device::kSerialEventMessage,
                                  KC::Mobile::Device::kSerialEventMessage, plat::win::PM_REMOVE)) {
    }
    plat::win::PostMessage(window, KC::Mobile::Device::kSerialEventMessage,
                           KC::EV_RXCHAR | KC::EV_ERR | (KC::CE_FRAME << 16), 0);
  });
  Sim().SendUnsolicited("+CMTI: \"SM\",1");
  ASSERT_TRUE(WaitUntil([&] { return sms.load() == 1; }));
  Sim().SendUnsolicited("+CMTI: \"SM\",2");
  {
    std::lock_guard<std::mutex> lock(gate);
    secondSent = true;
  }
  opened.notify_all();
  EXPECT_TRUE(WaitUntil([&] { return sms.load() == 2; }));
}

TEST_F(DeviceEngineSimTest, UnplugRaisesDeviceRemovedOnlyForThisModem) {
  Options other;
  other.portName = L"COM8";
  other.description = L"Other Maker Modem AT Port";
  other.usbId = L"VID_2001&PID_7D01";
  kc::modemsim::Modem otherModem(other);
  auto otherPort = std::make_shared<KC::Device::Port>(
      KC::Device::FindPresent, KC::Device::MatchDescriptionRegex, L"Other Maker Modem AT Port(.*)");
  auto otherDevice = KC::Mobile::Device::Create(otherPort);
  std::atomic<int> otherRemoved{0};
  otherDevice->DeviceRemoved.connect([&] { ++otherRemoved; });

  auto& dev = Start();
  std::atomic<int> removed{0};
  dev.DeviceRemoved.connect([&] { ++removed; });

  // Another device goes: its own object hears it, this one does not.
  otherModem.Unplug();
  ASSERT_TRUE(WaitUntil([&] { return otherRemoved.load() == 1; }));
  EXPECT_THROW(otherDevice->CheckDevice(), DeviceNotFoundException);
  Lines lines;
  ASSERT_TRUE(dev.SendCommand(L"AT", lines));
  EXPECT_EQ(removed.load(), 0);

  Sim().Unplug();
  ASSERT_TRUE(WaitUntil([&] { return removed.load() == 1; }));
  EXPECT_THROW(dev.SendCommand(L"AT+CSQ", lines), DeviceNotFoundException);
  MBB::SignalQuality quality;
  EXPECT_THROW(dev.GetSignalQuality(quality), DeviceNotFoundException);
  EXPECT_EQ(otherRemoved.load(), 1);
}

TEST_F(DeviceEngineSimTest, BusyPortIsReportedAndNothingIsSent) {
  m_modem = std::make_unique<kc::modemsim::Modem>();
  Sim().HoldPort(true);
  ASSERT_TRUE(Sim().PortHeld());
  auto& dev = Start();
  EXPECT_TRUE(dev.IsPortUnavailable());
  EXPECT_THROW(dev.CheckDevice(), DeviceInUseException);
  MBB::SignalQuality quality;
  EXPECT_THROW(dev.GetSignalQuality(quality), DeviceInUseException);
  EXPECT_TRUE(Received().empty());  // no "ATE1" either
  EXPECT_EQ(dev.GetWindow(), plat::win::kNoWindow);
  EXPECT_EQ(KC::CheckPort("\\\\.\\COM7"), 2);
}

TEST_F(DeviceEngineSimTest, MissingPortAndWindowFailureLeaveAnUnusableDevice) {
  // The port's tty went away behind the model: the port is missing.
  m_modem = std::make_unique<kc::modemsim::Modem>();
  plat::model::Device node;
  ASSERT_EQ(plat::model::GetDevice(Sim().PortInstanceId(), node), 0u);
  node.ttyPath = "/dev/kc-no-such-tty";
  ASSERT_EQ(plat::model::UpdateDevice(node), 0u);
  auto& missing = Start();
  EXPECT_TRUE(missing.IsPortUnavailable());
  EXPECT_THROW(missing.CheckDevice(), DeviceInUseException);
  m_device.reset();

  // Without its window the device cannot receive: it starts unusable
  // instead of waiting for ever.
  node.ttyPath = Sim().TtyPath();
  ASSERT_EQ(plat::model::UpdateDevice(node), 0u);
  plat::test::FailNext("win.CreateWindowEx", 8);
  auto& windowless = Start();
  EXPECT_TRUE(windowless.IsPortUnavailable());
  EXPECT_EQ(windowless.GetWindow(), plat::win::kNoWindow);
  EXPECT_THROW(windowless.CheckDevice(), DeviceInUseException);
  EXPECT_TRUE(Received().empty());
}

TEST_F(DeviceEngineSimTest, NoSecretInAnyTraceOrLogEntry) {
  Options options;
  options.state.sim = State::Sim::kPin;
  kc::test::LogCapture log;
  auto& dev = Start(options);
  EXPECT_FALSE(dev.EnterPin(L"9876"));  // wrong
  EXPECT_TRUE(dev.EnterPin(L"1234"));
  EXPECT_TRUE(dev.SetPinLock(true, L"1234"));
  EXPECT_TRUE(dev.SetPinLock(false, L"1234"));
  Sim().Update([](State& s) { s.sim = State::Sim::kPuk; });
  EXPECT_TRUE(dev.EnterPinPuk(L"2468", L"12345678"));
  // The account command of one family carries a user name and a password.
  // (This exchange and the next one must be answered, so that all their
  // lines have been traced before the traces are read.)
  Lines lines;
  ASSERT_TRUE(dev.SendCommand(L"AT*EIAAUW=1,1,\"user\",\"S3cretPass\",0", lines));
  // A secret command echoed in the middle of another answer.
  Sim().InjectMidAnswer("AT+CSQ", "AT+CPIN=\"5555\"");
  ASSERT_TRUE(dev.SendCommand(L"AT+CSQ", lines));

  const std::vector<std::wstring> secrets{L"9876",     L"1234",       L"2468",
                                          L"12345678", L"S3cretPass", L"5555"};
  const auto traces = Traces();
  ASSERT_FALSE(traces.empty());
  for (const auto& trace : traces) {
    for (const auto& secret : secrets)
      EXPECT_EQ(trace.find(secret), std::wstring::npos)
          << kc::test::Hex(std::string(trace.begin(), trace.end()));
  }
  EXPECT_NE(std::find(traces.begin(), traces.end(), L"> AT+CPIN=\r\n"), traces.end());
  EXPECT_NE(std::find(traces.begin(), traces.end(), L"> AT+CLCK=\r\n"), traces.end());
  EXPECT_NE(std::find(traces.begin(), traces.end(), L"> AT*EIAAUW=\r\n"), traces.end());
  for (const auto& entry : log.Entries()) {
    for (const auto& secret : secrets) {
      EXPECT_EQ(entry.description.find(secret), std::wstring::npos);
    }
  }
}

TEST_F(DeviceEngineSimTest, InjectionIsRefusedAndNothingReachesTheModem) {
  Options options;
  options.state.sim = State::Sim::kPin;
  auto& dev = Start(options);
  Sim().ClearTranscript();
  EXPECT_FALSE(dev.EnterPin(L"1234\"\rATD123;"));
  EXPECT_FALSE(dev.EnterPinPuk(L"1234", L"12345678\"\r\nATD1;"));
  EXPECT_FALSE(dev.SetPinLock(true, L"1234\x1A"));
  Lines lines;
  EXPECT_THROW(dev.SendCommand(L"AT\rATD123;", lines), std::invalid_argument);
  EXPECT_THROW(dev.SendCommand(L"AT+CMGS=1\x1A", lines), std::invalid_argument);
  EXPECT_THROW(dev.SendRaw(L"ATZ\nATD1;"), std::invalid_argument);
  EXPECT_THROW(dev.SendRaw(L"AT\x1B"), std::invalid_argument);
  EXPECT_THROW(dev.SendSimpleCommand(L"AT\r\nATH"), std::invalid_argument);
  EXPECT_THROW(dev.WritePdu(L"0011\x1A"
                            L"AT",
                            2, lines),
               std::invalid_argument);
  EXPECT_THROW(dev.WritePdu(L"0011", 0, lines), std::invalid_argument);
  // Give anything that might have gone out time to arrive.
  ASSERT_TRUE(dev.SendCommand(L"AT", lines));
  EXPECT_EQ(Received(), std::vector<std::string>{"AT"});
  EXPECT_EQ(Sim().GetState().sim, State::Sim::kPin);
  EXPECT_EQ(Sim().GetState().pinTries, 3);
}

// The wait for the modem's adapter to get an address, on adapters of the
// machine model.
class WaitForIpTest : public ModemDeviceTest {
 protected:
  void SetUp() override {
    ModemDeviceTest::SetUp();
    plat::model::Adapter adapter;
    ASSERT_TRUE(plat::model::ParseGuid(L"{6B0D2A1C-3E4F-4A5B-8C9D-0E1F2A3B4C5D}", adapter.guid));
    adapter.connectionName = L"Mobile Broadband Connection";
    adapter.description = L"Generic Mobile Broadband Adapter";
    adapter.ifType = plat::model::kIfMobileBroadband;
    ASSERT_EQ(plat::model::AddAdapter(adapter), 0u);
    m_guid = adapter.guid;
  }
  void SetAddress(const std::wstring& address) {
    ASSERT_EQ(plat::model::SetAdapterAddresses(m_guid, {{address, L"255.255.0.0", 16}}, {}, {}),
              0u);
  }
  // Runs WaitForIP; answers the entries it logged and the scaled time.
  std::vector<KC::Logging::Record> Wait(const std::wstring& pattern, uint64_t* elapsed) {
    kc::test::LogCapture log;
    const uint64_t start = plat::clock::Ticks();
    Dev().WaitForIP(pattern);
    *elapsed = plat::clock::Ticks() - start;
    std::vector<KC::Logging::Record> mine;
    for (const auto& e : log.Entries())
      if (e.location.Function == L"KC::Mobile::Device::WaitForIP") mine.push_back(e);
    return mine;
  }
  static constexpr const wchar_t* kGuid = L"{6B0D2A1C-3E4F-4A5B-8C9D-0E1F2A3B4C5D}";
  plat::Guid m_guid{};
};

TEST_F(WaitForIpTest, Timeline) {
  Start();
  plat::test::SetTimeScale(0.02);  // a wait of 20 checks is 0.76 s of real time
  uint64_t elapsed = 0;
  // A usable address: one check.
  SetAddress(L"10.1.2.3");
  auto entries = Wait(kGuid, &elapsed);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].description, L"Waiting IP... 0");
  EXPECT_EQ(entries[0].type, KC::Logging::Type::Trace);
  EXPECT_EQ(entries[0].severity, KC::Logging::Severity::Info);
  EXPECT_EQ(entries[0].module, L"App");
  EXPECT_EQ(entries[0].location.Filename, L"..\\..\\Mobile\\MobileBroadbandDevice");
  // 169.x outside 169.254.0.0/16 is an ordinary address.
  SetAddress(L"169.1.2.3");
  EXPECT_EQ(Wait(kGuid, &elapsed).size(), 1u);

  // An automatic private address: 20 checks 2 s apart, the last seven as
  // warnings.
  SetAddress(L"169.254.1.2");
  entries = Wait(kGuid, &elapsed);
  ASSERT_EQ(entries.size(), 20u);
  EXPECT_EQ(entries[12].description, L"Waiting IP... 12");
  EXPECT_EQ(entries[12].severity, KC::Logging::Severity::Info);
  EXPECT_EQ(entries[13].description, L"Waiting IP 13... (Taking longer than expected)");
  EXPECT_EQ(entries[19].severity, KC::Logging::Severity::Warning);
  EXPECT_GE(elapsed, 19 * 2000u);

  // The address comes during the wait: it stops at the next check. The
  // change comes after the fourth check, kSlowExchangeMs of real time
  // before the last one.
  plat::test::SetTimeScale(kSlowExchangeMs / (15 * 2000.0));
  kc::test::LogCapture log;
  std::atomic<bool> stop{false};
  std::atomic<size_t> checksBeforeChange{0};
  std::thread change([&] {
    kc::test::WaitUntil([&] { return stop.load() || log.Count(L"Waiting IP") >= 4; });
    SetAddress(L"10.1.2.3");
    checksBeforeChange.store(log.Count(L"Waiting IP"));
  });
  Dev().WaitForIP(kGuid);
  stop.store(true);
  change.join();
  const size_t checks = log.Count(L"Waiting IP");
  EXPECT_GE(checks, 4u);
  EXPECT_LE(checks, checksBeforeChange.load() + 1);
  EXPECT_LT(checks, 20u);
  plat::test::SetTimeScale(0.02);

  // Missing adapter, no address, 0.0.0.0: waiting; an empty pattern: no wait.
  EXPECT_TRUE(KC::Mobile::Device::IsWaitingForIP(nullptr));
  KC::Network::Adapter record;
  EXPECT_TRUE(KC::Mobile::Device::IsWaitingForIP(&record));
  record.IpInfo.Filled = true;
  record.IpInfo.IpAddressList = {{L"0.0.0.0", L"0.0.0.0"}};
  EXPECT_TRUE(KC::Mobile::Device::IsWaitingForIP(&record));
  record.IpInfo.IpAddressList = {{L"169.254.200.1", L"255.255.0.0"}};
  EXPECT_TRUE(KC::Mobile::Device::IsWaitingForIP(&record));
  record.IpInfo.IpAddressList = {{L"169.255.0.1", L"255.255.0.0"}};
  EXPECT_FALSE(KC::Mobile::Device::IsWaitingForIP(&record));
  EXPECT_TRUE(Wait(L"", &elapsed).empty());
  EXPECT_TRUE(Wait(L"{00000000-0000-0000-0000-000000000001}", &elapsed).size() == 20u);
}

}  // namespace
