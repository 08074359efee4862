#pragma once
// The fixture of the Mobile Broadband holder tests: one interface in the
// simulated provider's scene, and the debugger output of the test.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/Mobile/WWAN.h"
#include "platform/clock/Clock.h"
#include "platform/debug/Debug.h"
#include "platform/mbn/Mbn.h"
#include "tests/support/Support.h"

namespace kc::test {

class WwanTest : public MachineTest {
 protected:
  static constexpr const wchar_t* kId = L"{0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9}";
  static constexpr const wchar_t* kSubscriber = L"262011234567890";
  static constexpr const wchar_t* kSecondId = L"{11111111-2222-4333-8444-555555555555}";
  // The bound of the test's own waits that are meant to succeed: it only
  // ends a test that hangs, and a busy machine may hold a thread far longer
  // than the work takes alone.
  static constexpr std::chrono::seconds kPatience{60};
  static constexpr uint64_t kIdleMs = 60000;  // for WaitMbnIdle (real milliseconds)

  void SetUp() override {
    MachineTest::SetUp();
    // Scale 1: the holders' own waits (120 s for a connect or a register
    // mode, 5 s for a disconnect) keep their real length, so a wait that is
    // meant to end with its completion never runs out while a busy machine
    // holds the provider thread or the store; the completions still come
    // after their short delays (100 ms unless scripted). Tests of the
    // time-outs set a scale of their own.
    plat::test::SetTimeScale(1.0);
    plat::test::SetDebugOutputHook([this](const std::wstring& text) {
      const uint64_t ticks = plat::clock::Ticks();
      std::lock_guard<std::mutex> lock(m_lock);
      m_debug.push_back(text);
      m_debugTicks.push_back(ticks);
    });
    m_itf.id = kId;
    m_itf.caps.manufacturer = L"Generic";
    m_itf.caps.model = L"GM-3G";
    m_itf.caps.firmwareInfo = L"11.608.12.00.00";
    m_itf.subscriberID = kSubscriber;
    m_itf.simIccID = L"89014103211118510720";
    m_itf.telephoneNumbers = {L"+491701234567"};
    m_itf.visibleProviders = {{L"26201", plat::mbn::kProviderStateHome, L"Example Net", 0x3F},
                              {L"26202", plat::mbn::kProviderStateVisible, L"Other Net", 0x3}};
    m_itf.providerID = L"26201";
    m_itf.providerName = L"Example Net";
    ASSERT_EQ(0u, plat::test::AddMbnInterface(m_itf));
  }

  void TearDown() override {
    plat::test::SetDebugOutputHook({});
    plat::test::ResetMbn();
    MachineTest::TearDown();
  }

  std::vector<std::wstring> Debug() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_debug;
  }

  size_t DebugCount(const std::wstring& line) {
    size_t n = 0;
    for (const auto& l : Debug()) n += l == line;
    return n;
  }

  // Waits for a debugger line that starts with `prefix`; `ticks` gets the
  // scaled time at which it was written.
  bool WaitForDebug(const std::wstring& prefix, uint64_t* ticks = nullptr) {
    return kc::test::WaitUntil([&] {
      std::lock_guard<std::mutex> lock(m_lock);
      for (size_t i = 0; i < m_debug.size(); ++i) {
        if (m_debug[i].rfind(prefix, 0) != 0) continue;
        if (ticks) *ticks = m_debugTicks[i];
        return true;
      }
      return false;
    });
  }

  // A time-out in seconds, for a wait of the test itself that is meant to
  // end with its completion: a minute of real time at the current scale.
  static uint32_t Patience() {
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(kPatience).count() / plat::clock::Scale());
  }

  // A connection holder attached to the fixture's interface.
  void Attach(KC::Mobile::WWAN::CMbnConnection& connection, const std::wstring& id = kId) {
    KC::Mobile::WWAN::CMbnInterfaceManager manager;
    KC::Mobile::WWAN::CMbnInterface itf;
    ASSERT_TRUE(manager.GetInterface(id, itf));
    ASSERT_TRUE(itf.GetConnection(connection));
  }

  void Attach(KC::Mobile::WWAN::CMbnRegistration& registration, const std::wstring& id = kId) {
    KC::Mobile::WWAN::CMbnInterfaceManager manager;
    KC::Mobile::WWAN::CMbnInterface itf;
    ASSERT_TRUE(manager.GetInterface(id, itf));
    ASSERT_TRUE(itf.GetRegistration(registration));
  }

  // The requests of that kind the provider received.
  static std::vector<plat::mbn::ReceivedCall> Calls(plat::mbn::Request request) {
    std::vector<plat::mbn::ReceivedCall> out;
    for (const auto& call : plat::test::MbnCalls())
      if (call.request == request) out.push_back(call);
    return out;
  }

  // A second interface like the fixture's.
  void AddSecond() {
    plat::mbn::SimInterface second = m_itf;
    second.id = kSecondId;
    ASSERT_EQ(0u, plat::test::AddMbnInterface(second));
  }

  plat::mbn::SimInterface m_itf;

 private:
  std::mutex m_lock;
  std::vector<std::wstring> m_debug;
  std::vector<uint64_t> m_debugTicks;  // the scaled time of each line
};

}  // namespace kc::test
