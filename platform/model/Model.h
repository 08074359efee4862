#pragma once
// The machine model: one description of the simulated PC's devices and
// network that device control, the network connections folder, IP Helper,
// the adapter inventory, Wi-Fi, serial ports and the modem simulator all
// answer from, so that one adapter's GUID, index and addresses are the same
// everywhere.
//
// It lives in the machine folder ("model.db", SQLite, mode 0600, WAL) and is
// never cached: every query opens the store, reads a consistent snapshot
// and hands out copies of plain records. Several processes read it while one
// writes; writers take turns (one write transaction each). A process may
// fork() while its threads use the model: the child never inherits the
// store in the middle of another thread's call.
//
// What it holds (a State):
//   - device nodes: setup class, instance id in the Windows form
//     ("USB\VID_12D1&PID_1001&MI_02\6&2A1B3C4D&0&0002"), description, friendly
//     name, hardware ids, driver data, present flag, problem code (22 =
//     disabled), the device interfaces with their paths, and for COM ports
//     the port name with the tty path behind it;
//   - network adapters: GUID (NetCfgInstanceId), connection name,
//     description, MAC, interface type, media subtype, status, IPv4/IPv6
//     addresses, gateways, DNS servers, DHCP data, counters, speed, MTU,
//     index and LUID;
//   - the Wi-Fi radio: interfaces, networks in range, the profile store,
//     the current connection per interface and the outcome that a connect to
//     a network will have (set by tests).
//
// Rules the queries apply (the same for every consumer):
//   - A device is "present" while its node exists (plugged in); a present
//     device with a problem code (22 disabled, 29 hardware disabled) is still
//     present, but its interfaces are not active. So: ListInterfaces (the
//     present-interface search) gives interfaces of present devices without
//     a problem only; ListDevices gives every node, present or not, in
//     platform order (the order they were added).
//   - An adapter is "visible" while its device is present (an adapter
//     without a device, such as a dial-up connection or the loopback
//     interface, is always visible); its "enabled" flag follows its device's
//     problem code (or its own flag when it has no device). Its effective
//     connection status is: disabled -> 5 (NCS_HARDWARE_DISABLED), medium
//     disconnected -> 7 (NCS_MEDIA_DISCONNECTED), else the status it was
//     given (2 connected by default). Its effective operational status is 2
//     (down) when disabled or without medium, else what it was given (1 up).
//     IP Helper lists visible, enabled adapters whose ipEnabled flag is set.
//
// The registry values Windows keeps for devices and adapters are written
// from the model (under HKEY_LOCAL_MACHINE, whatever the profile's
// elevation) whenever the model changes, and removed when their device is
// unplugged or removed; values of those keys that the model did not write
// are left alone. For a present device:
//   SYSTEM\CurrentControlSet\Enum\<instance id>
//       "DeviceDesc", "FriendlyName" (when set), "HardwareID" (multi-string),
//       "CompatibleIDs" (when set), "Mfg" (when set), "Service" (when set),
//       "ClassGUID", "Driver" (the driver key text)
//   SYSTEM\CurrentControlSet\Enum\<instance id>\Device Parameters
//       "PortName" (COM ports)
//   SYSTEM\CurrentControlSet\Control\Class\<driver key>
//       "DriverDesc", "ProviderName", "DriverVersion", "DriverDate",
//       "MatchingDeviceId", "NetCfgInstanceId" (network adapters), plus the
//       device's own classValues
//   HARDWARE\DEVICEMAP\SERIALCOMM
//       "<serial device name>" = "COMn" (COM ports that are present and
//       enabled)
// For a visible adapter (model backend):
//   SYSTEM\CurrentControlSet\Control\Network\{4D36E972-E325-11CE-BFC1-08002BE10318}\<GUID>\Connection
//       "Name", "PnpInstanceID" (when it has a device), "MediaSubType"
//       (DWORD, when not 0)
//   SYSTEM\CurrentControlSet\Services\Tcpip\Parameters\Interfaces\<GUID>
//       "EnableDHCP" (DWORD), "IPAddress", "SubnetMask", "DefaultGateway"
//       (multi-strings of the static IPv4 configuration; "0.0.0.0" when DHCP
//       is on), "NameServer" (the static DNS servers joined by ","; empty
//       with DHCP; see Adapter::nameServer), and with DHCP on:
//       "DhcpIPAddress", "DhcpSubnetMask", "DhcpServer", "DhcpDefaultGateway"
//       (multi-string), "DhcpNameServer" (joined by " "),
//       "LeaseObtainedTime", "LeaseTerminatesTime" (DWORD, Unix seconds).
//
// Changes (plug, unplug, enable, disable, address change, Wi-Fi changes
// and posted Wi-Fi events) are announced to subscribers (Subscribe): in
// every process, on a thread of the layer, in the order they were made. A
// change made by another process arrives through the store (an inotify
// watch on the machine folder, with a slow poll on the scaled clock behind
// it).
//
// Adapter source: the adapters, addresses and connections come from the
// model ("model") or from the running Linux system ("linux": getifaddrs,
// sysfs, /proc/net/route, /etc/resolv.conf), chosen by the environment
// variable KC_NET_BACKEND when set, else by the model's setting. Linux
// adapters get stable GUIDs made from their interface name and MAC; an
// adapter of the model whose linuxName names a Linux interface is an
// overlay for it (GUID, description, connection name, media subtype, DHCP
// data). Device nodes and Wi-Fi always come from the model.
//
// Every call answers a Windows error number: 0; 2 (no such device, adapter,
// port, profile or network); 87 (a record that breaks the rules: empty or
// duplicate instance id, GUID, interface path or port name of present
// devices, ...); 183 (an add of something that exists); 5 (a Linux adapter
// could not be switched); 5023 (no Wi-Fi connection); 170, 1015, 1016 (the
// store stayed busy or is unusable); or the injected code.
//
// Faults honoured (plat::test::FailNext): "model.Load" (every query),
// "model.Edit" (every change), "model.Registry" (the registry update of a
// change: the change is cancelled), "model.Linux" (reading the Linux
// adapters).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/Guid.h"

