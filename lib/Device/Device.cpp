// Finds one Plug and Play device through the SetupAPI lists, records what identifies it, and later
// switches its state, checks its presence or ejects its medium. A constructor picks one of two
// searches; each builds a Candidate per listed device, asks a Matcher about it and copies the
// first match into the shared Impl::Device record. Later calls start from that record: the
// instance id finds the node again, and the interface path opens the device. NetworkAdapter adds
// the adapter GUID and prefers the connections folder, turning to the class installer when the
// folder throws. A failed search ends in an exception, so the record is filled before a caller can
// use the object.
#define KC_SOURCE_FILE L"..\\..\\Device\\Device"

#include "lib/Device/Device.h"

#include <boost/format.hpp>
#include <boost/regex.hpp>
#include <new>
#include <optional>

#include "lib/Logging/Logger.h"
#include "lib/Network/ICS.h"
#include "lib/Registry/Registry.h"
#include "lib/String/String.h"
#include "lib/System/Exception.h"
#include "platform/core/Error.h"
#include "platform/dev/Dev.h"

namespace KC::Device {

// The extern declaration in the header gives this const external linkage; without it a
// namespace-scope const would be private to this translation unit and other users would not link.
const GUID GUID_NDIS_LAN_CLASS = {
    0xAD498944, 0x762F, 0x11D0, {0x8D, 0xCB, 0x00, 0xC0, 0x4F, 0xC3, 0x35, 0x8C}};

namespace {

using namespace plat::dev;

// Goes into the exceptions thrown below as their source file.
constexpr const char* kFile = "..\\..\\Device\\Device";

// The buffer the device texts are read into, in characters.
constexpr uint32_t kTextCapacity = 512;

// CO_E_CLASSSTRING: the text is not a class id.
constexpr int32_t kClassString = static_cast<int32_t>(0x800401F3);

// Ends in a backslash because the device's driver key, a relative text such as "{class
// GUID}\0001", is appended directly.
const wchar_t* const kClassKey = L"SYSTEM\\CurrentControlSet\\Control\\Class\\";

KC::Logging::Logger Log() {
  return KC::Logging::Logger();
}

// --- Texts ----------------------------------------------------------------------

// Lower case for the comparisons that ignore case: ASCII, Latin-1, Latin
// Extended-A, Greek and Cyrillic capitals.
wchar_t Fold(wchar_t c) {
  // Plain ASCII capitals lie 32 below their small letters: 'A' is 65 and becomes 97.
  if (c >= L'A' && c <= L'Z') return static_cast<wchar_t>(c + 32);
  if (c < 0xC0) return c;
  // Capitals from U+00C0 to U+00DE also move by 32, so U+00C4 becomes U+00E4. U+00D7 is the
  // multiplication sign inside that range and must stay as it is, or it would equal the division
  // sign U+00F7.
  if (c <= 0xDE) return c == 0xD7 ? c : static_cast<wchar_t>(c + 32);
  // The excluded characters have no partner one step up. Without the exclusions U+0130 would fold
  // to U+0131, U+0149 to U+014A and U+017F to U+0180, which are different letters.
  if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x131 && c != 0x138 && c != 0x149 &&
      c != 0x17F) {
    // Pairs: even capital, odd small from U+0100 to U+0137 and U+014A to
    // U+0177; odd capital, even small from U+0139 to U+0148 and U+0179 to
    // U+017E.
    const bool evenPairs = (c <= 0x137) || (c >= 0x14A && c <= 0x177);
    // With an even capital, U+0100 becomes U+0101 and U+0101 stays.
    if (evenPairs) return (c % 2 == 0) ? static_cast<wchar_t>(c + 1) : c;
    // With an odd capital, U+0139 becomes U+013A and U+013A stays.
    return (c % 2 == 1) ? static_cast<wchar_t>(c + 1) : c;
  }
  // U+03A2 is an unassigned gap in the Greek capitals; folding it would hit U+03C2, the final
  // sigma.
  if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return static_cast<wchar_t>(c + 32);
  if (c >= 0x410 && c <= 0x42F) return static_cast<wchar_t>(c + 32);
  // This Cyrillic block lies 80 below its small letters, not 32: U+0401 becomes U+0451.
  if (c >= 0x400 && c <= 0x40F) return static_cast<wchar_t>(c + 80);
  return c;
}

// StrStrIW: true when `needle` occurs in `text`, ignoring case. An empty
// needle is never found (the platform answers null for it).
bool ContainsNoCase(const std::wstring& text, const std::wstring& needle) {
  // The length test here and the loop bound below keep start + i inside the text.
  if (needle.empty() || needle.size() > text.size()) return false;
  // Tries each start where the needle still fits: a text of 5 characters and a needle of 3 give
  // the starts 0, 1 and 2.
  for (size_t start = 0; start + needle.size() <= text.size(); ++start) {
    size_t i = 0;
    while (i < needle.size() && Fold(text[start + i]) == Fold(needle[i])) ++i;
    if (i == needle.size()) return true;
  }
  return false;
}

bool EqualsNoCase(const std::wstring& a, const std::wstring& b) {
  // Fold turns one character into exactly one, so texts of different lengths cannot be equal.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Fold(a[i]) != Fold(b[i])) return false;
  }
  return true;
}

