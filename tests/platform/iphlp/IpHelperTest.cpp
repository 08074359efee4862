// IP Helper's lists over the machine model, and over the Linux adapters
// compared with iproute2.

#include "platform/iphlp/IpHelper.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/core/Fault.h"
#include "platform/cp/CodePage.h"
#include "platform/model/Model.h"
#include "platform/sys/SysInfo.h"
#include "tests/support/Support.h"

namespace {

namespace model = plat::model;
namespace iphlp = plat::iphlp;

// The number goes into the first field and, cut to a byte, into the last one: G(1) is
// {D0000001-2222-4333-8444-050607080901}. Distinct numbers therefore give distinct adapters.
plat::Guid G(uint32_t n) {
  return plat::Guid{
      0xD0000000u + n, 0x2222, 0x4333, {0x84, 0x44, 5, 6, 7, 8, 9, static_cast<uint8_t>(n)}};
}
// The adapterName the lists are expected to report for adapter n, as UTF-8. The tests find their
// entries by this text.
std::string Name(uint32_t n) {
  return plat::cp::Utf8(model::GuidText(G(n)));
}

// The mask is left out for IPv6 addresses and for gateways, where the fixture has none to give.
model::Address A(const std::wstring& address, const std::wstring& mask = L"") {
  model::Address a;
  a.address = address;
  a.mask = mask;
  return a;
}

// The numbers start at 1 and follow the order in which BuildFixture adds the adapters. Each one
// also feeds G() and, for adapters with a device, the tail of the device path, so they must stay
// distinct.
enum : uint32_t { kLan = 1, kWifi, kDisabled, kLoopback, kTunnel, kUnbound, kOld };

// Holds seven adapters that each differ in one respect that matters to a list, and helpers that
// turn the answers into values that are easy to compare.
class IpHelperTest : public kc::test::MachineTest {
 protected:
  // A failed ASSERT here returns from Add only, so BuildFixture goes on with the next adapter and
  // the test is still marked as failed.
  static void Add(uint32_t n, model::Adapter a, bool withDevice = true) {
    a.guid = G(n);
    if (withDevice) {
      // Copied before the adapter's own text is cleared, because the device made below needs it.
      const std::wstring description = a.description;
      a.description.clear();  // the device's description is the adapter's
      ASSERT_EQ(model::AddNetworkAdapter(
                    model::MakeNetDevice(L"PCI\\VEN_1022&DEV_2000\\3&0&" + std::to_wstring(n),
                                         description),
                    a),
                0u);
    } else {
      // Without a device the adapter keeps its own description. The loopback and the tunnel are
      // added this way.
      ASSERT_EQ(model::AddAdapter(a), 0u);
    }
  }

  // The order of the Add calls is part of what the tests check, since GetAdaptersInfo is expected
  // to list the adapters in it.
  static void BuildFixture() {
    model::Adapter lan;
    lan.description = L"Carte r\u00e9seau AMD PCNET";
    lan.connectionName = L"Local Area Connection";
    lan.mac = std::string("\x08\x00\x27\xC1\xD2\xE3", 6);
    // One address of each family, here and in the DNS servers: asking for a single family must
    // leave exactly one of the two.
    lan.addresses = {A(L"192.168.200.254", L"255.255.255.0"), A(L"fe80::a00:27ff:fec1:d2e3")};
    lan.gateways = {A(L"192.168.200.1")};
    lan.dnsServers = {L"192.168.200.1", L"2001:db8::53"};
    lan.multicast = {L"224.0.0.251", L"ff02::1"};
    lan.dnsSuffix = L"home.example";
    lan.dhcpEnabled = true;
    lan.dhcpServer = L"192.168.200.1";
    lan.leaseObtained = 1300000000;
    // One hour after leaseObtained: 1300003600 - 1300000000 = 3600 seconds.
    lan.leaseExpires = 1300003600;
    lan.hasWins = true;
    lan.primaryWins = {L"192.168.200.2"};
    lan.mtu = 1492;
    // Below 2^32, so the 32-bit dwSpeed of the interface row can hold the same value as the 64-bit
    // link speed.
    lan.transmitSpeed = 1000000000ull;
    lan.receiveSpeed = 1000000000ull;
    Add(kLan, lan);

    model::Adapter wifi;
    wifi.description = L"Intel(R) WiFi Link 5100 AGN";
    wifi.connectionName = L"Wireless Network Connection";
    wifi.ifType = model::kIfWireless;
    wifi.mediaSubType = 2;
    // This alone makes the adapter down in the address list and disconnected in its interface row.
    // It stays listed in both lists.
    wifi.mediaConnected = false;
    Add(kWifi, wifi);

    model::Adapter disabled;
    disabled.description = L"Realtek PCIe GBE Family Controller";
    disabled.addresses = {A(L"10.1.1.1", L"255.0.0.0")};
    Add(kDisabled, disabled);
    // The adapter leaves the lists but not the model: GetAdapter still finds it with its index,
    // which InterfaceRow relies on.
    ASSERT_EQ(model::SetAdapterEnabled(G(kDisabled), false), 0u);

    model::Adapter loopback;
    loopback.description = L"Software Loopback Interface 1";
    loopback.ifType = model::kIfLoopback;
    loopback.addresses = {A(L"127.0.0.1", L"255.0.0.0"), A(L"::1")};
    Add(kLoopback, loopback, false);

    model::Adapter tunnel;
    tunnel.description = L"Microsoft ISATAP Adapter";
    tunnel.ifType = model::kIfTunnel;
    tunnel.tunnelType = 13;
    // The last 32 bits are the LAN adapter's IPv4 address: c0 a8 c8 fe is 192.168.200.254.
    tunnel.addresses = {A(L"fe80::5efe:c0a8:c8fe")};
    Add(kTunnel, tunnel, false);

    model::Adapter unbound;
    unbound.description = L"VirtualBox Bridged Networking Driver Miniport";
    // Keeps the adapter out of both lists although it is enabled and has a device.
    unbound.ipEnabled = false;
    Add(kUnbound, unbound);

    model::Adapter old;
    old.description = L"Old layout";
    // Selects the short entry for this one adapter, whatever the profile's version is.
    old.vistaLayout = false;
    old.tunnelType = 0;
    old.addresses = {A(L"172.16.0.9", L"255.255.0.0")};
    Add(kOld, old);
  }

