#pragma once
// A Novatel modem (device type 6), found by its "Novatel Wireless EAP-SIM"
// port.
//
// SIM, technology and radio queries use Novatel's AT commands ($NWPINR,
// $NWRAT, $CNTI; NovatelParse.h); SMS indication and the messaging set-up
// are the Huawei family's. Identity, connect, disconnect and the connection
// state go through the maker's SDK (NovatelSdk.h): the common session lives
// as long as the started device, the device attaches to the SDK's first
// modem lazily and stays attached, and the connection library is loaded
// around each connect, disconnect and state query. Without the common
// library every SDK operation answers false (AT queries still work); without
// the connection library connect, disconnect and the state answer false.
//
// Events: the SDK calls the device's callback on a thread of its own. Event
// 0 (signal strength) raises SignalChanged; events 0-2, 4, 5, 12 and 13
// write a debugger line; others nothing. The SDK is given a number, never
// used twice, as the callback's context, not the device: the callback finds
// the device by it in a process-wide table under the table's lock. The
// device leaves the table once it has released the SDK session and before
// it is destroyed, so no callback runs into a device that is going away,
// and one that comes late (even after the device is gone) finds nothing.
// A slot of SignalChanged runs on the SDK's thread while that lock is held,
// so it must not let go of the device's last owner.
//
// Checks before anything reaches the SDK: the APN (letters, digits, '-',
// '.', at most 100) and the user name and password (printable, at most 64
// characters, no '"') are refused with false; the password's record is
// zeroed once the SDK has taken it.

#include <cstdint>
#include <memory>
#include <string>

#include "lib/Mobile/Device.h"

namespace KC::Mobile {

namespace Novatel {
class SdkWrapper;
}

class NovatelDevice : public Device {
 public:
  // Polls of the connection status after Connect, one second apart.
  static constexpr int kStatusPolls = 10;
  static constexpr uint64_t kStatusPollMs = 1000;
  // The pause after a changed technology preference.
  static constexpr uint64_t kAfterPreferenceMs = 10000;

  NovatelDevice(Key key, std::shared_ptr<KC::Device::Device> port);
  ~NovatelDevice() override;

  int GetDeviceType() override;  // 6
  void Test() override;
  bool GetSimStatus(MBB::SimStatus& status) override;
  bool GetTechnologyPreference(int& preference) override;
  bool GetConnectionState(MBB::ConnectionStatus& status) override;
  bool SetSmsIndication(bool on) override;
  bool Connect(const ConnectSettings& settings) override;
  bool Disconnect() override;
  bool SetTechnologyPreference(int& preference) override;
  bool GetHardwareVersion(MBB::DeviceCaps& caps) override;
  bool GetRadioTechnology(int32_t& networkCap, int32_t& domainCap) override;
  bool InitMessaging() override;

 protected:
  // Opens the SDK session, registers the event callback and attaches.
  void OnStarted() override;
  // Releases the SDK session, then leaves the callbacks' table.
  void OnStopping() override;

 private:
  // Attaches to the SDK's first modem (once); false without a session or
  // a modem.
  bool Attach();
  // Releases the SDK session, then takes the device out of the callbacks'
  // table.
  void ReleaseSdk();
  static uint32_t OnSdkEvent(void* context, uint32_t type, uintptr_t unused, uint32_t* value);
  void HandleSdkEvent(uint32_t type, uint32_t value);

  std::unique_ptr<Novatel::SdkWrapper> m_sdk;
  uintptr_t m_callbackId = 0;  // the device's number in the callbacks' table; 0: none
  std::wstring m_hardwareVersion;
  bool m_attached = false;
};

}  // namespace KC::Mobile
