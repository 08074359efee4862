// The adapter inventory over a fixture PC with several kinds of adapter, and
// the connections folder's switches as the inventory sees them.

#include "lib/Network/Adapter.h"

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "lib/Com/COM.h"
#include "lib/Network/ICS.h"
#include "lib/System/Exception.h"
#include "platform/core/Fault.h"
#include "platform/model/Model.h"
#include "tests/support/Support.h"

namespace {

using KC::Network::Adapter;
using KC::Network::CAdapterManager;
namespace model = plat::model;

// Fills the simulated machine with ten adapters and checks what CAdapterManager reports about
// them. The fixture enters a COM apartment and then builds the model; each test makes its own
// manager and refreshes it through GetAdapters, GetAdapterList or GetAdapterByNetCfgID. Changes to
// the model, folder switches and injected failures show at the next refresh. The number given to G
// ties together an adapter's model entry, its GUID and the row a test expects for it.
plat::Guid G(uint32_t n) {
  return plat::Guid{
      0xA0000000u + n, 0x1234, 0x4ABC, {0x9D, 0xEF, 0, 0, 0, 0, 0, static_cast<uint8_t>(n)}};
}
// For n = 1 the digits are A0000001-1234-4ABC-9DEF-000000000001. The letters are upper case, which
// matters because the lookup by ID compares exactly.
std::wstring GuidText(uint32_t n) {
  return model::GuidText(G(n));
}

// Leaves the prefix length at its default; the IPv6 address in BuildFixture gives 64 there and an
// empty mask instead.
model::Address V4(const std::wstring& address, const std::wstring& mask) {
  model::Address a;
  a.address = address;
  a.mask = mask;
  return a;
}

// The fixture PC's adapters, in the connections folder's order.
enum : uint32_t {
  // BuildFixture adds the adapters in this order and the inventory test compares by position, so a
  // new LAN adapter needs the same place here, there and in the expected rows.
  kEthernet = 1,
  kWifi,
  kModemCard,
  kEricsson,
  kBluetooth,
  kTap,
  kDisabled,
  kLoopback,
  kDialup,
  kTunnel,
};

class AdapterTest : public kc::test::MachineTest {
 protected:
  // The apartment has to exist before a test makes a CAdapterManager, whose constructor throws on
  // a thread without one.
  void SetUp() override {
    MachineTest::SetUp();
    m_com = std::make_unique<KC::COM::Init>(KC::COM::COINIT_APARTMENTTHREADED);
    BuildFixture();
  }
  // Leaves the apartment before the base class takes the machine down. The reset does nothing when
  // a test has already left it.
  void TearDown() override {
    m_com.reset();
    MachineTest::TearDown();
  }

  // Takes the adapter by value, so filling in the GUID and description does not touch the caller's
  // copy. A failed ASSERT returns only from this helper; BuildFixture goes on with the next
  // adapter.
  static void AddWithDevice(uint32_t n, const std::wstring& instanceId,
                            const std::wstring& description, model::Adapter a) {
    a.guid = G(n);
    a.description = description;
    ASSERT_EQ(model::AddNetworkAdapter(model::MakeNetDevice(instanceId, description), a), 0u)
        << "adapter " << n;
  }
  // Adds an adapter with no device behind it. The description is not a parameter here, so the
  // caller sets it in the record.
  static void AddBare(uint32_t n, model::Adapter a) {
    a.guid = G(n);
    ASSERT_EQ(model::AddAdapter(a), 0u) << "adapter " << n;
  }

