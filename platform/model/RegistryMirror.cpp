// The registry values Windows keeps for devices and adapters, written from
// the model (the list is in Model.h).
//
// The store remembers what the model wrote last ("owned"); a change writes
// the values whose data differs from that, deletes the values the model no
// longer wants, and removes keys that are left empty (up to a fixed root:
// the Enum tree, the class key, the Network class key, the Tcpip
// Interfaces key, SERIALCOMM). Values of those keys that something else
// wrote (the installer's "TcpWindowSize", say) are left alone, and a key
// that still holds them stays.

#include <algorithm>
#include <cwchar>
#include <map>
#include <set>

#include "platform/core/Error.h"
#include "platform/cp/CodePage.h"
#include "platform/model/Internal.h"
#include "platform/reg/Registry.h"
#include "platform/reg/System.h"

namespace plat::model::detail {

namespace {

// Makes the registry match the model. SyncRegistry builds the full set of wanted values from the
// state, loads the set recorded by the last run from the owned table, and works on the difference:
// writes first, then deletes, then the pruning of emptied keys, and the new record last. Both sets
// are held in Values, so a value is found again whatever the case of its path or name. The record
// is replaced after the registry work, so an error in that work leaves the old record for the next
// run to compare with.
const wchar_t kEnum[] = L"SYSTEM\\CurrentControlSet\\Enum";
const wchar_t kClass[] = L"SYSTEM\\CurrentControlSet\\Control\\Class";
const wchar_t kNetwork[] =
    L"SYSTEM\\CurrentControlSet\\Control\\Network\\{4D36E972-E325-11CE-BFC1-08002BE10318}";
const wchar_t kTcpip[] = L"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces";
const wchar_t kSerialComm[] = L"HARDWARE\\DEVICEMAP\\SERIALCOMM";

// The data is kept as the raw bytes that go to the registry. Two values are equal when type and
// bytes both match, so the same text as REG_SZ and as REG_EXPAND_SZ counts as a change.
struct Value {
  uint32_t type = reg::kSz;
  std::string data;
  bool operator==(const Value& o) const { return type == o.type && data == o.data; }
  bool operator!=(const Value& o) const { return !(*this == o); }
};

// (key path, value name) -> value, compared without regard to case as the
// registry does; the names as written are kept beside.
class Values {
 public:
  struct Entry {
    std::wstring path;
    std::wstring name;
    Value value;
  };
  // Finds or adds the entry by lower-case path and name, then takes over the caller's spelling. A
  // second write that differs in case replaces the first: "DriverDesc" followed by "driverdesc"
  // leaves one entry, spelled "driverdesc". The caller assigns the data through the returned
  // reference.
  Value& operator[](const std::pair<std::wstring, std::wstring>& k) {
    Entry& e = m_map[{Lower(k.first), Lower(k.second)}];
    e.path = k.first;
    e.name = k.second;
    return e.value;
  }
  const Entry* Find(const Entry& other) const {
    auto it = m_map.find({Lower(other.path), Lower(other.name)});
    return it == m_map.end() ? nullptr : &it->second;
  }
  // The pointers lead into the map's nodes, so they hold while this object lives and the entries
  // stay. The order is by lower-case path, then by name.
  std::vector<const Entry*> All() const {
    std::vector<const Entry*> out;
    for (const auto& e : m_map) out.push_back(&e.second);
    return out;
  }

