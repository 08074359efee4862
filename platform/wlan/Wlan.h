#pragma once
// Native Wi-Fi: the small interface the family's Wi-Fi code calls in the
// place of the platform's Wi-Fi client library.
//
// Linux has no counterpart that the test machines could drive, so the radio
// is the machine model's (platform/model/Model.h): its Wi-Fi interfaces, the
// networks in range, the profile store (readable by its owner only), the
// current connections and the outcome a connect to a network will have.
//
// Every call answers a Windows error number: 0; 6 (a client handle that is
// not open); 2 (no such interface, profile or network); 87 (a bad argument);
// 183 (a profile that exists and may not be overwritten); 1206
// (ERROR_BAD_PROFILE: a profile text the layer cannot read; its reason code
// says why); 5023 (ERROR_INVALID_STATE: the interface is not connected);
// kRadioOff (the radio of the interface is switched off); the model's
// errors; or the injected code.
//
// A connect plays out the outcome the model holds for the network: it
// announces the start of the attempt at once and its end (connected, or the
// attempt failed) when the outcome's delay has passed on the scaled clock.
// The end is applied by the next call of this process that touches the
// interface (the current-connection query a caller polls with, a listing,
// another connect, a disconnect), so nothing runs behind the caller's back.
//
// Notifications: the events of every process's changes (connect start and
// end, disconnects, scans, posted test events) are delivered to the
// registered callback on a thread of the layer, one at a time, in order.
// Registering again replaces the handle's registration; registering with
// sources 0 ends it and waits for a callback under way (except when called
// from that callback, where it only stops further calls).
//
// Faults honoured (plat::test::FailNext): "wlan.OpenHandle",
// "wlan.EnumInterfaces", "wlan.GetAvailableNetworkList", "wlan.Scan",
// "wlan.QueryInterface", "wlan.Disconnect", "wlan.DeleteProfile",
// "wlan.GetProfile", "wlan.GetProfileList", "wlan.SetProfile", "wlan.Connect",
// "wlan.RegisterNotification".

#include <cstdint>
#include <string>
#include <vector>

#include "platform/core/Guid.h"