namespace plat::model {

// ---------------------------------------------------------------------------
// Well-known GUIDs.

// Setup classes (the class of a device node; the class key under
// SYSTEM\CurrentControlSet\Control\Class).
extern const Guid kClassPorts;      // {4D36E978-E325-11CE-BFC1-08002BE10318} "Ports"
extern const Guid kClassModem;      // {4D36E96D-E325-11CE-BFC1-08002BE10318} "Modem"
extern const Guid kClassCdrom;      // {4D36E965-E325-11CE-BFC1-08002BE10318} "CDROM"
extern const Guid kClassNet;        // {4D36E972-E325-11CE-BFC1-08002BE10318} "Net"
extern const Guid kClassUsb;        // {36FC9E60-C465-11CF-8056-444553540000} "USB"
extern const Guid kClassDiskDrive;  // {4D36E967-E325-11CE-BFC1-08002BE10318} "DiskDrive"
extern const Guid kClassBattery;    // {72631E54-78A4-11D0-BCF7-00AA00B7B32A} "Battery"

// Device interface classes.
extern const Guid kInterfaceComPort;  // {86E0D1E0-8089-11D0-9CE4-08003E301F73}
extern const Guid kInterfaceModem;    // {2C7089AA-2E0E-11D1-B114-00C04FC2AAE4}
extern const Guid kInterfaceCdrom;    // {53F56308-B6BF-11D0-94F2-00A0C91EFB8B}
extern const Guid kInterfaceDisk;     // {53F56307-B6BF-11D0-94F2-00A0C91EFB8B}
extern const Guid kInterfaceNdisLan;  // {AD498944-762F-11D0-8DCB-00C04FC3358C} GUID_NDIS_LAN_CLASS
extern const Guid kInterfaceNet;      // {CAC88484-7515-4C03-82E6-71A87ABAC361}
extern const Guid kInterfaceUsbDevice;  // {A5DCBF10-6530-11D2-901F-00C04FB951ED}

// Braced upper-case text of a GUID ("{4D36E972-E325-11CE-BFC1-08002BE10318}").
std::wstring GuidText(const Guid& guid);
// Reads a braced (or bare) GUID text of either case; false when it is not one.
bool ParseGuid(const std::wstring& text, Guid& out);

// ---------------------------------------------------------------------------
// Codes.

constexpr uint32_t kProblemNone = 0;
constexpr uint32_t kProblemDisabled = 22;          // CM_PROB_DISABLED
constexpr uint32_t kProblemHardwareDisabled = 29;  // CM_PROB_HARDWARE_DISABLED

// Device node status bits (CM_Get_DevNode_Status).
constexpr uint32_t kDnDriverLoaded = 0x00000002;
constexpr uint32_t kDnStarted = 0x00000008;
constexpr uint32_t kDnHasProblem = 0x00000400;
constexpr uint32_t kDnDisableable = 0x00002000;
constexpr uint32_t kDnRemovable = 0x00004000;

// Connection status (NETCON_STATUS) and media type (NETCON_MEDIATYPE).
constexpr uint32_t kStatusDisconnected = 0;
constexpr uint32_t kStatusConnected = 2;
constexpr uint32_t kStatusHardwareNotPresent = 4;
constexpr uint32_t kStatusHardwareDisabled = 5;
constexpr uint32_t kStatusMediaDisconnected = 7;
constexpr uint32_t kMediaLan = 3;
constexpr uint32_t kMediaPhone = 4;

// Interface types (IANA) and operational status (IF_OPER_STATUS).
constexpr uint32_t kIfEthernet = 6;
constexpr uint32_t kIfPpp = 23;
constexpr uint32_t kIfLoopback = 24;
constexpr uint32_t kIfWireless = 71;
constexpr uint32_t kIfTunnel = 131;
constexpr uint32_t kIfMobileBroadband = 243;
constexpr uint32_t kOperUp = 1;
constexpr uint32_t kOperDown = 2;

// Wi-Fi interface states (WLAN_INTERFACE_STATE).
constexpr uint32_t kWlanNotReady = 0;
constexpr uint32_t kWlanConnected = 1;
constexpr uint32_t kWlanAdHocFormed = 2;
constexpr uint32_t kWlanDisconnecting = 3;
constexpr uint32_t kWlanDisconnected = 4;
constexpr uint32_t kWlanAssociating = 5;
constexpr uint32_t kWlanDiscovering = 6;
constexpr uint32_t kWlanAuthenticating = 7;

// ERROR_INVALID_STATE: the Wi-Fi interface is not connected.
constexpr uint32_t kInvalidState = 5023;

// ---------------------------------------------------------------------------
// Records.

// A registry value that the model writes (classValues of a device).
struct RegValue {
  std::wstring name;
  uint32_t type = 1;    // REG_SZ; 4 REG_DWORD, 7 REG_MULTI_SZ, 3 REG_BINARY
  std::wstring text;    // REG_SZ / REG_EXPAND_SZ; lines joined by "\n" for REG_MULTI_SZ
  uint32_t number = 0;  // REG_DWORD
  std::string bytes;    // REG_BINARY
};

// One device interface of a device node.
struct DeviceInterface {
  Guid interfaceClass{};
  // The interface path ("\\?\usb#vid_12d1&pid_1001&mi_02#6&2a1b3c4d&0&0002#{86e0d1e0-...}").
  // Left empty when adding, the model makes it from the instance id and the
  // class, in the lower-case form Windows shows. Compared without regard to
  // case.
  std::wstring path;
};

// One device node.
struct Device {
  std::wstring instanceId;  // unique, compared without regard to case
  Guid setupClass{};
  std::wstring description;   // SPDRP_DEVICEDESC ("DeviceDesc", "DriverDesc")
  std::wstring friendlyName;  // SPDRP_FRIENDLYNAME, may be empty
  std::wstring manufacturer;  // SPDRP_MFG, may be empty
  std::vector<std::wstring> hardwareIds;
  std::vector<std::wstring> compatibleIds;
  std::wstring service;           // the driver's service name, may be empty
  std::wstring driverVersion;     // "DriverVersion" of the driver key
  std::wstring driverDate;        // "DriverDate" ("5-18-2010")
  std::wstring providerName;      // "ProviderName"
  std::wstring matchingDeviceId;  // "MatchingDeviceId"; empty: the first hardware id, lower case
  std::vector<RegValue> classValues;  // more values of the driver key
  std::vector<DeviceInterface> interfaces;
  std::wstring portName;          // "COM5" for a COM port, else empty
  std::string ttyPath;            // the native tty behind the port ("/dev/pts/5")
  std::wstring serialDeviceName;  // SERIALCOMM value name; empty: "\Device\Serial<n>" of "COM<n>"
  std::string mediaPath;          // a native block device behind a CD-ROM, may be empty
  std::wstring group;             // devices plugged in and out together (one modem)
  bool present = true;
  uint32_t problem = kProblemNone;
  // Kept by the model: the driver key ("{class GUID}\NNNN"), given when the
  // device is first added (the lowest free number of its class) and kept
  // while the node exists. Ignored in records handed to Edit for new devices
  // unless set.
  std::wstring driverKey;
};

// An address with its mask: IPv4 in dotted form ("192.168.1.10",
// "255.255.255.0"), IPv6 in its text form with an empty mask. prefixLength
// is the mask's length (filled by the model when 0 and the mask is set).
struct Address {
  std::wstring address;
  std::wstring mask;
  uint32_t prefixLength = 0;
  bool IsV6() const { return address.find(L':') != std::wstring::npos; }
};

// One network adapter (and its connection in the connections folder).
struct Adapter {
  Guid guid{};                    // NetCfgInstanceId, connection GUID, IP Helper adapter name
  std::wstring deviceInstanceId;  // its device node; empty: no device (dial-up, loopback)
  std::wstring connectionName;    // "Local Area Connection" (friendly name)
  std::wstring description;       // the device name; empty: the device's description
  std::string mac;                // physical address bytes (0 to 8 of them)
  uint32_t ifType = kIfEthernet;
  uint32_t tunnelType = 0;
  uint32_t mediaType = kMediaLan;      // NETCON_MEDIATYPE
  uint32_t mediaSubType = 0;           // registry "MediaSubType" (0: not written)
  uint32_t characteristics = 0;        // NETCON_CHARACTERISTIC_FLAGS
  uint32_t status = kStatusConnected;  // NETCON_STATUS while enabled with medium
  uint32_t operStatus = kOperUp;       // IF_OPER_STATUS while enabled with medium
  bool mediaConnected = true;          // cable, carrier or association
  bool enabled = true;                 // used only by adapters without a device
  bool ipEnabled = true;               // bound to TCP/IP: listed by IP Helper
  bool vistaLayout = true;             // IP Helper entry of 376 bytes or more
  uint32_t index = 0;                  // interface index; 0 when adding: the model picks one
  uint32_t ipv6Index = 0;              // 0: the same as index
  uint32_t mtu = 1500;
  uint64_t transmitSpeed = 100000000;  // bits per second
  uint64_t receiveSpeed = 100000000;
  uint64_t inOctets = 0;
  uint64_t outOctets = 0;
  uint32_t flags = 0;  // IP_ADAPTER_ADDRESSES flags
  uint32_t compartment = 1;
  Guid networkGuid{};
  uint32_t connectionType = 1;     // NET_IF_CONNECTION_DEDICATED
  std::vector<Address> addresses;  // unicast, IPv4 and IPv6
  std::vector<Address> gateways;
  std::vector<std::wstring> dnsServers;
  std::vector<std::wstring> anycast;
  std::vector<std::wstring> multicast;
  std::wstring dnsSuffix;
  bool dhcpEnabled = false;
  std::wstring dhcpServer;
  int64_t leaseObtained = 0;  // Unix seconds
  int64_t leaseExpires = 0;
  bool hasWins = false;
  std::vector<std::wstring> primaryWins;
  std::vector<std::wstring> secondaryWins;
  // The registry "NameServer" text: with hasNameServer false the value is
  // not written at all; with an empty nameServer the model writes the
  // static DNS servers joined by "," (empty with DHCP); otherwise this text
  // as it stands (",,9.9.9.9," stays so).
  bool hasNameServer = true;
  std::wstring nameServer;
  std::string linuxName;  // overlay for this Linux interface (backend "linux")

