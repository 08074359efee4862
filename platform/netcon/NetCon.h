#pragma once
// The network connections folder: the connections the user sees in the
// shell's folder, one per visible network adapter of the machine model
// (disabled ones included; dial-up and other connections as the model lists
// them; the loopback and tunnel interfaces are not in the folder), walked
// one at a time.
//
// The folder is built over the machine model (platform/model), so that a
// connection's GUID is its adapter's GUID everywhere (device control, IP
// Helper, registry). Connecting or disconnecting a LAN connection enables or
// disables its adapter in the model: device control and the adapter
// inventory see the same change at once. Nothing is cached: every step of a
// walk and every property read asks the model afresh.
//
// Results are HRESULTs (plat::hr): S_OK, S_FALSE at the end of a walk, or a
// failure. Creating the manager needs a COM apartment on the calling thread
// (plat::com); without one it answers CO_E_NOTINITIALIZED.
//
// Faults honoured (plat::test::FailNext; the armed code is answered as the
// HRESULT, as its 32-bit pattern): "netcon.LoadLibrary" (the folder's
// library "netshell.dll" cannot be loaded: LoadLibrary answers the code as an
// error number), "netcon.CreateManager", "netcon.EnumConnections",
// "netcon.Next", "netcon.GetProperties", "netcon.Connect",
// "netcon.Disconnect".

#include <cstdint>
#include <memory>
#include <string>

#include "platform/core/Guid.h"

namespace plat::netcon {

// CO_E_NOTINITIALIZED: the thread has not entered a COM apartment.
constexpr int32_t kNotInitialized = static_cast<int32_t>(0x800401F0);

// EnumConnections flags.
constexpr uint32_t NCME_DEFAULT = 0;

// Connection status (NETCON_STATUS).
constexpr uint32_t NCS_DISCONNECTED = 0;
constexpr uint32_t NCS_CONNECTING = 1;
constexpr uint32_t NCS_CONNECTED = 2;
constexpr uint32_t NCS_DISCONNECTING = 3;
constexpr uint32_t NCS_HARDWARE_NOT_PRESENT = 4;
constexpr uint32_t NCS_HARDWARE_DISABLED = 5;
constexpr uint32_t NCS_HARDWARE_MALFUNCTION = 6;
constexpr uint32_t NCS_MEDIA_DISCONNECTED = 7;

// Media types (NETCON_MEDIATYPE).
constexpr uint32_t NCM_NONE = 0;
constexpr uint32_t NCM_DIRECT = 1;
constexpr uint32_t NCM_ISDN = 2;
constexpr uint32_t NCM_LAN = 3;
constexpr uint32_t NCM_PHONE = 4;
constexpr uint32_t NCM_TUNNEL = 5;
constexpr uint32_t NCM_PPPOE = 6;
constexpr uint32_t NCM_BRIDGE = 7;

// Characteristics flags (NETCON_CHARACTERISTIC_FLAGS) the folder sets.
constexpr uint32_t NCCF_ALL_USERS = 0x0001;
constexpr uint32_t NCCF_ALLOW_RENAME = 0x0008;
constexpr uint32_t NCCF_INCOMING_ONLY = 0x0020;
constexpr uint32_t NCCF_OUTGOING_ONLY = 0x0040;
constexpr uint32_t NCCF_BRANDED = 0x0080;

// The class ids of the folder's connection objects: the LAN connection and
// its user-interface object, the dial-up connection and its user-interface
// object.
extern const Guid kClsidLanConnection;
extern const Guid kClsidLanConnectionUi;
extern const Guid kClsidDialupConnection;
extern const Guid kClsidDialupConnectionUi;

// The properties of one connection, in the order the folder keeps them.
struct Properties {
  Guid guidId{};            // the connection's GUID (its adapter's GUID)
  std::wstring name;        // the connection's name, as the folder shows it
  std::wstring deviceName;  // the adapter's description
  uint32_t status = NCS_DISCONNECTED;
  uint32_t mediaType = NCM_NONE;
  uint32_t characteristics = 0;
  Guid clsidThisObject{};
  Guid clsidUiObject{};
};

// One connection of the folder. It names its adapter by GUID and reads it
// afresh on every call; a connection whose adapter has gone (or a model that
// cannot be read) answers the model's error number as an HRESULT
// (HRESULT_FROM_WIN32: 0x80070002 for a missing adapter).
class Connection {
 public:
  virtual ~Connection() = default;
  virtual int32_t GetProperties(Properties& out) = 0;
  // LAN connections: enable (Connect) or disable (Disconnect) the adapter.
  // A connection that is already in that state answers S_OK. Other
  // connections answer E_NOTIMPL (nothing is dialled here).
  virtual int32_t Connect() = 0;
  virtual int32_t Disconnect() = 0;
};

// A walk over the folder's connections, in the folder's order.
class Enumerator {
 public:
  virtual ~Enumerator() = default;
  // S_OK with the next connection, S_FALSE (out null) when there is none
  // left, or a failure.
  virtual int32_t Next(std::shared_ptr<Connection>& out) = 0;
};

// The folder's connection manager (INetConnectionManager).
class Manager {
 public:
  virtual ~Manager() = default;
  // Starts a walk from the first connection.
  virtual int32_t EnumConnections(uint32_t flags, std::unique_ptr<Enumerator>& out) = 0;
};

// The folder's library "netshell.dll": 0 when it loads, else an error
// number. Nothing is kept loaded.
uint32_t LoadLibrary();

// Creates the connection manager (CoCreateInstance of the folder's class):
// S_OK, CO_E_NOTINITIALIZED without an apartment on the calling thread, or
// the injected failure.
int32_t CreateManager(std::unique_ptr<Manager>& out);

}  // namespace plat::netcon
