#pragma once
// The ZTE families against the simulator speaking the ZTE dialect, with the
// stand-ins of ZTE's COM server and NDIS library installed in the test's
// machine folder: their scripts and records live in
// "<machine>/vendor/zte/".

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/Device/Port.h"
#include "lib/Registry/Registry.h"
#include "platform/model/Model.h"
#include "platform/sys/SysInfo.h"
#include "tests/lib/Mobile/DeviceFixture.h"
#include "tools/modemsim/Dialect.h"

namespace kc::test {

class ZTEDeviceTestBase : public ModemDeviceTest {
 protected:
  static constexpr const wchar_t* kNmeaPort = L"ZTE NMEA Device";
  static constexpr const wchar_t* kAtPort = L"ZTE Mobile Broadband AT Port";

  void SetUp() override {
    ModemDeviceTest::SetUp();
    plat::sys::Profile profile = plat::test::GetProfile();
    profile.elevated = true;  // the tests write HKEY_LOCAL_MACHINE
    plat::test::SetProfile(profile);
    std::filesystem::create_directories(VendorFolder());
  }

  // The simulator with the ZTE dialect behind a port of `description`.
  void StartModem(const std::wstring& description,
                  const std::function<void(kc::modemsim::State&)>& change = nullptr) {
    kc::modemsim::Options options;
    options.dialect = &kc::modemsim::Impl::ZTEDialect();
    options.description = description;
    options.manufacturer = L"ZTE INCORPORATED";
    options.state.manufacturer = "ZTE INCORPORATED";
    options.state.model = "MF821D";
    if (change) change(options.state);
    m_modem = std::make_unique<kc::modemsim::Modem>(options);
    m_port = std::make_shared<KC::Device::Port>(
        KC::Device::FindPresent, KC::Device::MatchDescriptionRegex, description + L"(.*)");
  }

  // A device of family T on the port, its traces collected.
  template <typename T>
  std::shared_ptr<T> Make() {
    auto device = KC::Mobile::Device::Create<T>(m_port);
    device->DebugText.connect([this](const std::wstring& text) {
      std::lock_guard<std::mutex> lock(m_traceLock);
      m_traces.push_back(text);
    });
    if (!device->IsPortUnavailable()) {
      EXPECT_TRUE(WaitForAnswer("ATE1"));
    }
    return device;
  }

  // The stand-ins' scripts and records (public: tables of arrangements use them).
 public:
  std::string VendorFolder() const { return Machine() + "/vendor/zte"; }
  void Script(const std::string& name, const std::string& text) const {
    std::ofstream(VendorFolder() + "/" + name) << text;
  }
  std::vector<std::string> Record(const std::string& name) const {
    return Lines(ReadBytes(VendorFolder() + "/" + name));
  }
  // Record lines that start with `prefix`.
  std::vector<std::string> RecordLines(const std::string& name, const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& line : Record(name))
      if (line.rfind(prefix, 0) == 0) out.push_back(line);
    return out;
  }

  // A network adapter of the machine with its device, `address` its IPv4
  // address (none when empty).
  static void AddAdapter(const plat::Guid& guid, const std::wstring& description,
                         const std::wstring& address) {
    plat::model::Adapter adapter;
    adapter.guid = guid;
    adapter.description = description;
    adapter.connectionName = L"Mobile Broadband Connection";
    if (!address.empty()) adapter.addresses = {{address, L"255.255.255.0", 24}};
    ASSERT_EQ(
        plat::model::AddNetworkAdapter(
            plat::model::MakeNetDevice(L"USB\\VID_19D2&PID_0017&MI_04\\6&1&0&0004", description),
            adapter),
        0u);
  }

  // Connect, disconnect and the connection state answer false (the state
  // record untouched), without a crash.
  static void ExpectNoConnectPath(KC::Mobile::Device& device) {
    KC::Mobile::ConnectSettings settings;
    settings.APN = L"internet";
    EXPECT_FALSE(device.Connect(settings));
    EXPECT_FALSE(device.Disconnect());
    MBB::ConnectionStatus status;
    EXPECT_FALSE(device.GetConnectionState(status));
    EXPECT_EQ(status.Status, 8);
  }

  // The traces seen so far that contain `text`.
  size_t CountTraces(const std::wstring& text) {
    const auto traces = Traces();
    return static_cast<size_t>(std::count_if(traces.begin(), traces.end(), [&](const auto& t) {
      return t.find(text) != std::wstring::npos;
    }));
  }
};

}  // namespace kc::test