int HexDigit(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  // A negative answer marks a character that is no hex digit; the caller must test for it before
  // combining digits.
  return -1;
}

// CLSIDFromString for the braced form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"
// (either case): S_OK, or CO_E_CLASSSTRING with the null GUID.
int32_t ClsidFromString(const std::wstring& text, GUID& out) {
  // Cleared before the first check, so every early return leaves the null GUID and never a
  // half-parsed one.
  out = GUID{};
  // The braced form has 38 characters: 32 digits, 4 dashes and 2 braces. Checking this first makes
  // every later index valid, as the last digit pair sits at positions 35 and 36.
  if (text.size() != 38 || text[0] != L'{' || text[37] != L'}') return kClassString;
  uint8_t bytes[16];
  size_t pos = 1;
  for (int i = 0; i < 16; ++i) {
    // With the opening brace at 0, the groups of 8, 4, 4 and 4 digits end right before positions
    // 9, 14, 19 and 24, where a dash is required. Elsewhere a dash fails as a hex digit.
    if (pos == 9 || pos == 14 || pos == 19 || pos == 24) {
      if (text[pos] != L'-') return kClassString;
      ++pos;
    }
    const int high = HexDigit(text[pos]);
    const int low = HexDigit(text[pos + 1]);
    if (high < 0 || low < 0) return kClassString;
    // The digits 'A' and 'D' give 10 * 16 + 13 = 173, which is 0xAD.
    bytes[i] = static_cast<uint8_t>(high * 16 + low);
    pos += 2;
  }
  GUID guid{};
  // The text writes the first three fields with the highest byte first, so they are assembled by
  // shifts and not copied as memory. "AD498944" yields the bytes AD, 49, 89, 44 and the value
  // 0xAD498944 on any byte order. Data4 is a plain byte sequence and is copied as it stands.
  guid.Data1 = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) |
               bytes[3];
  guid.Data2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
  guid.Data3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
  for (int i = 0; i < 8; ++i) guid.Data4[i] = bytes[8 + i];
  out = guid;
  return plat::hr::kOk;
}

// A value of the device's driver key ("" when it is missing).
std::wstring DriverValue(const std::wstring& driverKey, const wchar_t* name) {
  // The name is looked up below the machine-wide class key. With an empty driver key the path is
  // the class key itself, not the key of some device.
  return KC::Registry::String(KC::Registry::HKLM, kClassKey + driverKey, name).Get();
}

// --- Matching -------------------------------------------------------------------

// What a search knows of one candidate device.
struct Candidate {
  std::wstring description;
  std::wstring instanceId;
  std::wstring driverKey;
  // Set by the present-device search only. The search over any device leaves it empty, and Matches
  // refuses the interface path mode there.
  std::wstring path;
};

// The comparison of candidates with the pattern by a match mode. A regular
// expression is compiled once per search; one that does not compile, or
// whose match fails, makes every candidate count as not matching.
class Matcher {
 public:
  Matcher(MatchMode mode, const std::wstring& pattern, bool presentSearch)
      : m_mode(mode), m_pattern(pattern), m_present(presentSearch) {
    if (mode == MatchDescriptionRegex || mode == MatchInstanceIdRegex) {
      try {
        // May throw on a malformed pattern. The error is kept as m_compiled == false, so a bad
        // pattern ends as "could not find device" and not as a regex exception from the
        // constructor.
        m_regex.assign(pattern, boost::regex::perl | boost::regex::icase);
        m_compiled = true;
      } catch (...) {
        m_compiled = false;
      }
    }
  }

