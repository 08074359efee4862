#pragma once
// The network connections folder, walked one connection at a time:
//
//   KC::Network::ICS::Manager manager;                 // throws without COM
//   manager.EnumConnections(KC::Network::ICS::NCME_DEFAULT);
//   while (manager.EnumConnectionsNext()) {
//     KC::Network::ICS::Properties properties;
//     if (properties.Load(*manager.GetConnection()) < 0) continue;
//     const KC::Network::ICS::NETCON_PROPERTIES* p = properties.GetData();
//     ...
//   }
//
// The thread that creates a manager must have entered a COM apartment
// (KC::COM::Init). A manager belongs to that thread and lives for one walk.
// Failures are logged and thrown as KC::Exception.

#include <cstdint>
#include <memory>

#include "platform/netcon/NetCon.h"

namespace KC::Network::ICS {

using INetConnection = plat::netcon::Connection;
using NETCON_PROPERTIES = plat::netcon::Properties;

using plat::netcon::NCM_LAN;
using plat::netcon::NCME_DEFAULT;
using plat::netcon::NCS_CONNECTED;
using plat::netcon::NCS_DISCONNECTED;

class Manager {
 public:
  // Loads the folder's library (a failure is logged and the manager goes on
  // without it) and creates the folder's connection manager
  // (CreateInstance, whose exception leaves the constructor).
  Manager();
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Creates the folder's connection manager; throws KC::Exception when the
  // platform refuses (no COM apartment on the thread, ...).
  void CreateInstance();

  // Starts a new walk from the first connection and answers the platform's
  // result; throws KC::Exception without a manager or when the folder
  // refuses the walk.
  long EnumConnections(uint32_t flags);

  // Steps to the next connection: true when there is one (GetConnection),
  // false at the end of the walk or when the step fails. Throws
  // KC::Exception before EnumConnections.
  bool EnumConnectionsNext();

  // The connection of the last step (null before the first and after the
  // last). Valid as a connection of the folder until the next step; the
  // holder may keep the object.
  std::shared_ptr<INetConnection> GetConnection() const;

  // Releases properties a connection filled: the record is cleared when the
  // folder's library was loaded; otherwise it is left as it is.
  void FreeProperties(NETCON_PROPERTIES* properties);

 private:
  bool m_library = false;       // "netshell.dll" was loaded
  bool m_freeFunction = false;  // its NcFreeNetconProperties was found
  std::unique_ptr<plat::netcon::Manager> m_manager;
  std::unique_ptr<plat::netcon::Enumerator> m_enum;
  std::shared_ptr<INetConnection> m_connection;
  uint32_t m_fetched = 0;
};

// The properties of one connection, held until the object goes.
class Properties {
 public:
  // Loads the folder's library; a failure is logged and the properties are
  // then not released.
  Properties();
  ~Properties();
  Properties(const Properties&) = delete;
  Properties& operator=(const Properties&) = delete;

  // Asks the connection for its properties and keeps them; answers the
  // connection's result. After a failure GetData stays null.
  long Load(INetConnection& connection);

  // The properties the connection filled, or null.
  const NETCON_PROPERTIES* GetData() const;

 private:
  bool m_library = false;
  bool m_freeFunction = false;
  std::unique_ptr<NETCON_PROPERTIES> m_properties;
};

}  // namespace KC::Network::ICS
