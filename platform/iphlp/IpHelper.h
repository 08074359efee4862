#pragma once
// IP Helper: the machine's network adapters as the two adapter lists of
// Windows (the older adapter-information list and the newer adapter-addresses
// list) and the interface rows with their counters.
//
// The entries are our own plain records holding what the family reads of
// the Windows entries; texts are UTF-8 where Windows keeps narrow text
// (adapter names, descriptions of the information list, address texts) and
// wide where Windows keeps wide text. Every call reads the source afresh.
//
// The source is the machine model (platform/model), so an adapter's GUID,
// index and addresses are the same as in the connections folder and the
// registry; where the model uses its Linux backend the entries describe the
// real adapters.
//
// What Windows leaves out, we leave out: disabled adapters are in neither
// list; the software loopback interface (type 24) and tunnel adapters are in
// the adapter-addresses list only; the adapter-information list holds IPv4
// data only.
//
// Results are Windows error numbers: 0, 232 (ERROR_NO_DATA: the
// adapter-information list is empty), 1168 (no interface with that index),
// or the injected code.
//
// Faults honoured (plat::test::FailNext): "iphlp.GetAdaptersInfo",
// "iphlp.GetAdaptersAddresses", "iphlp.GetIfEntry".

#include <cstdint>
#include <string>
#include <vector>

#include "platform/core/Guid.h"