  // True when the candidate matches; for mode 3 `adapterGuid` gets the
  // parsed GUID.
  bool Matches(const Candidate& c, GUID& adapterGuid) const {
    switch (m_mode) {
      case MatchDescription:
        return ContainsNoCase(c.description, m_pattern);
      case MatchInstanceId:
        return c.instanceId == m_pattern;
      case MatchNetCfgInstanceId: {
        const std::wstring id = DriverValue(c.driverKey, L"NetCfgInstanceId");
        // The exact comparison comes first, so only the adapter that was asked for is parsed. It
        // is case-sensitive: the same GUID written in other case, or without braces, does not
        // match.
        if (id != m_pattern) return false;
        GUID guid{};
        if (ClsidFromString(id, guid) != plat::hr::kOk) return false;
        // Written only on a full match, so the caller's value is not disturbed by candidates that
        // were turned down.
        adapterGuid = guid;
        return true;
      }
      case MatchDescriptionRegex:
        return RegexMatches(c.description);
      // The modes below are tied to one kind of search through m_present; used with the other
      // search they match no candidate, and the constructor then throws.
      case MatchCompositeInstanceId:
        return !m_present && ContainsNoCase(c.description, L"USB Composite Device") &&
               ContainsNoCase(c.instanceId, m_pattern);
      case MatchInstanceIdRegex:
        return m_present && RegexMatches(c.instanceId);
      case MatchInterfacePath:
        return m_present && c.path == m_pattern;
      default:
        return false;
    }
  }

 private:
  bool RegexMatches(const std::wstring& text) const {
    if (!m_compiled) return false;
    try {
      // regex_match needs the pattern to cover the whole text. A pattern meant as a prefix has to
      // end in something like "(.*)", or a trailing port number makes it fail.
      return boost::regex_match(text, m_regex);
    } catch (...) {
      return false;  // too complex to match, ...
    }
  }

  MatchMode m_mode;
  std::wstring m_pattern;
  bool m_present;
  boost::wregex m_regex;
  bool m_compiled = false;
};

// Frees a device information set when it goes.
class SetGuard {
 public:
  explicit SetGuard(HDEVINFO set) : m_set(set) {}
  ~SetGuard() {
    // The guard owns the set, which is why copying is deleted: a copy would destroy the same set
    // twice. It also covers the early returns and the throws in the methods below.
    if (m_set != kInvalidSet) SetupDiDestroyDeviceInfoList(m_set);
  }
  SetGuard(const SetGuard&) = delete;
  SetGuard& operator=(const SetGuard&) = delete;

 private:
  HDEVINFO m_set;
};

// What a property reader reads.
enum class Property { InstanceId, Description, FriendlyName, DriverKey };

