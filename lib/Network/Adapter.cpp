// Builds a list of the machine's LAN connections by joining the connections folder, the IP Helper
// tables and the registry. Update works in two passes: it collects the folder's connections, then
// completes each record by its GUID text. The public class forwards to a shared implementation
// object and hands out copies, so a later refresh does not change records a caller already has.
#define KC_SOURCE_FILE L"..\\..\\Network\\Adapter"

#include "lib/Network/Adapter.h"

#include <boost/format.hpp>

#include "lib/Logging/Logger.h"
#include "lib/Network/ICS.h"
#include "lib/Registry/Registry.h"
#include "lib/String/String.h"
#include "lib/System/Exception.h"

namespace KC::Network {

namespace Impl {

namespace {

// Destroys the refresh's connections-folder manager and clears the pointer,
// however the refresh ends.
class ManagerScope {
 public:
  // Binds to the pointer itself and not to its value, so whatever it holds at the end is deleted;
  // null does no harm.
  explicit ManagerScope(ICS::Manager*& manager) : m_manager(manager) {}
  ~ManagerScope() {
    delete m_manager;
    m_manager = nullptr;
  }
  ManagerScope(const ManagerScope&) = delete;
  ManagerScope& operator=(const ManagerScope&) = delete;

 private:
  ICS::Manager*& m_manager;
};

}  // namespace

CAdapterManager::CAdapterManager() {
  Update();
}

CAdapterManager::~CAdapterManager() {
  delete m_netConnectionManager;
}

void CAdapterManager::Update() {
  delete m_netConnectionManager;
  // Cleared before new, so that a throwing constructor leaves null and no dangling pointer for a
  // later delete.
  m_netConnectionManager = nullptr;
  m_netConnectionManager = new ICS::Manager();  // its exception leaves Update
  ManagerScope scope(m_netConnectionManager);
  // Placed after the creation, so the earlier list survives when that throws.
  m_adapters.clear();

  try {
    m_netConnectionManager->EnumConnections(ICS::NCME_DEFAULT);
  } catch (const KC::Exception&) {
    KC::Logging::Logger().TraceCoreError(
        KC_HERE(L"KC::Network::Impl::CAdapterManager::Update"),
        L"NetConnectionMgr->EnumConnections(NCME_DEFAULT) caused an exception");
    return;
  }

  // EnumConnectionsNext gives false for the end and for a failed fetch alike, so either one closes
  // the list with what was collected.
  while (m_netConnectionManager->EnumConnectionsNext()) {
    std::shared_ptr<ICS::INetConnection> connection = m_netConnectionManager->GetConnection();
    if (!connection) continue;
    ICS::NETCON_PROPERTIES properties;
    if (connection->GetProperties(properties) < 0) continue;
    if (properties.mediaType != ICS::NCM_LAN) {
      m_netConnectionManager->FreeProperties(&properties);
      continue;
    }
    // The values are copied out before FreeProperties, which resets the structure.
    Adapter adapter;
    adapter.Guid = properties.guidId;
    adapter.Characteristics = properties.characteristics;
    adapter.MediaType = properties.mediaType;
    adapter.Status = properties.status;
    adapter.ClsidThisObject = properties.clsidThisObject;
    adapter.ClsidUiObject = properties.clsidUiObject;
    adapter.DeviceName = properties.deviceName;
    adapter.Name = properties.name;
    adapter.GuidString = KC::String::GuidToWString(adapter.Guid);
    adapter.Type = IPHelper::ClassifyAdapter(IPHelper::kTypeEthernet, adapter.GuidString,
                                             adapter.DeviceName, adapter.Name, true);
    m_adapters.push_back(adapter);
    m_netConnectionManager->FreeProperties(&properties);
  }
  // The folder's manager goes before the IP Helper reads.
  delete m_netConnectionManager;
  // Null stops ManagerScope from deleting the manager a second time.
  m_netConnectionManager = nullptr;

  // Both tables are read afresh for each adapter. One missing from a table keeps the default
  // record for it.
  for (Adapter& adapter : m_adapters) {
    std::vector<IPHelper::AdapterAddresses> addresses;
    if (IPHelper::CManager::GetAdapterAddresses(addresses, 1)) {
      for (const auto& record : addresses) {
        if (record.AdapterName == adapter.GuidString) {
          adapter.IpAddresses = record;
          break;
        }
      }
    }

    std::vector<IPHelper::AdapterInfo> infos;
    if (IPHelper::CManager::GetAdaptersInfo(infos)) {
      for (const auto& record : infos) {
        if (record.AdapterName != adapter.GuidString) continue;
        adapter.IpInfo = record;
        // Read only for an adapter found in the adapter info table. NameServer holds servers set
        // by hand; those from DHCP are kept under another value and do not appear here.
        const std::wstring nameServer =
            KC::Registry::String(
                KC::Registry::HKLM,
                L"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\" +
                    record.AdapterName,
                L"NameServer")
                .Get();
        KC::String::Tokenize(nameServer, L",", adapter.DnsServers);
        break;
      }
    }
  }
}

}  // namespace Impl

// Copies of this object share one implementation, so a refresh through one also renews the list
// that the others search.
CAdapterManager::CAdapterManager() : m_impl(std::make_shared<Impl::CAdapterManager>()) {}

CAdapterManager::~CAdapterManager() = default;

bool CAdapterManager::GetAdapters(std::vector<Adapter>& adapters) {
  m_impl->Update();
  adapters = m_impl->m_adapters;
  return true;
}

std::vector<Adapter> CAdapterManager::GetAdapterList() {
  m_impl->Update();
  return m_impl->m_adapters;
}

bool CAdapterManager::GetAdapterByNetCfgID(const std::wstring& id, Adapter& adapter, bool refresh) {
  // Without a refresh the search uses the list of the last Update, which the constructor has
  // already run once; this saves a full rebuild per lookup.
  if (refresh) m_impl->Update();
  for (const Adapter& candidate : m_impl->m_adapters) {
    if (candidate.GuidString == id) {
      adapter = candidate;
      return true;
    }
  }
  KC::Logging::Logger().TraceCoreWarning(
      KC_HERE(L"KC::Network::CAdapterManager::GetAdapterByNetCfgID"),
      (boost::wformat(L"No adapter found with ID %1%") % id).str());
  return false;
}

}  // namespace KC::Network
