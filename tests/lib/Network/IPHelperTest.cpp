// IP Helper records: the adapter type rules, the records built from platform
// entries, and the two lists over the machine model.

#include "lib/Network/IPHelper.h"

#include <string>
#include <vector>

#include "lib/Registry/Registry.h"
#include "platform/core/Fault.h"
#include "platform/model/Model.h"
#include "platform/sys/SysInfo.h"
#include "tests/support/Support.h"

namespace {

using KC::Network::IPHelper::AdapterAddresses;
using KC::Network::IPHelper::AdapterInfo;
using KC::Network::IPHelper::CManager;
using KC::Network::IPHelper::StringPair;

// Serves both as the adapter name in the entries and as the registry key under which MediaSubType
// is stored, so the braces are part of it.
const std::wstring kGuid = L"{5A1F0C2E-0B7D-4E1A-9C3B-2D4E6F708192}";

// Gives the tests an elevated machine and a way to set the MediaSubType value that the adapter
// type rules read from the registry.
class IPHelperTest : public kc::test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    // Read, changed and written back, so that the other settings of the profile stay as the base
    // fixture left them.
    plat::sys::Profile profile = plat::test::GetProfile();
    profile.elevated = true;  // the fixture writes MediaSubType under HKLM
    plat::test::SetProfile(profile);
  }
  static void SetMediaSubType(const std::wstring& guid, uint32_t value) {
    const std::wstring path =
        L"SYSTEM\\CurrentControlSet\\Control\\Network\\{4D36E972-E325-11CE-BFC1-08002BE10318}\\" +
        guid + L"\\Connection";
    // Zero stands for "no value": the value is deleted instead of being stored as 0. This also
    // clears what an earlier case of the same loop left behind.
    if (value == 0) {
      KC::Registry::DWORD(KC::Registry::HKLM, path, L"MediaSubType").Delete();
    } else {
      ASSERT_TRUE(KC::Registry::DWORD(KC::Registry::HKLM, path, L"MediaSubType").Set(value));
    }
  }
  // Keeps only the first text of each pair, so lists can be compared without their masks.
  static std::vector<std::wstring> Addresses(const std::vector<StringPair>& list) {
    std::vector<std::wstring> out;
    for (const auto& p : list) out.push_back(p.First);
    return out;
  }
};

