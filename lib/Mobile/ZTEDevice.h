#pragma once
// ZTE modems driven through the COM server of ZTE's connection software
// (found by their "ZTE NMEA Device" port): the ZTE AT dialect of
// ZTEDeviceBase, and connect, disconnect, connection state and traffic
// through the server (ZTEServer.h). Device type 2.
//
// The server is created, initialised, connected, disconnected, uninitialised
// and released on the device's window thread (its single-threaded
// apartment): the caller sends the window a message (1180 create, 1181
// connect, 1182 disconnect, 1183 release) and the slot's result (1 done, 0
// failed) is the message's. The state and traffic reads call the server from
// the calling thread, holding a reference of their own, so that a release
// on the window thread never pulls the object from under them.
//
// The server is started when the device starts and released when it stops.
// Its interface is released exactly once: the release clears it, and without
// an interface the server counts as not started, so that every later
// operation answers false. A server that cannot be made or initialised, or
// a call that fails, makes the operation answer false; nothing throws out
// of a slot.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "lib/Mobile/ZTEDeviceBase.h"
#include "lib/Mobile/ZTEServer.h"

namespace KC::Mobile {

class ZTEDevice : public ZTEDeviceBase {
 public:
  // The network adapter of these modems.
  static constexpr const wchar_t* kAdapterName = L"ZTE Wireless Ethernet Adapter";

  ZTEDevice(Key key, std::shared_ptr<KC::Device::Device> devicePort);
  ~ZTEDevice() override;

  int GetDeviceType() override;  // 2
  void Test() override;          // "ZTE Test\r\n" to DebugText
  // The server's traffic x 1024, stored as the device's byte counters.
  // False without a server, when the call fails, or for a negative value.
  bool GetByteCounters(uint64_t& bytesSent, uint64_t& bytesReceived) override;
  // Status 0 while the server has no connection; else 1 with the traffic in
  // bytes (clamped to the 32-bit fields). False without a server or when a
  // call fails.
  bool GetConnectionState(MBB::ConnectionStatus& status) override;
  // Refuses unsafe settings (nothing sent); zeroes the byte counters, then
  // connects through the window (message 1181) and waits for the adapter's
  // address (Device::WaitForIP; at once when the adapter was not found).
  bool Connect(const ConnectSettings& settings) override;
  // Message 1182; true when the server disconnected.
  bool Disconnect() override;

  int OnVendorCreate() override;
  int OnVendorRelease() override;
  int OnVendorConnect() override;
  int OnVendorDisconnect() override;

 protected:
  // "AT_OSQI=1" (unless the port is busy or missing), the server started
  // through the window, and the adapter's id looked up.
  void OnStarted() override;
  // The server released through the window.
  void OnStopping() override;

 private:
  using ServerPtr = plat::com::Ptr<ZTE::IConnectionServer>;
  // The server while it is started (with a reference of the caller's), else
  // null.
  ServerPtr Acquire() const;
  // Takes the interface away (the server no longer counts as started) and
  // releases it; nothing when there is none.
  void ReleaseServer();

  mutable std::mutex m_lock;   // the two below
  ServerPtr m_server;          // set: the server is started
  ConnectSettings m_settings;  // of the connect under way; wiped after it

  std::wstring m_adapterId;  // NetCfgInstanceId of kAdapterName; empty: not found
};

}  // namespace KC::Mobile
