// The text form of the model's records (see Internal.h).

#include <cstdio>
#include <cstdlib>
#include <map>

#include "platform/cp/CodePage.h"
#include "platform/model/Internal.h"
#include "platform/text/Record.h"

namespace plat::model::detail {

namespace {

// Indexed by a value from 0 to 15, so Hex writes lower case; HexValue reads both cases.
const char kHexDigits[] = "0123456789abcdef";

// Returns 0 to 15, or -1 for a character that is not a hex digit. Unhex relies on the negative
// value to know where to stop.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Texts are UTF-8 with the control bytes escaped; byte strings escape the
// bytes of 0x80 and above too.
constexpr unsigned kTextEscapes = plat::text::kControls;
// Newline and tab are control bytes, so both sets escape them. That leaves the raw newline free to
// end a field and the raw tab free to separate the parts of one value.
constexpr unsigned kByteEscapes = plat::text::kControls | plat::text::kHighBytes;

// Splits first and unescapes each part afterwards, so an escaped tab inside a part does not split
// it. Empty text gives one empty part, and two tabs in a row give an empty part between them.
std::vector<std::string> SplitTabs(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t tab = text.find('\t', start);
    parts.push_back(plat::text::UnescapeValue(
        text.substr(start, tab == std::string::npos ? tab : tab - start)));
    if (tab == std::string::npos) break;
    start = tab + 1;
  }
  return parts;
}

// Converts to UTF-8 before escaping; FromW undoes the two steps in the opposite order.
std::string W(const std::wstring& text) {
  return plat::text::EscapeValue(cp::Utf8(text), kTextEscapes);
}

// Takes a value that is still escaped. Parts from SplitTabs are already unescaped and go straight
// to cp::Wide, since unescaping twice could change text that itself looks like an escape.
std::wstring FromW(const std::string& stored) {
  return cp::Wide(plat::text::UnescapeValue(stored));
}

// Gives 0 for empty text or text that does not start with a number, and ignores whatever follows
// the digits. The padded parts of short list values depend on this.
uint64_t Number(const std::string& text) {
  return std::strtoull(text.c_str(), nullptr, 10);
}

// Writes the fields of a record.
class Writer {
 public:
  std::string out;

  // The overload is picked by the type of the record's member, which decides the stored form.
  // Reader needs an overload for the same type, because the field lists pass it the members by
  // non-const reference.
  void operator()(const char* n, const std::wstring& v) { Line(n, W(v)); }
  void operator()(const char* n, const std::string& v) {
    Line(n, plat::text::EscapeValue(v, kByteEscapes));
  }
  void operator()(const char* n, bool v) { Line(n, v ? "1" : "0"); }
  void operator()(const char* n, uint32_t v) { Line(n, std::to_string(v)); }
  void operator()(const char* n, int32_t v) { Line(n, std::to_string(v)); }
  void operator()(const char* n, uint64_t v) { Line(n, std::to_string(v)); }
  void operator()(const char* n, int64_t v) { Line(n, std::to_string(v)); }
  void operator()(const char* n, const Guid& v) { Line(n, W(GuidText(v))); }
  // Enums are stored as their numbers, so renumbering the enumerators changes the meaning of text
  // already written.
  void operator()(const char* n, ConnectResult v) { (*this)(n, static_cast<uint32_t>(v)); }
  void operator()(const char* n, ChangeKind v) { (*this)(n, static_cast<uint32_t>(v)); }
  // Lists write one line per element under the same name. An empty list writes nothing, which
  // Reader turns back into an empty list.
  void operator()(const char* n, const std::vector<std::wstring>& v) {
    for (const auto& e : v) Line(n, W(e));
  }
  void operator()(const char* n, const std::vector<uint32_t>& v) {
    for (auto e : v) Line(n, std::to_string(e));
  }
  void operator()(const char* n, const std::vector<Address>& v) {
    for (const auto& a : v)
      Line(n, W(a.address) + "\t" + W(a.mask) + "\t" + std::to_string(a.prefixLength));
  }
  void operator()(const char* n, const std::vector<DeviceInterface>& v) {
    for (const auto& i : v) Line(n, W(GuidText(i.interfaceClass)) + "\t" + W(i.path));
  }
  // Five parts, whose order must match the Reader overload. The bytes go last, as hex digits, so
  // they need no escaping.
  void operator()(const char* n, const std::vector<RegValue>& v) {
    for (const auto& r : v)
      Line(n, W(r.name) + "\t" + std::to_string(r.type) + "\t" + W(r.text) + "\t" +
                  std::to_string(r.number) + "\t" + Hex(r.bytes));
  }

