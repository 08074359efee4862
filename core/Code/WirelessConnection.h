#pragma once
// The Wi-Fi side of the connection manager: the JavaScript extension
// "halvo/wireless". It shows the pages the machine's Wi-Fi interface, the
// networks it can see and its current connection; connects to a network
// with or without a key (storing a profile for a key), disconnects, opens
// the system's list of wireless networks, and refreshes the page whenever
// the Wi-Fi service reports a change.
//
// Guarantees:
//   - The key is never logged, never stored here and never handed back to a
//     page; it lives only in the connect thread and in the profile stored
//     with the interface (the store is readable by its owner only).
//   - A connect with a key that fails removes the profile it made; an
//     earlier profile of that name, replaced for the attempt, is back in
//     place (lib/WLAN keeps it aside). A profile that cannot be stored is not
//     tried (the earlier profile stays as it was).
//   - Network names reach the pages only as values of GetInfo, never inside
//     a script.
//   - The records are guarded: page threads read them while the address-
//     change thread, the Wi-Fi notification thread and connect threads
//     refresh them. While any connect runs, refreshes and "WiFi_UpdateInfo();"
//     are skipped; the page hears of the end through the result callback.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/Code/Connections.h"
#include "core/Code/NativeBridge.h"
#include "lib/Network/Adapter.h"
#include "lib/Thread/ThreadGroup.h"
#include "lib/WLAN/WLAN.h"
#include "lib/WLAN/WLANNotifications.h"
#include "platform/browser/Browser.h"

namespace Halvo {

class WirelessConnection : public IWirelessConnection, public KC::Network::WLAN::INotifications {
 public:
  // What the page chose to connect to (SetConnectInfo).
  struct ConnectInfo {
    std::wstring ssid;
    int32_t securityType = 1;  // DOT11_AUTH_ALGORITHM: open
    int32_t cipherType = 0;    // DOT11_CIPHER_ALGORITHM: none
  };

  // `manager` (not owned, may be null: then no script runs and nothing is
  // logged) outlives this.
  explicit WirelessConnection(IConnectionManager* manager);
  ~WirelessConnection() override;
  WirelessConnection(const WirelessConnection&) = delete;
  WirelessConnection& operator=(const WirelessConnection&) = delete;

  void SetConfig(std::shared_ptr<Halvo::Config> config) override;
  // Registers "halvo/wireless" with `script`, refreshes, then listens to
  // every Wi-Fi notification; true.
  bool Init(const std::wstring& script) override;
  // Reads the Wi-Fi interfaces afresh: the records become the last
  // interface listed that has an entry among the machine's adapters (empty
  // when there is none), and connected whether it is connected now.
  void UpdateInfo();
  // Unless a connect runs: UpdateInfo, then "WiFi_UpdateInfo();".
  void JSUpdateInfo() override;
  // "expandWiFiList();" or "hideWiFiList();".
  void JSShowWiFiList(bool expand);
  // One diagnostic entry through the application (never a key).
  void DebugLog(const std::wstring& text);
  // The natives (not handled before Init, nor for other names): GetInfo,
  // ShowWiFiList, GetConnectInfo, SetConnectInfo, Connect, Disconnect,
  // LaunchWindowsWirelessNetworkConnect.
  bool Execute(const std::wstring& name, const std::vector<plat::browser::Value>& arguments,
               plat::browser::Value& result, std::wstring& exception);
  // A scan's end (ACM 7) and the media-specific changes (MSM 1-13 but the
  // radio state, 7) refresh the page.
  void OnNotification(const plat::wlan::Notification* data) override;
  void Stop() override;
  bool IsConnected() const override;

  ConnectInfo GetConnectInfo() const;
  // True while a connect thread runs.
  bool IsBusy() const { return m_busy > 0; }

 private:
  plat::browser::Value GetInfo();
  void Connect(const std::wstring& ssid, const std::wstring& key);
  void ConnectThrd(const std::wstring& ssid, const std::wstring& key);
  bool ConnectOn(const KC::Network::WLAN::CAdapter& itf, const std::wstring& ssid,
                 const std::wstring& key);
  void Disconnect();
  bool LaunchWirelessNetworkList();
  void Run(const std::wstring& script);

  IConnectionManager* m_manager;
  std::shared_ptr<Halvo::Config> m_config;
  Halvo::ThreadGroup m_threads;
  std::unique_ptr<KC::Network::WLAN::CNotifications> m_notifications;
  std::shared_ptr<NativeBridge> m_bridge;
  std::atomic<bool> m_initialised{false};
  std::atomic<int> m_busy{0};  // connect threads running
  mutable std::mutex m_lock;   // guards the records below
  bool m_connected = false;
  ConnectInfo m_connectInfo;
  KC::Network::Adapter m_adapter;
  KC::Network::WLAN::CAdapter m_interface;
};

}  // namespace Halvo
