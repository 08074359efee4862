// Detection against simulated modems published in the machine model: each
// family is known by its port's (or modem device's) description, every probe
// runs, and a busy port still gives a device.

#include "lib/Mobile/DeviceManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cwchar>
#include <memory>
#include <string>
#include <vector>

#include "platform/debug/Debug.h"
#include "tests/lib/Mobile/DeviceFixture.h"

namespace {

using Devices = std::vector<std::shared_ptr<KC::Mobile::Device>>;

// Works with several modems at once, so it keeps its own list instead of the base fixture's single
// modem. Attach adds simulators to m_modems, and Detect appends what it finds to m_found. Neither
// list is emptied by these helpers, so a test that loops clears both itself.
class DeviceManagerTest : public kc::test::ModemDeviceTest {
 protected:
  void TearDown() override {
    // Devices go before the simulators whose ports they use, and both before the base class tears
    // down the machine model.
    m_found.clear();
    m_modems.clear();
    ModemDeviceTest::TearDown();
  }

  // A simulated modem whose port (or, with `modemNode`, whose modem device)
  // has `description`.
  void Attach(const std::wstring& description, bool modemNode = false) {
    kc::modemsim::Options options;
    // The number comes from how many modems are attached: the first gets COM10, the second COM11,
    // and modem nodes count from COM30 likewise. Names stay distinct as long as modems are removed
    // only from the end of the list.
    options.portName = L"COM" + std::to_wstring(10 + m_modems.size());
    options.group = L"detect-" + options.portName;
    if (modemNode) {
      // A neutral port description, so that only the modem device's description can lead to the
      // family.
      options.description = L"Some Serial Port";
      options.modemPortName = L"COM" + std::to_wstring(30 + m_modems.size());
      options.modemDescription = description;
      options.modemOnPty = true;
    } else {
      options.description = description;
    }
    m_modems.push_back(std::make_unique<kc::modemsim::Modem>(options));
  }

  bool Detect() {
    // Each call builds a fresh manager, so anything carried from one detection to the next is in
    // m_found.
    KC::Mobile::DeviceManager manager;
    return manager.DetectDevices(m_found);
  }

  std::vector<std::unique_ptr<kc::modemsim::Modem>> m_modems;
  Devices m_found;
};

TEST_F(DeviceManagerTest, EachFamilyIsKnownByItsDescription) {
  struct Case {
    const wchar_t* description;
    bool modemNode;
    int deviceType;
  };
  // The Huawei rows also cover a description in lower case and one with a trailing "#2".
  const Case cases[] = {
      {L"Novatel Wireless EAP-SIM Interface", false, 6},
      {L"GlobeTrotter HSDPA Modem - Application Interface", false, 2},
      {L"HUAWEI Mobile Connect - 3G PC UI Interface", false, 3},
      {L"huawei mobile connect - 3g pc ui interface", false, 3},
      {L"HUAWEI Mobile Connect - 3G PC UI Interface #2", false, 3},
      {L"Sony Ericsson MD400 Mobile Broadband Data Modem", true, 4},
      {L"ZTE NMEA Device", false, 2},
      {L"ZTE Mobile Broadband AT Port", false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.description, c.description + wcslen(c.description)));
    Attach(c.description, c.modemNode);
    ASSERT_TRUE(Detect());
    ASSERT_EQ(m_found.size(), 1u);
    EXPECT_EQ(m_found[0]->GetDeviceType(), c.deviceType);
    EXPECT_FALSE(m_found[0]->IsPortUnavailable());
    // With both lists empty, the next case starts at COM10 again and its expected count of one
    // holds.
    m_found.clear();
    m_modems.clear();
  }
}

// The simulator playing each family as a whole (as its program's --family
// does) is found as that family.
TEST_F(DeviceManagerTest, EachFamilyTheSimulatorPlaysIsDetected) {
  const std::pair<const char*, int> families[] = {
      {"huawei", 3},  {"sonyericsson", 4}, {"option", 2},
      {"novatel", 6}, {"zte", 2},          {"zte-ndis", 1},
  };
  for (const auto& [family, deviceType] : families) {
    SCOPED_TRACE(family);
    kc::modemsim::Options options;
    options.portName = L"COM10";
    ASSERT_TRUE(kc::modemsim::PlayFamily(family, options));
    m_modems.push_back(std::make_unique<kc::modemsim::Modem>(options));
    ASSERT_TRUE(Detect());
    ASSERT_EQ(m_found.size(), 1u);
    EXPECT_EQ(m_found[0]->GetDeviceType(), deviceType);
    EXPECT_FALSE(m_found[0]->IsPortUnavailable());
    m_found.clear();
    m_modems.clear();
  }
  kc::modemsim::Options options;
  EXPECT_FALSE(kc::modemsim::PlayFamily("nokia", options));
}

TEST_F(DeviceManagerTest, NothingAttachedLeavesTheListAsItWas) {
  // Shares its ending with the Huawei description but not the maker's name, so it must not match.
  Attach(L"Some Other Modem PC UI Interface");
  EXPECT_FALSE(Detect());
  EXPECT_TRUE(m_found.empty());

  // The answer tells whether the list holds a device, found now or not.
  Attach(L"HUAWEI Mobile Connect - 3G PC UI Interface");
  ASSERT_TRUE(Detect());
  // Unplugs the Huawei modem, the second attached. Detection then adds nothing, yet returns true
  // because the earlier device is still in the list.
  m_modems.erase(m_modems.begin() + 1);
  EXPECT_TRUE(Detect());
  EXPECT_EQ(m_found.size(), 1u);
}

TEST_F(DeviceManagerTest, ABusyPortStillGivesItsDevice) {
  Attach(L"HUAWEI Mobile Connect - 3G PC UI Interface");
  // The port must be held before detection, since the device tries to open it while being created.
  m_modems[0]->HoldPort(true);
  ASSERT_TRUE(m_modems[0]->PortHeld());
  ASSERT_TRUE(Detect());
  ASSERT_EQ(m_found.size(), 1u);
  EXPECT_EQ(m_found[0]->GetDeviceType(), 3);
  EXPECT_TRUE(m_found[0]->IsPortUnavailable());
}

TEST_F(DeviceManagerTest, EveryProbeRunsInItsOrder) {
  // Attached in the reverse of the expected order: the types come out as 6, 3, 1, so the probes
  // decide the order, not the attachment.
  Attach(L"ZTE Mobile Broadband AT Port");
  Attach(L"HUAWEI Mobile Connect - 3G PC UI Interface");
  Attach(L"Novatel Wireless EAP-SIM Interface");
  ASSERT_TRUE(Detect());
  ASSERT_EQ(m_found.size(), 3u);
  EXPECT_EQ(m_found[0]->GetDeviceType(), 6);  // Novatel
  EXPECT_EQ(m_found[1]->GetDeviceType(), 3);  // Huawei
  EXPECT_EQ(m_found[2]->GetDeviceType(), 1);  // ZTE NDIS
}

TEST_F(DeviceManagerTest, TheManagerAnnouncesItselfOnce) {
  std::vector<std::wstring> texts;
  plat::test::SetDebugOutputHook([&](const std::wstring& text) { texts.push_back(text); });
  Detect();
  // The hook refers to the local texts, so it is removed before that goes out of scope.
  plat::test::SetDebugOutputHook(nullptr);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), L"DeviceManager::DeviceManager()\r\n"), 1);
}

}  // namespace