 private:
  // Adds no escaping, so the value must arrive without raw newlines. An equals sign in the value
  // is harmless because Reader cuts at the first one, but a name must not contain one.
  void Line(const char* n, const std::string& value) {
    out += n;
    out += '=';
    out += value;
    out += '\n';
  }
};

// Reads the fields of a record.
class Reader {
 public:
  // Files each line under the name before its first equals sign. Lines without one are dropped, a
  // repeated name collects its values in order, and the last line may lack its newline.
  explicit Reader(const std::string& text) {
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, end - start);
      size_t eq = line.find('=');
      if (eq != std::string::npos) m_fields[line.substr(0, eq)].push_back(line.substr(eq + 1));
      // When no newline was found, end is the text size, so start moves past it and the loop
      // finishes.
      start = end + 1;
    }
  }

  // A single value is changed only if its name is present, so a missing field keeps what the
  // record held before. If the name is repeated, the last line wins.
  void operator()(const char* n, std::wstring& v) {
    if (const std::string* s = Last(n)) v = FromW(*s);
  }
  void operator()(const char* n, std::string& v) {
    if (const std::string* s = Last(n)) v = plat::text::UnescapeValue(*s);
  }
  void operator()(const char* n, bool& v) {
    if (const std::string* s = Last(n)) v = *s == "1";
  }
  // Parsed as 64 bits and then cut to the low 32, so 4294967297 would read as 1.
  void operator()(const char* n, uint32_t& v) {
    if (const std::string* s = Last(n)) v = static_cast<uint32_t>(Number(*s));
  }
  void operator()(const char* n, int32_t& v) {
    if (const std::string* s = Last(n))
      v = static_cast<int32_t>(std::strtoll(s->c_str(), nullptr, 10));
  }
  void operator()(const char* n, uint64_t& v) {
    if (const std::string* s = Last(n)) v = Number(*s);
  }
  void operator()(const char* n, int64_t& v) {
    if (const std::string* s = Last(n)) v = std::strtoll(s->c_str(), nullptr, 10);
  }
  void operator()(const char* n, Guid& v) {
    if (const std::string* s = Last(n)) ParseGuid(FromW(*s), v);
  }
  // Starts from the current value, so that a missing line leaves the enum as it was.
  void operator()(const char* n, ConnectResult& v) {
    uint32_t x = static_cast<uint32_t>(v);
    (*this)(n, x);
    v = static_cast<ConnectResult>(x);
  }
  void operator()(const char* n, ChangeKind& v) {
    uint32_t x = static_cast<uint32_t>(v);
    (*this)(n, x);
    v = static_cast<ChangeKind>(x);
  }
  // Clearing first makes lists differ from single values: a missing name empties the list instead
  // of keeping its old elements.
  void operator()(const char* n, std::vector<std::wstring>& v) {
    v.clear();
    for (const auto& s : All(n)) v.push_back(FromW(s));
  }
  void operator()(const char* n, std::vector<uint32_t>& v) {
    v.clear();
    for (const auto& s : All(n)) v.push_back(static_cast<uint32_t>(Number(s)));
  }
  void operator()(const char* n, std::vector<Address>& v) {
    v.clear();
    for (const auto& s : All(n)) {
      auto p = SplitTabs(s);
      // Pads a short line with empty parts and drops surplus ones, so the indexes below are valid.
      // A missing prefix length then reads as 0.
      p.resize(3);
      Address a;
      a.address = cp::Wide(p[0]);
      a.mask = cp::Wide(p[1]);
      a.prefixLength = static_cast<uint32_t>(Number(p[2]));
      v.push_back(a);
    }
  }
  void operator()(const char* n, std::vector<DeviceInterface>& v) {
    v.clear();
    for (const auto& s : All(n)) {
      auto p = SplitTabs(s);
      p.resize(2);
      DeviceInterface i;
      ParseGuid(cp::Wide(p[0]), i.interfaceClass);
      i.path = cp::Wide(p[1]);
      v.push_back(i);
    }
  }
  void operator()(const char* n, std::vector<RegValue>& v) {
    v.clear();
    for (const auto& s : All(n)) {
      auto p = SplitTabs(s);
      // Same padding as for addresses: a line with only a name and a type gives empty text, number
      // 0 and no bytes.
      p.resize(5);
      RegValue r;
      r.name = cp::Wide(p[0]);
      r.type = static_cast<uint32_t>(Number(p[1]));
      r.text = cp::Wide(p[2]);
      r.number = static_cast<uint32_t>(Number(p[3]));
      r.bytes = Unhex(p[4]);
      v.push_back(r);
    }
  }

 private:
  // The pointer leads into m_fields and stays valid as long as the reader, because the map is not
  // changed after the constructor. Null means the name is absent.
  const std::string* Last(const char* n) const {
    auto it = m_fields.find(n);
    return it == m_fields.end() || it->second.empty() ? nullptr : &it->second.back();
  }
  std::vector<std::string> All(const char* n) const {
    auto it = m_fields.find(n);
    return it == m_fields.end() ? std::vector<std::string>() : it->second;
  }

  // Values stay in their escaped form here; each typed overload above decodes them when asked.
  std::map<std::string, std::vector<std::string>> m_fields;
};

