#pragma once
// The machine's network adapters as IP Helper lists them, turned into
// self-contained records: KC::Network::IPHelper::AdapterInfo from the older
// adapter-information list, KC::Network::IPHelper::AdapterAddresses from the
// newer adapter-addresses list. Both refine the platform's Ethernet type (6)
// by the adapter type rules (ClassifyAdapter). Every call reads the platform
// afresh; nothing throws.

#include <cstdint>
#include <string>
#include <vector>

#include "lib/String/Guid.h"
#include "platform/iphlp/IpHelper.h"

namespace KC::Network::IPHelper {

using MIB_IFROW = plat::iphlp::IfRow;

// Adapter type codes.
constexpr int kTypeEthernet = 6;
constexpr int kTypeWireless = 71;
constexpr int kTypeMobileBroadband = 243;
constexpr int kTypeBluetooth = 1001;
constexpr int kTypeVirtual = 53;
constexpr int kTypeIeee1394 = 144;
constexpr int kTypeAppleMobileDevice = 1002;

// GetAdapterAddresses flag that keeps tunnel adapters.
constexpr uint32_t kIncludeTunnels = 2;

// An address and its mask (empty where the source has none).
class StringPair {
 public:
  StringPair() = default;
  StringPair(std::wstring first, std::wstring second)
      : First(std::move(first)), Second(std::move(second)) {}

  std::wstring First;   // the address
  std::wstring Second;  // the mask
};

using AddressList = std::vector<StringPair>;

// One entry of the adapter-information list.
class AdapterInfo {
 public:
  AdapterInfo() = default;
  explicit AdapterInfo(const plat::iphlp::AdapterInfoEntry& entry);

  bool Filled = false;
  std::wstring AdapterName;  // braced GUID
  std::wstring Description;
  std::wstring PhysicalAddress;  // "00-1A-2B-3C-4D-5E"
  uint32_t Index = 0;
  uint32_t Type = 0;
  bool DhcpEnabled = false;
  AddressList CurrentIpAddress;
  AddressList IpAddressList;
  AddressList GatewayList;
  AddressList DhcpServer;
  bool HaveWins = false;
  AddressList PrimaryWinsServer;
  AddressList SecondaryWinsServer;
  int64_t LeaseObtained = 0;
  int64_t LeaseExpires = 0;
  MIB_IFROW IfRow;  // zeroed when GetIfEntry fails
};

// One entry of the adapter-addresses list. Address texts only (IPv4).
class AdapterAddresses {
 public:
  AdapterAddresses() = default;
  explicit AdapterAddresses(const plat::iphlp::AdapterAddressesEntry& entry);

  bool Filled = false;
  uint32_t IfIndex = 0;
  std::wstring AdapterName;
  AddressList Unicast;
  AddressList Anycast;
  AddressList Multicast;
  AddressList DnsServer;
  std::wstring DnsSuffix;
  std::wstring Description;
  std::wstring FriendlyName;
  std::wstring PhysicalAddress;
  uint32_t Flags = 0;
  uint32_t Mtu = 0;
  uint32_t IfType = 0;
  uint32_t OperStatus = 0;
  uint32_t Ipv6IfIndex = 0;
  // From here on only from the entries of Windows Vista and later.
  uint64_t TransmitLinkSpeed = 0;
  uint64_t ReceiveLinkSpeed = 0;
  uint64_t Luid = 0;
  StringPair Dhcpv4Server;
  uint32_t CompartmentId = 0;
  KC::GUID NetworkGuid{};
  uint32_t ConnectionType = 0;
  uint32_t TunnelType = 0;
};

class CManager {
 public:
  // Appends one record per adapter, in the platform's order; false (logged,
  // the list keeps what it had) when the platform fails.
  static bool GetAdaptersInfo(std::vector<AdapterInfo>& adapters);
  // Clears the list, then appends one record per adapter, leaving out the
  // software loopback and, without kIncludeTunnels in `flags`, tunnel
  // adapters; false (logged) when the platform fails.
  static bool GetAdapterAddresses(std::vector<AdapterAddresses>& adapters, uint32_t flags);
};

// The adapter's "MediaSubType" (0 when absent), read from HKLM under
// "SYSTEM\CurrentControlSet\Control\Network\{4D36E972-...}\<guid>\Connection".
uint32_t GetMediaSubType(const std::wstring& guidText);

// The adapter type rules: from `startType`, the adapter's MediaSubType (read
// with `guidText` for every rule that uses it) and its names, a later rule
// winning over an earlier one. `connectionsFolder` selects the variant of the
// adapter inventory, where MediaSubType 7 also means Bluetooth.
int ClassifyAdapter(int startType, const std::wstring& guidText, const std::wstring& name,
                    const std::wstring& secondName, bool connectionsFolder = false);

// "%.2X-" for every byte but the last, "%.2X" for the last; empty for none.
std::wstring FormatPhysicalAddress(const uint8_t* bytes, size_t count);

}  // namespace KC::Network::IPHelper
