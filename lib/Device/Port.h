#pragma once
// A COM port of the machine: a device of the COM-port interface class,
// chosen by a pattern, that can tell the port name ("COM5") it was given.
//
//   KC::Device::Port port(KC::Device::FindPresent, KC::Device::MatchDescriptionRegex,
//                         L"HUAWEI Mobile Connect - 3G PC UI Interface(.*)");
//   std::wstring name = port.GetPortName();   // "COM5", empty when unknown
//
// The port name is the one the device's hardware key keeps:
//   HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Enum\<instance id>\Device Parameters
//       "PortName"
// GetPortName reads it for any device (detection asks it of the devices it
// finds under the modem interface class too).

#include <string>

#include "lib/Device/Device.h"

namespace KC::Device {

// {86E0D1E0-8089-11D0-9CE4-08003E301F73}: the interface class of COM ports.
extern const GUID GUID_DEVINTERFACE_COMPORT;
// {2C7089AA-2E0E-11D1-B114-00C04FC2AAE4}: the interface class of modems.
extern const GUID GUID_DEVINTERFACE_MODEM;

class Port : public Device {
 public:
  // Finds the port as Device does, with GUID_DEVINTERFACE_COMPORT as setup
  // class and interface class; `findType`, `matchMode` and `pattern` pass
  // through unchanged (detection uses FindPresent and
  // MatchDescriptionRegex). Throws KC::Exception when nothing matches.
  Port(FindType findType, MatchMode matchMode, const std::wstring& pattern);
  ~Port() override;

  // "PortName" under HKLM\SYSTEM\CurrentControlSet\Enum\<instance id>\Device
  // Parameters; empty when the key or the value is missing.
  static std::wstring GetPortName(const Device& device);
  std::wstring GetPortName() const { return GetPortName(*this); }
};

}  // namespace KC::Device