  static void BuildFixture() {
    {
      model::Adapter a;
      a.connectionName = L"Local Area Connection";
      // The length is given because the address starts with a zero byte; built from the literal
      // alone, the string would end there and be empty.
      a.mac = std::string("\x00\x1A\x2B\x3C\x4D\x5E", 6);
      a.addresses = {V4(L"192.168.1.23", L"255.255.255.0"), {L"fe80::21a:2bff:fe3c:4d5e", L"", 64}};
      a.gateways = {V4(L"192.168.1.1", L"")};
      a.dnsServers = {L"192.168.1.1"};
      a.dhcpEnabled = true;
      a.dhcpServer = L"192.168.1.1";
      a.leaseObtained = 1300000000;
      a.leaseExpires = 1300086400;
      // Differs from dnsServers on purpose: the adapter's DnsServers must show these two, while
      // the IP Helper record still shows 192.168.1.1.
      a.nameServer = L"1.1.1.1,8.8.8.8";
      AddWithDevice(kEthernet, L"PCI\\VEN_8086&DEV_10F5&SUBSYS_20F217AA&REV_03\\3&21436425&0&C8",
                    L"Intel(R) 82567LM Gigabit Network Connection", a);
    }
    {
      model::Adapter a;
      a.connectionName = L"Wireless Network Connection";
      a.mac = std::string("\x00\x21\x5C\x01\x02\xA3", 6);
      a.ifType = model::kIfWireless;
      a.mediaSubType = 2;
      a.addresses = {V4(L"10.0.0.5", L"255.0.0.0")};
      a.gateways = {V4(L"10.0.0.1", L"")};
      a.dnsServers = {L"10.0.0.1", L"8.8.4.4"};  // written as "NameServer" by the model
      AddWithDevice(kWifi, L"PCI\\VEN_8086&DEV_4232&SUBSYS_13218086&REV_00\\4&1D2A7E5B&0&00E1",
                    L"Intel(R) WiFi Link 5100 AGN", a);
    }
    {
      model::Adapter a;
      a.connectionName = L"Local Area Connection 2";
      a.mac = std::string("\x02\x1E\x10\x1F\x00\x00", 6);
      // Gives status 7 in the inventory. The IP records are still filled, just without addresses.
      a.mediaConnected = false;  // no address yet
      // Empty entries between commas must be dropped, so this text yields the single server
      // 9.9.9.9.
      a.nameServer = L",,9.9.9.9,";
      AddWithDevice(kModemCard, L"USB\\VID_12D1&PID_1001&MI_03\\6&2A1B3C4D&0&0003",
                    L"HUAWEI Mobile Connect - 3G Network Card", a);
    }
    {
      model::Adapter a;
      a.connectionName = L"Mobile Broadband Connection";
      a.mac = std::string("\x02\x80\x37\xEC\x02\x00", 6);
      a.addresses = {V4(L"10.64.12.200", L"255.255.255.252")};
      // The name server value is absent here, not merely empty, and the DNS list must come out
      // empty.
      a.hasNameServer = false;
      AddWithDevice(kEricsson, L"USB\\VID_0FCE&PID_D0CF&MI_06\\7&1F2E3D4C&0&0006",
                    L"Sony Ericsson Device 0123", a);
    }
    {
      model::Adapter a;
      a.connectionName = L"Bluetooth Network Connection";
      a.mac = std::string("\x00\x1F\x3A\xE0\x11\x22", 6);
      // The inventory reports this adapter as type 1001, while IP Helper's record still says 6.
      a.mediaSubType = 7;
      a.mediaConnected = false;
      AddWithDevice(kBluetooth, L"BTH\\MS_BTHPAN\\7&5B4A3C2D&0&2", L"Personal Area Network Device",
                    a);
    }
    {
      model::Adapter a;
      a.connectionName = L"Local Area Connection 4";
      a.mac = std::string("\x00\xFF\x11\x22\x33\x44", 6);
      // The connection keeps status 2, but its IP records stay unfilled and the name server below
      // is not reported.
      a.ipEnabled = false;
      a.nameServer = L"4.4.4.4";
      AddWithDevice(kTap, L"ROOT\\NET\\0000", L"TAP-Win32 Adapter V9", a);
    }
    {
      model::Adapter a;
      a.connectionName = L"Local Area Connection 3";
      a.mac = std::string("\x00\x26\x18\xAA\xBB\xCC", 6);
      a.addresses = {V4(L"192.168.2.9", L"255.255.255.0")};
      a.nameServer = L"192.168.2.1";
      AddWithDevice(kDisabled, L"PCI\\VEN_10EC&DEV_8168&SUBSYS_83671043&REV_03\\4&3A2B1C0D&0&00E5",
                    L"Realtek PCIe GBE Family Controller", a);
      ASSERT_EQ(model::SetAdapterEnabled(G(kDisabled), false), 0u);
    }
    {
      model::Adapter a;
      a.connectionName = L"Loopback Pseudo-Interface 1";
      a.description = L"Software Loopback Interface 1";
      a.ifType = model::kIfLoopback;
      a.addresses = {V4(L"127.0.0.1", L"255.0.0.0")};
      AddBare(kLoopback, a);
    }
    {
      model::Adapter a;
      a.connectionName = L"Tarvel Mobile";
      a.description = L"WAN Miniport (PPP)";
      a.ifType = model::kIfPpp;
      a.mediaType = model::kMediaPhone;
      // This entry is kept out of the inventory, and a lookup by its GUID must fail too.
      a.status = model::kStatusDisconnected;
      AddBare(kDialup, a);
    }
    {
      model::Adapter a;
      // The name carries the Ethernet adapter's GUID, yet this entry has a GUID of its own and
      // must not appear in the list.
      a.connectionName = L"isatap.{A0000001-1234-4ABC-9DEF-000000000001}";
      a.description = L"Microsoft ISATAP Adapter";
      a.ifType = model::kIfTunnel;
      a.tunnelType = 13;
      AddBare(kTunnel, a);
    }
  }