// The field lists: one per record, used in both directions.

template <class V, class D>
void Fields(V& v, D& d, const Device*) {
  // The quoted names are the stored format. Reader looks fields up by name, so reordering the
  // calls only changes the order of the output, while renaming one makes existing text lose that
  // field.
  v("instanceId", d.instanceId);
  v("setupClass", d.setupClass);
  v("description", d.description);
  v("friendlyName", d.friendlyName);
  v("manufacturer", d.manufacturer);
  v("hardwareId", d.hardwareIds);
  v("compatibleId", d.compatibleIds);
  v("service", d.service);
  v("driverVersion", d.driverVersion);
  v("driverDate", d.driverDate);
  v("providerName", d.providerName);
  v("matchingDeviceId", d.matchingDeviceId);
  v("classValue", d.classValues);
  v("interface", d.interfaces);
  v("portName", d.portName);
  v("ttyPath", d.ttyPath);
  v("serialDeviceName", d.serialDeviceName);
  v("mediaPath", d.mediaPath);
  v("group", d.group);
  v("present", d.present);
  v("problem", d.problem);
  v("driverKey", d.driverKey);
}

// The unnamed pointer is never read. V and D are both deduced, so without it the field lists would
// all have the same signature; its type selects the record.
template <class V, class D>
void Fields(V& v, D& d, const Adapter*) {
  v("guid", d.guid);
  v("deviceInstanceId", d.deviceInstanceId);
  v("connectionName", d.connectionName);
  v("description", d.description);
  v("mac", d.mac);
  v("ifType", d.ifType);
  v("tunnelType", d.tunnelType);
  v("mediaType", d.mediaType);
  v("mediaSubType", d.mediaSubType);
  v("characteristics", d.characteristics);
  v("status", d.status);
  v("operStatus", d.operStatus);
  v("mediaConnected", d.mediaConnected);
  v("enabled", d.enabled);
  v("ipEnabled", d.ipEnabled);
  v("vistaLayout", d.vistaLayout);
  v("index", d.index);
  v("ipv6Index", d.ipv6Index);
  v("mtu", d.mtu);
  v("transmitSpeed", d.transmitSpeed);
  v("receiveSpeed", d.receiveSpeed);
  v("inOctets", d.inOctets);
  v("outOctets", d.outOctets);
  v("flags", d.flags);
  v("compartment", d.compartment);
  v("networkGuid", d.networkGuid);
  v("connectionType", d.connectionType);
  v("address", d.addresses);
  v("gateway", d.gateways);
  v("dnsServer", d.dnsServers);
  v("anycast", d.anycast);
  v("multicast", d.multicast);
  v("dnsSuffix", d.dnsSuffix);
  v("dhcpEnabled", d.dhcpEnabled);
  v("dhcpServer", d.dhcpServer);
  v("leaseObtained", d.leaseObtained);
  v("leaseExpires", d.leaseExpires);
  v("hasWins", d.hasWins);
  v("primaryWins", d.primaryWins);
  v("secondaryWins", d.secondaryWins);
  v("hasNameServer", d.hasNameServer);
  v("nameServer", d.nameServer);
  v("linuxName", d.linuxName);
}

template <class V, class D>
void Fields(V& v, D& d, const WifiInterface*) {
  v("guid", d.guid);
  v("description", d.description);
  v("state", d.state);
  v("radioOn", d.radioOn);
}

template <class V, class D>
void Fields(V& v, D& d, const WifiNetwork*) {
  v("id", d.id);
  v("interfaceGuid", d.interfaceGuid);
  // The SSID is a byte string, not text, so bytes of 0x80 and above are escaped and survive even
  // when they are not valid UTF-8.
  v("ssid", d.ssid);
  v("profileName", d.profileName);
  v("bssType", d.bssType);
  v("bssidCount", d.bssidCount);
  v("bssid", d.bssid);
  v("connectable", d.connectable);
  v("notConnectableReason", d.notConnectableReason);
  // Names need to be unique only within one record, since each record is encoded as a text of its
  // own; WifiConnection uses this name too.
  v("phyType", d.phyTypes);
  v("morePhyTypes", d.morePhyTypes);
  v("signalQuality", d.signalQuality);
  v("rssi", d.rssi);
  v("securityEnabled", d.securityEnabled);
  v("authAlgorithm", d.authAlgorithm);
  v("cipherAlgorithm", d.cipherAlgorithm);
  v("flags", d.flags);
  v("rxRate", d.rxRate);
  v("txRate", d.txRate);
}

