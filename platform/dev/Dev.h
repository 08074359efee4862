#pragma once
// Device installation lists and device nodes, in the manner of the device
// installer (SetupAPI) and the configuration manager (CM_*), answered from
// the machine model (platform/model).
//
// A device information set is a snapshot of device nodes (elements) and of
// their device interfaces, taken when the set is made; the elements name
// their nodes by instance id, and everything read through an element
// (properties, status, registry keys, state changes) asks the model afresh.
//
//   HDEVINFO set = SetupDiGetClassDevs(&kInterfaceComPort, nullptr,
//                                      DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
//   SP_DEVICE_INTERFACE_DATA itf;
//   for (uint32_t i = 0; SetupDiEnumDeviceInterfaces(set, nullptr, kInterfaceComPort, i, &itf);
//   ++i)
//     ...
//   SetupDiDestroyDeviceInfoList(set);
//
// Rules of the simulation (from the model):
//   - a node is present while it is plugged in; a present node with a
//     problem code (22 disabled, 29 hardware disabled) is still present,
//     but its interfaces are not active;
//   - DIGCF_PRESENT | DIGCF_DEVICEINTERFACE lists the active interfaces of
//     an interface class; without DIGCF_DEVICEINTERFACE the GUID is a setup
//     class and the set holds the nodes of that class (present ones only
//     with DIGCF_PRESENT), as on Windows: an interface class given as a
//     setup class selects nothing;
//   - DIGCF_PROFILE changes nothing (there is one hardware profile);
//   - the order is the platform's (the order the nodes were added).
//
// Functions answer as their Windows models do: false or kInvalidSet with the
// error number in plat::GetLastError() (0 on success), or a CONFIGRET for
// the CM_* calls. Error numbers: 6 unknown set, 13 property not set, 87 bad
// parameter, 122 buffer too small (with the needed size), 259 no more
// items, and the device installer's own numbers below; the model's numbers
// (2, 170, 1015, 1016, ...) pass through.
//
// Texts are handed out as std::wstring; "capacity" is a buffer size in
// characters, terminating zeros included, as the platform counts it.
//
// Faults honoured (plat::test::FailNext; the armed code becomes the last
// error, or the CONFIGRET): "dev.SetupDiGetClassDevs",
// "dev.SetupDiCreateDeviceInfoList", "dev.SetupDiEnumDeviceInfo",
// "dev.SetupDiEnumDeviceInterfaces", "dev.SetupDiGetDeviceInterfaceDetail",
// "dev.SetupDiOpenDeviceInterface", "dev.SetupDiOpenDeviceInfo",
// "dev.SetupDiGetDeviceInstanceId", "dev.SetupDiGetDeviceRegistryProperty",
// "dev.SetupDiSetClassInstallParams", "dev.SetupDiCallClassInstaller",
// "dev.SetupDiOpenDevRegKey", "dev.CM_Get_DevNode_Status",
// "dev.CM_Locate_DevNode".

#include <cstdint>
#include <string>

#include "platform/core/Guid.h"
#include "platform/reg/Registry.h"