  // Filled by queries (ignored when written): the LUID
  // ((ifType << 48) | (index << 24)), whether the adapter is visible, its
  // effective enabled flag, connection status and operational status (see
  // the rules at the top), and, for the Linux backend, where it came from.
  uint64_t luid = 0;
  bool visible = true;
  bool effectiveEnabled = true;
  uint32_t effectiveStatus = kStatusConnected;
  uint32_t effectiveOperStatus = kOperUp;
  bool fromLinux = false;
};

// A Wi-Fi interface; its GUID is its adapter's GUID.
struct WifiInterface {
  Guid guid{};
  std::wstring description;
  uint32_t state = kWlanDisconnected;  // kept in step with the connection
  bool radioOn = true;
};

// A network in range of an interface. Entries keep the order they were
// added; two entries may share an SSID (as the platform's list does).
struct WifiNetwork {
  uint64_t id = 0;  // given by the model
  Guid interfaceGuid{};
  std::string ssid;          // raw bytes (0 to 32; empty: hidden)
  std::wstring profileName;  // the profile the platform names for it, may be empty
  uint32_t bssType = 1;      // 1 infrastructure, 2 independent
  uint32_t bssidCount = 1;
  std::string bssid;  // 6 bytes, may be empty
  bool connectable = true;
  uint32_t notConnectableReason = 0;
  std::vector<uint32_t> phyTypes;
  bool morePhyTypes = false;
  uint32_t signalQuality = 0;  // 0..100
  int32_t rssi = 0;
  bool securityEnabled = false;
  uint32_t authAlgorithm = 1;    // DOT11_AUTH_ALGORITHM (1 open, 4 WPA-PSK, 7 RSNA-PSK)
  uint32_t cipherAlgorithm = 0;  // DOT11_CIPHER_ALGORITHM
  uint32_t flags = 0;
  uint32_t rxRate = 54000;  // kbit/s, for the connection attributes
  uint32_t txRate = 54000;
};

// A stored profile of an interface (the WLANProfile XML as it was set; the
// store file is readable by its owner only). Profiles keep their order.
struct WifiProfile {
  Guid interfaceGuid{};
  std::wstring name;
  std::wstring xml;
  uint32_t flags = 0;
};

// The current connection of an interface (WLAN_CONNECTION_ATTRIBUTES).
struct WifiConnection {
  Guid interfaceGuid{};
  uint32_t state = kWlanConnected;
  uint32_t mode = 0;  // WLAN_CONNECTION_MODE: 0 profile, 1 temporary profile
  std::wstring profileName;
  std::string ssid;
  uint32_t bssType = 1;
  std::string bssid;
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

// What a connect to a network will do (tests set it; the Wi-Fi layer plays
// it out). Without an outcome a connect succeeds after no delay.
enum class ConnectResult : uint32_t {
  kSuccess = 0,       // connected with the profile asked for
  kWrongKey = 1,      // associates, then fails authentication; never connected
  kNoAnswer = 2,      // nothing happens; never connected
  kOtherProfile = 3,  // connects, but reports otherProfile as the profile in use
  kEmptyProfile = 4,  // connects, but reports an empty profile name
  kQueryFails = 5,    // the current-connection query fails with failCode
};
struct WifiOutcome {
  Guid interfaceGuid{};
  std::string ssid;
  ConnectResult result = ConnectResult::kSuccess;
  uint32_t delayMs = 0;       // scaled ms from the connect to the result
  uint32_t reasonCode = 0;    // WLAN_REASON_CODE the failure reports
  uint32_t failCode = 0;      // for kQueryFails
  std::wstring otherProfile;  // for kOtherProfile
};

// The whole model.
struct State {
  std::vector<Device> devices;    // platform order
  std::vector<Adapter> adapters;  // the connections folder's order
  std::vector<WifiInterface> wifiInterfaces;
  std::vector<WifiNetwork> wifiNetworks;
  std::vector<WifiProfile> wifiProfiles;
  std::vector<WifiConnection> wifiConnections;  // one per connected interface
  std::vector<WifiOutcome> wifiOutcomes;
  std::string adapterSource = "model";  // the model's setting: "model" or "linux"

