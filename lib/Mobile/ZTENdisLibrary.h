#pragma once
// ZTE's NDIS 5.1 library (ZTENdis51Service), which carries the data
// connection of the ZTE modems with an NDIS adapter: its four entry points
// the program calls, bound by name when the library is loaded.
//
// The library is loaded through plat::dl: only a file that nobody but its
// owner (root or this program's user) can have changed, in a folder of the
// same kind, is mapped; anything else is refused and the binder answers as
// for a missing library. A missing library or entry point answers 5 (255
// for the connection status).

#include <cstdint>
#include <string>

#include "platform/dl/Library.h"

namespace KC::Mobile {

class ZTENdisLibrary {
 public:
  // The connect record (zero-filled; texts in the ANSI code page, cut to
  // their field's size minus one and NUL-terminated).
  static constexpr size_t kRecordSize = 1016;
  static constexpr size_t kDevicePathOffset = 0, kDevicePathSize = 128;
  static constexpr size_t kDescriptionOffset = 128, kDescriptionSize = 128;
  static constexpr size_t kApnOffset = 256, kApnSize = 128;
  static constexpr size_t kDialStringOffset = 384, kDialStringSize = 64;
  static constexpr size_t kUserNameOffset = 448, kUserNameSize = 128;
  static constexpr size_t kPasswordOffset = 576, kPasswordSize = 128;
  static constexpr size_t kPdpTypeOffset = 704;         // 32-bit: 1 IPv4
  static constexpr size_t kAuthenticationOffset = 708;  // 32-bit: 0 none, 1 PAP, 2 CHAP, 3 both

  // Results of a missing library or entry point.
  static constexpr uint32_t kMissing = 5;
  static constexpr uint32_t kStatusUnknown = 255;

  // Loads the library at `path` (UTF-16 path of the native file) and looks
  // its entry points up. A library that cannot be loaded leaves the binder
  // without one.
  explicit ZTENdisLibrary(const std::wstring& path);
  ZTENdisLibrary(const ZTENdisLibrary&) = delete;
  ZTENdisLibrary& operator=(const ZTENdisLibrary&) = delete;

  bool IsLoaded() const { return m_library != nullptr; }
  const std::wstring& GetPath() const { return m_path; }

  // ZTEG_Ndis51_Connect(record): 0 connected.
  uint32_t Connect(const void* record);
  // ZTEG_Ndis51_DisConnect(): 0 done.
  uint32_t DisConnect();
  // ZTEG_Ndis51_GetConnectionStatistics(out sent, out received).
  uint32_t GetConnectionStatistics(uint64_t* bytesSent, uint64_t* bytesReceived);
  // ZTEG_Ndis51_GetConnectStatus(): 0 or 2 not connected, 1 connected.
  uint32_t GetConnectStatus();

 private:
  using ConnectFunction = uint32_t (*)(const void*);
  using NoArgumentFunction = uint32_t (*)();
  using StatisticsFunction = uint32_t (*)(uint64_t*, uint64_t*);

  std::wstring m_path;
  plat::dl::Library m_library;  // freed with the binder
  ConnectFunction m_connect = nullptr;
  NoArgumentFunction m_disconnect = nullptr;
  StatisticsFunction m_statistics = nullptr;
  NoArgumentFunction m_status = nullptr;
};

}  // namespace KC::Mobile