namespace plat::dev {

// A device information set.
using HDEVINFO = uintptr_t;
constexpr HDEVINFO kInvalidSet = ~static_cast<uintptr_t>(0);  // INVALID_HANDLE_VALUE

// SetupDiGetClassDevs flags.
constexpr uint32_t DIGCF_DEFAULT = 0x01;
constexpr uint32_t DIGCF_PRESENT = 0x02;
constexpr uint32_t DIGCF_ALLCLASSES = 0x04;
constexpr uint32_t DIGCF_PROFILE = 0x08;
constexpr uint32_t DIGCF_DEVICEINTERFACE = 0x10;

// Registry properties (SPDRP_*).
constexpr uint32_t SPDRP_DEVICEDESC = 0x00;
constexpr uint32_t SPDRP_HARDWAREID = 0x01;
constexpr uint32_t SPDRP_COMPATIBLEIDS = 0x02;
constexpr uint32_t SPDRP_SERVICE = 0x04;
constexpr uint32_t SPDRP_CLASS = 0x07;
constexpr uint32_t SPDRP_CLASSGUID = 0x08;
constexpr uint32_t SPDRP_DRIVER = 0x09;
constexpr uint32_t SPDRP_MFG = 0x0B;
constexpr uint32_t SPDRP_FRIENDLYNAME = 0x0C;
constexpr uint32_t SPDRP_LOCATION_INFORMATION = 0x0D;
constexpr uint32_t SPDRP_PHYSICAL_DEVICE_OBJECT_NAME = 0x0E;
constexpr uint32_t SPDRP_ENUMERATOR_NAME = 0x16;
constexpr uint32_t SPDRP_MAXIMUM_PROPERTY = 0x25;

// Registry value types of properties.
constexpr uint32_t REG_SZ = 1;
constexpr uint32_t REG_MULTI_SZ = 7;

// Interface flags (SP_DEVICE_INTERFACE_DATA.Flags).
constexpr uint32_t SPINT_ACTIVE = 0x1;
constexpr uint32_t SPINT_DEFAULT = 0x2;
constexpr uint32_t SPINT_REMOVED = 0x4;

// Class installer requests and property changes.
constexpr uint32_t DIF_PROPERTYCHANGE = 0x12;
constexpr uint32_t DICS_ENABLE = 1;
constexpr uint32_t DICS_DISABLE = 2;
constexpr uint32_t DICS_PROPCHANGE = 3;
constexpr uint32_t DICS_START = 4;
constexpr uint32_t DICS_STOP = 5;
constexpr uint32_t DICS_FLAG_GLOBAL = 1;
constexpr uint32_t DICS_FLAG_CONFIGSPECIFIC = 2;
constexpr uint32_t DICS_FLAG_CONFIGGENERAL = 4;

// SetupDiOpenDevRegKey key types.
constexpr uint32_t DIREG_DEV = 1;  // the hardware key ("...\Enum\<id>\Device Parameters")
constexpr uint32_t DIREG_DRV = 2;  // the driver key ("...\Control\Class\<driver key>")

// The device installer's error numbers (APPLICATION_ERROR_MASK |
// ERROR_SEVERITY_ERROR | n).
constexpr uint32_t ERROR_KEY_DOES_NOT_EXIST = 0xE0000204;
constexpr uint32_t ERROR_INVALID_REG_PROPERTY = 0xE0000209;
constexpr uint32_t ERROR_NO_SUCH_DEVINST = 0xE000020B;
constexpr uint32_t ERROR_DI_DO_DEFAULT = 0xE000020E;
constexpr uint32_t ERROR_NO_CLASSINSTALL_PARAMS = 0xE0000215;
constexpr uint32_t ERROR_NO_SUCH_DEVICE_INTERFACE = 0xE0000225;

// Configuration manager results (CONFIGRET) and codes.
constexpr uint32_t CR_SUCCESS = 0x00;
constexpr uint32_t CR_INVALID_POINTER = 0x03;
constexpr uint32_t CR_INVALID_FLAG = 0x04;
constexpr uint32_t CR_INVALID_DEVNODE = 0x05;
constexpr uint32_t CR_NO_SUCH_DEVNODE = 0x0D;
constexpr uint32_t CR_FAILURE = 0x13;
constexpr uint32_t CM_LOCATE_DEVNODE_NORMAL = 0;
constexpr uint32_t CM_LOCATE_DEVNODE_PHANTOM = 1;
constexpr uint32_t CM_PROB_DISABLED = 22;
constexpr uint32_t CM_PROB_HARDWARE_DISABLED = 29;
constexpr uint32_t DN_DRIVER_LOADED = 0x00000002;
constexpr uint32_t DN_STARTED = 0x00000008;
constexpr uint32_t DN_HAS_PROBLEM = 0x00000400;
constexpr uint32_t DN_DISABLEABLE = 0x00002000;
constexpr uint32_t DN_REMOVABLE = 0x00004000;

// One element of a set. DevInst is the node's handle for the CM_* calls
// (the same number for the same instance id throughout the process).
struct SP_DEVINFO_DATA {
  Guid ClassGuid{};
  uint32_t DevInst = 0;
  uintptr_t Reserved = 0;
};

// One interface of a set.
struct SP_DEVICE_INTERFACE_DATA {
  Guid InterfaceClassGuid{};
  uint32_t Flags = 0;
  uintptr_t Reserved = 0;
};

struct SP_CLASSINSTALL_HEADER {
  uint32_t cbSize = 8;
  uint32_t InstallFunction = 0;
};

// The class-install parameters of DIF_PROPERTYCHANGE (20 bytes on Windows).
struct SP_PROPCHANGE_PARAMS {
  SP_CLASSINSTALL_HEADER ClassInstallHeader;
  uint32_t StateChange = 0;
  uint32_t Scope = 0;
  uint32_t HwProfile = 0;
};
constexpr uint32_t kPropChangeParamsSize = 20;

// --- Sets -------------------------------------------------------------------

// A set of the nodes or interfaces the flags select (see the rules above);
// `enumerator` (may be null) keeps only instance ids that begin with it and
// "\". A null class needs DIGCF_ALLCLASSES (87 otherwise).
HDEVINFO SetupDiGetClassDevs(const Guid* classGuid, const wchar_t* enumerator, uint32_t flags);
// An empty set (for SetupDiOpenDeviceInterface and SetupDiOpenDeviceInfo).
HDEVINFO SetupDiCreateDeviceInfoList(const Guid* classGuid);
// Frees a set; false (6) for an unknown one.
bool SetupDiDestroyDeviceInfoList(HDEVINFO set);

// The element at `index` (259 past the end).
bool SetupDiEnumDeviceInfo(HDEVINFO set, uint32_t index, SP_DEVINFO_DATA* out);
// The interface of class `interfaceClass` at `index`, of one element when
// `device` is given (259 past the end).
bool SetupDiEnumDeviceInterfaces(HDEVINFO set, const SP_DEVINFO_DATA* device,
                                 const Guid& interfaceClass, uint32_t index,
                                 SP_DEVICE_INTERFACE_DATA* out);
// Adds the interface with this path (compared without regard to case) and
// its node to the set (ERROR_NO_SUCH_DEVICE_INTERFACE when no node has it).
bool SetupDiOpenDeviceInterface(HDEVINFO set, const std::wstring& path, uint32_t flags,
                                SP_DEVICE_INTERFACE_DATA* out);
// Adds the node of an instance id to the set (ERROR_NO_SUCH_DEVINST).
bool SetupDiOpenDeviceInfo(HDEVINFO set, const std::wstring& instanceId, uint32_t flags,
                           SP_DEVINFO_DATA* out);

// The interface's path (its DevicePath). `required` gets the capacity the
// path needs; `device` (when given) gets the element of its node, also when
// the answer is 122 because no buffer or too small a one was given.
bool SetupDiGetDeviceInterfaceDetail(HDEVINFO set, const SP_DEVICE_INTERFACE_DATA& itf,
                                     std::wstring* devicePath, uint32_t capacity,
                                     uint32_t* required, SP_DEVINFO_DATA* device);

// The element's instance id (122 with `required` when it does not fit).
bool SetupDiGetDeviceInstanceId(HDEVINFO set, const SP_DEVINFO_DATA& device, std::wstring* out,
                                uint32_t capacity, uint32_t* required);

// A registry property of the element's node, read from the model: REG_SZ
// texts, or REG_MULTI_SZ lists (each string followed by a zero character,
// and one more zero at the end). 13 when the node has no such value (an
// empty text counts as none), ERROR_INVALID_REG_PROPERTY for an unknown
// property, ERROR_NO_SUCH_DEVINST when the node is gone, 122 with
// `required` when it does not fit (`out` untouched).
bool SetupDiGetDeviceRegistryProperty(HDEVINFO set, const SP_DEVINFO_DATA& device,
                                      uint32_t property, uint32_t* regType, std::wstring* out,
                                      uint32_t capacity, uint32_t* required);

// Keeps (or with null `params` drops) the class-install parameters for the
// element, or for the whole set when `device` is null. Only
// DIF_PROPERTYCHANGE parameters of kPropChangeParamsSize bytes with a
// header of 8 bytes are taken (87 otherwise).
bool SetupDiSetClassInstallParams(HDEVINFO set, const SP_DEVINFO_DATA* device,
                                  const SP_PROPCHANGE_PARAMS* params, uint32_t size);

// Runs the class installer for the element. DIF_PROPERTYCHANGE carries out
// the element's (else the set's) parameters: DICS_ENABLE and DICS_DISABLE
// enable or disable the node in the model (either scope), DICS_PROPCHANGE,
// DICS_START and DICS_STOP do nothing. ERROR_NO_CLASSINSTALL_PARAMS without
// parameters, ERROR_NO_SUCH_DEVINST when the node is not present, 87 for a
// request other than DIF_PROPERTYCHANGE or an unknown state change.
bool SetupDiCallClassInstaller(uint32_t installFunction, HDEVINFO set,
                               const SP_DEVINFO_DATA* device);

// Opens the node's driver key (DIREG_DRV) or hardware key (DIREG_DEV) in the
// registry, where the model keeps their values, with `access`; the key
// handle, or plat::reg::kNull with the error (ERROR_KEY_DOES_NOT_EXIST
// when the node has no such key or it is missing). Close it with
// plat::reg::CloseKey.
plat::reg::HKEY SetupDiOpenDevRegKey(HDEVINFO set, const SP_DEVINFO_DATA& device, uint32_t scope,
                                     uint32_t hwProfile, uint32_t keyType, uint32_t access);

// --- Configuration manager ---------------------------------------------------

// Status bits and problem code of a present node (CR_NO_SUCH_DEVNODE when
// it is not present, CR_INVALID_DEVNODE for an unknown handle).
uint32_t CM_Get_DevNode_Status(uint32_t* status, uint32_t* problem, uint32_t devInst,
                               uint32_t flags);
// The handle of a node by instance id: present nodes only, or any node with
// CM_LOCATE_DEVNODE_PHANTOM (CR_NO_SUCH_DEVNODE otherwise).
uint32_t CM_Locate_DevNode(uint32_t* devInst, const std::wstring& instanceId, uint32_t flags);

// The name of a setup class ("Ports", "Net", ...), empty when unknown.
std::wstring ClassName(const Guid& setupClass);

// --- Device interfaces opened as files ----------------------------------------
//
// A device interface path opened as a file (as CreateFileW with
// OPEN_EXISTING opens one) to send the device requests; so far the eject
// of a storage medium (IOCTL_STORAGE_EJECT_MEDIA).
//
// The interface must belong to a present node without a problem code (an
// active interface); the path is compared without regard to case. Rules of
// the simulation:
//   - the sharing mode is taken but not simulated;
//   - an interface can be made to refuse write access
//     (plat::test::RefuseWriteAccess): an open that asks for GENERIC_WRITE
//     then fails with 5, one for GENERIC_READ only succeeds;
//   - the eject needs read access (5 otherwise); on a node of the CD-ROM
//     class it takes the node away, as a modem's virtual CD-ROM goes when
//     the modem switches mode (the model announces the removal); on any
//     other node it fails with 1 (ERROR_INVALID_FUNCTION), on a node that
//     went away since the open with 2;
//   - a CD-ROM node with a native block device (the model's mediaPath) is a
//     real drive: the open opens that device (O_RDONLY | O_NONBLOCK, errno
//     mapped) and the eject sends it CDROMEJECT; when that succeeds the
//     model's node is ejected as well.
//
// Faults honoured (plat::test::FailNext; the armed code becomes the last
// error): "dev.OpenInterface", "dev.EjectMedia".

// A handle of an opened interface.
using DevHandle = uintptr_t;
constexpr DevHandle kInvalidHandle = ~static_cast<uintptr_t>(0);  // INVALID_HANDLE_VALUE

// Access rights and sharing modes.
constexpr uint32_t GENERIC_READ = 0x80000000;
constexpr uint32_t GENERIC_WRITE = 0x40000000;
constexpr uint32_t FILE_SHARE_READ = 0x00000001;
constexpr uint32_t FILE_SHARE_WRITE = 0x00000002;

// Opens an interface path with `access`. The handle, with the last error
// set to 0; or kInvalidHandle with the last error: 2 when no active
// interface has the path (3 for an empty path), 5 when the access is
// refused, or the native device's error. An access of 0 opens the
// interface for queries only.
DevHandle OpenInterface(const std::wstring& path, uint32_t access, uint32_t shareMode);

// Asks the device behind the handle to eject its medium (no input, no
// output). True with the last error 0; false with the last error: 6 for an
// unknown handle, 5 without read access, 1 for a device that has no medium
// to eject, 2 when the device went away, or the native device's error.
bool EjectMedia(DevHandle handle);

// Closes a handle; false (6) for an unknown one.
bool CloseInterface(DevHandle handle);

}  // namespace plat::dev

namespace plat::test {
// How many device information sets are open in this process.
int OpenDeviceInfoSets();
// How many interface handles (OpenInterface) are open in this process.
int OpenInterfaceHandles();
// Makes the interface with this path (compared without regard to case)
// refuse, or accept again, opens that ask for write access. Kept per
// machine folder, in this process.
void RefuseWriteAccess(const std::wstring& path, bool refuse = true);
}  // namespace plat::test
