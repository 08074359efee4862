#pragma once
// One Plug and Play device of the machine, found through the device
// installer's lists (plat::dev) and kept by what identifies it.
//
//   KC::Device::Device port(GUID_DEVINTERFACE_COMPORT, GUID_DEVINTERFACE_COMPORT,
//                           KC::Device::FindPresent, KC::Device::MatchDescriptionRegex,
//                           L"HUAWEI Mobile Connect - 3G PC UI Interface(.*)");
//   if (port.IsPresent()) ... port.GetInstanceId() ...
//
// The constructor runs the search that the find type names and throws
// KC::Exception when no device matches, so an object always describes a
// found device. Nothing is cached beyond the identity recorded at
// construction: IsPresent, Enable and Disable ask the platform afresh.
//
// An object is used by one thread at a time.

#include <cstdint>
#include <memory>
#include <string>

#include "lib/String/Guid.h"

namespace KC::Device {

// The choice of search.
using FindType = int32_t;
constexpr FindType FindAny = 0;      // any device of the setup class, present or not
constexpr FindType FindPresent = 1;  // present interfaces of the interface class only

// How a candidate device is compared with the pattern.
using MatchMode = int32_t;
// The description contains the pattern, ignoring case.
constexpr MatchMode MatchDescription = 1;
// The instance id equals the pattern exactly.
constexpr MatchMode MatchInstanceId = 2;
// The driver key's "NetCfgInstanceId" equals the pattern exactly and is a GUID.
constexpr MatchMode MatchNetCfgInstanceId = 3;
// The whole description matches the pattern as a case-insensitive regular
// expression (Perl syntax).
constexpr MatchMode MatchDescriptionRegex = 4;
// The description contains "USB Composite Device" and the instance id
// contains the pattern, both ignoring case (any-device search only).
constexpr MatchMode MatchCompositeInstanceId = 5;
// The whole instance id matches the pattern as a case-insensitive regular
// expression (present-device search only).
constexpr MatchMode MatchInstanceIdRegex = 6;
// The interface path equals the pattern exactly (present-device search only).
constexpr MatchMode MatchInterfacePath = 7;

// GUID_NDIS_LAN_CLASS {AD498944-762F-11D0-8DCB-00C04FC3358C}: the interface
// class of network adapters.
extern const GUID GUID_NDIS_LAN_CLASS;

namespace Impl {
class Device;
}

class Device {
 public:
  // Finds the device: findType FindAny searches every device of `classGuid`,
  // FindPresent the present interfaces of `interfaceGuid`; `matchMode` and
  // `pattern` choose the device. Throws KC::Exception for an unknown find
  // type, when the device lists cannot be read, and when nothing matches.
  Device(const GUID& classGuid, const GUID& interfaceGuid, FindType findType, MatchMode matchMode,
         const std::wstring& pattern);
  virtual ~Device();

  // Enables or disables the found device (found again by its instance id
  // among the present devices of the class) through the class installer.
  // True when a state change was made; false when the device was already
  // in the wanted state or the device list was unavailable. Throws
  // KC::Exception when the device is no longer present.
  virtual bool Enable();
  virtual bool Disable();

  std::wstring GetDescription() const;
  std::wstring GetDriverVersion() const;
  std::wstring GetDriverDate() const;
  std::wstring GetDriverProvider() const;
  std::wstring GetInstanceId() const;
  std::wstring GetInterfacePath() const;

  // True while a present interface of the interface class still carries the
  // recorded instance id (its path is then recorded anew).
  bool IsPresent();

  // Asks the device (a storage device: a modem's virtual CD-ROM) to eject
  // its medium, through its recorded interface path. True only when the
  // eject request succeeded; never throws. A path of 1024 characters or more
  // is refused (false).
  bool Eject();

 protected:
  std::shared_ptr<Impl::Device> m_impl;
};

// The device of a network adapter, found among the NDIS LAN interface
// devices (GUID_NDIS_LAN_CLASS as setup class and interface class).
class NetworkAdapter : public Device {
 public:
  // Finds the adapter as Device does and reads its network configuration
  // GUID ("NetCfgInstanceId" of its driver key). Throws KC::Exception when
  // no adapter matches or its GUID does not parse.
  NetworkAdapter(FindType findType, MatchMode matchMode, const std::wstring& pattern);
  ~NetworkAdapter() override;

  // Connects (Enable) or disconnects (Disable) the adapter's connection in
  // the network connections folder; true when the connection was found.
  // When the folder cannot be used (no COM apartment on the thread, ...),
  // falls back to Device::Enable or Device::Disable.
  bool Enable() override;
  bool Disable() override;

  // The adapter's GUID, "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
  std::wstring GetAdapterGuid() const;
};

}  // namespace KC::Device
