// A family-shaped device over the generic one, against the simulator
// speaking a family dialect: its overrides (a signal command and parser of
// its own, another own-number code, the driver's connection state through
// the port's device control), its start and stop hooks, and its life span:
// it is released while its window thread is busy (vendor messages, a flood
// of unsolicited codes, a late answer, a command waiting on another thread),
// and from its own window thread. Run under ThreadSanitizer and
// AddressSanitizer as well: nothing of the device may run once it is
// destroyed.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <cwchar>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "lib/Serial/Serial.h"
#include "platform/core/Error.h"
#include "platform/core/Fault.h"
#include "platform/serial/Serial.h"
#include "platform/win/Window.h"
#include "tests/lib/Mobile/DeviceFixture.h"
#include "tools/modemsim/Dialect.h"

namespace {

using kc::test::ModemDeviceTest;
using Lines = std::vector<std::wstring>;
namespace sim = kc::modemsim::Impl;

// --- The family's dialect in the simulator ---------------------------------------

// "^HCSQ: \"WCDMA\",<rssi>,<rscp>,<ecio>": the signal report of the family.
bool Hcsq(kc::modemsim::State& s, const sim::Command& c, sim::Reply& r, sim::Interpreter&) {
  if (!c.Read()) return sim::Fail(r, "ERROR");
  r.lines.push_back("^HCSQ: \"WCDMA\"," + std::to_string(s.rssi) + ",40,32");
  return true;
}

// "^CURC=<n>": switches the family's unsolicited reports.
bool Curc(kc::modemsim::State&, const sim::Command& c, sim::Reply& r, sim::Interpreter&) {
  int n;
  if (!c.Set() || !sim::IntArg(c.args, 0, n, 0, true) || n > 1) return sim::Fail(r, "ERROR");
  return true;
}

const sim::Dialect& FamilyDialect() {
  static const sim::Dialect dialect{
      "family", &sim::GenericDialect(), {{"^HCSQ", Hcsq}, {"^CURC", Curc}}};
  return dialect;
}

// --- The family's device ----------------------------------------------------------

// What the device did, kept beyond its life.
struct Probe {
  std::atomic<int> started{0};
  std::atomic<int> stopping{0};
  std::atomic<int> vendorCreated{0};
  std::atomic<int> vendorReleased{0};
  std::atomic<int> vendorConnects{0};
  std::atomic<int> callsOnDeadObject{0};  // any override run after the destructor began
  std::atomic<int> destroyed{0};
  std::atomic<bool> failStart{false};
};

class FamilyDevice : public KC::Mobile::Device {
 public:
  static constexpr uint32_t kStateCode =
      KC::CtlCode(KC::FILE_DEVICE_SERIAL_PORT, 0x80D, KC::METHOD_BUFFERED, KC::FILE_ANY_ACCESS);

  FamilyDevice(Key key, std::shared_ptr<KC::Device::Device> port, std::shared_ptr<Probe> probe)
      : Device(key, std::move(port)), m_probe(std::move(probe)) {}
  ~FamilyDevice() override {
    m_alive.store(false);
    ++m_probe->destroyed;
  }

  int GetDeviceType() override { return 7; }

  // The family's signal report: RSSI from "^HCSQ:", the rest kept.
  bool GetSignalQuality(MBB::SignalQuality& quality) override {
    return Exchange(L"AT^HCSQ?", Final::kOk, [&](const Lines& lines) {
      for (const auto& line : lines) {
        int rssi = 0, rscp = 0, ecio = 0;
        if (std::swscanf(line.c_str(), L"^HCSQ: \"WCDMA\",%d,%d,%d", &rssi, &rscp, &ecio) == 3) {
          quality.signalQualityRssi = rssi;
          quality.signalRscp = rscp;
          quality.signalEcNo = ecio;
          return true;
        }
      }
      return false;
    });
  }

  // The driver's connection state: status and reason, 32 bits each.
  bool GetConnectionState(MBB::ConnectionStatus& status) override {
    uint8_t out[8] = {};
    uint32_t returned = 0;
    if (PortControl(kStateCode, nullptr, 0, out, sizeof out, &returned) != 0 || returned != 8)
      return false;
    int32_t values[2];
    std::memcpy(values, out, sizeof values);
    status.Status = values[0];
    status.Reason = values[1];
    return true;
  }

  int OnVendorCreate() override {
    Touch();
    ++m_probe->vendorCreated;
    return 1;
  }
  int OnVendorConnect() override {
    Touch();
    ++m_probe->vendorConnects;
    std::this_thread::yield();  // keeps the window thread busy a little
    return 1;
  }
  int OnVendorRelease() override {
    Touch();
    ++m_probe->vendorReleased;
    return 1;
  }

