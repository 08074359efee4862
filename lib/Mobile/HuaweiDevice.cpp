// Drives one modem through three routes to a data connection: the Mobile Broadband interface, the
// maker's NDIS library, or a RAS dial-up entry. Connect, Disconnect and GetConnectionState each
// ask ChoosePath first and hand the work to the method for that route, so the choice is made anew
// at every call. ChoosePath also leaves behind what those methods need: the Mobile Broadband
// interface id and, from the card check, m_adapterId. The route methods therefore rely on
// ChoosePath having run just before them. The remaining queries and settings go out as AT
// commands, whose replies are read by the parsers of the Huawei namespace.
#define KC_SOURCE_FILE L"..\\..\\Mobile\\HuaweiDevice"

#include "lib/Mobile/HuaweiDevice.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/format.hpp>

#include <algorithm>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

#include "lib/Com/COM.h"
#include "lib/Device/Device.h"
#include "lib/Logging/Logger.h"
#include "lib/Mobile/ConnectCheck.h"
#include "lib/Mobile/HuaweiMessaging.h"
#include "lib/Mobile/HuaweiParse.h"
#include "lib/Mobile/WWAN.h"
#include "lib/Network/Adapter.h"
#include "lib/Network/RAS.h"
#include "lib/System/Exception.h"
#include "lib/System/System.h"
#include "platform/clock/Clock.h"
#include "platform/core/Error.h"
#include "platform/cp/CodePage.h"
#include "platform/dl/Library.h"
#include "platform/shell/Folders.h"

namespace KC::Mobile {

namespace {

using Lines = std::vector<std::wstring>;

constexpr uint64_t kAfterSyscfgMs = 10000;
constexpr uint64_t kNdisPauseMs = 1000;
constexpr int kNdisConnected = 1;
constexpr uint64_t kDialPauseMs = 3000;
constexpr uint32_t kRasConnected = 0x2000;

// The Windows version code from which the Mobile Broadband path is taken
// (above Windows Server 2008 R2: Windows 7 and later).
constexpr int kLastVersionWithoutMbn = KC::System::WindowsServer2008R2;

// The NDIS library's calls.
using NdisStatusCallback = void (*)(uint32_t, uint32_t, uint32_t);
using NdisConnectCall = int (*)(const void* record, NdisStatusCallback callback);
using NdisGetConnStateCall = int (*)();
using NdisDisconnectCall = int (*)();

// The library reports the connection's progress here; the state is polled.
void IgnoreNdisStatus(uint32_t, uint32_t, uint32_t) {}

// Writes through a volatile pointer so that the compiler must keep the stores. A plain fill of
// memory that is not read again could be optimised away, leaving the secret in place.
void Wipe(void* data, size_t size) {
  volatile auto* bytes = static_cast<volatile uint8_t*>(data);
  for (size_t i = 0; i < size; ++i) bytes[i] = 0;
}

// Overwrites the characters before clear(), because clear() only sets the length to zero and
// leaves the old text in the buffer. The size is passed in bytes, hence the factor
// sizeof(wchar_t).
void Wipe(std::wstring& text) {
  Wipe(&text[0], text.size() * sizeof(wchar_t));
  text.clear();
}

void LogWarning(const wchar_t* function, const std::wstring& text) {
  KC::Logging::Logger().TraceCoreWarning(KC_HERE(function), text);
}

// The NDIS library, or null (logged) when it is missing or refused.
plat::dl::Library LoadNdis(const wchar_t* function) {
  const std::wstring path = HuaweiDevice::NdisLibraryPath();
  plat::dl::Library library = plat::dl::Load(plat::cp::Utf8(path));
  if (!library) {
    LogWarning(function, KC::Logging::FailedCall(L"LoadLibrary(NDISAPI)", L"Error",
                                                 static_cast<long long>(plat::GetLastError())));
  }
  return library;
}

// The library's entry `name`, or null (logged when the library has none).
template <typename F>
F NdisFunction(const plat::dl::Library& library, const char* name, const wchar_t* function) {
  // A null library was already logged by LoadNdis, so this returns without a second entry. Callers
  // can thus chain the two calls and test only the function pointer.
  if (!library) return nullptr;
  // F cannot be deduced and is not checked against the library: the type a caller names must match
  // the real signature of the entry.
  F call = plat::dl::Function<F>(library, name);
  if (!call) {
    LogWarning(function, (boost::wformat(L"The NDIS library has no %1%") % name).str());
  }
  return call;
}

// Gives the words for the refusal message of ConnectNdis. kNone, which that caller never passes,
// gives an empty text.
const wchar_t* FieldName(Huawei::NdisRecordFault fault) {
  switch (fault) {
    case Huawei::NdisRecordFault::kApnTooLong:
      return L"APN";
    case Huawei::NdisRecordFault::kUserTooLong:
      return L"user name";
    case Huawei::NdisRecordFault::kPasswordTooLong:
      return L"password";
    case Huawei::NdisRecordFault::kNone:
      break;
  }
  return L"";
}

// Fits an unsigned 32-bit octet counter into the signed field of the status. 3000000000 becomes
// 2147483647, where a bare cast would give -1294967296; values up to 2147483647 pass unchanged.
int32_t ClampCounter(uint32_t octets) {
  return static_cast<int32_t>(
      std::min<uint32_t>(octets, static_cast<uint32_t>(std::numeric_limits<int32_t>::max())));
}

// Clears the device's connect under way however the Mobile Broadband
// connect ends.
class InProgress {
 public:
  using Setter = std::function<void(const std::shared_ptr<WWAN::CMbnConnection>&)>;
  InProgress(Setter set, const std::shared_ptr<WWAN::CMbnConnection>& connection)
      : m_set(std::move(set)) {
    m_set(connection);
  }
  // Runs on an exception too, so the device does not keep pointing at a connect that has ended.
  ~InProgress() { m_set(nullptr); }
  InProgress(const InProgress&) = delete;
  InProgress& operator=(const InProgress&) = delete;