// (MediaSubType, name, second name, variant) -> adapter type code.
TEST_F(IPHelperTest, AdapterTypeRules) {
  // One row of the table: the inputs of ClassifyAdapter and the code it should return. The
  // platform type is not among them, because the loop passes Ethernet for all rows.
  struct Case {
    uint32_t mediaSubType;
    std::wstring name;
    std::wstring second;
    bool folder;
    int expected;
  };
  // Many rows are there for the precedence of the rules. MediaSubType 2 alone gives 71, but with
  // "1394" in the name it gives 144 and with "Bluetooth" 1001. "Virtual" turns both a Gobi and a
  // Bluetooth name into 53, and the Apple name gives 1002 even when MediaSubType 9 would give 243.
  // Moving a rule in the library is likely to break one of these rows.
  const std::vector<Case> cases = {
      {0, L"Intel(R) PRO/1000 MT Network Connection", L"", false, 6},
      {2, L"Intel(R) WiFi Link 5100 AGN", L"", false, 71},
      {2, L"Realtek 1394 Net Adapter", L"", false, 144},  // a later rule wins
      {9, L"Generic Mobile Broadband Adapter", L"", false, 243},
      {0, L"Option GlobeTrotter HSUPA Network Adapter", L"", false, 243},
      {0, L"HUAWEI Mobile Connect - 3G Network Card", L"", false, 243},
      {0, L"huawei mobile connect - 3g network card #2", L"", false, 243},
      {0, L"ZTE Wireless Ethernet Adapter", L"", false, 243},
      {0, L"Qualcomm Gobi 2000 HS-USB Adapter", L"", false, 243},
      {0, L"Qualcomm Gobi virtual adapter", L"", false, 53},
      {0, L"Novatel Wireless Network Adapter", L"", false, 243},
      {0, L"Sony Ericsson F3507g Mobile Broadband Network Adapter", L"", false, 243},
      // An Ericsson device without "Network Adapter" needs "Mobile Broadband"
      // in the second name.
      {0, L"Sony Ericsson Device 0123", L"Sony Ericsson Device 0123", false, 6},
      {0, L"Sony Ericsson Device 0123", L"Mobile Broadband Connection", true, 243},
      {0, L"Sony Ericsson Device 0123", L"Local Area Connection 3", true, 6},
      {0, L"Bluetooth Device (Personal Area Network)", L"", false, 1001},
      {0, L"BLUETOOTH LAN Access Server", L"", false, 1001},
      {0, L"Bluetooth virtual adapter", L"", false, 53},
      // MediaSubType 7 is Bluetooth only in the connections-folder variant.
      {7, L"Personal Area Network Device", L"", true, 1001},
      {7, L"Personal Area Network Device", L"", false, 6},
      {2, L"Bluetooth WLAN", L"", false, 1001},
      {0, L"TAP-Win32 Adapter V9", L"", false, 53},
      {0, L"Comodo Unite Adapter", L"", false, 53},
      {0, L"Cisco Systems VPN Adapter", L"", false, 53},
      {0, L"Microsoft TV/Video Connection", L"", false, 53},
      {0, L"Microsoft Virtual WiFi Miniport Adapter", L"", false, 53},
      {0, L"1394 Net Adapter", L"", false, 144},
      {0, L"Apple Mobile Device Ethernet", L"", false, 1002},
      {9, L"Apple Mobile Device Ethernet", L"", false, 1002},
  };
  for (const Case& c : cases) {
    // Copying wide characters one by one into a narrow string works here because the names are
    // plain ASCII.
    SCOPED_TRACE(std::string(c.name.begin(), c.name.end()) + (c.folder ? " (folder)" : ""));
    // Set anew before each call, since all rows share one GUID and would otherwise see the value
    // of the row before.
    SetMediaSubType(kGuid, c.mediaSubType);
    // The 6 is the type the platform reported. A row that expects 6 therefore says that no rule
    // matched.
    EXPECT_EQ(KC::Network::IPHelper::ClassifyAdapter(6, kGuid, c.name, c.second, c.folder),
              c.expected);
  }
  // The MediaSubType of another adapter does not count.
  SetMediaSubType(kGuid, 2);
  // The value 2 is stored under kGuid only. Had it been applied to this other GUID, the result
  // would be 71 and not 6.
  EXPECT_EQ(KC::Network::IPHelper::ClassifyAdapter(6, L"{00000000-0000-0000-0000-000000000001}",
                                                   L"NIC", L"NIC"),
            6);
  EXPECT_EQ(KC::Network::IPHelper::GetMediaSubType(kGuid), 2u);
}

// The rules refine only the Ethernet type of the platform.
TEST_F(IPHelperTest, RecordsRefineOnlyEthernetEntries) {
  // Stays at 2 for the whole test, so an Ethernet entry without a stronger match in its
  // description becomes 71.
  SetMediaSubType(kGuid, 2);
  struct Case {
    uint32_t platformType;
    std::wstring description;
    uint32_t expected;
  };
  // The third and fifth rows are the pair to look at: the same virtual miniport stays 71 when the
  // platform says 71, but becomes 53 when the platform says 6.
  const std::vector<Case> cases = {
      {6, L"Intel(R) WiFi Link 5100 AGN", 71},
      {71, L"Intel(R) WiFi Link 5100 AGN", 71},
      {71, L"Microsoft Virtual WiFi Miniport Adapter", 71},
      {243, L"Generic", 243},
      {6, L"Microsoft Virtual WiFi Miniport Adapter", 53},
  };
  for (const Case& c : cases) {
    plat::iphlp::AdapterInfoEntry info;
    // This entry type holds narrow strings, whereas the addresses entry below takes its
    // description as wide text.
    info.adapterName = std::string(kGuid.begin(), kGuid.end());
    info.description = std::string(c.description.begin(), c.description.end());
    info.type = c.platformType;
    EXPECT_EQ(AdapterInfo(info).Type, c.expected);

    plat::iphlp::AdapterAddressesEntry addresses;
    addresses.adapterName = info.adapterName;
    addresses.description = c.description;
    addresses.ifType = c.platformType;
    // Both record types must refine in the same way, so the same expected code is used for the two
    // of them.
    EXPECT_EQ(AdapterAddresses(addresses).IfType, c.expected);
  }
}

