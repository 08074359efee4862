// Lists dial-up devices and active connections, and writes, dials and hangs up phone-book entries
// through plat::ras. A CEntry is filled by its constructor and setters, written by Create and then
// dialled by Connect under the same entry name and phone book. A connection is known only by its
// handle, m_hRasConn, where 0 means none. Both Disconnect methods and a failed dial go through
// HangUp, which waits for the connection to end and zeroes the handle.
#define KC_SOURCE_FILE L"..\\..\\Network\\RAS"

#include "lib/Network/RAS.h"

#include <algorithm>
#include <cwctype>
#include <stdexcept>

#include "lib/Logging/Logger.h"
#include "lib/Logging/WindowsVersion.h"
#include "platform/clock/Clock.h"
#include "platform/ras/Ras.h"

namespace KC::Network::RAS {

namespace {

constexpr int kDeviceAttempts = 5;
// Together with the pause below this bounds the wait in HangUp: 500 polls of 10 ms are 5 seconds,
// plus the time of the status calls.
constexpr int kHangUpPolls = 500;
constexpr uint64_t kHangUpPollMs = 10;
constexpr size_t kMaxFieldChars = 128;  // phone number and device name

struct TypeName {
  uint32_t code;
  const wchar_t* name;
};
// FromName and Name both search this table. No code or name occurs twice, so the first match is
// the only one. Create hands the names to the service in the spelling used here.
constexpr TypeName kTypes[] = {
    {1, L"modem"},   {2, L"isdn"},   {3, L"x25"},        {4, L"vpn"},    {5, L"pad"},
    {6, L"GENERIC"}, {7, L"SERIAL"}, {8, L"FRAMERELAY"}, {9, L"ATM"},    {10, L"SONET"},
    {11, L"SW56"},   {12, L"IRDA"},  {13, L"PARALLEL"},  {14, L"PPPoE"},
};

bool EqualsNoCase(const std::wstring& a, const wchar_t* b) {
  size_t i = 0;
  for (; i < a.size() && b[i] != L'\0'; ++i)
    if (std::towlower(a[i]) != std::towlower(b[i])) return false;
  // The loop stops at the end of the shorter text, so both must have ended here: "vpn" against
  // "vpn2" stops at i = 3 and is unequal.
  return i == a.size() && b[i] == L'\0';
}

int OsVersion() {
  return static_cast<int>(KC::System::GetOSVersion());
}

void Info(const KC::Logging::Location& where, const std::wstring& text) {
  KC::Logging::Logger().TraceCoreInfo(where, text);
}

std::wstring Failed(const wchar_t* call, uint32_t result) {
  return KC::Logging::FailedCall(call, L"Return", result);
}

// A password must not stay in memory once the dial is done.
void Wipe(std::wstring& secret) {
  // The fill must come before clear, which leaves no characters between begin and end to
  // overwrite.
  std::fill(secret.begin(), secret.end(), L'\0');
  secret.clear();
}

// Reserves room for the elements a buffer of `bytes` holds, as the call's
// buffer; false when the memory is not there.
template <typename T>
bool Allocate(std::vector<T>& buffer, uint32_t bytes, uint32_t elementSize) {
  buffer.clear();
  try {
    // 2736 bytes with elements of 1368 reserve room for 2. Only the capacity grows; the size stays
    // 0 until elements are added.
    buffer.reserve(elementSize == 0 ? 0 : bytes / elementSize);
  } catch (const std::exception&) {  // std::bad_alloc, std::length_error
    return false;
  }
  return true;
}

// Hangs up and polls the status until the connection is gone; clears the
// handle. True when it went; otherwise logs for `function`.
bool HangUp(HRASCONN& handle, const wchar_t* function) {
  // The result is not looked at, because hanging up goes on after the call returns; the polls
  // below decide the outcome.
  plat::ras::HangUp(handle);
  const uint32_t statusSize = StructSizes::ConnStatus(OsVersion());
  bool gone = false;
  for (int poll = 0; poll < kHangUpPolls; ++poll) {
    plat::ras::ConnectStatus status;
    status.size = statusSize;
    // Only an invalid handle counts as gone. Any other answer, an error included, leads to another
    // poll.
    if (plat::ras::GetConnectStatus(handle, status) == plat::ras::kInvalidHandle) {
      gone = true;
      break;
    }
    plat::clock::SleepFor(kHangUpPollMs);
  }
  // Cleared after a timeout too, so the owner cannot hang up this handle again. The polls need it,
  // so this must follow the loop.
  handle = 0;
  if (!gone) Info(KC_HERE(function), L"Could not disconnect");
  return gone;
}

}  // namespace

// A version code without a case of its own gets the largest size.
uint32_t StructSizes::Entry(int osVersion) {
  switch (osVersion) {
    case 1:
    case 3:
      return 3496;
    case 4:
      return 4048;
    case 5:
    case 6:
    case 7:
      return 5616;
    default:
      return 5656;
  }
}

uint32_t StructSizes::Conn(int osVersion) {
  switch (osVersion) {
    case 1:
    case 3:
      return 1340;
    case 4:
      return 1356;
    case 5:
    case 6:
    case 7:
      return 1368;
    default:
      return 1384;
  }
}

uint32_t StructSizes::ConnStatus(int osVersion) {
  // Code 10 still gets 564; 11 is the first to get 608.
  return osVersion > 10 ? 608 : 564;
}

uint32_t DeviceType::FromName(const std::wstring& name, uint32_t current) {
  for (const auto& type : kTypes)
    if (EqualsNoCase(name, type.name)) return type.code;
  // Callers pass the type their object already has, so a new object with an unknown device type
  // stays at 0.
  return current;
}

std::wstring DeviceType::Name(uint32_t code) {
  for (const auto& type : kTypes)
    if (type.code == code) return type.name;
  // Type 0 ends here too, so Create writes "modem" for an entry whose device type was never set.
  return L"modem";
}

bool CManager::GetDevices(std::vector<Device>& devices) {
  // The first try has room for one device; a retry uses the byte count as the failed call left it.
  uint32_t bytes = StructSizes::kDevInfo;
  uint32_t count = 0;
  std::vector<plat::ras::DeviceInfo> buffer;
  for (int attempt = 0; attempt < kDeviceAttempts; ++attempt) {
    if (!Allocate(buffer, bytes, StructSizes::kDevInfo)) break;
    count = 0;
    if (plat::ras::EnumDevices(StructSizes::kDevInfo, bytes, buffer, count) == plat::ras::kSuccess)
      break;
    // Drops a count reported by a failed call, so that the loop below lists nothing after the last
    // failed attempt.
    count = 0;
  }
  size_t listed = 0;
  for (uint32_t i = 0; i < count && i < buffer.size(); ++i) {
    Device device;
    device.SetName(buffer[i].deviceName);
    device.SetType(DeviceType::FromName(buffer[i].deviceType, device.GetType()));
    devices.push_back(device);
    ++listed;
  }
  // An empty list and a failed enumeration end alike: one log line and false.
  if (listed == 0) {
    Info(KC_HERE(L"KC::Network::RAS::CManager::GetDevices"), L"Could not get devices");
    return false;
  }
  return true;
}

bool CManager::GetConnections(std::vector<CConnection>& connections) {
  constexpr const wchar_t* kFunction = L"KC::Network::RAS::CManager::GetConnections";
  const uint32_t connSize = StructSizes::Conn(OsVersion());
  std::vector<plat::ras::Connection> buffer;
  uint32_t bytes = 0;
  uint32_t count = 0;
  uint32_t result = plat::ras::EnumConnections(connSize, bytes, buffer, count);
  if (result == plat::ras::kInvalidSize) {
    bytes = 0;
    result = plat::ras::EnumConnections(0, bytes, buffer, count);
  }
  // The calls above offer no room, so "too small" is the expected answer when connections exist,
  // and bytes then holds the size needed. Success here means there is nothing to list, which also
  // answers false.
  if (result != plat::ras::kBufferTooSmall) {
    Info(KC_HERE(kFunction), result != plat::ras::kSuccess
                                 ? Failed(L"RasEnumConnections()", result)
                                 : std::wstring(L"No active RAS connections"));
    return false;
  }
  if (!Allocate(buffer, bytes, connSize)) {
    KC::Logging::Logger().TraceCoreError(KC_HERE(kFunction), L"HeapAlloc failed");
    return false;
  }
  count = 0;
  result = plat::ras::EnumConnections(connSize, bytes, buffer, count);
  if (result != plat::ras::kSuccess) {
    Info(KC_HERE(kFunction), Failed(L"RasEnumConnections()", result));
    return false;
  }
  size_t listed = 0;
  // Both bounds are needed: count is what the service reports, buffer.size() what can be indexed.
  for (uint32_t i = 0; i < count && i < buffer.size(); ++i) {
    const auto& conn = buffer[i];
    CConnection connection;
    connection.SetHandle(conn.handle);
    connection.SetEntryName(conn.entryName);
    connection.SetDeviceName(conn.deviceName);
    connection.SetPhonebook(conn.phonebook);
    connection.SetDeviceType(DeviceType::FromName(conn.deviceType, connection.GetDeviceType()));
    connections.push_back(connection);
    ++listed;
  }
  if (listed == 0) {
    Info(KC_HERE(kFunction), L"No connections found");
    return false;
  }
  return true;
}

bool CConnection::RasConnState(uint32_t& state) {
  if (m_hRasConn == 0) return false;
  plat::ras::ConnectStatus status;
  status.size = StructSizes::ConnStatus(OsVersion());
  uint32_t result = plat::ras::GetConnectStatus(m_hRasConn, status);
  if (result != plat::ras::kSuccess) {
    Info(KC_HERE(L"KC::Network::RAS::CConnection::RasConnState"),
         Failed(L"RasGetConnectStatus()", result));
    return false;
  }
  // state is written only on success, so the answer must be checked before it is used.
  state = status.state;
  return true;
}

bool CConnection::Disconnect() {
  // False here means there was nothing to hang up, and nothing is logged; false from HangUp means
  // the wait ran out.
  if (m_hRasConn == 0) return false;
  return HangUp(m_hRasConn, L"KC::Network::RAS::CConnection::Disconnect");
}

CEntry::CEntry(const std::wstring& entryName, const std::wstring& phonebookPath)
    : m_entryName(entryName), m_phonebookPath(phonebookPath) {
  plat::ras::Entry entry;
  entry.size = StructSizes::Entry(OsVersion());
  uint32_t bytes = StructSizes::kEntryBuffer;
  uint32_t result = plat::ras::GetEntryProperties(m_phonebookPath, m_entryName, entry, bytes);
  if (result != plat::ras::kSuccess) {
    Info(KC_HERE(L"KC::Network::RAS::CEntry::CEntry"), Failed(L"RasGetEntryProperties()", result));
    return;
  }
  // Only these four values are taken over. The phone number and the other settings are not read,
  // so Create overwrites an existing entry with whatever the setters supplied, or with empty text
  // and zeros.
  m_deviceName = entry.deviceName;
  m_deviceType = DeviceType::FromName(entry.deviceType, m_deviceType);
  m_options = entry.options;
  m_options2 = entry.options2;
}

bool CEntry::Create() {
  plat::ras::Entry entry;
  entry.size = StructSizes::Entry(OsVersion());
  entry.options = m_options;
  entry.options2 = m_options2;
  // A text longer than 128 characters is cut without notice; an empty one passes, since position 0
  // is valid for it.
  entry.localPhoneNumber = m_phoneNumber.substr(0, kMaxFieldChars);
  entry.deviceName = m_deviceName.substr(0, kMaxFieldChars);
  entry.deviceType = DeviceType::Name(m_deviceType);
  entry.encryptionType = m_encryptionType;
  entry.netProtocols = m_netProtocols;
  entry.type = m_entryType;
  entry.framingProtocol = m_framingProtocol;
  entry.redialCount = m_redialCount;
  entry.redialPause = m_redialPause;
  entry.countryId = m_countryId;
  entry.countryCode = m_countryCode;
  entry.idleDisconnectSeconds = m_idleDisconnectSeconds;
  uint32_t result = plat::ras::SetEntryProperties(m_phonebookPath, m_entryName, entry, entry.size);
  if (result != plat::ras::kSuccess) {
    Info(KC_HERE(L"KC::Network::RAS::CEntry::Create"), Failed(L"RasSetEntryProperties()", result));
    return false;
  }
  return true;
}

bool CEntry::Connect() {
  // A second dial would overwrite the handle of the first connection, which this object could then
  // no longer hang up.
  if (m_hRasConn != 0) return false;
  plat::ras::DialParams params;
  params.size = StructSizes::kDialParams;
  // The name tells GetEntryDialParams which entry's credentials to fetch, so it must be set before
  // that call.
  params.entryName = m_entryName.substr(0, plat::ras::kMaxEntryName);
  // The stored user name and password; without them the dial goes on with
  // none.
  bool passwordSaved = false;
  plat::ras::GetEntryDialParams(m_phonebookPath, params, passwordSaved);
  HRASCONN handle = 0;
  uint32_t result = plat::ras::Dial(m_phonebookPath, params, handle);
  // Placed before the first return after the dial, so the password is wiped after success and
  // failure alike.
  Wipe(params.password);
  m_hRasConn = handle;
  if (result == plat::ras::kSuccess) return true;
  if (m_hRasConn == 0) return false;
  // A failed dial can still leave a handle, which must be hung up to free the port. HangUp also
  // zeroes m_hRasConn, so a later Connect gets past the test at the top.
  HangUp(m_hRasConn, L"KC::Network::RAS::CEntry::Connect");
  KC::Logging::Logger().TraceCoreWarning(KC_HERE(L"KC::Network::RAS::CEntry::Connect"),
                                         Failed(L"RasDial()", result));
  return false;
}

bool CEntry::Disconnect() {
  constexpr const wchar_t* kFunction = L"KC::Network::RAS::CEntry::Disconnect";
  // A second Disconnect ends here as well, because HangUp zeroes the handle even when the wait ran
  // out.
  if (m_hRasConn == 0) {
    KC::Logging::Logger().TraceCoreWarning(KC_HERE(kFunction),
                                           L"m_hRasConn has not been initialized");
    return false;
  }
  return HangUp(m_hRasConn, kFunction);
}

}  // namespace KC::Network::RAS
