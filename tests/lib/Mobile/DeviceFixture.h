#pragma once
// A modem device against the modem simulator published in the test's
// machine model.
//
// Time: the device's waits run on the scaled clock, and an exchange that
// must succeed must not depend on the machine being fast. A loaded machine
// (sanitizers, several test programs on two cores) has been seen to take
// 0.4 s for one exchange, so the fixture's scale makes the 10 s time-out of
// a command kSlowExchangeMs of real time. Tests that wait out time-outs or
// long pauses set a smaller scale for that part, keep every late answer at
// least kSlowExchangeMs late in real time, and give the exchanges around it
// PatientTimeout(). Waits for events (signals, traces, the transcript) are
// kc::test::WaitUntil, whose bound only a failing test spends.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/Device/Device.h"
#include "lib/Device/Port.h"
#include "lib/Mobile/Device.h"
#include "platform/clock/Clock.h"
#include "tests/support/Support.h"
#include "tools/modemsim/ModemSim.h"

namespace kc::test {

// A device that lets tests reach the engine's internal operations.
class TestDevice : public KC::Mobile::Device {
 public:
  using KC::Mobile::Device::Device;
  using KC::Mobile::Device::HandleUnsolicited;
  using KC::Mobile::Device::IsMessagingInitialised;
  using KC::Mobile::Device::SetUnsolicitedSuspended;
};

class ModemDeviceTest : public MachineTest {
 protected:
  // Real time that one exchange may take on a loaded machine, and the scale
  // at which the 10 s time-out of a command is that long.
  static constexpr int kSlowExchangeMs = 2500;
  static constexpr double kTimeScale = kSlowExchangeMs / 10000.0;
  // Real time that exchanges which must succeed are given (PatientTimeout).
  static constexpr int kPatienceMs = 30000;
  static constexpr const wchar_t* kPortPattern = L"Generic Mobile Connect - 3G PC UI Interface(.*)";

  void SetUp() override {
    MachineTest::SetUp();
    plat::test::SetTimeScale(kTimeScale);
  }

  void TearDown() override {
    m_device.reset();
    m_port.reset();
    m_modem.reset();
    MachineTest::TearDown();
  }

  // Starts the simulator (unless started) and the device on its port. The
  // device turns echo on as it starts; when it could open the port, the
  // modem's answer to that "ATE1" is awaited, so that nothing of the start
  // reaches the modem after the test has begun.
  TestDevice& Start(const kc::modemsim::Options& options = kc::modemsim::Options()) {
    if (!m_modem) m_modem = std::make_unique<kc::modemsim::Modem>(options);
    m_port = std::make_shared<KC::Device::Port>(KC::Device::FindPresent,
                                                KC::Device::MatchDescriptionRegex, kPortPattern);
    m_device = KC::Mobile::Device::Create<TestDevice>(m_port);
    m_device->DebugText.connect([this](const std::wstring& text) {
      std::lock_guard<std::mutex> lock(m_traceLock);
      m_traces.push_back(text);
    });
    if (!m_device->IsPortUnavailable()) {
      EXPECT_TRUE(WaitForAnswer("ATE1")) << "the modem never answered the device's ATE1";
    }
    return *m_device;
  }

  kc::modemsim::Modem& Sim() { return *m_modem; }
  TestDevice& Dev() { return *m_device; }

  std::vector<std::wstring> Traces() {
    std::lock_guard<std::mutex> lock(m_traceLock);
    return m_traces;
  }
  void ClearTraces() {
    std::lock_guard<std::mutex> lock(m_traceLock);
    m_traces.clear();
  }
  // The command lines the simulator received, in order.
  std::vector<std::string> Received() const {
    std::vector<std::string> out;
    for (const auto& entry : m_modem->Transcript()) {
      if (entry.rfind("> ", 0) == 0) out.push_back(entry.substr(2));
    }
    return out;
  }
  size_t CountReceived(const std::string& command) const {
    const auto r = Received();
    return static_cast<size_t>(std::count(r.begin(), r.end(), command));
  }
  bool ReceivedStartingWith(const std::string& prefix) const {
    for (const auto& line : Received()) {
      if (line.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }

  static bool WaitUntil(const std::function<bool()>& done) { return kc::test::WaitUntil(done); }

  // Whether a transcript entry starts with `prefix`.
  bool InTranscript(const std::string& prefix) const {
    for (const auto& entry : m_modem->Transcript())
      if (entry.rfind(prefix, 0) == 0) return true;
    return false;
  }

  // Waits until a transcript entry starts with `prefix`.
  bool WaitForTranscript(const std::string& prefix) const {
    return WaitUntil([&] { return InTranscript(prefix); });
  }

  // Waits until the modem has received `command` and sent a final result
  // after it: the command has been carried out.
  bool WaitForAnswer(const std::string& command) const {
    return WaitUntil([&] {
      bool received = false;
      for (const auto& entry : m_modem->Transcript()) {
        if (entry == "> " + command) received = true;
        if (received && IsFinalResultEntry(entry)) return true;
      }
      return false;
    });
  }
  static bool IsFinalResultEntry(const std::string& entry) {
    for (const char* final : {"< OK", "< ERROR", "< +CME ERROR", "< +CMS ERROR"}) {
      if (entry.rfind(final, 0) == 0) return true;
    }
    return false;
  }

  // Waits until the device has traced `trace`.
  bool WaitForTrace(const std::wstring& trace) {
    return WaitUntil([&] {
      const auto traces = Traces();
      return std::find(traces.begin(), traces.end(), trace) != traces.end();
    });
  }

  // Scaled milliseconds that are `realMs` of real time at the current scale.
  static uint64_t ScaledMs(double realMs) {
    return static_cast<uint64_t>(realMs / plat::clock::Scale());
  }

  // A command time-out (seconds) that is kPatienceMs of real time at the
  // current scale, for exchanges that must succeed while a test runs the
  // clock fast.
  static int PatientTimeout() {
    return static_cast<int>(kPatienceMs / 1000.0 / plat::clock::Scale()) + 1;
  }

  std::unique_ptr<kc::modemsim::Modem> m_modem;
  std::shared_ptr<KC::Device::Port> m_port;
  std::shared_ptr<TestDevice> m_device;
  std::mutex m_traceLock;
  std::vector<std::wstring> m_traces;
};

}  // namespace kc::test