 private:
  std::map<std::pair<std::wstring, std::wstring>, Entry> m_map;
};

Value Sz(const std::wstring& text) {
  return Value{reg::kSz, reg::EncodeString(text)};
}

// The two zero bytes are the one UTF-16 zero that closes the list; an empty list is stored as just
// these two bytes.
Value MultiSz(const std::vector<std::wstring>& lines) {
  std::string data;
  for (const auto& l : lines) data += reg::EncodeString(l);
  data += std::string(2, '\0');
  return Value{reg::kMultiSz, data};
}

// Stores the number in little-endian order whatever the host's order: 0x12345678 becomes the bytes
// 78 56 34 12.
Value Dword(uint32_t v) {
  std::string data(4, '\0');
  for (int i = 0; i < 4; ++i)
    data[static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return Value{reg::kDword, data};
}

// The type decides which field of the RegValue counts: number for a DWORD, text for the string
// types, and bytes, unchanged, for the rest.
Value OfRegValue(const RegValue& r) {
  switch (r.type) {
    case reg::kDword:
      return Dword(r.number);
    case reg::kMultiSz: {
      std::vector<std::wstring> lines;
      size_t start = 0;
      // Splits the text at newlines. Empty text gives no lines, "a\nb" gives two, and "a\n" gives
      // "a" and an empty line, because start may equal the size on the last pass.
      while (start <= r.text.size() && !r.text.empty()) {
        size_t nl = r.text.find(L'\n', start);
        lines.push_back(r.text.substr(start, nl == std::wstring::npos ? nl : nl - start));
        if (nl == std::wstring::npos) break;
        start = nl + 1;
      }
      return MultiSz(lines);
    }
    case reg::kSz:
    case reg::kExpandSz:
      return Value{r.type, reg::EncodeString(r.text)};
    default:
      return Value{r.type, r.bytes};
  }
}

std::wstring Join(const std::vector<std::wstring>& items, const std::wstring& sep) {
  std::wstring out;
  for (size_t i = 0; i < items.size(); ++i) out += (i ? sep : L"") + items[i];
  return out;
}

// "\Device\Serial5" for "COM5".
std::wstring SerialDeviceName(const Device& d) {
  // A name set on the device wins. Otherwise the digits of the port name are used, so "COM12"
  // gives "\Device\Serial12"; a port name without digits is appended whole.
  if (!d.serialDeviceName.empty()) return d.serialDeviceName;
  std::wstring digits;
  for (wchar_t c : d.portName)
    if (c >= L'0' && c <= L'9') digits += c;
  return L"\\Device\\Serial" + (digits.empty() ? d.portName : digits);
}

// Adds the device's values under its Enum key, its class key and SERIALCOMM. An empty optional
// field adds no value rather than an empty one, so SyncRegistry deletes the value once the field
// is cleared.
void DeviceValues(const State& s, const Device& d, Values& v) {
  std::wstring enumKey = std::wstring(kEnum) + L"\\" + d.instanceId;
  v[{enumKey, L"DeviceDesc"}] = Sz(d.description);
  if (!d.friendlyName.empty()) v[{enumKey, L"FriendlyName"}] = Sz(d.friendlyName);
  if (!d.hardwareIds.empty()) v[{enumKey, L"HardwareID"}] = MultiSz(d.hardwareIds);
  if (!d.compatibleIds.empty()) v[{enumKey, L"CompatibleIDs"}] = MultiSz(d.compatibleIds);
  if (!d.manufacturer.empty()) v[{enumKey, L"Mfg"}] = Sz(d.manufacturer);
  if (!d.service.empty()) v[{enumKey, L"Service"}] = Sz(d.service);
  // The GUID is lower case as a value here but upper case in the class key path below.
  v[{enumKey, L"ClassGUID"}] = Sz(Lower(GuidText(d.setupClass)));
  v[{enumKey, L"Driver"}] = Sz(d.driverKey);
  if (!d.portName.empty()) v[{enumKey + L"\\Device Parameters", L"PortName"}] = Sz(d.portName);

  // The class key: "{CLASS GUID}\NNNN" as Windows names it.
  size_t sep = d.driverKey.find(L'\\');
  // Takes the part after the backslash, so "{...}\0003" gives "0003"; a driver key without a
  // backslash is used whole.
  std::wstring number = sep == std::wstring::npos ? d.driverKey : d.driverKey.substr(sep + 1);
  std::wstring classKey = std::wstring(kClass) + L"\\" + GuidText(d.setupClass) + L"\\" + number;
  v[{classKey, L"DriverDesc"}] = Sz(d.description);
  if (!d.providerName.empty()) v[{classKey, L"ProviderName"}] = Sz(d.providerName);
  if (!d.driverVersion.empty()) v[{classKey, L"DriverVersion"}] = Sz(d.driverVersion);
  if (!d.driverDate.empty()) v[{classKey, L"DriverDate"}] = Sz(d.driverDate);
  std::wstring matching = d.matchingDeviceId;
  // Without a matching id of its own, the device is taken to match by its first hardware id, in
  // lower case.
  if (matching.empty() && !d.hardwareIds.empty()) matching = Lower(d.hardwareIds.front());
  if (!matching.empty()) v[{classKey, L"MatchingDeviceId"}] = Sz(matching);
  // Links the class key to the network adapter that names this device; the first match counts.
  for (const auto& a : s.adapters) {
    if (SameText(a.deviceInstanceId, d.instanceId)) {
      v[{classKey, L"NetCfgInstanceId"}] = Sz(GuidText(a.guid));
      break;
    }
  }
  // Comes after the fixed values, so a class value of the same name, such as "DriverDesc",
  // replaces the one set above.
  for (const auto& r : d.classValues)
    if (!r.name.empty()) v[{classKey, r.name}] = OfRegValue(r);

  // SERIALCOMM lists ports in working order: the value's name is the serial device, its data the
  // port name. A device with a problem adds no entry, so its port drops out of the list at the
  // next sync.
  if (!d.portName.empty() && d.problem == kProblemNone)
    v[{kSerialComm, SerialDeviceName(d)}] = Sz(d.portName);
}

void AdapterValues(const Adapter& a, Values& v) {
  std::wstring guid = GuidText(a.guid);
  std::wstring conn = std::wstring(kNetwork) + L"\\" + guid + L"\\Connection";
  v[{conn, L"Name"}] = Sz(a.connectionName);
  if (!a.deviceInstanceId.empty()) v[{conn, L"PnpInstanceID"}] = Sz(a.deviceInstanceId);
  if (a.mediaSubType != 0) v[{conn, L"MediaSubType"}] = Dword(a.mediaSubType);
  // An adapter without IP keeps its Connection values but gets no Tcpip key.
  if (!a.ipEnabled) return;

  std::wstring tcp = std::wstring(kTcpip) + L"\\" + guid;
  std::vector<std::wstring> ips, masks, gateways;
  for (const auto& x : a.addresses) {
    // These values are IPv4 lists. Address and mask are pushed together, so entry N of one list
    // belongs to entry N of the other.
    if (x.IsV6()) continue;
    ips.push_back(x.address);
    masks.push_back(x.mask.empty() ? MaskOfPrefix(x.prefixLength) : x.mask);
  }
  for (const auto& g : a.gateways)
    if (!g.IsV6()) gateways.push_back(g.address);

  v[{tcp, L"EnableDHCP"}] = Dword(a.dhcpEnabled ? 1 : 0);
  if (a.dhcpEnabled) {
    v[{tcp, L"IPAddress"}] = MultiSz({L"0.0.0.0"});
    v[{tcp, L"SubnetMask"}] = MultiSz({L"0.0.0.0"});
    v[{tcp, L"DefaultGateway"}] = MultiSz({});
    v[{tcp, L"DhcpIPAddress"}] = Sz(ips.empty() ? L"0.0.0.0" : ips.front());
    v[{tcp, L"DhcpSubnetMask"}] = Sz(masks.empty() ? L"0.0.0.0" : masks.front());
    v[{tcp, L"DhcpServer"}] = Sz(a.dhcpServer);
    v[{tcp, L"DhcpDefaultGateway"}] = MultiSz(gateways);
    v[{tcp, L"DhcpNameServer"}] = Sz(Join(a.dnsServers, L" "));
    v[{tcp, L"LeaseObtainedTime"}] = Dword(static_cast<uint32_t>(a.leaseObtained));
    v[{tcp, L"LeaseTerminatesTime"}] = Dword(static_cast<uint32_t>(a.leaseExpires));
  } else {
    v[{tcp, L"IPAddress"}] = MultiSz(ips.empty() ? std::vector<std::wstring>{L"0.0.0.0"} : ips);
    v[{tcp, L"SubnetMask"}] =
        MultiSz(masks.empty() ? std::vector<std::wstring>{L"0.0.0.0"} : masks);
    v[{tcp, L"DefaultGateway"}] = MultiSz(gateways);
  }
  // Without hasNameServer the value is absent, which differs from present but empty. When it is
  // set and empty, a static adapter falls back to its DNS servers joined by commas, while a DHCP
  // adapter keeps the empty text.
  if (a.hasNameServer) {
    std::wstring text = a.nameServer;
    if (text.empty() && !a.dhcpEnabled) text = Join(a.dnsServers, L",");
    v[{tcp, L"NameServer"}] = Sz(text);
  }
}

Values Desired(const State& s) {
  Values v;
  for (const auto& d : s.devices)
    if (d.present) DeviceValues(s, d, v);
  // Works on a copy because Derive fills fields in the adapter, and visible is not known before it
  // has run.
  for (Adapter a : s.adapters) {
    Derive(s, a);
    if (a.visible) AdapterValues(a, v);
  }
  return v;
}

// The root below which empty keys are removed for a key path; empty when
// the path is none of the model's.
std::wstring PruneRoot(const std::wstring& path) {
  auto under = [&](const std::wstring& root) {
    // The character after the root must be a backslash, so a sibling key whose name merely starts
    // like the root does not match, and neither does the root itself.
    return path.size() > root.size() && SameText(path.substr(0, root.size()), root) &&
           path[root.size()] == L'\\';
  };
  if (under(kEnum)) return kEnum;
  if (under(kNetwork)) return kNetwork;
  if (under(kTcpip)) return kTcpip;
  if (under(kClass)) {
    // Keep the class key itself: Class\{GUID}.
    size_t sep = path.find(L'\\', wcslen(kClass) + 1);
    // For "Class\{GUID}\0003" the root is "Class\{GUID}". A path that stops at the GUID gives an
    // empty root, so PruneKey leaves it alone.
    return sep == std::wstring::npos ? std::wstring() : path.substr(0, sep);
  }
  return std::wstring();
}

// Creates the key if needed and stops at the first value that fails; values set before that stay
// in the registry. The key is closed either way.
uint32_t WriteKey(const std::wstring& path, const std::vector<std::pair<std::wstring, Value>>& vs) {
  reg::HKEY key = reg::kNull;
  long rc = reg::CreateKey(reg::kLocalMachine, path, reg::kSetValue | reg::kQueryValue, &key);
  if (rc != 0) return static_cast<uint32_t>(rc);
  for (const auto& nv : vs) {
    rc = reg::SetValue(key, nv.first, nv.second.type, nv.second.data.data(),
                       static_cast<uint32_t>(nv.second.data.size()));
    if (rc != 0) break;
  }
  reg::CloseKey(key);
  return static_cast<uint32_t>(rc);
}

// Removes `path` and then its parents while they are empty, down to the
// root the path belongs to.
uint32_t PruneKey(std::wstring path) {
  std::wstring root = PruneRoot(path);
  if (root.empty()) return err::kSuccess;
  // The root has the same length as the start of the path, so cutting one component per pass ends
  // exactly at the root, even when their case differs.
  while (path.size() > root.size()) {
    reg::HKEY key = reg::kNull;
    long rc = reg::OpenKey(reg::kLocalMachine, path, reg::kRead, &key);
    if (rc == static_cast<long>(err::kFileNotFound)) {
      // Gone already: look at the parent.
    } else if (rc != 0) {
      return static_cast<uint32_t>(rc);
    } else {
      std::wstring name;
      uint32_t type = 0;
      // Asking for index 0 is enough to tell whether the key is empty. A result other than
      // kNoMoreItems, an error included, counts as in use and ends the climb without deleting.
      long values = reg::EnumValue(key, 0, &name, &type);
      long keys = reg::EnumKey(key, 0, &name);
      reg::CloseKey(key);
      if (values != static_cast<long>(err::kNoMoreItems) ||
          keys != static_cast<long>(err::kNoMoreItems))
        return err::kSuccess;  // still in use
      rc = reg::DeleteKeyEx(reg::kLocalMachine, path, 0);
      if (rc != 0 && rc != static_cast<long>(err::kFileNotFound)) return static_cast<uint32_t>(rc);
    }
    path = path.substr(0, path.rfind(L'\\'));
  }
  return err::kSuccess;
}

}  // namespace

// With all set, every wanted value is written even if the record says it is unchanged, which
// restores values that something else altered. The first error ends the run and is returned.
uint32_t SyncRegistry(Db& db, const State& state, bool all) {
  Values want = Desired(state);

  Values owned;
  {
    store::Statement q = db.Prepare("SELECT path, name, type, data FROM owned");
    int rc;
    while ((rc = q.Step()) == SQLITE_ROW) {
      Value v;
      v.type = static_cast<uint32_t>(q.Int(2));
      v.data = q.Bytes(3);
      owned[{cp::Wide(q.Text(0)), cp::Wide(q.Text(1))}] = v;
    }
    if (rc != SQLITE_DONE) return store::MapError(rc);
  }

  // Stays in scope until the function returns, so it covers the writes, the deletes and the
  // pruning.
  reg::detail::SystemWriter system;

  // Values to write, grouped by key.
  std::map<std::wstring, std::vector<std::pair<std::wstring, Value>>> writes;
  for (const auto* e : want.All()) {
    const auto* was = owned.Find(*e);
    // Find ignores case, so the spelling is compared separately: a change from "COM5" to "com5" in
    // a path is written again although it is the same key.
    if (all || !was || was->value != e->value || was->path != e->path || was->name != e->name)
      writes[e->path].push_back({e->name, e->value});
  }
  for (const auto& w : writes) {
    uint32_t rc = WriteKey(w.first, w.second);
    if (rc != err::kSuccess) return rc;
  }

  // Values to delete; then the keys they leave empty, deepest first.
  std::set<std::wstring> emptied;
  for (const auto* e : owned.All()) {
    if (want.Find(*e)) continue;
    reg::HKEY key = reg::kNull;
    long rc = reg::OpenKey(reg::kLocalMachine, e->path, reg::kSetValue, &key);
    if (rc == 0) {
      rc = reg::DeleteValue(key, e->name);
      reg::CloseKey(key);
    }
    // A key or value that is already gone is as good as deleted. The path is still noted, since
    // its parents may now be empty.
    if (rc != 0 && rc != static_cast<long>(err::kFileNotFound)) return static_cast<uint32_t>(rc);
    emptied.insert(e->path);
  }
  std::vector<std::wstring> order(emptied.begin(), emptied.end());
  // A child's path is longer than its parent's, so "Device Parameters" is handled before the
  // device key that contains it.
  std::sort(order.begin(), order.end(),
            [](const std::wstring& a, const std::wstring& b) { return a.size() > b.size(); });
  for (const auto& path : order) {
    uint32_t rc = PruneKey(path);
    if (rc != err::kSuccess) return rc;
  }

  // Remember what was written.
  uint32_t rc = db.Exec("DELETE FROM owned");
  if (rc != err::kSuccess) return rc;
  // Records the whole wanted set, not just what was written in this run; an unchanged value left
  // out would no longer be deleted when the model drops it.
  for (const auto* e : want.All()) {
    store::Statement q =
        db.Prepare("INSERT INTO owned(path, name, type, data) VALUES(?1, ?2, ?3, ?4)");
    int r = q.Bind(1, cp::Utf8(e->path))
                .Bind(2, cp::Utf8(e->name))
                .Bind(3, static_cast<int64_t>(e->value.type))
                .BindBlob(4, e->value.data.data(), e->value.data.size())
                .Step();
    if (r != SQLITE_DONE) return store::MapError(r);
  }
  return err::kSuccess;
}

}  // namespace plat::model::detail
