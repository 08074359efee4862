// The model's rules: well-known GUIDs, the checks a changed state must
// pass, the fields the model keeps itself, the derived adapter fields and
// the changes between two states.

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cwctype>
#include <map>
#include <set>

#include "platform/core/Error.h"
#include "platform/model/Internal.h"

namespace plat::model {

// Checks and completes a changed state, then tells what changed. Normalize works in place on the
// new state: it refuses bad input and fills in driver keys, indexes, ids and masks, with the
// previous state at hand so that known devices and adapters keep their numbers. Derive computes
// the adapter fields that depend on the adapter's device, and Diff runs it on copies from both
// states before comparing them. Diff matches devices by instance id and adapters by GUID, so it
// relies on these being unique, which Normalize checks.
const Guid kClassPorts = {
    0x4D36E978, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
const Guid kClassModem = {
    0x4D36E96D, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
const Guid kClassCdrom = {
    0x4D36E965, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
// The same GUID is spelled out in the Network key path in RegistryMirror.cpp; the two must agree.
const Guid kClassNet = {
    0x4D36E972, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
const Guid kClassUsb = {
    0x36FC9E60, 0xC465, 0x11CF, {0x80, 0x56, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
const Guid kClassDiskDrive = {
    0x4D36E967, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
const Guid kClassBattery = {
    0x72631E54, 0x78A4, 0x11D0, {0xBC, 0xF7, 0x00, 0xAA, 0x00, 0xB7, 0xB3, 0x2A}};

// From here on these are interface classes, the kind InterfacePath puts at the end of a path, not
// the setup classes that appear in driver keys.
const Guid kInterfaceComPort = {
    0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};
const Guid kInterfaceModem = {
    0x2C7089AA, 0x2E0E, 0x11D1, {0xB1, 0x14, 0x00, 0xC0, 0x4F, 0xC2, 0xAA, 0xE4}};
const Guid kInterfaceCdrom = {
    0x53F56308, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
// Differs from the CD-ROM interface in the last digit of the first field alone.
const Guid kInterfaceDisk = {
    0x53F56307, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
const Guid kInterfaceNdisLan = {
    0xAD498944, 0x762F, 0x11D0, {0x8D, 0xCB, 0x00, 0xC0, 0x4F, 0xC3, 0x35, 0x8C}};
const Guid kInterfaceNet = {
    0xCAC88484, 0x7515, 0x4C03, {0x82, 0xE6, 0x71, 0xA8, 0x7A, 0xBA, 0xC3, 0x61}};
const Guid kInterfaceUsbDevice = {
    0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};

// Gives 38 upper-case characters with braces; with the terminator that fits the buffer of 40.
// Callers that need lower case pass the result through Lower.
std::wstring GuidText(const Guid& g) {
  wchar_t buf[40];
  std::swprintf(buf, 40, L"{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2,
                g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5],
                g.Data4[6], g.Data4[7]);
  return buf;
}

// Accepts 36 characters, or 38 with both braces, in either case of the hex digits. On failure out
// is left untouched.
bool ParseGuid(const std::wstring& text, Guid& out) {
  std::wstring t = text;
  if (t.size() == 38 && t.front() == L'{' && t.back() == L'}') t = t.substr(1, 36);
  if (t.size() != 36) return false;
  static const int kDashes[] = {8, 13, 18, 23};
  std::string hex;
  for (size_t i = 0; i < t.size(); ++i) {
    bool dash =
        std::find(std::begin(kDashes), std::end(kDashes), static_cast<int>(i)) != std::end(kDashes);
    if (dash) {
      if (t[i] != L'-') return false;
      continue;
    }
    // The ASCII check keeps the cast to char below from turning a wide character into a different
    // one, whatever iswxdigit accepts in the locale.
    if (!std::iswxdigit(t[i]) || t[i] > 0x7F) return false;
    hex += static_cast<char>(t[i]);
  }
  // Reads byte i from the digit pair at 2 * i. The first 16 digits belong to Data1 to Data3, so
  // Data4 starts at byte 8, which is digits 16 and 17.
  auto byte = [&](size_t i) {
    return static_cast<uint8_t>(std::stoul(hex.substr(i * 2, 2), nullptr, 16));
  };
  Guid g{};
  g.Data1 = static_cast<uint32_t>(std::stoul(hex.substr(0, 8), nullptr, 16));
  g.Data2 = static_cast<uint16_t>(std::stoul(hex.substr(8, 4), nullptr, 16));
  g.Data3 = static_cast<uint16_t>(std::stoul(hex.substr(12, 4), nullptr, 16));
  for (int i = 0; i < 8; ++i) g.Data4[i] = byte(8 + static_cast<size_t>(i));
  out = g;
  return true;
}

// ---------------------------------------------------------------- State lookups

Device* State::FindDevice(const std::wstring& instanceId) {
  // A linear search that ignores case. The pointer leads into the vector, so it no longer holds
  // once devices are added or removed; no match gives null.
  for (auto& d : devices)
    if (detail::SameText(d.instanceId, instanceId)) return &d;
  return nullptr;
}

const Device* State::FindDevice(const std::wstring& instanceId) const {
  // Dropping const is harmless here because the other overload changes nothing, and the result is
  // const again.
  return const_cast<State*>(this)->FindDevice(instanceId);
}

Adapter* State::FindAdapter(const Guid& guid) {
  for (auto& a : adapters)
    if (a.guid == guid) return &a;
  return nullptr;
}

const Adapter* State::FindAdapter(const Guid& guid) const {
  return const_cast<State*>(this)->FindAdapter(guid);
}

WifiInterface* State::FindWifiInterface(const Guid& guid) {
  for (auto& i : wifiInterfaces)
    if (i.guid == guid) return &i;
  return nullptr;
}

const WifiConnection* State::FindWifiConnection(const Guid& interfaceGuid) const {
  for (const auto& c : wifiConnections)
    if (c.interfaceGuid == interfaceGuid) return &c;
  return nullptr;
}

}  // namespace plat::model

namespace plat::model::detail {

// Converts one character at a time, so the length never changes; SameText relies on this when it
// compares sizes first.
std::wstring Lower(const std::wstring& text) {
  std::wstring out = text;
  for (auto& c : out) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  return out;
}

bool SameText(const std::wstring& a, const std::wstring& b) {
  // Lower(a) == Lower(b), character by character without copies: device
  // look-ups compare every interface path this way.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Equal characters skip the towlower calls, which pays off because most look-ups compare text
    // of the same case or of another length.
    if (a[i] != b[i] &&
        std::towlower(static_cast<wint_t>(a[i])) != std::towlower(static_cast<wint_t>(b[i])))
      return false;
  }
  return true;
}

std::wstring InterfacePath(const std::wstring& instanceId, const Guid& interfaceClass) {
  std::wstring id = instanceId;
  std::replace(id.begin(), id.end(), L'\\', L'#');
  return Lower(L"\\\\?\\" + id + L"#" + GuidText(interfaceClass));
}

uint32_t PrefixOfMask(const std::wstring& mask) {
  in_addr a{};
  std::string m(mask.begin(), mask.end());
  for (wchar_t c : mask)
    if (c > 0x7F) return 0;
  if (inet_pton(AF_INET, m.c_str(), &a) != 1) return 0;
  // Host order puts the first octet in the top bits, where the count begins.
  uint32_t bits = ntohl(a.s_addr);
  uint32_t n = 0;
  while (n < 32 && (bits & (0x80000000u >> n))) ++n;
  return n;
}

std::wstring MaskOfPrefix(uint32_t prefix) {
  if (prefix > 32) prefix = 32;
  // Shifting a 32-bit number by 32 is undefined in C++, so prefix 0 is handled apart. Prefix 20
  // shifts by 12 and gives 0xFFFFF000, or 255.255.240.0.
  uint32_t bits = prefix == 0 ? 0 : 0xFFFFFFFFu << (32 - prefix);
  wchar_t buf[20];
  std::swprintf(buf, 20, L"%u.%u.%u.%u", bits >> 24, (bits >> 16) & 0xFF, (bits >> 8) & 0xFF,
                bits & 0xFF);
  return buf;
}

namespace {

// "{class GUID in lower case}\NNNN", as SPDRP_DRIVER gives it.
std::wstring DriverKeyText(const Guid& setupClass, unsigned number) {
  // Four digits with leading zeros, so 3 gives "0003". The caller may try 10000 before it gives
  // up, and that still fits the buffer.
  wchar_t buf[8];
  std::swprintf(buf, 8, L"%04u", number);
  return Lower(GuidText(setupClass)) + L"\\" + buf;
}

bool ValidAddressText(const std::wstring& text) {
  std::string t;
  for (wchar_t c : text) {
    if (c > 0x7F) return false;
    t += static_cast<char>(c);
  }
  // Sixteen bytes hold an IPv6 address, the larger of the two forms.
  unsigned char buf[16];
  return inet_pton(AF_INET, t.c_str(), buf) == 1 || inet_pton(AF_INET6, t.c_str(), buf) == 1;
}

uint32_t NormalizeAddresses(std::vector<Address>& list) {
  for (auto& a : list) {
    if (!ValidAddressText(a.address)) return err::kInvalidParameter;
    if (a.IsV6()) {
      if (a.prefixLength > 128) return err::kInvalidParameter;
      continue;
    }
    if (!a.mask.empty()) {
      if (!ValidAddressText(a.mask) || a.mask.find(L':') != std::wstring::npos)
        return err::kInvalidParameter;
      if (a.prefixLength == 0) a.prefixLength = PrefixOfMask(a.mask);
    } else if (a.prefixLength != 0) {
      if (a.prefixLength > 32) return err::kInvalidParameter;
      a.mask = MaskOfPrefix(a.prefixLength);
    }
  }
  return err::kSuccess;
}

}  // namespace

// Completes s in place and returns kInvalidParameter at the first rule it breaks; s may be partly
// filled by then, so a caller should drop it on failure. The previous state is read for numbers to
// keep and is not changed.
uint32_t Normalize(const State& before, State& s) {
  if (s.adapterSource != "model" && s.adapterSource != "linux") return err::kInvalidParameter;

  // Devices: ids, interface paths, port names and driver keys.
  std::set<std::wstring> ids, paths, ports;
  std::set<std::wstring> usedKeys;
  // Collects the given driver keys before new ones are handed out, so a device early in the list
  // cannot be assigned a key that a later one already has.
  for (const auto& d : s.devices)
    if (!d.driverKey.empty() && !usedKeys.insert(Lower(d.driverKey)).second)
      return err::kInvalidParameter;
  for (auto& d : s.devices) {
    if (d.instanceId.empty() || d.instanceId.size() > 1000) return err::kInvalidParameter;
    if (!ids.insert(Lower(d.instanceId)).second) return err::kInvalidParameter;
    for (auto& i : d.interfaces) {
      if (i.path.empty()) i.path = InterfacePath(d.instanceId, i.interfaceClass);
      if (!paths.insert(Lower(i.path)).second) return err::kInvalidParameter;
    }
    // Only devices that are present compete for a port name; an absent device may keep "COM5"
    // while another one uses it.
    if (d.present && !d.portName.empty() && !ports.insert(Lower(d.portName)).second)
      return err::kInvalidParameter;
    if (d.driverKey.empty()) {
      // A device that comes without a driver key gets its earlier one back, unless its setup class
      // changed or the key is now taken. This keeps its class key in the registry the same.
      const Device* old = before.FindDevice(d.instanceId);
      if (old && !old->driverKey.empty() && old->setupClass == d.setupClass &&
          !usedKeys.count(Lower(old->driverKey))) {
        d.driverKey = old->driverKey;
      } else {
        // Takes the lowest free number within the class: with 0000 and 0002 in use the device gets
        // 0001. Numbers above 9999 are refused because the key has four digits.
        unsigned n = 0;
        while (usedKeys.count(Lower(DriverKeyText(d.setupClass, n)))) ++n;
        if (n > 9999) return err::kInvalidParameter;
        d.driverKey = DriverKeyText(d.setupClass, n);
      }
      usedKeys.insert(Lower(d.driverKey));
    }
  }

  // Adapters: GUIDs, devices, indexes, addresses.
  std::set<uint32_t> indexes;
  for (size_t i = 0; i < s.adapters.size(); ++i) {
    Adapter& a = s.adapters[i];
    if (a.guid == Guid{}) return err::kInvalidParameter;
    // GUIDs must be unique because FindAdapter returns the first match.
    for (size_t j = 0; j < i; ++j)
      if (s.adapters[j].guid == a.guid) return err::kInvalidParameter;
    // The device must be in the list but need not be present; Derive then makes the adapter
    // invisible.
    if (!a.deviceInstanceId.empty() && !s.FindDevice(a.deviceInstanceId))
      return err::kInvalidParameter;
    if (a.mac.size() > 8) return err::kInvalidParameter;
    // Index 0 means not assigned. An adapter known from before takes its old index; a new one
    // waits for the pass below, when the taken indexes are all known.
    if (a.index == 0) {
      const Adapter* old = before.FindAdapter(a.guid);
      if (old) a.index = old->index;
    }
    if (a.index != 0 && !indexes.insert(a.index).second) return err::kInvalidParameter;
    uint32_t rc = NormalizeAddresses(a.addresses);
    if (rc == err::kSuccess) rc = NormalizeAddresses(a.gateways);
    if (rc != err::kSuccess) return rc;
  }
  // New indexes start above the highest one in either state, and at 11 at the lowest. If the
  // adapter with index 14 was just removed, a new one gets 15, not the freed number.
  uint32_t next = 10;
  for (uint32_t x : indexes) next = std::max(next, x);
  for (const auto& a : before.adapters) next = std::max(next, a.index);
  for (auto& a : s.adapters)
    if (a.index == 0) a.index = ++next;

  // Wi-Fi.
  for (size_t i = 0; i < s.wifiInterfaces.size(); ++i) {
    if (s.wifiInterfaces[i].guid == Guid{}) return err::kInvalidParameter;
    for (size_t j = 0; j < i; ++j)
      if (s.wifiInterfaces[j].guid == s.wifiInterfaces[i].guid) return err::kInvalidParameter;
  }
  // As with the adapter indexes, both states count, so a new network does not take the id of one
  // that has just gone. With ids 3 and 0 in the list, the second becomes 4.
  uint64_t nextId = 0;
  for (const auto& n : before.wifiNetworks) nextId = std::max(nextId, n.id);
  for (const auto& n : s.wifiNetworks) nextId = std::max(nextId, n.id);
  std::set<uint64_t> networkIds;
  for (auto& n : s.wifiNetworks) {
    // An SSID has at most 32 bytes and a BSSID is a 6-byte MAC address.
    if (!s.FindWifiInterface(n.interfaceGuid) || n.ssid.size() > 32 || n.bssid.size() > 6)
      return err::kInvalidParameter;
    if (n.id == 0) n.id = ++nextId;
    if (!networkIds.insert(n.id).second) return err::kInvalidParameter;
  }
  for (size_t i = 0; i < s.wifiProfiles.size(); ++i) {
    const auto& p = s.wifiProfiles[i];
    if (!s.FindWifiInterface(p.interfaceGuid) || p.name.empty()) return err::kInvalidParameter;
    // A profile name must be unique within its interface; this comparison minds case.
    for (size_t j = 0; j < i; ++j)
      if (s.wifiProfiles[j].interfaceGuid == p.interfaceGuid && s.wifiProfiles[j].name == p.name)
        return err::kInvalidParameter;
  }
  for (size_t i = 0; i < s.wifiConnections.size(); ++i) {
    const auto& c = s.wifiConnections[i];
    if (!s.FindWifiInterface(c.interfaceGuid) || c.ssid.size() > 32) return err::kInvalidParameter;
    // One connection per interface, so the first match in FindWifiConnection is the sole one.
    for (size_t j = 0; j < i; ++j)
      if (s.wifiConnections[j].interfaceGuid == c.interfaceGuid) return err::kInvalidParameter;
  }
  return err::kSuccess;
}

// Fills the computed fields in place, so Desired and Diff pass copies. The state must be the one
// the adapter came from, since the device is looked up there.
void Derive(const State& s, Adapter& a) {
  const Device* d = a.deviceInstanceId.empty() ? nullptr : s.FindDevice(a.deviceInstanceId);
  // An adapter that names no device is always visible; one that names a device is visible while
  // that device is present.
  a.visible = a.deviceInstanceId.empty() || (d && d->present);
  // The device's problem code overrides the adapter's own enabled flag, which counts when no
  // device is found.
  a.effectiveEnabled = d ? d->problem == kProblemNone : a.enabled;
  // The order sets which cause is reported: missing hardware before disabled, disabled before a
  // lost medium, and the stored status if none applies.
  if (!a.visible)
    a.effectiveStatus = kStatusHardwareNotPresent;
  else if (!a.effectiveEnabled)
    a.effectiveStatus = kStatusHardwareDisabled;
  else if (!a.mediaConnected)
    a.effectiveStatus = kStatusMediaDisconnected;
  else
    a.effectiveStatus = a.status;
  a.effectiveOperStatus =
      a.visible && a.effectiveEnabled && a.mediaConnected ? a.operStatus : kOperDown;
  if (a.description.empty() && d) a.description = d->description;
  if (a.ipv6Index == 0) a.ipv6Index = a.index;
  // Follows the Windows NET_LUID layout: interface type in the top 16 bits, index in the next 24,
  // the low 24 left zero. Type 6 with index 11 gives 0x000600000B000000.
  a.luid = (static_cast<uint64_t>(a.ifType & 0xFFFF) << 48) |
           (static_cast<uint64_t>(a.index & 0xFFFFFF) << 24);
}

namespace {

Change Make(ChangeKind kind, const std::wstring& subject,
            const std::vector<DeviceInterface>& interfaces = {}) {
  Change c;
  c.kind = kind;
  c.subject = subject;
  c.interfaces = interfaces;
  return c;
}

// Blanks presence and problem code in its copy because Diff compares those two on their own.
std::string DeviceBody(Device d) {
  d.present = false;
  d.problem = 0;
  return Encode(d);
}

// The adapter's text without what AddressChanged covers.
std::string AdapterBody(Adapter a) {
  // Apart from the traffic counters, the fields cleared here must be the ones AddressBody copies.
  // A field cleared here but not copied there would change without being reported.
  a.addresses.clear();
  a.gateways.clear();
  a.dnsServers.clear();
  a.dnsSuffix.clear();
  a.dhcpEnabled = false;
  a.dhcpServer.clear();
  a.leaseObtained = a.leaseExpires = 0;
  a.hasWins = false;
  a.primaryWins.clear();
  a.secondaryWins.clear();
  a.hasNameServer = false;
  a.nameServer.clear();
  a.inOctets = a.outOctets = 0;  // traffic is no change of the adapter
  // The derived status is added to the text so that disabling the device counts as a change of the
  // adapter, even when the adapter's stored fields are the same.
  return Encode(a) + std::to_string(a.effectiveStatus) + "/" +
         std::to_string(a.effectiveOperStatus) + "/" + (a.effectiveEnabled ? "1" : "0");
}

// Starts from a default adapter and copies the address fields, so a difference elsewhere cannot
// show up in the text.
std::string AddressBody(const Adapter& a) {
  Adapter b;
  b.addresses = a.addresses;
  b.gateways = a.gateways;
  b.dnsServers = a.dnsServers;
  b.dnsSuffix = a.dnsSuffix;
  b.dhcpEnabled = a.dhcpEnabled;
  b.dhcpServer = a.dhcpServer;
  b.leaseObtained = a.leaseObtained;
  b.leaseExpires = a.leaseExpires;
  b.hasWins = a.hasWins;
  b.primaryWins = a.primaryWins;
  b.secondaryWins = a.secondaryWins;
  b.hasNameServer = a.hasNameServer;
  b.nameServer = a.nameServer;
  return Encode(b);
}

// Joins the encoded records of an interface in list order, each closed by a separator. The order
// matters: the same networks listed differently count as a change.
template <class T, class F>
std::map<std::wstring, std::string> PerInterface(const std::vector<T>& items, F guidOf) {
  std::map<std::wstring, std::string> out;
  for (const auto& i : items) out[GuidText(guidOf(i))] += Encode(i) + "\x1e";
  return out;
}

// Goes through the GUIDs of both maps, so an interface whose records all went, or are all new, is
// compared with empty text and reported once.
void Compare(const std::map<std::wstring, std::string>& a,
             const std::map<std::wstring, std::string>& b, ChangeKind kind,
             std::vector<Change>& out) {
  std::set<std::wstring> keys;
  for (const auto& e : a) keys.insert(e.first);
  for (const auto& e : b) keys.insert(e.first);
  for (const auto& k : keys) {
    auto x = a.find(k), y = b.find(k);
    std::string vx = x == a.end() ? std::string() : x->second;
    std::string vy = y == b.end() ? std::string() : y->second;
    if (vx != vy) out.push_back(Make(kind, k));
  }
}

}  // namespace

std::vector<Change> Diff(const State& before, const State& after) {
  std::vector<Change> out;

  // Devices, in the new platform order, then the ones that went.
  for (const auto& d : after.devices) {
    const Device* o = before.FindDevice(d.instanceId);
    if (!o) {
      // A device that is new to the list but absent has not arrived, so it is reported as changed.
      out.push_back(Make(d.present ? ChangeKind::kDeviceArrived : ChangeKind::kDeviceChanged,
                         d.instanceId, d.interfaces));
      continue;
    }
    // A change of presence is reported alone, whatever else differs. A removal carries the old
    // interfaces, since those are the ones that go away.
    if (o->present != d.present) {
      out.push_back(Make(d.present ? ChangeKind::kDeviceArrived : ChangeKind::kDeviceRemoved,
                         d.instanceId, d.present ? d.interfaces : o->interfaces));
      continue;
    }
    // Enabled and disabled stand for crossing between no problem and some problem. Going from one
    // problem code to another, or a change in an absent device, is reported as changed.
    if (d.present && (o->problem == kProblemNone) != (d.problem == kProblemNone))
      out.push_back(
          Make(d.problem == kProblemNone ? ChangeKind::kDeviceEnabled : ChangeKind::kDeviceDisabled,
               d.instanceId, d.interfaces));
    else if (o->problem != d.problem || DeviceBody(*o) != DeviceBody(d))
      out.push_back(Make(ChangeKind::kDeviceChanged, d.instanceId, d.interfaces));
  }
  // Dropping a device that was already absent is a change, not a second removal.
  for (const auto& o : before.devices) {
    if (after.FindDevice(o.instanceId)) continue;
    out.push_back(Make(o.present ? ChangeKind::kDeviceRemoved : ChangeKind::kDeviceChanged,
                       o.instanceId, o.interfaces));
  }

  // Adapters.
  for (Adapter a : after.adapters) {
    Derive(after, a);
    std::wstring subject = GuidText(a.guid);
    const Adapter* p = before.FindAdapter(a.guid);
    if (!p) {
      if (a.visible) out.push_back(Make(ChangeKind::kAdapterArrived, subject));
      continue;
    }
    Adapter o = *p;
    // Each copy is derived against its own state, so a device that went away makes the old adapter
    // visible and the new one not, which reads as a removal.
    Derive(before, o);
    if (o.visible != a.visible) {
      out.push_back(
          Make(a.visible ? ChangeKind::kAdapterArrived : ChangeKind::kAdapterRemoved, subject));
      continue;
    }
    if (!a.visible) continue;
    // The two texts cover different fields, so one adapter can be reported as changed in both
    // ways.
    if (AdapterBody(o) != AdapterBody(a)) out.push_back(Make(ChangeKind::kAdapterChanged, subject));
    if (AddressBody(o) != AddressBody(a)) out.push_back(Make(ChangeKind::kAddressChanged, subject));
  }
  for (Adapter o : before.adapters) {
    if (after.FindAdapter(o.guid)) continue;
    Derive(before, o);
    if (o.visible) out.push_back(Make(ChangeKind::kAdapterRemoved, GuidText(o.guid)));
  }

  // Wi-Fi, per interface.
  auto itf = [](const WifiInterface& i) { return i.guid; };
  auto owner = [](const auto& r) { return r.interfaceGuid; };
  Compare(PerInterface(before.wifiInterfaces, itf), PerInterface(after.wifiInterfaces, itf),
          ChangeKind::kWifiInterfaceChanged, out);
  Compare(PerInterface(before.wifiNetworks, owner), PerInterface(after.wifiNetworks, owner),
          ChangeKind::kWifiNetworksChanged, out);
  Compare(PerInterface(before.wifiProfiles, owner), PerInterface(after.wifiProfiles, owner),
          ChangeKind::kWifiProfilesChanged, out);
  Compare(PerInterface(before.wifiConnections, owner), PerInterface(after.wifiConnections, owner),
          ChangeKind::kWifiConnectionChanged, out);
  return out;
}

}  // namespace plat::model::detail