TEST_F(IPHelperTest, PhysicalAddressText) {
  const uint8_t six[] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
  const uint8_t eight[] = {0xFF, 0x01, 0xa0, 0x0b, 0, 0, 0, 0x80};
  // Two upper-case hexadecimal digits per byte, with leading zeros kept and a dash between bytes
  // but none at the end.
  EXPECT_EQ(KC::Network::IPHelper::FormatPhysicalAddress(six, 6), L"00-1A-2B-3C-4D-5E");
  EXPECT_EQ(KC::Network::IPHelper::FormatPhysicalAddress(eight, 8), L"FF-01-A0-0B-00-00-00-80");
  // With a single byte there is no dash, and with a length of 0 the text is empty although the
  // pointer is valid.
  EXPECT_EQ(KC::Network::IPHelper::FormatPhysicalAddress(six, 1), L"00");
  EXPECT_EQ(KC::Network::IPHelper::FormatPhysicalAddress(six, 0), L"");

  plat::iphlp::AdapterAddressesEntry e;
  // Here the length comes from the entry's own byte list. The default entry further down has no
  // bytes and so gives an empty text.
  e.physicalAddress.assign(six, six + 6);
  EXPECT_EQ(AdapterAddresses(e).PhysicalAddress, L"00-1A-2B-3C-4D-5E");
  plat::iphlp::AdapterInfoEntry i;
  EXPECT_EQ(AdapterInfo(i).PhysicalAddress, L"");
}

