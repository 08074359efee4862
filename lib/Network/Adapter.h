#pragma once
// The machine's network adapters as the user sees them: one record per LAN
// connection of the network connections folder, classified by an adapter
// type code and completed with its IP Helper records and its configured DNS
// servers. The list is rebuilt on every query; nothing is watched or cached.
//
// A manager belongs to the thread that uses it, which must have entered a
// COM apartment (KC::COM::Init): every refresh creates the folder's
// connection manager.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lib/Network/IPHelper.h"
#include "lib/String/Guid.h"

namespace KC::Network {

namespace ICS {
class Manager;
}

// One adapter. Records are plain values; callers receive copies.
class Adapter {
 public:
  KC::GUID Guid{};          // the connection's GUID (the adapter's NetCfgInstanceId)
  std::wstring GuidString;  // braced upper case, "{XXXXXXXX-...}"
  std::wstring Name;        // the connection's name
  std::wstring DeviceName;  // the adapter's description
  uint32_t Status = 0;      // NETCON_STATUS: 2 connected, 7 media disconnected, ...
  uint32_t MediaType = 0;   // NETCON_MEDIATYPE: always 3 (LAN) in the list
  uint32_t Characteristics = 0;
  KC::GUID ClsidThisObject{};
  KC::GUID ClsidUiObject{};
  int32_t Type = IPHelper::kTypeEthernet;  // adapter type code
  std::vector<std::wstring> DnsServers;    // configured ("NameServer")
  IPHelper::AdapterInfo IpInfo;            // unfilled when IP Helper knows no such adapter
  IPHelper::AdapterAddresses IpAddresses;  // unfilled when IP Helper knows no such adapter
};

namespace Impl {
class CAdapterManager {
 public:
  CAdapterManager();
  ~CAdapterManager();
  CAdapterManager(const CAdapterManager&) = delete;
  CAdapterManager& operator=(const CAdapterManager&) = delete;

  // Rebuilds the list. Throws KC::Exception when the connections folder's
  // manager cannot be created; a refused enumeration gives an empty list.
  void Update();

  ICS::Manager* m_netConnectionManager = nullptr;  // only during a refresh
  std::vector<Adapter> m_adapters;
};
}  // namespace Impl

class CAdapterManager {
 public:
  // Refreshes at once; throws KC::Exception when the connections folder
  // cannot be used (no COM apartment on the thread, ...).
  CAdapterManager();
  virtual ~CAdapterManager();

  // Refreshes and replaces `adapters` with a copy of the list; true.
  bool GetAdapters(std::vector<Adapter>& adapters);
  // Refreshes and returns a copy of the list.
  std::vector<Adapter> GetAdapterList();
  // Refreshes first when `refresh` is set, then copies the first adapter
  // whose GUID text equals `id` exactly (case counts) into `adapter`. False
  // (logged as a warning, `adapter` untouched) when there is none.
  bool GetAdapterByNetCfgID(const std::wstring& id, Adapter& adapter, bool refresh = true);

 private:
  std::shared_ptr<Impl::CAdapterManager> m_impl;
};

}  // namespace KC::Network
