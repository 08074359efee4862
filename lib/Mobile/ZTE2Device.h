#pragma once
// ZTE modems with an NDIS adapter (found by their "ZTE Mobile Broadband AT
// Port", such as the MF821D): the ZTE AT dialect of ZTEDeviceBase, and the
// data connection, its state and traffic through ZTE's NDIS library
// (ZTENdisLibrary). Device type 1.
//
// The library's path is the default value of the key kLibraryKey under
// HKEY_LOCAL_MACHINE, read when the device is made. The library is loaded by the first
// operation that needs it, once: a load that fails (no value, no file, a
// file refused by plat::dl) is not tried again, and the library stays
// loaded until the device goes. Without it every library operation answers
// false; the AT operations keep working.

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "lib/Mobile/ZTEDeviceBase.h"
#include "lib/Mobile/ZTENdisLibrary.h"

namespace KC::Mobile {

class ZTE2Device : public ZTEDeviceBase {
 public:
  static constexpr const wchar_t* kLibraryKey = L"SOFTWARE\\Tarvel\\Drivers\\ZTE\\8.0";
  static constexpr const wchar_t* kAdapterName = L"ZTE Mobile Broadband Network Adapter";
  static constexpr const char* kDialString = "*99#";

  ZTE2Device(Key key, std::shared_ptr<KC::Device::Device> devicePort);
  ~ZTE2Device() override;

  // The ZTE base's; a busy SIM (pinType 2) counts as not inserted.
  bool GetSimStatus(MBB::SimStatus& status) override;
  // Status 0 (library status 0 or 2), 1 (status 1) or 7 (anything else), and
  // the traffic (clamped to the 32-bit fields).
  bool GetConnectionState(MBB::ConnectionStatus& status) override;
  // Refuses unsafe settings; then the library's connect with the record
  // (MakeConnectRecord); true when it answered 0. No address wait.
  bool Connect(const ConnectSettings& settings) override;
  bool Disconnect() override;
  // The ZTE base's "AT+GMR"; a version holding "MF821D" in double quotes
  // (any case) becomes MF821D.
  bool GetHardwareVersion(MBB::DeviceCaps& caps) override;

  // The connect record: the device path ("\\.\" + the adapter's id + "_1"),
  // the adapter's description, APN, dial string, user name and password in
  // the ANSI code page, each cut to its field (a cut or a character the
  // code page lacks is logged, never the value), PDP type 1 and the
  // authentication (PAP and CHAP 3, PAP 1, CHAP 2, none 0).
  static std::array<uint8_t, ZTENdisLibrary::kRecordSize> MakeConnectRecord(
      const std::wstring& adapterId, const ConnectSettings& settings);

 private:
  // Loads the library on first use; whether there is a binder.
  bool LoadLibrary();

  std::wstring m_libraryPath;  // read once, when the device is made
  bool m_loadTried = false;
  std::unique_ptr<ZTENdisLibrary> m_library;
};

}  // namespace KC::Mobile