// The property readers: the node behind an interface path, opened into a
// set of its own. True when the node was reached; `out` changes only when
// the property could be read.
bool ReadInterfaceProperty(const wchar_t* function, Property what, const std::wstring& path,
                           std::wstring& out) {
  // An empty set is enough, because SetupDiOpenDeviceInterface adds the one interface named by the
  // path. This makes the reader independent of the set its caller is enumerating.
  HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr);
  if (set == kInvalidSet) {
    Log().TraceCoreError(KC_HERE(function),
                         KC::Logging::FailedCall(L"SetupDiCreateDeviceInfoList()", L"GetLastError",
                                                 plat::GetLastError()));
    return false;
  }
  SetGuard guard(set);

  SP_DEVICE_INTERFACE_DATA itf;
  if (!SetupDiOpenDeviceInterface(set, path, 0, &itf)) {
    Log().TraceCoreError(KC_HERE(function),
                         KC::Logging::FailedCall(L"SetupDiOpenDeviceInterface()", L"GetLastError",
                                                 plat::GetLastError()));
    return false;
  }
  // Only the node is wanted: a detail without a buffer does.
  SP_DEVINFO_DATA device;
  // Without a buffer this call is expected to fail with "insufficient buffer", and the node is
  // still filled in. Any other error means that there is no node to read from.
  if (!SetupDiGetDeviceInterfaceDetail(set, itf, nullptr, 0, nullptr, &device) &&
      plat::GetLastError() != plat::err::kInsufficientBuffer) {
    Log().TraceCoreError(KC_HERE(function),
                         KC::Logging::FailedCall(L"SetupDiGetDeviceInterfaceDetail()",
                                                 L"GetLastError", plat::GetLastError()));
    return false;
  }

  std::wstring text;
  bool read = false;
  switch (what) {
    case Property::InstanceId:
      read = SetupDiGetDeviceInstanceId(set, device, &text, kTextCapacity, nullptr);
      break;
    case Property::Description:
      read = SetupDiGetDeviceRegistryProperty(set, device, SPDRP_DEVICEDESC, nullptr, &text,
                                              kTextCapacity, nullptr);
      break;
    case Property::FriendlyName:
      read = SetupDiGetDeviceRegistryProperty(set, device, SPDRP_FRIENDLYNAME, nullptr, &text,
                                              kTextCapacity, nullptr);
      break;
    case Property::DriverKey:
      read = SetupDiGetDeviceRegistryProperty(set, device, SPDRP_DRIVER, nullptr, &text,
                                              kTextCapacity, nullptr);
      break;
  }
  // A property that cannot be read is no failure of the reader: it still answers true and leaves
  // `out` alone. Callers therefore pass in a text that is empty beforehand and judge by the text,
  // not by the answer.
  if (read) out = text;
  return true;
}

// The path of the interface at `index` of a set, or nothing. Answers false
// at the end of the interfaces.
bool NextInterfacePath(HDEVINFO set, const GUID& interfaceGuid, uint32_t index,
                       std::optional<std::wstring>& path, const wchar_t* function) {
  // Reset first, so that an interface whose detail cannot be read yields "no path" together with
  // true. The caller then skips this index and goes on; only false ends its loop.
  path.reset();
  SP_DEVICE_INTERFACE_DATA itf;
  if (!SetupDiEnumDeviceInterfaces(set, nullptr, interfaceGuid, index, &itf)) return false;
  uint32_t required = 0;
  // The first call only asks for the size; the second one, below, fetches the path with it.
  SetupDiGetDeviceInterfaceDetail(set, itf, nullptr, 0, &required, nullptr);
  std::wstring detail;
  try {
    detail.reserve(required);
  } catch (const std::bad_alloc&) {
    // A null `function` means that the caller wants no log entry, as GetDevicePath does.
    if (function) {
      Log().TraceCoreError(KC_HERE(function), KC::Logging::FailedCall(L"malloc()", L"GetLastError",
                                                                      plat::GetLastError()));
    }
    return true;
  }
  if (SetupDiGetDeviceInterfaceDetail(set, itf, &detail, required, nullptr, nullptr)) {
    path = detail;
  }
  return true;
}

// Being noreturn matters to both searches: they dereference `found` right after the test that
// calls this. The log names the search, while the exception names the constructor.
[[noreturn]] void CouldNotFind(const wchar_t* function, int line) {
  Log().TraceCoreError(KC_HERE(function), L"Could not find device.");
  throw KC::Exception(L"KC::Device::Device::Device()", kFile, line);
}

}  // namespace

namespace Impl {

// The implementation record: what identifies the found device. Texts empty
// and GUIDs null until a search fills them.
class Device {
 public:
  GUID m_classGuid{};
  GUID m_interfaceGuid{};
  std::wstring m_interfacePath;
  std::wstring m_instanceId;
  std::wstring m_description;
  std::wstring m_driverKey;
  std::wstring m_friendlyName;
  std::wstring m_driverVersion;
  std::wstring m_driverDate;
  std::wstring m_driverProvider;
  GUID m_adapterGuid{};

  void FindPresentDevice(const GUID& classGuid, const GUID& interfaceGuid, MatchMode matchMode,
                         const std::wstring& pattern);
  void FindAnyDevice(const GUID& classGuid, const GUID& interfaceGuid, MatchMode matchMode,
                     const std::wstring& pattern);
  bool GetDevicePath();
  bool ChangeState(bool enable);