  // Lookups in this snapshot (null when absent; instance ids and paths
  // compared without regard to case).
  Device* FindDevice(const std::wstring& instanceId);
  const Device* FindDevice(const std::wstring& instanceId) const;
  Adapter* FindAdapter(const Guid& guid);
  const Adapter* FindAdapter(const Guid& guid) const;
  WifiInterface* FindWifiInterface(const Guid& guid);
  const WifiConnection* FindWifiConnection(const Guid& interfaceGuid) const;
};

// ---------------------------------------------------------------------------
// The store.

// A snapshot of the whole model (adapters with their derived fields; the
// model's own adapters, whatever the adapter source).
uint32_t Load(State& out);

// Changes the model in one transaction: `change` edits a fresh snapshot;
// a non-zero answer from it cancels everything and is answered. The result
// is checked (see the error numbers above), the registry values are brought
// in step, and the changes are announced. `change` must not call the model
// (the store is locked for it).
uint32_t Edit(const std::function<uint32_t(State&)>& change);

// Empties the model (and removes the registry values it wrote).
uint32_t Clear();

// Writes every registry value of the model again (repairs values that
// something else removed).
uint32_t RewriteRegistry();

// ---------------------------------------------------------------------------
// Devices.

// A present, active interface of a class.
struct InterfaceEntry {
  Guid interfaceClass{};
  std::wstring path;
  std::wstring instanceId;
};

// Every device node in platform order.
uint32_t ListDevices(std::vector<Device>& out);
// The nodes of a setup class (presentOnly: present nodes, disabled or not).
uint32_t ListDevicesOfClass(const Guid& setupClass, bool presentOnly, std::vector<Device>& out);
// The active interfaces of an interface class (present devices without a
// problem), in platform order.
uint32_t ListInterfaces(const Guid& interfaceClass, std::vector<InterfaceEntry>& out);
// One node by instance id (2 when there is none).
uint32_t GetDevice(const std::wstring& instanceId, Device& out);
// The node behind an interface path (2 when no node has it; the node may be
// absent or disabled: the caller decides).
uint32_t GetDeviceOfInterface(const std::wstring& path, Device& out);
// CM_Get_DevNode_Status: status bits and problem of a present node; 2 when
// the node is not present.
uint32_t GetDeviceStatus(const std::wstring& instanceId, uint32_t& status, uint32_t& problem);

// Builder and state changes of devices.
uint32_t AddDevice(const Device& device);     // 183 when the instance id exists
uint32_t UpdateDevice(const Device& device);  // replaces the node of that id
uint32_t RemoveDevice(const std::wstring& instanceId);
uint32_t SetDevicePresent(const std::wstring& instanceId, bool present);  // plug / unplug
uint32_t SetGroupPresent(const std::wstring& group, bool present);        // a whole modem
uint32_t SetDeviceProblem(const std::wstring& instanceId, uint32_t problem);
// Enable (problem 0) or disable (problem 22) a present node; 2 when absent.
uint32_t SetDeviceEnabled(const std::wstring& instanceId, bool enabled);
// Ejects a CD-ROM's medium: the node goes away, as a modem's virtual CD-ROM
// does when the modem switches mode. 2 when it is not present, 1
// (ERROR_INVALID_FUNCTION) when the node is not of the CD-ROM class.
uint32_t EjectDevice(const std::wstring& instanceId);

// The tty path behind a COM port name ("COM5", "\\.\COM5", any case) of a
// present, enabled device; 2 when no such port.
uint32_t ResolvePort(const std::wstring& portName, std::string& ttyPath);

// Records for the common kinds of device. The instance id decides the
// interface path; the port name and tty are those of a COM port.
Device MakeComPort(const std::wstring& instanceId, const std::wstring& description,
                   const std::wstring& portName, const std::string& ttyPath);
Device MakeModem(const std::wstring& instanceId, const std::wstring& description,
                 const std::wstring& portName, const std::string& ttyPath);
Device MakeCdrom(const std::wstring& instanceId, const std::wstring& description);
Device MakeNetDevice(const std::wstring& instanceId, const std::wstring& description);

// ---------------------------------------------------------------------------
// Adapters.

// The adapter source now: "linux" when KC_NET_BACKEND=linux, "model" when
// KC_NET_BACKEND=model, else the model's setting.
std::string AdapterSource();
uint32_t SetAdapterSource(const std::string& source);  // "model" or "linux" (87 otherwise)

// The connections folder's adapters from the current source, in the
// folder's order, with their derived fields: every visible adapter,
// disabled ones included, but not the loopback interface (type 24) nor
// tunnel adapters (type 131), which the folder never shows.
uint32_t ListAdapters(std::vector<Adapter>& out);
// The adapters IP Helper reports: visible, enabled, ipEnabled (loopback and
// tunnels included; IP Helper's own filters apply on top).
uint32_t ListIpAdapters(std::vector<Adapter>& out);
// One visible adapter by GUID from the current source (2 when none).
uint32_t GetAdapter(const Guid& guid, Adapter& out);
// The real adapters of this Linux system (loopback included, type 24).
uint32_t ListLinuxAdapters(std::vector<Adapter>& out);
// The stable GUID a Linux interface gets (name-based, from name and MAC).
Guid LinuxAdapterGuid(const std::string& ifName, const std::string& mac);

// Enables or disables an adapter (its device's problem code, or its own
// flag without a device; for a Linux adapter, the interface's up flag).
uint32_t SetAdapterEnabled(const Guid& guid, bool enabled);

// Builder and state changes of the model's adapters.
uint32_t AddAdapter(const Adapter& adapter);  // 183 when the GUID exists
uint32_t UpdateAdapter(const Adapter& adapter);
uint32_t RemoveAdapter(const Guid& guid);
uint32_t SetAdapterAddresses(const Guid& guid, const std::vector<Address>& addresses,
                             const std::vector<Address>& gateways,
                             const std::vector<std::wstring>& dnsServers);
uint32_t SetAdapterMedia(const Guid& guid, bool connected);
uint32_t AddAdapterTraffic(const Guid& guid, uint64_t inOctets, uint64_t outOctets);

// A network adapter with its device node in one step (the device's
// NetCfgInstanceId is the adapter's GUID).
uint32_t AddNetworkAdapter(const Device& device, const Adapter& adapter);

// ---------------------------------------------------------------------------
// Wi-Fi.

uint32_t ListWifiInterfaces(std::vector<WifiInterface>& out);
// The interface's networks in range (empty while the radio is off).
uint32_t ListWifiNetworks(const Guid& interfaceGuid, std::vector<WifiNetwork>& out);
uint32_t ListWifiProfiles(const Guid& interfaceGuid, std::vector<WifiProfile>& out);
uint32_t GetWifiProfile(const Guid& interfaceGuid, const std::wstring& name, WifiProfile& out);
// kInvalidState when the interface is not connected, 2 when it is unknown.
uint32_t GetWifiConnection(const Guid& interfaceGuid, WifiConnection& out);
// The outcome set for a network (the default success when none is set).
uint32_t GetWifiOutcome(const Guid& interfaceGuid, const std::string& ssid, WifiOutcome& out);

uint32_t AddWifiInterface(const WifiInterface& itf);  // 183 when it exists
uint32_t RemoveWifiInterface(const Guid& guid);       // with its networks and profiles
uint32_t SetWifiRadio(const Guid& guid, bool on);
uint32_t AddWifiNetwork(const WifiNetwork& network, uint64_t* id = nullptr);
uint32_t RemoveWifiNetwork(uint64_t id);
uint32_t ClearWifiNetworks(const Guid& interfaceGuid);
// Stores a profile (183 when the name exists and overwrite is false).
uint32_t SetWifiProfile(const WifiProfile& profile, bool overwrite);
uint32_t DeleteWifiProfile(const Guid& interfaceGuid, const std::wstring& name);
// Sets the interface's connection and state (state kWlanConnected unless
// the record says otherwise).
uint32_t SetWifiConnection(const WifiConnection& connection);
// Drops the connection; the interface becomes kWlanDisconnected.
uint32_t ClearWifiConnection(const Guid& interfaceGuid);
uint32_t SetWifiInterfaceState(const Guid& interfaceGuid, uint32_t state);
uint32_t SetWifiOutcome(const WifiOutcome& outcome);
// Announces a Wi-Fi event to the subscribers (a platform notification:
// source, code and data bytes), without changing the model.
uint32_t PostWifiEvent(const Guid& interfaceGuid, uint32_t source, uint32_t code,
                       const std::string& data);

// ---------------------------------------------------------------------------
// Change notifications.

enum class ChangeKind : uint32_t {
  kDeviceArrived = 1,          // a node became present (added or plugged in)
  kDeviceRemoved = 2,          // a present node went (unplugged, ejected, removed)
  kDeviceEnabled = 3,          // a present node's problem code went to 0
  kDeviceDisabled = 4,         // a present node got a problem code
  kDeviceChanged = 5,          // other properties (or an absent node added/removed)
  kAdapterArrived = 6,         // an adapter became visible
  kAdapterRemoved = 7,         // an adapter stopped being visible
  kAdapterChanged = 8,         // status, enabled flag, medium or other properties
  kAddressChanged = 9,         // addresses, gateways, DNS or DHCP data
  kWifiInterfaceChanged = 10,  // added, removed, radio or state
  kWifiNetworksChanged = 11,   // the networks in range (a scan's result)
  kWifiProfilesChanged = 12,
  kWifiConnectionChanged = 13,
  kWifiEvent = 14,  // PostWifiEvent
  kResync = 15,     // changes were missed: read everything again
};

struct Change {
  uint64_t sequence = 0;  // increases by one per change in the store
  ChangeKind kind = ChangeKind::kResync;
  // The instance id of a device, or the braced GUID of an adapter or Wi-Fi
  // interface.
  std::wstring subject;
  // Device changes: the node's interfaces (arrival and removal of these).
  std::vector<DeviceInterface> interfaces;
  // kWifiEvent: the notification.
  uint32_t source = 0;
  uint32_t code = 0;
  std::string data;
};

using ChangeCallback = std::function<void(const Change&)>;

namespace Impl {
class Subscription;
}

// A subscription to the changes of the machine folder's model that exists
// when it is made. Callbacks run on a thread of the subscription, one at a
// time, in sequence order, for changes made after it was made (by this or
// any process). Destroying it (or Cancel) waits for a callback under way,
// except on the callback's own thread, where it only stops further calls.
class Subscription {
 public:
  explicit Subscription(std::shared_ptr<Impl::Subscription> impl);
  ~Subscription();
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  void Cancel();

 private:
  std::shared_ptr<Impl::Subscription> m_impl;
};

// Subscribes; null (and the error in `error`) when the store cannot be read.
std::unique_ptr<Subscription> Subscribe(ChangeCallback callback, uint32_t* error = nullptr);

// The sequence number of the newest change in the store (0 when none).
uint64_t LastChange();

}  // namespace plat::model

namespace plat::test {
// A fixture PC: a Huawei modem (its "HUAWEI Mobile Connect - 3G PC UI
// Interface (COM5)" port, modem and network card), a Novatel CD-ROM
// ("USBSTOR\CDROM&VEN_NVTL&PROD_MASS_STORAGE&REV_2.31\..."), a wired
// adapter and a disabled second wired adapter, a Wi-Fi adapter with
// interface and two networks. `tty` is the path behind COM5.
uint32_t AddFixturePc(const std::string& tty = "/dev/null");
}  // namespace plat::test
