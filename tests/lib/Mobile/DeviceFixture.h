#pragma once
// A modem device against the modem simulator published in the test's
// machine model, on a time scale at which real pseudo-terminal I/O fits the
// scaled time-outs (a 10 s command wait is 200 ms of real time and is only
// spent when nothing answers).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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
  static constexpr double kTimeScale = 0.02;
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

  // Starts the simulator (unless started) and the device on its port.
  TestDevice& Start(const kc::modemsim::Options& options = kc::modemsim::Options()) {
    if (!m_modem) m_modem = std::make_unique<kc::modemsim::Modem>(options);
    m_port = std::make_shared<KC::Device::Port>(KC::Device::FindPresent,
                                                KC::Device::MatchDescriptionRegex, kPortPattern);
    m_device = std::make_unique<TestDevice>(m_port);
    m_device->DebugText.connect([this](const std::wstring& text) {
      std::lock_guard<std::mutex> lock(m_traceLock);
      m_traces.push_back(text);
    });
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

  // Waits (real time, bounded) until `done` holds.
  template <typename F>
  static bool WaitUntil(F done, int realMs = 5000) {
    for (int i = 0; i < realMs; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
  }

  std::unique_ptr<kc::modemsim::Modem> m_modem;
  std::shared_ptr<KC::Device::Port> m_port;
  std::unique_ptr<TestDevice> m_device;
  std::mutex m_traceLock;
  std::vector<std::wstring> m_traces;
};

}  // namespace kc::test