namespace plat::wlan {

using Handle = uint32_t;  // 0: none

// ERROR_NDIS_DOT11_POWER_STATE_INVALID: the radio is switched off.
constexpr uint32_t kRadioOff = 0x80342002u;
constexpr uint32_t kBadProfile = 1206;    // ERROR_BAD_PROFILE
constexpr uint32_t kInvalidState = 5023;  // ERROR_INVALID_STATE

// Reason codes (WLAN_REASON_CODE) the layer reports.
constexpr uint32_t kReasonSuccess = 0;
constexpr uint32_t kReasonUnknown = 0x10001;
constexpr uint32_t kReasonNetworkNotAvailable = 0x3000B;  // no network of that SSID in range
constexpr uint32_t kReasonInvalidProfileSchema = 0x80005;
constexpr uint32_t kReasonKeyMismatch = 0x48009;     // the security key did not match
constexpr uint32_t kReasonProfileMissing = 0x80014;  // the profile is not stored

// Notification sources and codes (WLAN_NOTIFICATION_SOURCE_*, the ACM and
// MSM codes).
constexpr uint32_t kSourceNone = 0;
constexpr uint32_t kSourceOneX = 0x04;
constexpr uint32_t kSourceAcm = 0x08;
constexpr uint32_t kSourceMsm = 0x10;
constexpr uint32_t kSourceSecurity = 0x20;
constexpr uint32_t kSourceIhv = 0x40;
constexpr uint32_t kSourceAll = 0xFFFF;

constexpr uint32_t kAcmScanComplete = 7;
constexpr uint32_t kAcmScanFail = 8;
constexpr uint32_t kAcmConnectionStart = 9;
constexpr uint32_t kAcmConnectionComplete = 10;
constexpr uint32_t kAcmConnectionAttemptFail = 11;
constexpr uint32_t kAcmDisconnecting = 20;
constexpr uint32_t kAcmDisconnected = 21;

constexpr uint32_t kMsmAssociating = 1;
constexpr uint32_t kMsmConnected = 4;
constexpr uint32_t kMsmDisconnected = 10;

// Connection modes (WLAN_CONNECTION_MODE) of a connect.
constexpr uint32_t kModeProfile = 0;
constexpr uint32_t kModeTemporaryProfile = 1;

// The published namespace of a WLAN profile, version 1.
extern const char* const kProfileNamespace;

// An interface as the listing gives it.
struct InterfaceInfo {
  Guid guid{};
  std::wstring description;
  uint32_t state = 0;  // WLAN_INTERFACE_STATE
};

// One entry of the available-network list (WLAN_AVAILABLE_NETWORK). Two
// entries may share an SSID; a hidden network has an empty SSID.
struct AvailableNetwork {
  std::wstring profileName;
  std::string ssid;  // raw bytes, at most 32
  uint32_t bssType = 1;
  uint32_t bssidCount = 0;
  bool connectable = true;
  uint32_t notConnectableReason = 0;
  std::vector<uint32_t> phyTypes;  // at most 8 (the rest: morePhyTypes)
  bool morePhyTypes = false;
  uint32_t signalQuality = 0;
  bool securityEnabled = false;
  uint32_t authAlgorithm = 1;
  uint32_t cipherAlgorithm = 0;
  uint32_t flags = 0;
};

// The current connection (WLAN_CONNECTION_ATTRIBUTES).
struct ConnectionAttributes {
  uint32_t state = 0;
  uint32_t mode = 0;
  std::wstring profileName;
  std::string ssid;  // raw bytes
  uint32_t bssType = 1;
  std::string bssid;  // 6 bytes
  uint32_t phyType = 0;
  uint32_t phyIndex = 0;
  uint32_t signalQuality = 0;
  uint32_t rxRate = 0;
  uint32_t txRate = 0;
  bool securityEnabled = false;
  bool oneXEnabled = false;
  uint32_t authAlgorithm = 1;
  uint32_t cipherAlgorithm = 0;
};

// What a connect asks for (WLAN_CONNECTION_PARAMETERS without SSID and
// BSSID list, which the family never passes).
struct ConnectionParameters {
  uint32_t mode = kModeProfile;
  std::wstring profile;  // the profile name, or the profile text for mode 1
  uint32_t bssType = 1;
  uint32_t flags = 0;
};

// One notification (WLAN_NOTIFICATION_DATA). It belongs to the layer and is
// valid only during the callback.
struct Notification {
  uint32_t source = 0;
  uint32_t code = 0;
  Guid interfaceGuid{};
  std::string data;
};
using Callback = void (*)(const Notification* notification, void* context);

// False while the library is "absent" (plat::test::SetWlanPresent).
bool LibraryPresent();

uint32_t OpenHandle(uint32_t clientVersion, Handle& out);
uint32_t CloseHandle(Handle handle);  // ends its registration too

uint32_t EnumInterfaces(Handle handle, std::vector<InterfaceInfo>& out);
// Asks for a scan: the result is the networks in range; the scan's end is
// announced (kAcmScanComplete).
uint32_t Scan(Handle handle, const Guid& itf);
uint32_t GetAvailableNetworkList(Handle handle, const Guid& itf, uint32_t flags,
                                 std::vector<AvailableNetwork>& out);
uint32_t QueryCurrentConnection(Handle handle, const Guid& itf, ConnectionAttributes& out);
uint32_t QueryInterfaceState(Handle handle, const Guid& itf, uint32_t& state);
uint32_t Disconnect(Handle handle, const Guid& itf);

// Profiles (the profile text is the WLANProfile XML). SetProfile fills
// `reason` when it answers kBadProfile.
uint32_t SetProfile(Handle handle, const Guid& itf, uint32_t flags, const std::wstring& xml,
                    bool overwrite, uint32_t& reason);
uint32_t GetProfile(Handle handle, const Guid& itf, const std::wstring& name, std::wstring& xml);
uint32_t GetProfileList(Handle handle, const Guid& itf, std::vector<std::wstring>& names);
uint32_t DeleteProfile(Handle handle, const Guid& itf, const std::wstring& name);

uint32_t Connect(Handle handle, const Guid& itf, const ConnectionParameters& parameters);

// The English text of a reason code.
std::wstring ReasonCodeToString(uint32_t reason);

// Registers `callback` for the sources of the mask (0: unregister).
uint32_t RegisterNotification(Handle handle, uint32_t sources, bool ignoreDuplicates,
                              Callback callback, void* context);

}  // namespace plat::wlan

namespace plat::test {
// Makes the Wi-Fi library present or absent for this process.
void SetWlanPresent(bool present);
// Forgets the connects under way of this process (between tests).
void ResetWlan();
}  // namespace plat::test
