#pragma once
// The fixture of the Mobile Broadband holder tests: one interface in the
// simulated provider's scene, and the debugger output of the test.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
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

  void SetUp() override {
    MachineTest::SetUp();
    // The provider's store takes real milliseconds per call; at 1/100 a
    // 5-second wait is 50 ms of real time, enough for those.
    plat::test::SetTimeScale(0.01);
    plat::test::SetDebugOutputHook([this](const std::wstring& text) {
      std::lock_guard<std::mutex> lock(m_lock);
      m_debug.push_back(text);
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

  plat::mbn::SimInterface m_itf;

 private:
  std::mutex m_lock;
  std::vector<std::wstring> m_debug;
};

}  // namespace kc::test