TEST_F(IPHelperTest, AdapterAddressesFromEntry) {
  // Makes an IPv4 address from four bytes, kept in the order in which they are printed.
  auto v4 = [](uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    plat::iphlp::SocketAddress s;
    s.family = plat::iphlp::kFamilyInet;
    s.bytes = {a, b, c, d};
    return s;
  };
  plat::iphlp::SocketAddress v6;
  v6.family = plat::iphlp::kFamilyInet6;
  // A link-local IPv6 address, placed in the lists below to show that it is filtered out.
  v6.bytes = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x1a, 0x2b, 0xff, 0xfe, 0x3c, 0x4d, 0x5e};

  plat::iphlp::AdapterAddressesEntry e;
  // The length tells which layout the entry has. The record reads the later fields only from the
  // longer one, as the second half of the test shows.
  e.length = plat::iphlp::kAddressesLengthVista;
  e.ifIndex = 11;
  e.adapterName = "{5A1F0C2E-0B7D-4E1A-9C3B-2D4E6F708192}";
  e.unicast = {v6, v4(0, 0, 0, 0), v4(192, 168, 200, 254), v4(10, 0, 0, 7)};
  e.anycast = {v4(224, 0, 0, 1)};
  // Holds nothing but an IPv6 address, so the list in the record comes out empty.
  e.multicast = {v6};
  e.dnsServer = {v4(8, 8, 8, 8), v6, v4(255, 128, 129, 200)};
  e.dnsSuffix = L"corp.example";
  e.description = L"Intel(R) PRO/1000";
  e.friendlyName = L"Local Area Connection";
  e.flags = 0x1c5;
  e.mtu = 1500;
  e.ifType = 243;
  e.operStatus = 1;
  e.ipv6IfIndex = 12;
  e.transmitLinkSpeed = 1000000000ull;
  e.receiveLinkSpeed = 54000000ull;
  e.luid = 0x00F3000000000001ull;
  e.dhcpv4Server = v4(192, 168, 1, 254);
  e.compartmentId = 1;
  e.networkGuid = {0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};
  e.connectionType = 1;
  e.tunnelType = 0;

  const AdapterAddresses r(e);
  EXPECT_TRUE(r.Filled);
  EXPECT_EQ(r.IfIndex, 11u);
  EXPECT_EQ(r.AdapterName, L"{5A1F0C2E-0B7D-4E1A-9C3B-2D4E6F708192}");
  // IPv4 only, "0.0.0.0" left out, bytes read unsigned, masks empty.
  EXPECT_EQ(Addresses(r.Unicast), (std::vector<std::wstring>{L"192.168.200.254", L"10.0.0.7"}));
  for (const auto& p : r.Unicast) EXPECT_EQ(p.Second, L"");
  EXPECT_EQ(Addresses(r.Anycast), std::vector<std::wstring>{L"224.0.0.1"});
  EXPECT_TRUE(r.Multicast.empty());
  EXPECT_EQ(Addresses(r.DnsServer), (std::vector<std::wstring>{L"8.8.8.8", L"255.128.129.200"}));
  EXPECT_EQ(r.DnsSuffix, L"corp.example");
  EXPECT_EQ(r.Description, L"Intel(R) PRO/1000");
  EXPECT_EQ(r.FriendlyName, L"Local Area Connection");
  EXPECT_EQ(r.Flags, 0x1c5u);
  EXPECT_EQ(r.Mtu, 1500u);
  EXPECT_EQ(r.IfType, 243u);
  EXPECT_EQ(r.OperStatus, 1u);
  EXPECT_EQ(r.Ipv6IfIndex, 12u);
  EXPECT_EQ(r.TransmitLinkSpeed, 1000000000ull);
  EXPECT_EQ(r.ReceiveLinkSpeed, 54000000ull);
  EXPECT_EQ(r.Luid, 0x00F3000000000001ull);
  EXPECT_EQ(r.Dhcpv4Server.First, L"192.168.1.254");
  // The single server address is a pair as well, and its mask is empty like those in the lists.
  EXPECT_EQ(r.Dhcpv4Server.Second, L"");
  EXPECT_EQ(r.CompartmentId, 1u);
  EXPECT_EQ(r.NetworkGuid, e.networkGuid);
  EXPECT_EQ(r.ConnectionType, 1u);

  // The entry of the older layout has none of the later fields.
  e.length = plat::iphlp::kAddressesLengthXp;
  // Set to a non-zero value, so that the 0 expected below can come only from the length check. The
  // other later fields still hold what was assigned above, for the same reason.
  e.tunnelType = 2;
  const AdapterAddresses old(e);
  EXPECT_EQ(old.TransmitLinkSpeed, 0u);
  EXPECT_EQ(old.ReceiveLinkSpeed, 0u);
  EXPECT_EQ(old.Luid, 0u);
  EXPECT_EQ(old.Dhcpv4Server.First, L"");
  EXPECT_EQ(old.CompartmentId, 0u);
  EXPECT_EQ(old.NetworkGuid, KC::GUID{});
  EXPECT_EQ(old.ConnectionType, 0u);
  EXPECT_EQ(old.TunnelType, 0u);
  // The address lists belong to both layouts and must not change with the length.
  EXPECT_EQ(Addresses(old.Unicast), Addresses(r.Unicast));

  // A default-constructed record is told apart from one built from an entry by this flag alone.
  EXPECT_FALSE(AdapterAddresses().Filled);
  EXPECT_FALSE(AdapterInfo().Filled);
}

