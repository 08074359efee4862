#pragma once
// The COM server of ZTE's connection software, as the ZTE family drives it:
// the class and interface ids, the interface (only the methods the family
// calls; their vtable positions in the comments, 0 to 2 being IUnknown's),
// and the arguments of its connect.
//
// The server's own library declares the interface exactly as here.

#include <array>
#include <cstdint>

#include "lib/Mobile/Device.h"
#include "platform/com/Com.h"

namespace KC::Mobile::ZTE {

// {04C21FD5-8E46-4FED-B28A-98C39071CC93}
extern const plat::Guid CLSID_ConnectionServer;
// {55D20C45-41A8-4E9B-8303-6F06FE1131DB}
extern const plat::Guid IID_IConnectionServer;

// Every method answers an HRESULT (negative: failed).
class IConnectionServer : public plat::com::IUnknown {
 public:
  // 6: connects. `record` is the 92-byte connect record; the texts are
  // NUL-terminated UTF-16 (BSTRs).
  virtual int32_t Connect(uint32_t flags, const uint8_t* record, const char16_t* apn,
                          const char16_t* userName, const char16_t* password) = 0;
  virtual int32_t Disconnect() = 0;    // 7
  virtual int32_t Initialise() = 0;    // 12
  virtual int32_t Uninitialise() = 0;  // 13
  // 14: 0 while a connection is up, non-zero when none is.
  virtual int32_t GetConnectionState(uint32_t* state) = 0;
  // 18: the kilobytes sent and received on the connection.
  virtual int32_t GetTraffic(double* kilobytesSent, double* kilobytesReceived) = 0;

 protected:
  ~IConnectionServer() = default;
};

constexpr size_t kConnectRecordSize = 92;
constexpr size_t kAuthenticationOffset = 88;

// The flags and record of a connect:
//   flags: 0x40; 0x240 with a user name; + 0x400 with a password; + 0x100
//          when PAP or CHAP is enabled;
//   record: zero but the 32-bit authentication at offset 88 (little-endian):
//          0 PAP, 1 CHAP, 2 both; set only when one of them is enabled.
struct ConnectArguments {
  uint32_t flags = 0;
  std::array<uint8_t, kConnectRecordSize> record{};
};
ConnectArguments MakeConnectArguments(const ConnectSettings& settings);

}  // namespace KC::Mobile::ZTE