namespace plat::iphlp {

constexpr uint32_t kNoData = 232;  // ERROR_NO_DATA

// Interface types (the IANA numbers Windows uses).
constexpr uint32_t IF_TYPE_OTHER = 1;
constexpr uint32_t IF_TYPE_ETHERNET_CSMACD = 6;
constexpr uint32_t IF_TYPE_PPP = 23;
constexpr uint32_t IF_TYPE_SOFTWARE_LOOPBACK = 24;
constexpr uint32_t IF_TYPE_IEEE80211 = 71;
constexpr uint32_t IF_TYPE_TUNNEL = 131;
constexpr uint32_t IF_TYPE_IEEE1394 = 144;
constexpr uint32_t IF_TYPE_WWANPP = 243;

// Operational status of the adapter-addresses list (IF_OPER_STATUS).
constexpr uint32_t IfOperStatusUp = 1;
constexpr uint32_t IfOperStatusDown = 2;

// Address families, with the Windows numbers (AF_UNSPEC, AF_INET, AF_INET6).
constexpr uint16_t kFamilyUnspec = 0;
constexpr uint16_t kFamilyInet = 2;
constexpr uint16_t kFamilyInet6 = 23;

// The entry length of the adapter-addresses list: the layout of Windows
// Vista and later carries the fields from the link speeds on; the older
// layout (Windows XP) does not.
constexpr uint32_t kAddressesLengthVista = 376;
constexpr uint32_t kAddressesLengthXp = 144;

// Flags of the adapter-addresses list's entries.
constexpr uint32_t IP_ADAPTER_DHCP_ENABLED = 0x0004;

// One address of the adapter-information list: texts as "192.168.1.10".
struct IpAddrString {
  std::string ipAddress;
  std::string ipMask;
};

// One entry of the adapter-information list (IP_ADAPTER_INFO).
struct AdapterInfoEntry {
  std::string adapterName;       // braced upper-case GUID
  std::string description;       // UTF-8
  std::vector<uint8_t> address;  // physical address, up to 8 bytes
  uint32_t index = 0;
  uint32_t type = 0;  // MIB_IF_TYPE_*: 6 Ethernet, 71 802.11 (Vista and later), ...
  uint32_t dhcpEnabled = 0;
  bool hasCurrentIpAddress = false;  // the current-address pointer is set
  IpAddrString currentIpAddress;
  std::vector<IpAddrString> ipAddressList;
  std::vector<IpAddrString> gatewayList;
  std::vector<IpAddrString> dhcpServer;
  uint32_t haveWins = 0;
  std::vector<IpAddrString> primaryWinsServer;
  std::vector<IpAddrString> secondaryWinsServer;
  int64_t leaseObtained = 0;  // seconds since 1970
  int64_t leaseExpires = 0;
};

// A socket address: family 2 with 4 address bytes, family 23 with 16.
struct SocketAddress {
  uint16_t family = kFamilyUnspec;
  std::vector<uint8_t> bytes;
};

// One entry of the adapter-addresses list (IP_ADAPTER_ADDRESSES). The
// fields after `ipv6IfIndex` are set only when `length` is at least
// kAddressesLengthVista.
struct AdapterAddressesEntry {
  uint32_t length = kAddressesLengthVista;
  uint32_t ifIndex = 0;
  std::string adapterName;  // braced upper-case GUID
  std::vector<SocketAddress> unicast;
  std::vector<SocketAddress> anycast;
  std::vector<SocketAddress> multicast;
  std::vector<SocketAddress> dnsServer;
  std::wstring dnsSuffix;
  std::wstring description;
  std::wstring friendlyName;  // the connection's name
  std::vector<uint8_t> physicalAddress;
  uint32_t flags = 0;
  uint32_t mtu = 0;
  uint32_t ifType = 0;
  uint32_t operStatus = 0;
  uint32_t ipv6IfIndex = 0;
  uint64_t transmitLinkSpeed = 0;  // bits per second
  uint64_t receiveLinkSpeed = 0;
  uint64_t luid = 0;
  SocketAddress dhcpv4Server;
  uint32_t compartmentId = 0;
  Guid networkGuid{};
  uint32_t connectionType = 0;
  uint32_t tunnelType = 0;
};

// One interface row (MIB_IFROW). The octet and packet counters are 32-bit
// and wrap as Windows' do.
struct IfRow {
  std::wstring wszName;
  uint32_t dwIndex = 0;
  uint32_t dwType = 0;
  uint32_t dwMtu = 0;
  uint32_t dwSpeed = 0;
  uint32_t dwPhysAddrLen = 0;
  uint8_t bPhysAddr[8] = {};
  uint32_t dwAdminStatus = 0;
  uint32_t dwOperStatus = 0;
  uint32_t dwLastChange = 0;
  uint32_t dwInOctets = 0;
  uint32_t dwInUcastPkts = 0;
  uint32_t dwInNUcastPkts = 0;
  uint32_t dwInDiscards = 0;
  uint32_t dwInErrors = 0;
  uint32_t dwInUnknownProtos = 0;
  uint32_t dwOutOctets = 0;
  uint32_t dwOutUcastPkts = 0;
  uint32_t dwOutNUcastPkts = 0;
  uint32_t dwOutDiscards = 0;
  uint32_t dwOutErrors = 0;
  uint32_t dwOutQLen = 0;
  std::string bDescr;
};

// MIB_IFROW operational status.
constexpr uint32_t IF_OPER_STATUS_NON_OPERATIONAL = 0;
constexpr uint32_t IF_OPER_STATUS_UNREACHABLE = 1;
constexpr uint32_t IF_OPER_STATUS_DISCONNECTED = 2;
constexpr uint32_t IF_OPER_STATUS_CONNECTING = 3;
constexpr uint32_t IF_OPER_STATUS_CONNECTED = 4;
constexpr uint32_t IF_OPER_STATUS_OPERATIONAL = 5;

// The adapter-information list, in the platform's order (replaces `out`).
uint32_t GetAdaptersInfo(std::vector<AdapterInfoEntry>& out);

// The adapter-addresses list (replaces `out`). `family` kFamilyUnspec gives
// IPv4 and IPv6 addresses, kFamilyInet or kFamilyInet6 only those (87 for
// any other). `flags` as
// Windows' GAA_FLAG_* (0 gives everything the family reads).
uint32_t GetAdaptersAddresses(uint32_t family, uint32_t flags,
                              std::vector<AdapterAddressesEntry>& out);

// The interface row of `row.dwIndex`.
uint32_t GetIfEntry(IfRow& row);

}  // namespace plat::iphlp