TEST_F(IPHelperTest, AdapterInfoFromEntry) {
  plat::iphlp::AdapterInfoEntry e;
  e.adapterName = "{5A1F0C2E-0B7D-4E1A-9C3B-2D4E6F708192}";
  // The bytes C3 A9 are the UTF-8 form of U+00E9. The record has to decode them as UTF-8, since a
  // byte-by-byte copy would give two characters. The "s" that follows is no hexadecimal digit and
  // so ends the escape.
  e.description = "Carte r\xc3\xa9seau";  // UTF-8
  e.address = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
  e.index = 77;  // no such interface: the row stays zeroed but for the index
  e.type = 6;
  e.dhcpEnabled = 1;
  // The current address is present but all zero, so the record's list is still empty.
  e.hasCurrentIpAddress = true;
  e.currentIpAddress = {"0.0.0.0", "0.0.0.0"};
  e.ipAddressList = {{"0.0.0.0", "0.0.0.0"}, {"172.16.5.4", "255.255.0.0"}, {"", ""}};
  e.gatewayList = {{"172.16.0.1", ""}};
  e.dhcpServer = {{"172.16.0.2", "255.255.255.255"}};
  e.haveWins = 1;
  e.primaryWinsServer = {{"172.16.0.3", ""}};
  e.secondaryWinsServer = {{"0.0.0.0", ""}};
  e.leaseObtained = 1300000000;
  e.leaseExpires = 1300086400;

  const AdapterInfo r(e);
  EXPECT_TRUE(r.Filled);
  EXPECT_EQ(r.AdapterName, L"{5A1F0C2E-0B7D-4E1A-9C3B-2D4E6F708192}");
  EXPECT_EQ(r.Description, L"Carte r\u00e9seau");
  EXPECT_EQ(r.PhysicalAddress, L"00-1A-2B-3C-4D-5E");
  EXPECT_EQ(r.Index, 77u);
  EXPECT_EQ(r.Type, 6u);
  EXPECT_TRUE(r.DhcpEnabled);
  EXPECT_TRUE(r.CurrentIpAddress.empty());
  ASSERT_EQ(r.IpAddressList.size(), 1u);
  EXPECT_EQ(r.IpAddressList[0].First, L"172.16.5.4");
  // In this record the masks are kept, unlike in the addresses record, where they are empty.
  EXPECT_EQ(r.IpAddressList[0].Second, L"255.255.0.0");
  EXPECT_EQ(Addresses(r.GatewayList), std::vector<std::wstring>{L"172.16.0.1"});
  ASSERT_EQ(r.DhcpServer.size(), 1u);
  EXPECT_EQ(r.DhcpServer[0].Second, L"255.255.255.255");
  EXPECT_TRUE(r.HaveWins);
  EXPECT_EQ(Addresses(r.PrimaryWinsServer), std::vector<std::wstring>{L"172.16.0.3"});
  EXPECT_TRUE(r.SecondaryWinsServer.empty());
  EXPECT_EQ(r.LeaseObtained, 1300000000);
  EXPECT_EQ(r.LeaseExpires, 1300086400);
  EXPECT_EQ(r.IfRow.dwIndex, 77u);
  EXPECT_EQ(r.IfRow.dwInOctets, 0u);
  // The type of the row is 0 although the record's own type is 6: the row is filled by a separate
  // lookup, which found no interface 77.
  EXPECT_EQ(r.IfRow.dwType, 0u);

  // Only the value 1 counts as set.
  e.dhcpEnabled = 2;
  e.haveWins = 0;
  const AdapterInfo other(e);
  // A plain test for non-zero would take the value 2 as true, and this line would catch it.
  EXPECT_FALSE(other.DhcpEnabled);
  EXPECT_FALSE(other.HaveWins);
}