  static const Adapter* Find(const std::vector<Adapter>& list, uint32_t n) {
    for (const Adapter& a : list) {
      if (a.GuidString == GuidText(n)) return &a;
    }
    return nullptr;
  }

  // Held by pointer so that a test can leave the apartment while its manager is still alive.
  std::unique_ptr<KC::COM::Init> m_com;
};

// Keeps only the address texts, in their order; masks are not compared.
std::vector<std::wstring> Firsts(const KC::Network::IPHelper::AddressList& list) {
  std::vector<std::wstring> out;
  for (const auto& p : list) out.push_back(p.First);
  return out;
}

TEST_F(AdapterTest, InventoryOfTheFixturePc) {
  struct Expected {
    uint32_t adapter;
    std::wstring name;
    std::wstring deviceName;
    // 2 is connected, 5 is switched off, and 7 belongs to the two adapters whose media is not
    // connected.
    uint32_t status;
    int32_t type;
    std::vector<std::wstring> dns;
    // Covers both IP records. When it is false, the MAC, the address lists and the IP type are
    // expected to be empty or 0.
    bool ipFilled;
    std::wstring mac;                       // of the IP information
    std::vector<std::wstring> ipAddresses;  // of the IP information
    // IP Helper's own type, which can differ from the inventory's: the Ericsson adapter has 243
    // there and 6 here.
    uint32_t ipInfoType;
    std::vector<std::wstring> unicast;  // of the IP addresses
  };
  // clang-format off
  const std::vector<Expected> expected = {
      {kEthernet, L"Local Area Connection", L"Intel(R) 82567LM Gigabit Network Connection", 2, 6,
       {L"1.1.1.1", L"8.8.8.8"}, true, L"00-1A-2B-3C-4D-5E", {L"192.168.1.23"}, 6,
       {L"192.168.1.23"}},
      {kWifi, L"Wireless Network Connection", L"Intel(R) WiFi Link 5100 AGN", 2, 71,
       {L"10.0.0.1", L"8.8.4.4"}, true, L"00-21-5C-01-02-A3", {L"10.0.0.5"}, 71, {L"10.0.0.5"}},
      {kModemCard, L"Local Area Connection 2", L"HUAWEI Mobile Connect - 3G Network Card", 7, 243,
       {L"9.9.9.9"}, true, L"02-1E-10-1F-00-00", {}, 243, {}},
      // The folder's variant sees "Mobile Broadband" in the connection's
      // name; IP Helper's does not.
      {kEricsson, L"Mobile Broadband Connection", L"Sony Ericsson Device 0123", 2, 243, {}, true,
       L"02-80-37-EC-02-00", {L"10.64.12.200"}, 6, {L"10.64.12.200"}},
      {kBluetooth, L"Bluetooth Network Connection", L"Personal Area Network Device", 7, 1001, {},
       true, L"00-1F-3A-E0-11-22", {}, 6, {}},
      {kTap, L"Local Area Connection 4", L"TAP-Win32 Adapter V9", 2, 53, {}, false, L"", {}, 0, {}},
      {kDisabled, L"Local Area Connection 3", L"Realtek PCIe GBE Family Controller", 5, 6, {},
       false, L"", {}, 0, {}},
  };
  // clang-format on

  CAdapterManager manager;
  // The dummy entry shows that GetAdapters replaces the list: appending would give eight entries
  // instead of seven.
  std::vector<Adapter> list = {Adapter()};
  ASSERT_TRUE(manager.GetAdapters(list));
  // An ASSERT, because the loop below indexes both lists by the same i.
  ASSERT_EQ(list.size(), expected.size());  // no loopback, dial-up or tunnel
  for (size_t i = 0; i < expected.size(); ++i) {
    const Expected& e = expected[i];
    const Adapter& a = list[i];
    // Narrows character by character, which works because the fixture's names are plain ASCII.
    SCOPED_TRACE(std::string(e.name.begin(), e.name.end()));
    EXPECT_EQ(a.GuidString, GuidText(e.adapter));
    EXPECT_EQ(a.Guid, G(e.adapter));
    EXPECT_EQ(a.Name, e.name);
    EXPECT_EQ(a.DeviceName, e.deviceName);
    EXPECT_EQ(a.Status, e.status);
    EXPECT_EQ(a.MediaType, 3u);
    EXPECT_EQ(a.ClsidThisObject, plat::netcon::kClsidLanConnection);
    EXPECT_EQ(a.ClsidUiObject, plat::netcon::kClsidLanConnectionUi);
    EXPECT_EQ(a.Type, e.type);
    EXPECT_EQ(a.DnsServers, e.dns);
    EXPECT_EQ(a.IpInfo.Filled, e.ipFilled);
    EXPECT_EQ(a.IpAddresses.Filled, e.ipFilled);
    EXPECT_EQ(a.IpInfo.PhysicalAddress, e.mac);
    EXPECT_EQ(Firsts(a.IpInfo.IpAddressList), e.ipAddresses);
    EXPECT_EQ(a.IpInfo.Type, e.ipInfoType);
    EXPECT_EQ(Firsts(a.IpAddresses.Unicast), e.unicast);
    if (e.ipFilled) {
      EXPECT_EQ(a.IpInfo.AdapterName, a.GuidString);
      EXPECT_EQ(a.IpAddresses.AdapterName, a.GuidString);
      EXPECT_EQ(a.IpAddresses.FriendlyName, e.name);
      // The interface row must belong to the same interface as the IP information, so the two
      // indexes have to agree.
      EXPECT_EQ(a.IpInfo.IfRow.dwIndex, a.IpInfo.Index);
      EXPECT_NE(a.IpInfo.IfRow.dwType, 0u);  // the interface row was read
    }
  }
  // The Ethernet adapter's DHCP data.
  const Adapter& ethernet = list[0];
  EXPECT_TRUE(ethernet.IpInfo.DhcpEnabled);
  EXPECT_EQ(Firsts(ethernet.IpInfo.DhcpServer), std::vector<std::wstring>{L"192.168.1.1"});
  EXPECT_EQ(Firsts(ethernet.IpInfo.GatewayList), std::vector<std::wstring>{L"192.168.1.1"});
  EXPECT_EQ(ethernet.IpInfo.LeaseObtained, 1300000000);
  EXPECT_EQ(ethernet.IpAddresses.Dhcpv4Server.First, L"192.168.1.1");
  // The server from dnsServers, not the static pair that DnsServers holds for the same adapter.
  EXPECT_EQ(Firsts(ethernet.IpAddresses.DnsServer), std::vector<std::wstring>{L"192.168.1.1"});

  // GetAdapterList gives the same list.
  const std::vector<Adapter> again = manager.GetAdapterList();
  ASSERT_EQ(again.size(), list.size());
  for (size_t i = 0; i < list.size(); ++i) EXPECT_EQ(again[i].GuidString, list[i].GuidString);
}

TEST_F(AdapterTest, LookupByNetCfgIdIsExact) {
  CAdapterManager manager;
  kc::test::LogCapture log;
  Adapter found;
  ASSERT_TRUE(manager.GetAdapterByNetCfgID(GuidText(kWifi), found, true));
  EXPECT_EQ(found.Name, L"Wireless Network Connection");

  // Lower case finds nothing, and the record is left as it was.
  std::wstring lower = GuidText(kWifi);
  // Changes only the hexadecimal letters, so the text still names the same GUID and differs in
  // case alone.
  for (auto& c : lower) c = static_cast<wchar_t>(towlower(c));
  Adapter untouched;
  untouched.Name = L"previous";
  EXPECT_FALSE(manager.GetAdapterByNetCfgID(lower, untouched, true));
  EXPECT_EQ(untouched.Name, L"previous");
  const auto entries = log.Entries();
  // Exactly one entry also proves that the successful lookup before it logged nothing.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].description, L"No adapter found with ID " + lower);
  EXPECT_EQ(entries[0].severity, KC::Logging::Severity::Warning);
  EXPECT_EQ(entries[0].type, KC::Logging::Type::Trace);
  EXPECT_EQ(entries[0].module, L"Core");
  EXPECT_EQ(entries[0].location.Filename, L"..\\..\\Network\\Adapter");

  // Adapters outside the folder's LAN connections are never found.
  EXPECT_FALSE(manager.GetAdapterByNetCfgID(GuidText(kLoopback), found, true));
  EXPECT_FALSE(manager.GetAdapterByNetCfgID(GuidText(kDialup), found, true));

  // Without a refresh the list of the last refresh answers.
  ASSERT_EQ(model::RemoveAdapter(G(kWifi)), 0u);
  EXPECT_TRUE(manager.GetAdapterByNetCfgID(GuidText(kWifi), found, false));
  EXPECT_FALSE(manager.GetAdapterByNetCfgID(GuidText(kWifi), found, true));
}

// Disabling and enabling through the connections folder is what the
// inventory and device control see next.
TEST_F(AdapterTest, FolderSwitchesShowInTheInventory) {
  // Walks the folder until the GUID matches, then connects or disconnects that entry. The lambda
  // returns nothing because ASSERT and FAIL need a void function; FAIL is reached only when the
  // walk ends without a match.
  auto switchAdapter = [](uint32_t n, bool enable) {
    KC::Network::ICS::Manager folder;
    folder.EnumConnections(KC::Network::ICS::NCME_DEFAULT);
    while (folder.EnumConnectionsNext()) {
      KC::Network::ICS::Properties properties;
      auto connection = folder.GetConnection();
      // Load returns an HRESULT-style code, where negative values are failures.
      ASSERT_GE(properties.Load(*connection), 0);
      if (properties.GetData()->guidId != G(n)) continue;
      EXPECT_EQ(enable ? connection->Connect() : connection->Disconnect(), 0);
      return;
    }
    FAIL() << "connection not found";
  };
  const std::wstring ethernetDevice =
      L"PCI\\VEN_8086&DEV_10F5&SUBSYS_20F217AA&REV_03\\3&21436425&0&C8";

  CAdapterManager manager;
  Adapter a;
  switchAdapter(kEthernet, false);
  ASSERT_TRUE(manager.GetAdapterByNetCfgID(GuidText(kEthernet), a));
  EXPECT_EQ(a.Status, 5u);
  EXPECT_FALSE(a.IpInfo.Filled);  // a disabled adapter has no IP configuration
  EXPECT_TRUE(a.DnsServers.empty());
  model::Device device;
  // The same switch must reach the device behind the adapter: disabling the connection marks the
  // device as disabled, and enabling it clears the problem.
  ASSERT_EQ(model::GetDevice(ethernetDevice, device), 0u);
  EXPECT_EQ(device.problem, model::kProblemDisabled);

  switchAdapter(kEthernet, true);
  // The refresh argument is left to its default here too. The same manager reported status 5 a
  // moment ago, so seeing 2 now requires a refresh.
  ASSERT_TRUE(manager.GetAdapterByNetCfgID(GuidText(kEthernet), a));
  EXPECT_EQ(a.Status, 2u);
  EXPECT_TRUE(a.IpInfo.Filled);
  EXPECT_EQ(a.DnsServers, (std::vector<std::wstring>{L"1.1.1.1", L"8.8.8.8"}));
  ASSERT_EQ(model::GetDevice(ethernetDevice, device), 0u);
  EXPECT_EQ(device.problem, model::kProblemNone);

  // The disabled fixture adapter comes back the same way.
  switchAdapter(kDisabled, true);
  ASSERT_TRUE(manager.GetAdapterByNetCfgID(GuidText(kDisabled), a));
  EXPECT_EQ(a.Status, 2u);
  EXPECT_EQ(Firsts(a.IpInfo.IpAddressList), std::vector<std::wstring>{L"192.168.2.9"});
  EXPECT_EQ(a.DnsServers, std::vector<std::wstring>{L"192.168.2.1"});
}

TEST_F(AdapterTest, ThreadWithoutApartmentIsRefused) {
  kc::test::LogCapture log;
  bool threw = false;
  std::wstring function;
  // An apartment belongs to the thread that entered it, so the fixture's does not serve this one.
  // The exception is caught inside because one that leaves a thread's function ends the process.
  std::thread worker([&] {
    try {
      CAdapterManager manager;
    } catch (const KC::Exception& e) {
      threw = true;
      function = e.GetFunction();
    }
  });
  // Joining first makes the worker's writes to threw and function visible before they are checked.
  worker.join();
  EXPECT_TRUE(threw);
  EXPECT_EQ(function, L"KC::Device::Impl::NetConnectionManager::CreateInstance");
  // -2147221008 is 0x800401F0, CO_E_NOTINITIALIZED, the answer COM gives on a thread that has not
  // initialised it.
  EXPECT_EQ(log.Count(L"CoCreateInstance() failed. Return = -2147221008"), 1u);

  // This thread has its apartment and is served.
  CAdapterManager manager;
  // Seven of the ten fixture adapters: loopback, dial-up and tunnel are left out.
  EXPECT_EQ(manager.GetAdapterList().size(), 7u);

  // A manager made here and used after the apartment is left is refused
  // at its next refresh.
  m_com.reset();
  // Having been created in an apartment is not enough; each refresh needs the calling thread to be
  // in one still.
  EXPECT_THROW(manager.GetAdapterList(), KC::Exception);
}

TEST_F(AdapterTest, FolderAndIpHelperFailures) {
  CAdapterManager manager;
  kc::test::LogCapture log;

  // The folder refuses the walk: an empty list, answered as usual.
  plat::test::FailNext("netcon.EnumConnections", 0x80004005u);
  std::vector<Adapter> list = {Adapter()};
  // The result is true even though the walk failed, so a caller cannot tell this from a folder
  // with no connections; only the log shows it. The dummy entry must be gone as well.
  EXPECT_TRUE(manager.GetAdapters(list));
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(log.Count(L"NetConnectionMgr->EnumConnections(NCME_DEFAULT) caused an exception"), 1u);

  // A connection whose properties cannot be read is skipped.
  plat::test::FailNext("netcon.GetProperties", 0x80004005u);
  list = manager.GetAdapterList();
  // The failure hits the first connection read, Ethernet, so six remain and Wi-Fi moves to the
  // front.
  ASSERT_EQ(list.size(), 6u);
  EXPECT_EQ(list[0].GuidString, GuidText(kWifi));

  // The first adapter's IP Helper reads fail; the refresh goes on.
  plat::test::FailNext("iphlp.GetAdaptersAddresses", 31);
  plat::test::FailNext("iphlp.GetAdaptersInfo", 31);
  list = manager.GetAdapterList();
  ASSERT_EQ(list.size(), 7u);
  EXPECT_FALSE(list[0].IpAddresses.Filled);
  EXPECT_FALSE(list[0].IpInfo.Filled);
  EXPECT_TRUE(list[0].DnsServers.empty());
  EXPECT_TRUE(list[1].IpAddresses.Filled);
  EXPECT_TRUE(list[1].IpInfo.Filled);
  EXPECT_EQ(list[1].DnsServers, (std::vector<std::wstring>{L"10.0.0.1", L"8.8.4.4"}));
  EXPECT_EQ(log.Count(L"GetAdaptersAddresses() failed. Return = 31"), 1u);
  EXPECT_EQ(log.Count(L"GetAdaptersInfo() failed. Return = 31"), 1u);

  // An empty folder.
  ASSERT_EQ(model::Clear(), 0u);
  EXPECT_TRUE(manager.GetAdapterList().empty());
}

}  // namespace