  // These four readers work from a path alone and touch no member. Each call opens its own device
  // set, so reading all four properties of a candidate opens the path four times.
  static bool GetDeviceInstanceId(const std::wstring& path, std::wstring& out) {
    return ReadInterfaceProperty(L"KC::Device::Impl::Device::GetDeviceInstanceId",
                                 Property::InstanceId, path, out);
  }
  static bool GetDeviceDescription(const std::wstring& path, std::wstring& out) {
    return ReadInterfaceProperty(L"KC::Device::Impl::Device::GetDeviceDescription",
                                 Property::Description, path, out);
  }
  static bool GetDeviceFriendlyName(const std::wstring& path, std::wstring& out) {
    return ReadInterfaceProperty(L"KC::Device::Impl::Device::GetDeviceFriendlyName",
                                 Property::FriendlyName, path, out);
  }
  static bool GetDeviceDriverKey(const std::wstring& path, std::wstring& out) {
    return ReadInterfaceProperty(L"KC::Device::Impl::Device::GetDeviceDriverKey",
                                 Property::DriverKey, path, out);
  }
};

void Device::FindPresentDevice(const GUID& classGuid, const GUID& interfaceGuid,
                               MatchMode matchMode, const std::wstring& pattern) {
  const wchar_t* const function = L"KC::Device::Impl::Device::FindPresentDevice";
  HDEVINFO set =
      SetupDiGetClassDevs(&interfaceGuid, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == kInvalidSet) {
    Log().TraceCoreError(
        KC_HERE(function),
        KC::Logging::FailedCall(L"SetupDiGetClassDevs()", L"GetLastError", plat::GetLastError()));
    throw KC::Exception(function, kFile, __LINE__);
  }

  const Matcher matcher(matchMode, pattern, true);
  std::optional<Candidate> found;
  std::wstring friendlyName;
  GUID adapterGuid{};
  {
    SetGuard guard(set);
    std::optional<std::wstring> path;
    // The first match in enumeration order wins. A pattern that fits several devices does not
    // report the ambiguity.
    for (uint32_t index = 0; NextInterfacePath(set, interfaceGuid, index, path, function);
         ++index) {
      if (!path) continue;
      // Every device starts with empty texts: a text that cannot be read
      // stays empty rather than keeping the previous device's.
      Candidate c;
      c.path = *path;
      std::wstring friendly;
      GetDeviceInstanceId(c.path, c.instanceId);
      GetDeviceDescription(c.path, c.description);
      GetDeviceFriendlyName(c.path, friendly);
      GetDeviceDriverKey(c.path, c.driverKey);
      if (matcher.Matches(c, adapterGuid)) {
        found = c;
        friendlyName = friendly;
        break;
      }
    }
  }
  // The members are assigned only after this point, so a failed search leaves the record as it
  // was.
  if (!found) CouldNotFind(function, __LINE__);

  m_classGuid = classGuid;
  m_interfaceGuid = interfaceGuid;
  m_description = found->description;
  m_friendlyName = friendlyName;
  m_instanceId = found->instanceId;
  m_driverKey = found->driverKey;
  // The three driver values are read through m_driverKey, which therefore has to be assigned
  // first. They are read for the chosen device only, not for each candidate.
  m_driverVersion = DriverValue(m_driverKey, L"DriverVersion");
  m_driverProvider = DriverValue(m_driverKey, L"ProviderName");
  m_driverDate = DriverValue(m_driverKey, L"DriverDate");
  m_interfacePath = found->path;
  if (matchMode == MatchNetCfgInstanceId) m_adapterGuid = adapterGuid;
}

void Device::FindAnyDevice(const GUID& classGuid, const GUID& interfaceGuid, MatchMode matchMode,
                           const std::wstring& pattern) {
  // Without DIGCF_PRESENT the list also holds devices that are installed but not plugged in now.
  // It goes by setup class, not by interface class, so the candidates have no interface path.
  HDEVINFO set = SetupDiGetClassDevs(&classGuid, nullptr, DIGCF_PROFILE);
  if (set == kInvalidSet) {
    Log().TraceCoreError(
        KC_HERE(L"KC::Device::Impl::Device::FindAnyDevice"),
        KC::Logging::FailedCall(L"SetupDiGetClassDevs()", L"GetLastError", plat::GetLastError()));
    throw KC::Exception(L"KC::Device::Device::Device()", kFile, __LINE__);
  }

  const Matcher matcher(matchMode, pattern, false);
  std::optional<Candidate> found;
  GUID adapterGuid{};
  {
    SetGuard guard(set);
    SP_DEVINFO_DATA device;
    for (uint32_t index = 0; SetupDiEnumDeviceInfo(set, index, &device); ++index) {
      Candidate c;
      std::wstring text;
      // `text` is shared by the three reads, so it is copied only after a successful call.
      // Otherwise a device without a driver could take its description for its driver key.
      if (SetupDiGetDeviceRegistryProperty(set, device, SPDRP_DEVICEDESC, nullptr, &text,
                                           kTextCapacity, nullptr)) {
        c.description = text;
      }
      if (SetupDiGetDeviceRegistryProperty(set, device, SPDRP_DRIVER, nullptr, &text, kTextCapacity,
                                           nullptr)) {
        c.driverKey = text;
      }
      if (SetupDiGetDeviceInstanceId(set, device, &text, kTextCapacity, nullptr)) {
        c.instanceId = text;
      }
      if (matcher.Matches(c, adapterGuid)) {
        found = c;
        break;
      }
    }
  }
  if (!found) CouldNotFind(L"KC::Device::Impl::Device::FindAnyDevice", __LINE__);

  m_classGuid = classGuid;
  m_interfaceGuid = interfaceGuid;
  m_description = found->description;
  m_instanceId = found->instanceId;
  m_driverKey = found->driverKey;
  if (matchMode == MatchNetCfgInstanceId) m_adapterGuid = adapterGuid;
  // Needs m_interfaceGuid and m_instanceId, so it comes last. Its answer is dropped on purpose of
  // the search: a device that is not present has no path and still counts as found. The driver
  // version, date and provider stay empty after this search.
  GetDevicePath();
}

bool Device::GetDevicePath() {
  HDEVINFO set =
      SetupDiGetClassDevs(&m_interfaceGuid, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == kInvalidSet) {
    Log().TraceCoreError(
        KC_HERE(L"KC::Device::Impl::Device::GetDevicePath"),
        KC::Logging::FailedCall(L"SetupDiGetClassDevs()", L"GetLastError", plat::GetLastError()));
    return false;
  }
  SetGuard guard(set);
  std::optional<std::wstring> path;
  for (uint32_t index = 0; NextInterfacePath(set, m_interfaceGuid, index, path, nullptr); ++index) {
    if (!path) continue;
    std::wstring instanceId;
    GetDeviceInstanceId(*path, instanceId);
    // The empty test keeps an interface whose id could not be read from matching a record whose id
    // is empty too.
    if (!instanceId.empty() && instanceId == m_instanceId) {
      // The path is recorded anew on each success. When nothing matches, the earlier path stays,
      // so a path in the record does not prove that the device is present.
      m_interfacePath = *path;
      return true;
    }
  }
  return false;
}

bool Device::ChangeState(bool enable) {
  // The device is the one that was found: it is looked for by its instance
  // id among every present device (the instance id names one node whatever
  // its class).
  HDEVINFO set =
      SetupDiGetClassDevs(nullptr, nullptr, DIGCF_PRESENT | DIGCF_PROFILE | DIGCF_ALLCLASSES);
  if (set == kInvalidSet) {
    if (enable) {
      Log().TraceCoreWarning(KC_HERE(L"KC::Device::Device::Enable"), L"Could not enable device");
    } else {
      Log().TraceCoreError(
          KC_HERE(L"KC::Device::Device::Disable"),
          KC::Logging::FailedCall(L"SetupDiGetClassDevs()", L"GetLastError", plat::GetLastError()));
    }
    return false;
  }
  const wchar_t* const function =
      enable ? L"KC::Device::Device::Enable" : L"KC::Device::Device::Disable";

  SetGuard guard(set);
  SP_DEVINFO_DATA device;
  bool found = false;
  for (uint32_t index = 0; SetupDiEnumDeviceInfo(set, index, &device); ++index) {
    std::wstring instanceId;
    // On a match the loop stops with `device` still describing that node; the status query and the
    // installer calls below use it together with this set, which the guard keeps open until the
    // end.
    if (SetupDiGetDeviceInstanceId(set, device, &instanceId, kTextCapacity, nullptr) &&
        !m_instanceId.empty() && EqualsNoCase(instanceId, m_instanceId)) {
      found = true;
      break;
    }
  }
  if (!found) {
    Log().TraceCoreError(KC_HERE(function), L"Device no longer present");
    throw KC::Exception(L"KC::Device::Device::Enabled()", kFile, __LINE__);
  }

  uint32_t status = 0;
  uint32_t problem = 0;
  const uint32_t cr = CM_Get_DevNode_Status(&status, &problem, device.DevInst, 0);
  if (cr != CR_SUCCESS) {
    // Without the node's state nothing is changed.
    Log().TraceCoreError(KC_HERE(function),
                         KC::Logging::FailedCall(L"CM_Get_DevNode_Status()", L"Return", cr));
    return false;
  }
  const bool disabled = problem == CM_PROB_DISABLED || problem == CM_PROB_HARDWARE_DISABLED;
  // Leaves when there is nothing to do. Enabling (true) a device that is not disabled (false)
  // differs and returns; disabling (false) one that is disabled (true) does too. Equal values mean
  // that a change is needed.
  if (enable != disabled) return false;

  SP_PROPCHANGE_PARAMS params;
  // SetupAPI expects the size of the header here, not of the whole parameter structure.
  params.ClassInstallHeader.cbSize = sizeof(SP_CLASSINSTALL_HEADER);
  params.ClassInstallHeader.InstallFunction = DIF_PROPERTYCHANGE;
  params.StateChange = enable ? DICS_ENABLE : DICS_DISABLE;
  params.HwProfile = 0;
  bool changed = false;
  // The change is requested globally and then for the hardware profile, where HwProfile 0 stands
  // for the current one. Both are tried whatever the first gives, and one success is enough for
  // true.
  for (uint32_t scope : {DICS_FLAG_GLOBAL, DICS_FLAG_CONFIGSPECIFIC}) {
    params.Scope = scope;
    if (SetupDiSetClassInstallParams(set, &device, &params, kPropChangeParamsSize) &&
        SetupDiCallClassInstaller(DIF_PROPERTYCHANGE, set, &device)) {
      changed = true;
    }
  }
  return changed;
}

}  // namespace Impl