// The two lists over the machine model.
TEST_F(IPHelperTest, ListsOverTheModel) {
  // Adds an adapter whose GUID is made distinct by n. The same loopback address is given to all of
  // them, so tests tell them apart by description.
  auto add = [](uint32_t n, uint32_t ifType, uint32_t tunnelType, const std::wstring& description) {
    plat::model::Adapter a;
    a.guid = plat::Guid{0xE0000000u + n, 1, 2, {3, 4, 5, 6, 7, 8, 9, static_cast<uint8_t>(n)}};
    a.description = description;
    a.connectionName = description;
    a.ifType = ifType;
    a.tunnelType = tunnelType;
    a.addresses = {{L"127.0.0.1", L"255.0.0.0", 0}};
    ASSERT_EQ(plat::model::AddAdapter(a), 0u);
  };
  add(1, plat::model::kIfLoopback, 0, L"Software Loopback Interface 1");

  // Only the loopback: an empty list, and true.
  std::vector<AdapterAddresses> addresses(2);
  // The list starts with two empty records and must end with none, which shows that the call
  // replaces the contents. Finding nothing to list still counts as success.
  EXPECT_TRUE(CManager::GetAdapterAddresses(addresses, 1));
  EXPECT_TRUE(addresses.empty());

  add(2, plat::model::kIfTunnel, 13, L"Microsoft ISATAP Adapter");
  add(3, plat::model::kIfEthernet, 0, L"Cisco Systems VPN Adapter");
  // With 1 as the second argument the tunnel adapter is left out; with 2, further down, it is
  // included. The loopback is missing in both cases.
  EXPECT_TRUE(CManager::GetAdapterAddresses(addresses, 1));
  ASSERT_EQ(addresses.size(), 1u);
  EXPECT_EQ(addresses[0].Description, L"Cisco Systems VPN Adapter");
  // The adapter was added as Ethernet, and the text "VPN" in its description refines that to 53.
  EXPECT_EQ(addresses[0].IfType, 53u);
  EXPECT_TRUE(CManager::GetAdapterAddresses(addresses, 2));
  ASSERT_EQ(addresses.size(), 2u);
  // Records come in the order in which the adapters were added, so the tunnel now stands before
  // the Ethernet adapter.
  EXPECT_EQ(addresses[0].Description, L"Microsoft ISATAP Adapter");
  EXPECT_EQ(addresses[0].TunnelType, 13u);

  // The information list is appended to.
  std::vector<AdapterInfo> infos(1);
  EXPECT_TRUE(CManager::GetAdaptersInfo(infos));
  // One record was there before and one was added. This list has neither the loopback nor the
  // tunnel.
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_FALSE(infos[0].Filled);
  EXPECT_EQ(infos[1].Description, L"Cisco Systems VPN Adapter");
  EXPECT_EQ(infos[1].Type, 53u);
  EXPECT_EQ(Addresses(infos[1].IpAddressList), std::vector<std::wstring>{L"127.0.0.1"});
  EXPECT_EQ(infos[1].IfRow.dwIndex, infos[1].Index);
  EXPECT_EQ(infos[1].IfRow.dwType, 6u);  // the row keeps the platform's type

  // Failures: logged, false, the lists as they were.
  kc::test::LogCapture log;
  plat::test::FailNext("iphlp.GetAdaptersInfo", 232);
  EXPECT_FALSE(CManager::GetAdaptersInfo(infos));
  // The information list keeps its contents on failure, while the addresses list below is emptied
  // before the platform is asked. A caller cannot rely on old addresses after a false.
  EXPECT_EQ(infos.size(), 2u);
  plat::test::FailNext("iphlp.GetAdaptersAddresses", 8);
  EXPECT_FALSE(CManager::GetAdapterAddresses(addresses, 2));
  EXPECT_TRUE(addresses.empty());  // cleared first
  const auto entries = log.Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].description, L"GetAdaptersInfo() failed. Return = 232");
  EXPECT_EQ(entries[0].severity, KC::Logging::Severity::Error);
  EXPECT_EQ(entries[1].description, L"GetAdaptersAddresses() failed. Return = 8");
  // The two functions log their failures with different severities, error for the information and
  // warning for the addresses.
  EXPECT_EQ(entries[1].severity, KC::Logging::Severity::Warning);
  for (const auto& e : entries) {
    EXPECT_EQ(e.location.Filename, L"..\\..\\Network\\IPHelper");
    EXPECT_EQ(e.type, KC::Logging::Type::Trace);
    EXPECT_EQ(e.module, L"Core");
  }

  // The interface row of a failing GetIfEntry stays zeroed.
  infos.clear();
  plat::test::FailNext("iphlp.GetIfEntry", 50);
  // A failed row lookup does not fail the list. The adapter is still reported, only with a zeroed
  // row.
  EXPECT_TRUE(CManager::GetAdaptersInfo(infos));
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].IfRow.dwType, 0u);
}

}  // namespace
