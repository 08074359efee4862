#pragma once
// Wi-Fi interfaces: listing them, the networks in range, the current
// connection, profiles and connecting.
//
// Every operation reads the platform afresh and hands out copies. None of
// them throws; failures are logged and answered false.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/String/Guid.h"

namespace KC::Network::WLAN {

// One network in range.
struct Network {
  std::wstring ProfileName;  // the profile the platform names for it, or empty
  std::wstring Ssid;
  uint32_t BssType = 1;  // 1 infrastructure, 2 independent
  uint32_t BssidCount = 0;
  uint32_t Connectable = 0;
  uint32_t NotConnectableReason = 0;
  std::vector<uint32_t> PhyTypes;
  uint32_t MorePhyTypes = 0;
  uint32_t SignalQuality = 0;  // 0..100
  uint32_t SecurityEnabled = 0;
  uint32_t Authentication = 1;  // DOT11_AUTH_ALGORITHM
  uint32_t Cipher = 0;          // DOT11_CIPHER_ALGORITHM
  uint32_t Flags = 0;
};

// The current connection of an interface.
struct Connection {
  uint32_t InterfaceState = 0;  // 1 connected
  uint32_t ConnectionMode = 0;
  std::wstring ProfileName;
  std::wstring Ssid;
  uint32_t BssType = 1;
  std::array<uint8_t, 6> Bssid{};
  uint32_t PhyType = 0;
  uint32_t PhyIndex = 0;
  uint32_t SignalQuality = 0;
  uint32_t RxRate = 0;
  uint32_t TxRate = 0;
  uint32_t SecurityEnabled = 0;
  uint32_t OneXEnabled = 0;
  uint32_t AuthAlgorithm = 0;
  uint32_t CipherAlgorithm = 0;
};

// The input of a profile.
struct ProfileSettings {
  int32_t Number = -1;
  int32_t Authentication = 500;  // DOT11_AUTH_ALGORITHM
  int32_t Cipher = -1;           // DOT11_CIPHER_ALGORITHM
  std::wstring Ssid;             // also the profile's name
  std::wstring Text;
  std::wstring Key;  // the network key or pass phrase
  bool Hidden = false;
  bool ConnectAutomatically = true;
  bool NetworkKey = false;  // declare the key a network key even for PSK
};

// One Wi-Fi interface (a snapshot taken when the interfaces were listed).
class CAdapter {
 public:
  CAdapter() = default;
  CAdapter(const KC::GUID& guid, const std::wstring& description, uint32_t state);

  // Appends the networks in range, one per SSID (the first listed); hidden
  // networks are left out. `read` ends equal to the answer; false with the
  // radio switched off.
  bool AvailableNetworks(std::vector<Network>& networks, bool& read) const;
  // False when the interface is not connected.
  bool CurrentConnection(Connection& connection) const;
  bool Disconnect() const;
  bool DeleteProfile(const std::wstring& profileName) const;

  // The profile text for the settings; always true.
  static bool BuildProfileXml(const ProfileSettings& settings, std::wstring& xml);
  // Stores the profile with the interface, replacing one of the same name
  // (which is kept aside until a connect shows that the new one works).
  bool CreateProfile(const ProfileSettings& settings) const;
  // Connects with the stored profile (settings null) or with a temporary
  // profile made from the settings, and waits until the interface is
  // connected with that profile or the wait runs out. An interruption of the
  // calling thread ends the wait (boost::thread_interrupted passes on).
  bool Connect(const std::wstring& profileName, const ProfileSettings* settings) const;
  bool ConnectToProfile(const std::wstring& profileName) const;

  KC::GUID Guid{};
  std::wstring GuidText;
  std::wstring Description;
  uint32_t State = 0;
};

class CManager {
 public:
  // Appends the interfaces in the platform's order; false when there are
  // none or they cannot be listed.
  bool GetAdapters(std::vector<CAdapter>& adapters) const;
  std::vector<CAdapter> GetAdapterList() const;
};

// The SSID text of raw SSID bytes: at most 32, zero bytes dropped, UTF-8.
std::wstring SsidText(const std::string& bytes);

}  // namespace KC::Network::WLAN