template <class V, class D>
void Fields(V& v, D& d, const WifiProfile*) {
  v("interfaceGuid", d.interfaceGuid);
  v("name", d.name);
  // Line breaks inside the XML are escaped as control bytes, so the whole profile stays on one
  // line of the record.
  v("xml", d.xml);
  v("flags", d.flags);
}

template <class V, class D>
void Fields(V& v, D& d, const WifiConnection*) {
  v("interfaceGuid", d.interfaceGuid);
  v("state", d.state);
  v("mode", d.mode);
  v("profileName", d.profileName);
  v("ssid", d.ssid);
  v("bssType", d.bssType);
  v("bssid", d.bssid);
  v("phyType", d.phyType);
  v("phyIndex", d.phyIndex);
  v("signalQuality", d.signalQuality);
  v("rxRate", d.rxRate);
  v("txRate", d.txRate);
  v("securityEnabled", d.securityEnabled);
  v("oneXEnabled", d.oneXEnabled);
  v("authAlgorithm", d.authAlgorithm);
  v("cipherAlgorithm", d.cipherAlgorithm);
}

template <class V, class D>
void Fields(V& v, D& d, const WifiOutcome*) {
  v("interfaceGuid", d.interfaceGuid);
  v("ssid", d.ssid);
  v("result", d.result);
  v("delayMs", d.delayMs);
  v("reasonCode", d.reasonCode);
  v("failCode", d.failCode);
  v("otherProfile", d.otherProfile);
}

template <class V, class D>
void Fields(V& v, D& d, const Change*) {
  v("kind", d.kind);
  v("subject", d.subject);
  v("interface", d.interfaces);
  v("source", d.source);
  v("code", d.code);
  v("data", d.data);
}

// Passes the record as const, so D becomes a const type and the field list can only read from it.
// The typed null pointer picks the list.
template <class T>
std::string EncodeAny(const T& r) {
  Writer w;
  Fields(w, r, static_cast<const T*>(nullptr));
  return w.out;
}

// Runs the same field list with a Reader, which writes into the members. Single values missing
// from the text keep what r held, so pass a fresh record unless merging is wanted.
template <class T>
void DecodeAny(const std::string& text, T& r) {
  Reader reader(text);
  Fields(reader, r, static_cast<const T*>(nullptr));
}

}  // namespace

// The loop variable is unsigned so that the shift yields an index from 0 to 15. Byte 0xE0 splits
// into 14 and 0 and becomes "e0".
std::string Hex(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kHexDigits[c >> 4];
    out += kHexDigits[c & 0xF];
  }
  return out;
}

// Stops at the first pair with a bad digit and returns the bytes decoded so far. A lone last digit
// is ignored: "8C7" gives the single byte 0x8C.
std::string Unhex(const std::string& text) {
  std::string out;
  // Adding to i, not subtracting from the size, keeps the test right for empty text, where an
  // unsigned size minus 1 would wrap.
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    int hi = HexValue(text[i]), lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0) break;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

// These overloads are the entry points for other files, as the templates sit in the unnamed
// namespace. A new record type needs a field list, an Encode and a Decode.
std::string Encode(const Device& r) {
  return EncodeAny(r);
}
std::string Encode(const Adapter& r) {
  return EncodeAny(r);
}
std::string Encode(const WifiInterface& r) {
  return EncodeAny(r);
}
std::string Encode(const WifiNetwork& r) {
  return EncodeAny(r);
}
std::string Encode(const WifiProfile& r) {
  return EncodeAny(r);
}
std::string Encode(const WifiConnection& r) {
  return EncodeAny(r);
}
std::string Encode(const WifiOutcome& r) {
  return EncodeAny(r);
}
std::string Encode(const Change& r) {
  return EncodeAny(r);
}
void Decode(const std::string& text, Device& r) {
  DecodeAny(text, r);
}
void Decode(const std::string& text, Adapter& r) {
  DecodeAny(text, r);
}
void Decode(const std::string& text, WifiInterface& r) {
  DecodeAny(text, r);
}
void Decode(const std::string& text, WifiNetwork& r) {
  DecodeAny(text, r);
}
void Decode(const std::string& text, WifiProfile& r) {
  DecodeAny(text, r);
}
void Decode(const std::string& text, WifiConnection& r) {
  DecodeAny(text, r);
}
void Decode(const std::string& text, WifiOutcome& r) {
  DecodeAny(text, r);
}
void Decode(const std::string& text, Change& r) {
  DecodeAny(text, r);
}

}  // namespace plat::model::detail