  // Keeps the order of the list, so a comparison checks the order as well as the members. EXPECT
  // is used because ASSERT can't return from a function with a result.
  static std::vector<std::string> InfoNames() {
    std::vector<iphlp::AdapterInfoEntry> list;
    EXPECT_EQ(iphlp::GetAdaptersInfo(list), 0u);
    std::vector<std::string> names;
    for (const auto& e : list) names.push_back(e.adapterName);
    return names;
  }
  // Keyed by name, so the order is lost here. Indexing the map with an absent name creates an
  // empty entry; check count() first where presence matters.
  static std::map<std::string, iphlp::AdapterAddressesEntry> Addresses(uint32_t family) {
    std::vector<iphlp::AdapterAddressesEntry> list;
    EXPECT_EQ(iphlp::GetAdaptersAddresses(family, 0, list), 0u);
    std::map<std::string, iphlp::AdapterAddressesEntry> out;
    for (const auto& e : list) out[e.adapterName] = e;
    return out;
  }
  static std::vector<std::string> Texts(const std::vector<iphlp::IpAddrString>& list) {
    std::vector<std::string> out;
    for (const auto& a : list) out.push_back(a.ipAddress + "/" + a.ipMask);
    return out;
  }
};

TEST_F(IpHelperTest, AdapterInformationList) {
  // Starts with one element, so that the empty list expected below proves the call cleared it.
  std::vector<iphlp::AdapterInfoEntry> list(1);
  EXPECT_EQ(iphlp::GetAdaptersInfo(list), iphlp::kNoData);  // no adapters at all
  EXPECT_TRUE(list.empty());

  BuildFixture();
  // No disabled, loopback, tunnel or unbound adapter; the platform's order.
  EXPECT_EQ(InfoNames(), (std::vector<std::string>{Name(kLan), Name(kWifi), Name(kOld)}));

  ASSERT_EQ(iphlp::GetAdaptersInfo(list), 0u);
  const iphlp::AdapterInfoEntry& lan = list[0];
  EXPECT_EQ(lan.description, "Carte r\xc3\xa9seau AMD PCNET");
  EXPECT_EQ(lan.address, (std::vector<uint8_t>{0x08, 0x00, 0x27, 0xC1, 0xD2, 0xE3}));
  EXPECT_NE(lan.index, 0u);
  EXPECT_EQ(lan.type, 6u);
  EXPECT_EQ(lan.dhcpEnabled, 1u);
  EXPECT_FALSE(lan.hasCurrentIpAddress);
  // The adapter's fe80:: address is missing here: this list carries IPv4 only.
  EXPECT_EQ(Texts(lan.ipAddressList), std::vector<std::string>{"192.168.200.254/255.255.255.0"});
  EXPECT_EQ(Texts(lan.gatewayList), std::vector<std::string>{"192.168.200.1/"});
  EXPECT_EQ(Texts(lan.dhcpServer), std::vector<std::string>{"192.168.200.1/"});
  EXPECT_EQ(lan.haveWins, 1u);
  EXPECT_EQ(Texts(lan.primaryWinsServer), std::vector<std::string>{"192.168.200.2/"});
  EXPECT_EQ(Texts(lan.secondaryWinsServer), std::vector<std::string>{"0.0.0.0/"});
  EXPECT_EQ(lan.leaseObtained, 1300000000);
  EXPECT_EQ(lan.leaseExpires, 1300003600);

  // An adapter without addresses has the one "0.0.0.0" element Windows gives.
  const iphlp::AdapterInfoEntry& wifi = list[1];
  EXPECT_EQ(wifi.type, 71u);
  EXPECT_EQ(Texts(wifi.ipAddressList), std::vector<std::string>{"0.0.0.0/0.0.0.0"});
  EXPECT_EQ(wifi.dhcpEnabled, 0u);
  EXPECT_EQ(Texts(wifi.dhcpServer), std::vector<std::string>{"0.0.0.0/"});

  // Enabling the disabled adapter lists it, after the others as before.
  ASSERT_EQ(model::SetAdapterEnabled(G(kDisabled), true), 0u);
  // The adapter takes its place by order of addition, between the wireless adapter and the old
  // one.
  EXPECT_EQ(InfoNames(),
            (std::vector<std::string>{Name(kLan), Name(kWifi), Name(kDisabled), Name(kOld)}));

  plat::test::FailNext("iphlp.GetAdaptersInfo", 31);
  EXPECT_EQ(iphlp::GetAdaptersInfo(list), 31u);
  // Armed one layer lower: an error from loading the model must come out unchanged as the result
  // of the list call.
  plat::test::FailNext("model.Load", 1016);
  EXPECT_EQ(iphlp::GetAdaptersInfo(list), 1016u);
}

TEST_F(IpHelperTest, AdapterAddressesList) {
  BuildFixture();
  auto all = Addresses(iphlp::kFamilyUnspec);
  // Loopback and tunnel are listed here; disabled and unbound adapters not.
  EXPECT_EQ(all.size(), 5u);
  EXPECT_EQ(all.count(Name(kDisabled)), 0u);
  EXPECT_EQ(all.count(Name(kUnbound)), 0u);
  ASSERT_EQ(all.count(Name(kLoopback)), 1u);
  EXPECT_EQ(all[Name(kLoopback)].ifType, 24u);
  ASSERT_EQ(all.count(Name(kTunnel)), 1u);
  EXPECT_EQ(all[Name(kTunnel)].ifType, 131u);
  EXPECT_EQ(all[Name(kTunnel)].tunnelType, 13u);

  // The reference stays valid while other names are looked up below, because inserting into a
  // std::map does not move its elements.
  const iphlp::AdapterAddressesEntry& lan = all[Name(kLan)];
  EXPECT_EQ(lan.length, iphlp::kAddressesLengthVista);
  EXPECT_EQ(lan.description, L"Carte r\u00e9seau AMD PCNET");
  EXPECT_EQ(lan.friendlyName, L"Local Area Connection");
  EXPECT_EQ(lan.dnsSuffix, L"home.example");
  EXPECT_EQ(lan.physicalAddress.size(), 6u);
  ASSERT_EQ(lan.unicast.size(), 2u);
  EXPECT_EQ(lan.unicast[0].family, iphlp::kFamilyInet);
  EXPECT_EQ(lan.unicast[0].bytes, (std::vector<uint8_t>{192, 168, 200, 254}));
  EXPECT_EQ(lan.unicast[1].family, iphlp::kFamilyInet6);
  EXPECT_EQ(lan.unicast[1].bytes.size(), 16u);
  EXPECT_EQ(lan.dnsServer.size(), 2u);
  EXPECT_EQ(lan.multicast.size(), 2u);
  EXPECT_EQ(lan.dhcpv4Server.bytes, (std::vector<uint8_t>{192, 168, 200, 1}));
  // Only the one bit is tested, as the entry may carry other flags.
  EXPECT_NE(lan.flags & iphlp::IP_ADAPTER_DHCP_ENABLED, 0u);
  EXPECT_EQ(lan.mtu, 1492u);
  EXPECT_EQ(lan.operStatus, iphlp::IfOperStatusUp);
  EXPECT_EQ(lan.transmitLinkSpeed, 1000000000ull);
  EXPECT_NE(lan.luid, 0u);
  EXPECT_EQ(lan.ipv6IfIndex, lan.ifIndex);

  // An adapter without medium is down.
  EXPECT_EQ(all[Name(kWifi)].operStatus, iphlp::IfOperStatusDown);
  EXPECT_EQ(all[Name(kWifi)].ifType, 71u);

  // The older layout has none of the later fields.
  const iphlp::AdapterAddressesEntry& old = all[Name(kOld)];
  EXPECT_EQ(old.length, iphlp::kAddressesLengthXp);
  EXPECT_EQ(old.transmitLinkSpeed, 0u);
  EXPECT_EQ(old.luid, 0u);

  // One family only.
  auto v4 = Addresses(iphlp::kFamilyInet);
  ASSERT_EQ(v4[Name(kLan)].unicast.size(), 1u);
  EXPECT_EQ(v4[Name(kLan)].dnsServer.size(), 1u);
  // The tunnel's single address is IPv6, so nothing is left of it when IPv4 is asked for.
  EXPECT_TRUE(v4[Name(kTunnel)].unicast.empty());
  auto v6 = Addresses(iphlp::kFamilyInet6);
  ASSERT_EQ(v6[Name(kLan)].unicast.size(), 1u);
  EXPECT_EQ(v6[Name(kLan)].unicast[0].family, iphlp::kFamilyInet6);

  std::vector<iphlp::AdapterAddressesEntry> list;
  // A family that is none of the supported ones is refused with 87 before any fault is armed.
  EXPECT_EQ(iphlp::GetAdaptersAddresses(5, 0, list), 87u);
  plat::test::FailNext("iphlp.GetAdaptersAddresses", 8);
  EXPECT_EQ(iphlp::GetAdaptersAddresses(0, 0, list), 8u);
}

// Windows XP reports wireless adapters as Ethernet, in the older layout.
TEST_F(IpHelperTest, WindowsXpProfile) {
  // Built before the version changes, so the same stored adapters are read under another profile.
  // The differences below come from the reading, not from the data.
  BuildFixture();
  // The whole profile is read, changed and set again, which keeps its other fields as they were.
  plat::sys::Profile profile = plat::test::GetProfile();
  profile.version.majorVersion = 5;
  profile.version.minorVersion = 1;
  profile.version.buildNumber = 2600;
  plat::test::SetProfile(profile);

  std::vector<iphlp::AdapterInfoEntry> info;
  ASSERT_EQ(iphlp::GetAdaptersInfo(info), 0u);
  ASSERT_GE(info.size(), 2u);
  EXPECT_EQ(info[1].adapterName, Name(kWifi));
  EXPECT_EQ(info[1].type, 6u);
  auto all = Addresses(iphlp::kFamilyUnspec);
  EXPECT_EQ(all[Name(kWifi)].ifType, 6u);
  EXPECT_EQ(all[Name(kLan)].length, iphlp::kAddressesLengthXp);
  // The model still holds 13 for this adapter; the older layout has no place for it.
  EXPECT_EQ(all[Name(kTunnel)].tunnelType, 0u);
}

TEST_F(IpHelperTest, InterfaceRow) {
  BuildFixture();
  auto all = Addresses(iphlp::kFamilyUnspec);
  // The index from the address list is the key GetIfEntry expects.
  const uint32_t index = all[Name(kLan)].ifIndex;
  // Counters are 32-bit and wrap: 5 GiB + 7 reads as 1 GiB + 7.
  ASSERT_EQ(model::AddAdapterTraffic(G(kLan), (5ull << 30) + 7, 1234), 0u);

  iphlp::IfRow row;
  // dwIndex is the input that selects the interface; the call fills in the rest.
  row.dwIndex = index;
  ASSERT_EQ(iphlp::GetIfEntry(row), 0u);
  EXPECT_EQ(row.dwIndex, index);
  // (5 << 30) + 7 is 5368709127; less 2^32 = 4294967296 that leaves 1073741831.
  EXPECT_EQ(row.dwInOctets, (1u << 30) + 7);
  EXPECT_EQ(row.dwOutOctets, 1234u);
  EXPECT_EQ(row.dwType, 6u);
  EXPECT_EQ(row.dwMtu, 1492u);
  EXPECT_EQ(row.dwSpeed, 1000000000u);
  EXPECT_EQ(row.dwPhysAddrLen, 6u);
  EXPECT_EQ(row.bPhysAddr[0], 0x08);
  EXPECT_EQ(row.bPhysAddr[5], 0xE3);
  EXPECT_EQ(row.dwOperStatus, iphlp::IF_OPER_STATUS_OPERATIONAL);
  EXPECT_EQ(row.bDescr, "Carte r\xc3\xa9seau AMD PCNET");

  // A fresh row, so that nothing from the LAN adapter can pass for an answer about this one.
  row = iphlp::IfRow();
  row.dwIndex = all[Name(kWifi)].ifIndex;
  ASSERT_EQ(iphlp::GetIfEntry(row), 0u);
  EXPECT_EQ(row.dwOperStatus, iphlp::IF_OPER_STATUS_DISCONNECTED);

  model::Adapter disabled;
  // The index has to come from the model, as the address list leaves disabled adapters out.
  ASSERT_EQ(model::GetAdapter(G(kDisabled), disabled), 0u);
  row = iphlp::IfRow();
  row.dwIndex = disabled.index;
  EXPECT_EQ(iphlp::GetIfEntry(row), 1168u);
  row.dwIndex = 0xFFFF;
  EXPECT_EQ(iphlp::GetIfEntry(row), 1168u);
  // Back to an index that worked above, so the 50 can only come from the armed fault.
  row.dwIndex = index;
  plat::test::FailNext("iphlp.GetIfEntry", 50);
  EXPECT_EQ(iphlp::GetIfEntry(row), 50u);
}

// The Linux backend describes the real interfaces as iproute2 shows them.
TEST_F(IpHelperTest, LinuxBackendAgreesWithIproute2) {
  std::string ip;
  if (kc::test::Run("ip -j addr show 2>/dev/null", &ip) != 0 || ip.empty()) {
    GTEST_SKIP() << "iproute2 is not available";
  }
  // index -> sorted IPv4 addresses, for the interfaces that are up.
  std::string expected;
  ASSERT_EQ(
      kc::test::RunPython(
          "import json,sys\n"
          "for i in json.loads(sys.argv[1]):\n"
          "  if 'UP' not in i.get('flags', []): continue\n"
          "  v4 = sorted(a['local'] for a in i.get('addr_info', []) if a['family'] == 'inet')\n"
          "  print(i['ifindex'], i.get('address', ''), ','.join(v4))\n",
          {ip}, &expected),
      0);

  ::setenv("KC_NET_BACKEND", "linux", 1);
  std::vector<iphlp::AdapterAddressesEntry> list;
  const uint32_t result = iphlp::GetAdaptersAddresses(iphlp::kFamilyUnspec, 0, list);
  ::unsetenv("KC_NET_BACKEND");
  // Checked only after the variable is unset: an ASSERT between the two calls would return early
  // and leave the backend switched for later tests.
  ASSERT_EQ(result, 0u);

  std::set<std::string> got;
  for (const auto& e : list) {
    std::vector<std::string> v4;
    for (const auto& a : e.unicast) {
      if (a.family != iphlp::kFamilyInet) continue;
      v4.push_back(std::to_string(a.bytes[0]) + "." + std::to_string(a.bytes[1]) + "." +
                   std::to_string(a.bytes[2]) + "." + std::to_string(a.bytes[3]));
    }
    std::sort(v4.begin(), v4.end());
    std::string mac;
    for (size_t i = 0; i < e.physicalAddress.size(); ++i) {
      // Room for the longest piece, a colon and two digits, with its terminator.
      char piece[4];
      std::snprintf(piece, sizeof piece, i ? ":%02x" : "%02x", e.physicalAddress[i]);
      mac += piece;
    }
    // iproute2 prints an all-zero address for the loopback where the list may have none.
    if (e.ifType == iphlp::IF_TYPE_SOFTWARE_LOOPBACK && mac.empty()) mac = "00:00:00:00:00:00";
    std::string joined;
    for (const auto& a : v4) joined += (joined.empty() ? "" : ",") + a;
    // The same layout as Python's print: index, MAC and comma-joined addresses, with single spaces
    // between.
    got.insert(std::to_string(e.ifIndex) + " " + mac + " " + joined);
  }
  // Sets, because the two sources may list the interfaces in different orders.
  std::set<std::string> want;
  std::istringstream lines(expected);
  for (std::string line; std::getline(lines, line);) {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    want.insert(line);
  }
  // An interface without IPv4 ends in a space on both sides, and one without a MAC too in two.
  // Both sides are trimmed alike before they are compared.
  std::set<std::string> trimmed;
  for (std::string g : got) {
    while (!g.empty() && g.back() == ' ') g.pop_back();
    trimmed.insert(g);
  }
  EXPECT_EQ(trimmed, want);
}

}  // namespace