// --- Device ---------------------------------------------------------------------

Device::Device(const GUID& classGuid, const GUID& interfaceGuid, FindType findType,
               MatchMode matchMode, const std::wstring& pattern)
    : m_impl(std::make_shared<Impl::Device>()) {
  // The record exists before the search runs. If a search throws, the constructor does not
  // complete and the record is released with m_impl.
  switch (findType) {
    case FindAny:
      m_impl->FindAnyDevice(classGuid, interfaceGuid, matchMode, pattern);
      break;
    case FindPresent:
      m_impl->FindPresentDevice(classGuid, interfaceGuid, matchMode, pattern);
      break;
    default:
      Log().TraceCoreError(KC_HERE(L"KC::Device::Device::Device"),
                           (boost::wformat(L"FindType invalid. FindType = %1%") % findType).str());
      throw KC::Exception(L"KC::Device::Device::Device", kFile, __LINE__);
  }
}

Device::~Device() = default;

bool Device::Enable() {
  return m_impl->ChangeState(true);
}

bool Device::Disable() {
  return m_impl->ChangeState(false);
}

std::wstring Device::GetDescription() const {
  return m_impl->m_description;
}

// Filled by the present-device search only, like the date and the provider; after FindAny these
// three are empty texts.
std::wstring Device::GetDriverVersion() const {
  return m_impl->m_driverVersion;
}

