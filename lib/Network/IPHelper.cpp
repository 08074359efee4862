// Turns the platform's two adapter lists into records that hold their own texts, address lists and
// numbers. CManager fetches a list into a local vector and builds a record from each entry it
// keeps. The record constructors convert and format the values through the helpers at the top; for
// an adapter of the platform's Ethernet type they also call ClassifyAdapter, which combines the
// registry's MediaSubType with words found in the adapter's names. No state is kept here between
// calls, so they need no order.
#define KC_SOURCE_FILE L"..\\..\\Network\\IPHelper"

#include "lib/Network/IPHelper.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/format.hpp>

#include "lib/Logging/Logger.h"
#include "lib/Registry/Registry.h"
#include "lib/String/String.h"

namespace KC::Network::IPHelper {

namespace {

// MediaSubType values that ClassifyAdapter knows. Any other value, 0 included, matches no rule,
// and the names alone then decide.
constexpr uint32_t kMediaSubTypeWireless = 2;
constexpr uint32_t kMediaSubTypeBluetooth = 7;
constexpr uint32_t kMediaSubTypeMobileBroadband = 9;

// Case is ignored, so L"virtual" is also found in "My Virtual Adapter".
bool Contains(const std::wstring& text, const wchar_t* part) {
  return boost::algorithm::icontains(text, std::wstring(part));
}

std::wstring FromUtf8(const std::string& text) {
  return KC::String::StringToWString(KC::String::kUtf8CodePage, text);
}

// The address lists of the adapter-information list: address and mask,
// without empty and "0.0.0.0" addresses.
AddressList InfoList(const std::vector<plat::iphlp::IpAddrString>& chain) {
  AddressList list;
  for (const auto& element : chain) {
    StringPair pair(FromUtf8(element.ipAddress), FromUtf8(element.ipMask));
    if (pair.First.empty() || pair.First == L"0.0.0.0") continue;
    list.push_back(pair);
  }
  return list;
}

// "%i.%i.%i.%i" of an IPv4 socket address (bytes read unsigned); empty for
// any other address.
std::wstring SocketAddressText(const plat::iphlp::SocketAddress& address) {
  // The size test guards the four indexed reads below.
  if (address.family != plat::iphlp::kFamilyInet || address.bytes.size() < 4) return std::wstring();
  return (boost::wformat(L"%i.%i.%i.%i") % static_cast<int>(address.bytes[0]) %
          static_cast<int>(address.bytes[1]) % static_cast<int>(address.bytes[2]) %
          static_cast<int>(address.bytes[3]))
      .str();
}

// An IPv6 address comes back as empty text and is dropped, so an adapter with IPv6 addresses alone
// gets empty lists.
AddressList AddressesList(const std::vector<plat::iphlp::SocketAddress>& chain) {
  AddressList list;
  for (const auto& element : chain) {
    std::wstring text = SocketAddressText(element);
    if (text.empty() || text == L"0.0.0.0") continue;
    list.emplace_back(text, std::wstring());
  }
  return list;
}

}  // namespace

std::wstring FormatPhysicalAddress(const uint8_t* bytes, size_t count) {
  // printf's "%.2X-" for every byte but the last, "%.2X" for the last
  // (Boost.Format takes no precision for numbers: a width filled with zeros
  // gives the same two digits).
  std::wstring text;
  // For the bytes 00 1A 2B, i = 0 and 1 take the form with the dash and i = 2 the bare one:
  // "00-1A-2B". With count 0 the loop does not run and bytes is not read.
  for (size_t i = 0; i < count; ++i) {
    text += (boost::wformat(i + 1 < count ? L"%02X-" : L"%02X") % static_cast<unsigned>(bytes[i]))
                .str();
  }
  return text;
}

uint32_t GetMediaSubType(const std::wstring& guidText) {
  // guidText goes into the path unchanged, so it must bring its own braces, as AdapterName does.
  std::wstring path =
      L"SYSTEM\\CurrentControlSet\\Control\\Network\\{4D36E972-E325-11CE-BFC1-08002BE10318}\\" +
      guidText + L"\\Connection";
  return KC::Registry::DWORD(KC::Registry::HKLM, path, L"MediaSubType").Get();
}

int ClassifyAdapter(int startType, const std::wstring& guidText, const std::wstring& name,
                    const std::wstring& secondName, bool connectionsFolder) {
  // The rules are separate ifs, not a chain, so their order is their priority: "Bluetooth Virtual
  // Adapter", starting at 6, becomes 1001 and then 53.
  int type = startType;
  // Every rule that looks at MediaSubType reads it afresh.
  if (GetMediaSubType(guidText) == kMediaSubTypeWireless) type = kTypeWireless;
  if (GetMediaSubType(guidText) == kMediaSubTypeMobileBroadband ||
      Contains(name, L"GlobeTrotter") ||
      (Contains(name, L"Ericsson") && Contains(secondName, L"Mobile Broadband")) ||
      (Contains(name, L"Ericsson") && Contains(name, L"Network Adapter")) ||
      Contains(name, L"HUAWEI Mobile Connect - 3G Network Card") ||
      Contains(name, L"ZTE Wireless Ethernet Adapter") || Contains(name, L"Qualcomm Gobi") ||
      Contains(name, L"Novatel Wireless Network Adapter")) {
    type = kTypeMobileBroadband;
  }
  // Without connectionsFolder the registry is not asked here, and only the name can give
  // Bluetooth.
  if (Contains(name, L"bluetooth") ||
      (connectionsFolder && GetMediaSubType(guidText) == kMediaSubTypeBluetooth)) {
    type = kTypeBluetooth;
  }
  if (Contains(name, L"virtual") || Contains(name, L"TAP-Win32 Adapter") ||
      Contains(name, L"Comodo Unite Adapter") || Contains(name, L"VPN") ||
      Contains(name, L"Microsoft TV/Video Connection")) {
    type = kTypeVirtual;
  }
  // These are plain substring tests: "1394" inside a longer number in the name matches too.
  if (Contains(name, L"1394")) type = kTypeIeee1394;
  if (Contains(name, L"Apple Mobile Device")) type = kTypeAppleMobileDevice;
  return type;
}

AdapterInfo::AdapterInfo(const plat::iphlp::AdapterInfoEntry& entry) {
  Filled = true;
  AdapterName = FromUtf8(entry.adapterName);
  Description = FromUtf8(entry.description);
  Type = entry.type;
  // Other types are kept without a registry read. AdapterName and Description must be set before
  // this point, because the rules read them.
  if (Type == plat::iphlp::IF_TYPE_ETHERNET_CSMACD) {
    Type = static_cast<uint32_t>(
        ClassifyAdapter(static_cast<int>(Type), AdapterName, Description, Description));
  }
  DhcpEnabled = entry.dhcpEnabled == 1;
  HaveWins = entry.haveWins == 1;
  LeaseObtained = entry.leaseObtained;
  LeaseExpires = entry.leaseExpires;
  PhysicalAddress = FormatPhysicalAddress(entry.address.data(), entry.address.size());
  if (entry.hasCurrentIpAddress) CurrentIpAddress = InfoList({entry.currentIpAddress});
  DhcpServer = InfoList(entry.dhcpServer);
  GatewayList = InfoList(entry.gatewayList);
  IpAddressList = InfoList(entry.ipAddressList);
  PrimaryWinsServer = InfoList(entry.primaryWinsServer);
  SecondaryWinsServer = InfoList(entry.secondaryWinsServer);
  Index = entry.index;
  // dwIndex selects the row to fill and so must be set before the call. After a failure the row is
  // built afresh, so nothing the call wrote remains, and the index is put back.
  IfRow = MIB_IFROW();
  IfRow.dwIndex = entry.index;
  if (plat::iphlp::GetIfEntry(IfRow) != 0) {
    IfRow = MIB_IFROW();
    IfRow.dwIndex = entry.index;
  }
}

AdapterAddresses::AdapterAddresses(const plat::iphlp::AdapterAddressesEntry& entry) {
  Filled = true;
  AdapterName = FromUtf8(entry.adapterName);
  Description = entry.description;
  IfType = entry.ifType;
  if (IfType == plat::iphlp::IF_TYPE_ETHERNET_CSMACD) {
    IfType = static_cast<uint32_t>(
        ClassifyAdapter(static_cast<int>(IfType), AdapterName, Description, Description));
  }
  IfIndex = entry.ifIndex;
  Flags = entry.flags;
  Mtu = entry.mtu;
  OperStatus = entry.operStatus;
  Ipv6IfIndex = entry.ipv6IfIndex;
  DnsSuffix = entry.dnsSuffix;
  FriendlyName = entry.friendlyName;
  // A shorter entry, from an older Windows, ends before these fields; they must not be read then
  // and keep their zero or empty defaults.
  if (entry.length >= plat::iphlp::kAddressesLengthVista) {
    TransmitLinkSpeed = entry.transmitLinkSpeed;
    ReceiveLinkSpeed = entry.receiveLinkSpeed;
    Luid = entry.luid;
    Dhcpv4Server.First = SocketAddressText(entry.dhcpv4Server);
    CompartmentId = entry.compartmentId;
    NetworkGuid = entry.networkGuid;
    ConnectionType = entry.connectionType;
    TunnelType = entry.tunnelType;
  }
  PhysicalAddress =
      FormatPhysicalAddress(entry.physicalAddress.data(), entry.physicalAddress.size());
  Unicast = AddressesList(entry.unicast);
  Anycast = AddressesList(entry.anycast);
  Multicast = AddressesList(entry.multicast);
  DnsServer = AddressesList(entry.dnsServer);
}

bool CManager::GetAdaptersInfo(std::vector<AdapterInfo>& adapters) {
  std::vector<plat::iphlp::AdapterInfoEntry> entries;
  const uint32_t result = plat::iphlp::GetAdaptersInfo(entries);
  if (result != 0) {
    KC::Logging::Logger().TraceCoreError(
        KC_HERE(L"KC::Network::IPHelper::CManager::GetAdaptersInfo"),
        KC::Logging::FailedCall(L"GetAdaptersInfo()", L"Return", result));
    return false;
  }
  // Building a record is more than a copy: it asks for the interface row and, for an Ethernet
  // adapter, reads MediaSubType twice.
  for (const auto& entry : entries) adapters.emplace_back(entry);
  return true;
}

bool CManager::GetAdapterAddresses(std::vector<AdapterAddresses>& adapters, uint32_t flags) {
  // Cleared before the platform is asked, so a failure leaves the caller an empty list;
  // GetAdaptersInfo leaves earlier records in place.
  adapters.clear();
  std::vector<plat::iphlp::AdapterAddressesEntry> entries;
  const uint32_t result = plat::iphlp::GetAdaptersAddresses(plat::iphlp::kFamilyUnspec, 0, entries);
  if (result != 0) {
    KC::Logging::Logger().TraceCoreWarning(
        KC_HERE(L"KC::Network::IPHelper::CManager::GetAdapterAddresses"),
        KC::Logging::FailedCall(L"GetAdaptersAddresses()", L"Return", result));
    return false;
  }
  for (const auto& entry : entries) {
    if (entry.ifType == plat::iphlp::IF_TYPE_SOFTWARE_LOOPBACK) continue;
    // The length is tested before tunnelType, which a shorter entry lacks; such an entry is kept.
    // With tunnelType 1, flags 0 skips the adapter and flags 2 or 3 keeps it.
    if ((flags & kIncludeTunnels) == 0 && entry.length >= plat::iphlp::kAddressesLengthVista &&
        entry.tunnelType != 0) {
      continue;
    }
    adapters.emplace_back(entry);
  }
  return true;
}

}  // namespace KC::Network::IPHelper