 private:
  Setter m_set;
};

}  // namespace

HuaweiDevice::HuaweiDevice(Key key, std::shared_ptr<KC::Device::Device> port)
    : Device(key, std::move(port)) {}

HuaweiDevice::~HuaweiDevice() = default;

std::wstring HuaweiDevice::NdisLibraryPath() {
  std::wstring folder;
  if (plat::shell::GetFolderPath(plat::shell::CSIDL_PROGRAM_FILES, folder) != 0 || folder.empty())
    return std::wstring();  // no path: nothing is loaded
  return folder + L"/" + kNdisFolder + L"/" + kNdisLibrary;
}

int HuaweiDevice::GetDeviceType() {
  return kDeviceType;
}

void HuaweiDevice::Test() {
  SendDebugText(L"Huawei Test\r\n");
}

std::wstring HuaweiDevice::GetAdapterId() const {
  return m_adapterId;
}

// --- The AT dialect ----------------------------------------------------------

bool HuaweiDevice::GetSimStatus(MBB::SimStatus& status) {
  return ReadSimStatus(L"AT^CPIN?", Huawei::ApplyCpin, status);
}

bool HuaweiDevice::GetTechnologyPreference(int& preference) {
  return Exchange(L"AT^SYSCFG?", Final::kAny,
                  [&](const Lines& lines) { return Huawei::ParseSyscfg(lines, preference); });
}

bool HuaweiDevice::SetTechnologyPreference(int& preference) {
  // The parser's counterpart: one preference value is turned into the two fields, mode and order,
  // that the command takes.
  const auto [mode, order] = Huawei::SyscfgModeAndOrder(preference);
  const std::wstring command =
      (boost::wformat(L"AT^SYSCFG=%1%,%2%,3FFFFFFF,1,2") % mode % order).str();
  if (!Exchange(command, Final::kOk)) return false;
  // Blocks the caller for 10 seconds, but only after the modem accepted the setting; a refused
  // command returns at once.
  plat::clock::SleepFor(kAfterSyscfgMs);
  return true;
}

bool HuaweiDevice::GetHardwareVersion(MBB::DeviceCaps& caps) {
  return Exchange(L"AT^HWVER", Final::kAny, [&](const Lines& lines) {
    return Huawei::ParseHwver(lines, caps.hardwareVersion);
  });
}

bool HuaweiDevice::GetRadioTechnology(int32_t& networkCap, int32_t& domainCap) {
  // Zeroed first, so that both outputs hold a defined value even when the exchange fails.
  networkCap = 0;
  domainCap = 0;
  return Exchange(L"AT^SYSINFO", Final::kAny, [&](const Lines& lines) {
    return Huawei::ParseSysinfo(lines, networkCap, domainCap);
  });
}

bool HuaweiDevice::SetSmsIndication(bool on) {
  return Huawei::SetSmsIndication(*this, on);
}

bool HuaweiDevice::InitMessaging() {
  // A second call changes nothing and answers false, so false here means "already set up" rather
  // than a failure.
  if (IsMessagingInitialised()) return false;
  Huawei::SetUpMessaging(*this);
  Device::InitMessaging();  // marks messaging as set up
  return true;
}

// --- Choosing the path ---------------------------------------------------------

HuaweiDevice::Path HuaweiDevice::ChoosePath() {
  // A lookup that finds nothing is repeated at the next call, so an interface that appears later
  // is still picked up. Once an id is known the search is skipped.
  if (GetMbnInterfaceId().empty()) FindMbnInterface();
  if (KC::System::GetOSVersion() > kLastVersionWithoutMbn && !GetMbnInterfaceId().empty())
    return Path::kMobileBroadband;
  // The card is looked for only when Mobile Broadband is ruled out, so m_adapterId is refreshed
  // only on the way to the other two paths.
  if (CheckCard()) return Path::kNdis;
  return Path::kDialUp;
}

bool HuaweiDevice::CheckCard() {
  try {
    // The constructor throws when it cannot find the card, and that is how absence becomes false.
    // m_adapterId then keeps its earlier value.
    KC::Device::NetworkAdapter card(KC::Device::FindPresent, KC::Device::MatchDescription,
                                    kNetworkCard);
    m_adapterId = card.GetAdapterGuid();
    return true;
  } catch (const KC::Exception&) {
    return false;
  }
}

// --- Connect -------------------------------------------------------------------

bool HuaweiDevice::Connect(const ConnectSettings& settings) {
  CheckDevice();
  // Checked before anything is sent, because ConnectDialUp puts the APN between quotes in an AT
  // command, where a quote inside the text would end the field early.
  if (!IsSafeApn(settings.APN)) {
    LogWarning(L"KC::Mobile::HuaweiDevice::Connect",
               L"Connect refused: the APN is not an access point name");
    return false;
  }
  // Lives until the function returns, so the suspension also covers the two commands sent after
  // the connect.
  UnsolicitedSuspension suspended(*this);
  bool result = false;
  switch (ChoosePath()) {
    case Path::kMobileBroadband:
      result = ConnectMobileBroadband(settings);
      break;
    case Path::kNdis:
      result = ConnectNdis(settings);
      break;
    case Path::kDialUp:
      result = ConnectDialUp(settings);
      break;
  }
  // ATE1 turns command echo on. It is sent whether the connect succeeded or not, and its outcome
  // does not alter the result; only an exception from the path skips it.
  SendRaw(L"ATE1");
  SendRaw(L"ATE1");
  return result;
}

bool HuaweiDevice::ConnectMobileBroadband(const ConnectSettings& settings) {
  const std::wstring interfaceId = GetMbnInterfaceId();
  WWAN::CMbnInterfaceManager manager;
  WWAN::CMbnInterface itf;
  if (!manager.GetInterface(interfaceId, itf)) return false;
  // Shared rather than local, because the device holds the same connection while the connect runs
  // and can cancel it from there.
  auto connection = std::make_shared<WWAN::CMbnConnection>();
  if (!itf.GetConnection(*connection)) return false;
  bool result = false;
  {
    // The scope spans the wait for an address as well, so the connection stays registered until
    // that wait is over.
    InProgress inProgress(
        [this](const std::shared_ptr<WWAN::CMbnConnection>& c) { SetConnectionInProgress(c); },
        connection);
    WWAN::TemporaryProfile profile{kProfileName,      settings.APN,        settings.Username,
                                   settings.Password, settings.PAPEnabled, settings.CHAPEnabled};
    // These two exceptions count as an ordinary failed connect. Others pass to the caller, and
    // inProgress still clears the registration on the way out.
    try {
      result = connection->Connect(profile);
    } catch (const WWAN::InvalidInterfaceException&) {
      result = false;
    } catch (const WWAN::ServiceNotActiveException&) {
      result = false;
    }
    // This is the profile's own copy of the password; the caller's settings are const and stay as
    // they were.
    Wipe(profile.password);
    // The adapter list writes GUIDs in upper case; the interface id may
    // come in either.
    if (result) WaitForIP(boost::algorithm::to_upper_copy(interfaceId));
  }
  return result;
}

bool HuaweiDevice::ConnectNdis(const ConnectSettings& settings) {
  constexpr const wchar_t* kFunction = L"KC::Mobile::HuaweiDevice::ConnectNdis";
  Huawei::NdisRecord record;
  // Fills and checks the record before the library is loaded, so a text that does not fit ends the
  // connect without any call into the library.
  const Huawei::NdisRecordFault fault = Huawei::FillNdisRecord(settings, record);
  if (fault != Huawei::NdisRecordFault::kNone) {
    LogWarning(kFunction, (boost::wformat(L"NDIS connect refused: the %1% is longer than %2% "
                                          L"bytes") %
                           FieldName(fault) % Huawei::kNdisFieldBytes)
                              .str());
    return false;
  }
  const plat::dl::Library library = LoadNdis(kFunction);
  const auto connect = NdisFunction<NdisConnectCall>(library, "NdisConnect", kFunction);
  const auto state = NdisFunction<NdisGetConnStateCall>(library, "NdisGetConnState", kFunction);
  // Both entries are needed before the connect starts: without the state call there would be no
  // way to learn how it ended. The record already holds the credentials, so this exit wipes it
  // too.
  if (!connect || !state) {
    Wipe(record.data(), record.size());
    return false;
  }
  // The return value is not used; success is judged only by the state polled below.
  connect(record.data(), &IgnoreNdisStatus);
  Wipe(record.data(), record.size());
  plat::clock::SleepFor(kNdisPauseMs);
  // With the first pause this waits up to 41 seconds: 1 before the first poll, then 1 after each
  // of the 40 polls that finds no connection. A connection seen at the first poll ends the loop
  // after about 1 second.
  for (int poll = 0; poll < kNdisPolls; ++poll) {
    if (state() == kNdisConnected) {
      // Uses the id that CheckCard stored when ChoosePath picked this path.
      WaitForIP(m_adapterId);
      return true;
    }
    plat::clock::SleepFor(kNdisPauseMs);
  }
  return false;
}

// --- Disconnect ----------------------------------------------------------------

bool HuaweiDevice::Disconnect() {
  UnsolicitedSuspension suspended(*this);
  bool result = false;
  switch (ChoosePath()) {
    case Path::kMobileBroadband:
      result = DisconnectMobileBroadband();
      break;
    case Path::kNdis:
      result = DisconnectNdis();
      break;
    case Path::kDialUp:
      result = DisconnectDialUp();
      break;
  }
  SendRaw(L"ATE1");
  SendRaw(L"ATE1");
  // With only the context number, this command undefines context 1 and so removes the APN that
  // ConnectDialUp stored there. It is sent on every path, whatever the disconnect answered.
  SendRaw(L"AT+CGDCONT=1");
  return result;
}

bool HuaweiDevice::DisconnectMobileBroadband() {
  WWAN::CMbnInterfaceManager manager;
  WWAN::CMbnInterface itf;
  if (!manager.GetInterface(GetMbnInterfaceId(), itf)) return false;
  WWAN::CMbnConnection connection;
  return itf.GetConnection(connection) && connection.Disconnect();
}

bool HuaweiDevice::DisconnectNdis() {
  constexpr const wchar_t* kFunction = L"KC::Mobile::HuaweiDevice::DisconnectNdis";
  const plat::dl::Library library = LoadNdis(kFunction);
  const auto disconnect = NdisFunction<NdisDisconnectCall>(library, "NdisDisconnect", kFunction);
  if (!disconnect) return false;
  disconnect();
  plat::clock::SleepFor(kNdisPauseMs);
  return true;
}

// --- Connection state ----------------------------------------------------------

bool HuaweiDevice::GetConnectionState(MBB::ConnectionStatus& status) {
  // Clears the state only. The byte counters are written by MobileBroadbandState alone, and only
  // when it finds the adapter, so on the other paths they keep the caller's values.
  status.Status = 0;
  status.Reason = 0;
  switch (ChoosePath()) {
    case Path::kMobileBroadband:
      return MobileBroadbandState(status);
    case Path::kNdis:
      return NdisState(status);
    case Path::kDialUp:
      return DialUpState(status);
  }
  return false;
}

bool HuaweiDevice::MobileBroadbandState(MBB::ConnectionStatus& status) {
  bool read = false;
  {
    WWAN::CMbnInterfaceManager manager;
    WWAN::CMbnInterface itf;
    WWAN::CMbnConnection connection;
    int activation = 0;
    std::wstring profileName;
    // Each step needs the one before it, and the && chain stops at the first failure. Status then
    // stays 0 and the method answers false.
    if (manager.GetInterface(GetMbnInterfaceId(), itf) && itf.GetConnection(connection) &&
        connection.GetConnectionState(activation, profileName)) {
      status.Status = Huawei::StatusOfActivation(activation);
      read = true;
    }
  }
  // The card's byte counters, when the card and its adapter can be found.
  try {
    // Declared first in the block so that it is destroyed last, after the card and the adapter
    // list that are used under it.
    KC::COM::Init apartment(KC::COM::COINIT_MULTITHREADED);
    KC::Device::NetworkAdapter card(KC::Device::FindPresent, KC::Device::MatchDescription,
                                    kNetworkCard);
    KC::Network::CAdapterManager adapters;
    KC::Network::Adapter adapter;
    if (adapters.GetAdapterByNetCfgID(card.GetAdapterGuid(), adapter)) {
      status.BytesRcved = ClampCounter(adapter.IpInfo.IfRow.dwInOctets);
      status.BytesXmited = ClampCounter(adapter.IpInfo.IfRow.dwOutOctets);
    }
  } catch (const KC::Exception&) {
    // No card, or no adapter list now: no counters.
  }
  // Reports only whether the connection state was read; missing counters do not make the call
  // fail.
  return read;
}

bool HuaweiDevice::NdisState(MBB::ConnectionStatus& status) {
  constexpr const wchar_t* kFunction = L"KC::Mobile::HuaweiDevice::NdisState";
  const plat::dl::Library library = LoadNdis(kFunction);
  const auto state = NdisFunction<NdisGetConnStateCall>(library, "NdisGetConnState", kFunction);
  // False means the state could not be asked for, which differs from true with a status that says
  // not connected.
  if (!state) return false;
  status.Status = Huawei::StatusOfNdisState(state());
  return true;
}

// --- Dial-up -------------------------------------------------------------------

namespace {

// The name of the first RAS device that is the modem's; empty when none.
std::wstring FindRasDevice() {
  std::vector<KC::Network::RAS::Device> devices;
  KC::Network::RAS::CManager().GetDevices(devices);
  for (const auto& device : devices) {
    // Matches part of the name and ignores case, since Windows may number a device: "HUAWEI Mobile
    // Connect - 3G Modem #2" is found too. The full name is returned because the RAS entry needs
    // it exactly.
    if (boost::algorithm::icontains(device.GetName(), HuaweiDevice::kRasDevice))
      return device.GetName();
  }
  return std::wstring();
}

}  // namespace

bool HuaweiDevice::ConnectDialUp(const ConnectSettings& settings) {
  // Stores the APN in context 1 of the modem, as the RAS entry itself has no field for it here.
  // The answer is not checked, so a refusal does not stop the dial.
  Exchange((boost::wformat(L"AT+CGDCONT=1,\"IP\",\"%1%\"") % settings.APN).str(), Final::kAny);
  const std::wstring deviceName = FindRasDevice();
  if (deviceName.empty()) return false;
  // The dial uses the credentials stored with the entry.
  KC::Network::RAS::CEntry entry(GetConnectionName(), L"");
  entry.SetPhoneNumber(kDialString);
  entry.SetDeviceName(deviceName);
  entry.SetDeviceType(1);  // modem
  // The two values differ in one bit, 0x00040000, which is RequirePAP.
  entry.SetOptions(settings.PAPEnabled ? kRasOptionsWithPap : kRasOptions);
  entry.SetOptions2(7);
  entry.SetEncryptionType(3);
  entry.SetNetProtocols(4);     // IP
  entry.SetEntryType(1);        // phone
  entry.SetFramingProtocol(1);  // PPP
  entry.SetRedialCount(0);
  entry.SetRedialPause(0);
  entry.SetIdleDisconnectSeconds(0);
  entry.SetCountryId(61);
  entry.SetCountryCode(61);
  // The entry's properties are all set before this call, and the dial below works on the entry
  // created here.
  if (!entry.Create()) return false;
  plat::clock::SleepFor(kDialPauseMs);
  const bool connected = entry.Connect();
  // The second 3-second pause follows only a successful dial; a failed one is reported at once.
  if (connected) plat::clock::SleepFor(kDialPauseMs);
  return connected;
}

bool HuaweiDevice::DisconnectDialUp() {
  bool result = false;
  std::vector<KC::Network::RAS::CConnection> connections;
  KC::Network::RAS::CManager().GetConnections(connections);
  const std::wstring name = GetConnectionName();
  for (auto& connection : connections) {
    // Matching by entry name leaves other RAS connections of the computer alone. When none has
    // this name, the answer is false.
    if (connection.GetEntryName() == name) result = connection.Disconnect();
  }
  return result;
}

bool HuaweiDevice::DialUpState(MBB::ConnectionStatus& status) {
  // Without the modem's RAS device there is no state to report. With it, the method answers true
  // even when nothing is connected, and Status stays 0.
  if (FindRasDevice().empty()) return false;
  std::vector<KC::Network::RAS::CConnection> connections;
  KC::Network::RAS::CManager().GetConnections(connections);
  const std::wstring name = GetConnectionName();
  for (auto& connection : connections) {
    uint32_t state = 0;
    // Must be an exact match: the steps of a dial have lower values, and 0x2001 is the RAS state
    // for disconnected, so a "greater or equal" test would take a dropped line for a live one.
    if (connection.GetEntryName() == name && connection.RasConnState(state) &&
        state == kRasConnected)
      status.Status = 1;
  }
  return true;
}

}  // namespace KC::Mobile
