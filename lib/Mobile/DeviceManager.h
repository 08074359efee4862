#pragma once
// Detection of the supported modems attached now: one device object of the
// right family for each, known by the name Windows gives the modem's control
// port (or modem device).
//
// The probes run in a fixed order, each over the present devices whose whole
// description matches its pattern (a regular expression, case ignored):
//
//   1 COM port  "Novatel Wireless EAP-SIM(.*)"                   NovatelDevice
//   2 COM port  "GlobeTrotter(.*)Application Interface(.*)"      OptionDevice
//   3 COM port  "HUAWEI Mobile Connect - 3G PC UI Interface(.*)" HuaweiDevice
//   4 modem     "(.*)Ericsson(.*)MD400(.*)Data Modem(.*)"        SonyEricssonDevice
//   5 COM port  "ZTE NMEA Device(.*)"                            ZTEDevice
//   6 COM port  "ZTE Mobile Broadband AT Port(.*)"               ZTE2Device
//
// Every probe runs, so a modem that matches several rows gives several
// objects; the caller takes the first. A device whose port is busy or
// missing is still appended (IsPortUnavailable tells).

#include <memory>
#include <vector>

#include "lib/Mobile/Device.h"

namespace KC::Mobile {

class DeviceManager {
 public:
  // Writes "DeviceManager::DeviceManager()\r\n" to the debugger output.
  DeviceManager();

  // Appends the devices found, in probe order; true when `devices` holds at
  // least one afterwards. A probe that fails with a KC::Exception (nothing
  // matches, the port's interface is gone) goes on with the next probe;
  // other exceptions of probes 1 to 5 leave, with the devices of the earlier
  // probes already appended; the last probe swallows every exception.
  bool DetectDevices(std::vector<std::shared_ptr<Device>>& devices);
};

}  // namespace KC::Mobile