std::wstring Device::GetDriverDate() const {
  return m_impl->m_driverDate;
}

std::wstring Device::GetDriverProvider() const {
  return m_impl->m_driverProvider;
}

std::wstring Device::GetInstanceId() const {
  return m_impl->m_instanceId;
}

// The path last recorded, which IsPresent may have replaced since construction.
std::wstring Device::GetInterfacePath() const {
  return m_impl->m_interfacePath;
}

bool Device::IsPresent() {
  return m_impl->GetDevicePath();
}

bool Device::Eject() {
  // The path goes into a buffer of kPathCapacity characters with its
  // terminating zero; a longer one cannot be opened.
  constexpr size_t kPathCapacity = 1024;
  const std::wstring path = m_impl->m_interfacePath;
  // A path of 1023 characters still fits with its zero; one of 1024 does not.
  if (path.size() >= kPathCapacity) return false;

  DevHandle handle =
      OpenInterface(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE);
  if (handle == kInvalidHandle) {
    // A device that refuses write access still ejects through a read-only
    // handle.
    plat::SetLastError(plat::err::kSuccess);
    handle = OpenInterface(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
  }
  bool ejected = false;
  // Besides a handle, the last error must read success. The reset before the second attempt keeps
  // the refusal of the first from blocking the read-only handle.
  if (handle != kInvalidHandle && plat::GetLastError() == plat::err::kSuccess) {
    ejected = EjectMedia(handle);
  }
  if (handle != kInvalidHandle) CloseInterface(handle);
  return ejected;
}

// --- NetworkAdapter -------------------------------------------------------------

NetworkAdapter::NetworkAdapter(FindType findType, MatchMode matchMode, const std::wstring& pattern)
    : Device(GUID_NDIS_LAN_CLASS, GUID_NDIS_LAN_CLASS, findType, matchMode, pattern) {
  // Read here for every match mode, since the base search records the GUID only for
  // MatchNetCfgInstanceId. Enable and Disable compare connections with this value, so an adapter
  // without a valid one is refused.
  const std::wstring id = DriverValue(m_impl->m_driverKey, L"NetCfgInstanceId");
  GUID guid{};
  const int32_t result = ClsidFromString(id, guid);
  if (result != plat::hr::kOk) {
    Log().TraceCoreError(KC_HERE(L"KC::Device::NetworkAdapter::NetworkAdapter"),
                         KC::Logging::FailedCall(L"CLSIDFromString()", L"Return", result));
    throw KC::Exception(L"KC::Device::NetworkAdapter::NetworkAdapter()", kFile, __LINE__);
  }
  m_impl->m_adapterGuid = guid;
}

NetworkAdapter::~NetworkAdapter() = default;

namespace {

// Connects or disconnects the adapter's connection in the connections
// folder. Answers whether the connection was found; throws KC::Exception
// when the folder cannot be used.
bool SwitchConnection(const GUID& adapterGuid, bool connect) {
  KC::Network::ICS::Manager manager;
  manager.EnumConnections(KC::Network::ICS::NCME_DEFAULT);
  while (manager.EnumConnectionsNext()) {
    const auto connection = manager.GetConnection();
    if (!connection) continue;
    KC::Network::ICS::Properties properties;
    // A connection whose properties cannot be loaded is passed over, so that it does not hide the
    // wanted one further on.
    if (!plat::hr::Succeeded(static_cast<int32_t>(properties.Load(*connection)))) continue;
    const auto* data = properties.GetData();
    if (data == nullptr || data->guidId != adapterGuid) continue;
    // The outcome of the switch is not looked at.
    if (connect) {
      connection->Connect();
    } else {
      connection->Disconnect();
    }
    // True says that the connection was found, even if connecting or disconnecting it failed.
    return true;
  }
  return false;
}

}  // namespace

bool NetworkAdapter::Enable() {
  bool found = false;
  try {
    found = SwitchConnection(m_impl->m_adapterGuid, true);
  } catch (const KC::Exception&) {
    // Only an exception leads to the class installer; a connection that is simply not listed gives
    // false. Device::Enable may itself throw when the device is gone, and that exception reaches
    // the caller because it leaves from inside the handler.
    return Device::Enable();
  }
  return found;
}

bool NetworkAdapter::Disable() {
  bool found = false;
  try {
    found = SwitchConnection(m_impl->m_adapterGuid, false);
  } catch (const KC::Exception&) {
    // Disables the device node itself, which is a stronger step than disconnecting its connection.
    // As in Enable, an exception from here goes to the caller.
    return Device::Disable();
  }
  return found;
}

std::wstring NetworkAdapter::GetAdapterGuid() const {
  return KC::String::GuidToWString(m_impl->m_adapterGuid);
}

}  // namespace KC::Device
