#pragma once
// The wired connection behind the pages: the JavaScript extension
// "halvo/ethernet" with its one native, GetInfo, and the connected flag the
// application reads to know that a better connection than the modem is up.
//
// The record is the first wired adapter of the machine's adapter list (type
// 6, not a "ZTE Mobile" modem that presents itself as an Ethernet adapter).
// It changes only at Init and JSUpdateInfo (on every address change); GetInfo
// hands out the record of the last refresh. The record is guarded: the
// address-change thread writes it while a browser thread reads it.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/Code/Connections.h"
#include "core/Code/NativeBridge.h"
#include "lib/Network/Adapter.h"
#include "platform/browser/Browser.h"

namespace Halvo {

class EthernetConnection : public IEthernetConnection {
 public:
  // `manager` (not owned, may be null: then no script runs) outlives this.
  explicit EthernetConnection(IConnectionManager* manager);
  ~EthernetConnection() override;
  EthernetConnection(const EthernetConnection&) = delete;
  EthernetConnection& operator=(const EthernetConnection&) = delete;

  void SetConfig(std::shared_ptr<Halvo::Config> config) override;
  // Registers "halvo/ethernet" with `script`, then refreshes; true.
  bool Init(const std::wstring& script) override;
  // Chooses the wired adapter afresh. Without one, connected becomes false
  // and the record stays what it was.
  void UpdateInfo();
  // UpdateInfo, then "Ethernet_UpdateInfo();" in the window "ConnectionManager".
  void JSUpdateInfo() override;
  // The natives: after Init, "GetInfo" answers {AdapterGuid, ConnectionName,
  // AdapterName, AdapterState}; every other name, and every call before
  // Init, is not handled (false).
  bool Execute(const std::wstring& name, const std::vector<plat::browser::Value>& arguments,
               plat::browser::Value& result, std::wstring& exception);
  void Stop() override;
  bool IsConnected() const override;

  // A copy of the record of the last refresh.
  KC::Network::Adapter GetAdapter() const;

 private:
  IConnectionManager* m_manager;
  std::shared_ptr<Halvo::Config> m_config;
  std::shared_ptr<NativeBridge> m_bridge;
  std::atomic<bool> m_initialised{false};
  mutable std::mutex m_lock;  // guards the two below
  bool m_connected = false;
  KC::Network::Adapter m_adapter;
};

}  // namespace Halvo