  int NewSmsSeen() const { return m_newSms.load(); }

 protected:
  void OnStarted() override {
    Touch();
    ++m_probe->started;
    // The family's own member, touched on the window thread by a slot.
    NewSms.connect([this] {
      Touch();
      ++m_newSms;
    });
    if (!IsPortUnavailable()) Exchange(L"AT^CURC=1", Final::kOk);
    plat::win::SendMessage(GetWindow(), kVendorCreateMessage, 0, 0);
    if (m_probe->failStart.load()) throw std::runtime_error("the family's start failed");
  }
  void OnStopping() override {
    Touch();
    ++m_probe->stopping;
    // Runs the release on the window thread, as a COM-server family does.
    plat::win::SendMessage(GetWindow(), kVendorReleaseMessage, 0, 0);
  }
  std::wstring OwnNumberServiceCode() const override { return L"*#99#"; }

 private:
  void Touch() {
    if (!m_alive.load()) ++m_probe->callsOnDeadObject;
  }

  std::shared_ptr<Probe> m_probe;
  std::atomic<bool> m_alive{true};
  std::atomic<int> m_newSms{0};
};

class DeviceFamilyTest : public ModemDeviceTest {
 protected:
  void TearDown() override {
    plat::test::ClearControlAnswers();
    ModemDeviceTest::TearDown();
  }

  // The simulator speaking the family's dialect, and the port device.
  void StartModem() {
    kc::modemsim::Options options;
    options.dialect = &FamilyDialect();
    m_modem = std::make_unique<kc::modemsim::Modem>(options);
    m_port = std::make_shared<KC::Device::Port>(KC::Device::FindPresent,
                                                KC::Device::MatchDescriptionRegex, kPortPattern);
  }
  std::shared_ptr<FamilyDevice> MakeDevice(const std::shared_ptr<Probe>& probe) {
    auto device = KC::Mobile::Device::Create<FamilyDevice>(m_port, probe);
    EXPECT_TRUE(WaitForAnswer("AT^CURC=1"));
    return device;
  }
};

TEST_F(DeviceFamilyTest, OverridesRunOnTheStartedDeviceAndTheBaseOperationsStay) {
  StartModem();
  Sim().Update([](kc::modemsim::State& s) {
    s.rssi = 23;
    s.ussdReply = "Your number is +4917099887766";
    s.ussdReplyInAnswer = true;
  });
  auto probe = std::make_shared<Probe>();
  std::shared_ptr<FamilyDevice> device = MakeDevice(probe);
  std::shared_ptr<KC::Mobile::Device> generic = device;
  EXPECT_EQ(probe->started.load(), 1);
  EXPECT_EQ(probe->vendorCreated.load(), 1);  // sent by OnStarted, run on the window thread
  EXPECT_EQ(generic->GetDeviceType(), 7);

  MBB::SignalQuality quality;
  ASSERT_TRUE(generic->GetSignalQuality(quality));
  EXPECT_EQ(quality.signalQualityRssi, 23);
  EXPECT_EQ(quality.signalRscp, 40);
  EXPECT_EQ(CountReceived("AT+CSQ"), 0u);

  MBB::SimStatus status;
  ASSERT_TRUE(generic->GetOwnNumber(status));
  EXPECT_EQ(status.msisdn, L"+4917099887766");
  EXPECT_EQ(CountReceived("AT+CUSD=1,\"*#99#\""), 1u);
  ASSERT_TRUE(generic->GetImsi(status));  // a base operation, unchanged
  EXPECT_EQ(status.imsi, L"262011234567890");

  // The connection state comes from the port's driver.
  MBB::ConnectionStatus state;
  EXPECT_FALSE(generic->GetConnectionState(state));  // the driver knows no such code yet
  ASSERT_TRUE(plat::test::SetControlAnswer(Sim().TtyPath(), FamilyDevice::kStateCode,
                                           {1, 0, 0, 0, 0x11, 0, 0, 0}));
  ASSERT_TRUE(generic->GetConnectionState(state));
  EXPECT_EQ(state.Status, 1);
  EXPECT_EQ(state.Reason, 0x11);
  plat::test::FailNext("serial.DeviceControl", plat::err::kGenFailure);
  EXPECT_FALSE(generic->GetConnectionState(state));

  Sim().SendUnsolicited("+CMTI: \"SM\",1");
  ASSERT_TRUE(WaitUntil([&] { return device->NewSmsSeen() == 1; }));

  generic.reset();
  device.reset();
  EXPECT_EQ(probe->stopping.load(), 1);
  EXPECT_EQ(probe->vendorReleased.load(), 1);
  EXPECT_EQ(probe->destroyed.load(), 1);
  EXPECT_EQ(probe->callsOnDeadObject.load(), 0);
}

TEST_F(DeviceFamilyTest, ReleasedWhileItsWindowThreadIsBusy) {
  StartModem();
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    auto probe = std::make_shared<Probe>();
    std::shared_ptr<FamilyDevice> device = MakeDevice(probe);

    // A command that waits on another thread keeps its own owner.
    Sim().DelayNextAnswer("AT+CGMI", ScaledMs(50));
    std::atomic<bool> answered{false};
    std::thread waiter([keep = std::shared_ptr<FamilyDevice>(device), &answered]() mutable {
      Lines lines;
      answered.store(keep->SendCommand(L"AT+CGMI", lines, 30));
      keep.reset();  // may be the last owner: the stop runs here
    });
    // Unsolicited codes, vendor requests and a late answer keep the window
    // thread busy while the owner lets go.
    std::atomic<bool> flooding{true};
    std::thread flood([&] {
      // Bounded: once nobody reads, each write waits for the tty's room.
      for (int i = 0; i < 400 && flooding.load(); ++i) Sim().SendUnsolicited("+CMTI: \"SM\",2");
    });
    ASSERT_TRUE(WaitUntil([&] { return device->NewSmsSeen() > 3; }));
    for (int i = 0; i < 20; ++i)
      plat::win::PostMessage(device->GetWindow(), KC::Mobile::Device::kVendorConnectMessage, 0, 0);
    Sim().DelayNextAnswer("AT+CSQ", ScaledMs(20));
    device->SendRaw(L"AT+CSQ");
    device.reset();

    waiter.join();
    flooding.store(false);
    flood.join();
    EXPECT_TRUE(answered.load());
    EXPECT_EQ(probe->destroyed.load(), 1);
    EXPECT_EQ(probe->stopping.load(), 1);
    EXPECT_EQ(probe->vendorReleased.load(), 1);
    EXPECT_EQ(probe->callsOnDeadObject.load(), 0);
  }
}

