#pragma once
// Named driver devices in the manner of CreateFile("\\.\<name>") and
// DeviceIoControl: a modem maker's driver offers a device of its own, which
// a program opens by name for one operation and drives with control codes.
//
// Linux has no such devices, so they are simulated in the machine folder
// ("drivers.db", an SQLite store of platform/store, mode 0600), where every
// process of the machine sees the same devices: the family's programs that
// open them, the modem simulator that plays the modem behind them (it tells
// the driver when the modem's data call is up, SetLink) and the tests that
// set the scene (plat::test below).
//
// The one kind of device simulated is a WAN connection driver with four
// control codes (device type serial port, buffered, any access), whose
// input is ignored:
//   kStartCode       start the data connection       no output
//   kEndCode         end the data connection         no output
//   kStateCode       the connection state            8 bytes: status, reason
//   kStatisticsCode  the connection's statistics     24 bytes: bytes sent,
//                    bytes received, frames sent, frames received, errors,
//                    connect duration
// (each value a little-endian 32-bit number). Status 1 is connected, 0 not
// connected. A start makes the status 1 at the connectAfterPolls-th state
// poll after it, but only while the modem's link is up (SetLink); an end,
// or the link going down, makes it 0. The statistics are what a test
// scripted. Every other code answers 1 (ERROR_INVALID_FUNCTION), as a
// driver does with a request it does not handle.
//
// Names: "GTNDIS0", "\\.\GTNDIS0" (the prefix may be doubled), any case; 1
// to 64 letters, digits and '_' (123, ERROR_INVALID_NAME, for anything
// else). Opens are not exclusive.
//
// Faults honoured (plat::test::FailNext): "driver.Open", "driver.Control".

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace plat::driver {

// CTL_CODE of the connection driver's functions 0x80B-0x80E.
constexpr uint32_t ControlCode(uint32_t function) {
  return (0x1Bu << 16) | (function << 2);  // FILE_DEVICE_SERIAL_PORT, buffered, any access
}
constexpr uint32_t kStartCode = ControlCode(0x80B);       // 0x001B202C
constexpr uint32_t kEndCode = ControlCode(0x80C);         // 0x001B2030
constexpr uint32_t kStateCode = ControlCode(0x80D);       // 0x001B2034
constexpr uint32_t kStatisticsCode = ControlCode(0x80E);  // 0x001B2038
constexpr size_t kStateSize = 8;
constexpr size_t kStatisticsSize = 24;

// Error numbers of this layer beyond platform/core/Error.h.
constexpr uint32_t kInvalidName = 123;          // ERROR_INVALID_NAME
constexpr uint32_t kDeviceNotConnected = 1167;  // ERROR_DEVICE_NOT_CONNECTED

// An open device. Close ends it.
class Device;
using Handle = std::shared_ptr<Device>;

// Opens the device `name`: 0, 2 (ERROR_FILE_NOT_FOUND) when the machine has
// no such device, 123 for a bad name, a store error (platform/store).
uint32_t Open(const std::string& name, Handle& out);
// DeviceIoControl: sends `code` (input ignored) and copies the answer to
// `out`; `returned` counts the bytes copied. 1 for a code the device does
// not know, 122 (nothing copied) when the answer does not fit in `outSize`,
// 87 for a null buffer with a size, 6 for a closed or null handle, 1167
// when the device has gone since it was opened, or the error a test
// scripted for this call.
uint32_t Control(const Handle& device, uint32_t code, const void* in, size_t inSize, void* out,
                 size_t outSize, size_t& returned);
// Closes the device; the handle is reset. A null handle is left alone.
void Close(Handle& device);

// The modem's side: the data call behind the driver is up or down (the
// modem simulator plays it). Down ends a connection. 0, or 2 without such
// a device.
uint32_t SetLink(const std::string& name, bool up);

}  // namespace plat::driver

namespace plat::test {

// One device as the store holds it.
struct DriverDevice {
  std::string name;
  bool link = false;          // the modem's data call is up
  uint32_t status = 0;        // 1 connected
  uint32_t reason = 0;        // answered with the status
  bool starting = false;      // started, not yet connected
  int pollsLeft = 0;          // state polls until connected
  int connectAfterPolls = 1;  // negative: a start never connects
  // bytes sent, bytes received, frames sent, frames received, errors,
  // connect duration
  std::array<uint32_t, 6> statistics{};
};

// One control call a device received, in order.
struct DriverCall {
  uint32_t code = 0;
  uint32_t result = 0;  // what Control answered
};

// Adds the device (link down, not connected, no statistics) or, when it
// exists, leaves it as it is. 0, 123 or a store error.
uint32_t AddDriverDevice(const std::string& name);
// Removes the device, its scripted failures and its calls; open handles
// then answer 1167.
uint32_t RemoveDriverDevice(const std::string& name);
// Reads the device; 2 without it.
uint32_t GetDriverDevice(const std::string& name, DriverDevice& out);
// State polls after a start until the status becomes 1 (at least 1; a
// negative number: never).
uint32_t SetDriverConnectAfter(const std::string& name, int polls);
uint32_t SetDriverState(const std::string& name, uint32_t status, uint32_t reason);
uint32_t SetDriverStatistics(const std::string& name, const std::array<uint32_t, 6>& statistics);
// The nth call (1: the next one) of `code` on the device from now fails
// with `error` and changes nothing. Several may be armed.
uint32_t FailDriverControl(const std::string& name, uint32_t code, int nth, uint32_t error);
// The control calls the device received since it was added (or cleared).
uint32_t DriverCalls(const std::string& name, std::vector<DriverCall>& out);
uint32_t ClearDriverCalls(const std::string& name);

}  // namespace plat::test