TEST_F(DeviceFamilyTest, TheLastOwnerMayLetGoOnTheWindowThread) {
  StartModem();
  auto probe = std::make_shared<Probe>();
  std::mutex lock;
  std::shared_ptr<FamilyDevice> owner = MakeDevice(probe);
  owner->SimRemoved.connect([&] {
    std::shared_ptr<FamilyDevice> last;
    {
      std::lock_guard<std::mutex> guard(lock);
      last.swap(owner);
    }
    last.reset();  // on the window thread: it cannot wait for itself
  });
  Sim().SendUnsolicited("^SIMST:255");
  ASSERT_TRUE(WaitUntil([&] { return probe->destroyed.load() == 1; }));
  EXPECT_EQ(probe->stopping.load(), 1);
  EXPECT_EQ(probe->vendorReleased.load(), 1);
  EXPECT_EQ(probe->callsOnDeadObject.load(), 0);
}

TEST_F(DeviceFamilyTest, AFailedStartStopsAndDestroysTheDevice) {
  StartModem();
  auto probe = std::make_shared<Probe>();
  probe->failStart.store(true);
  EXPECT_THROW(KC::Mobile::Device::Create<FamilyDevice>(m_port, probe), std::runtime_error);
  EXPECT_EQ(probe->started.load(), 1);
  EXPECT_EQ(probe->stopping.load(), 1);
  EXPECT_EQ(probe->vendorReleased.load(), 1);
  EXPECT_EQ(probe->destroyed.load(), 1);
  // The port is free again for the next device.
  probe = std::make_shared<Probe>();
  auto device = MakeDevice(probe);
  EXPECT_FALSE(device->IsPortUnavailable());
}

TEST_F(DeviceFamilyTest, ABusyPortStillStartsAndStopsTheFamily) {
  StartModem();
  Sim().HoldPort(true);
  auto probe = std::make_shared<Probe>();
  auto device = KC::Mobile::Device::Create<FamilyDevice>(m_port, probe);
  EXPECT_TRUE(device->IsPortUnavailable());
  EXPECT_EQ(probe->started.load(), 1);
  MBB::ConnectionStatus state;
  EXPECT_FALSE(device->GetConnectionState(state));  // no open port to ask
  device.reset();
  EXPECT_EQ(probe->stopping.load(), 1);
  EXPECT_EQ(probe->destroyed.load(), 1);
}

}  // namespace
