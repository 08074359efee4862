#pragma once
// The process-wide binding to the Native Wi-Fi client: whether the library
// is loaded, the client handle opened with it and its entry points.
//
// The binding is shared by every thread of the process. It is loaded again
// by EnsureLoaded after a failed load, so its fields are read and written
// under one lock; callers take a consistent copy with Get().

#include <cstdint>
#include <mutex>

#include "platform/wlan/Wlan.h"

namespace KC::Network {

// The entry points the Wi-Fi classes call; each is null while the library
// is not loaded.
struct WLanEntryPoints {
  uint32_t (*WlanOpenHandle)(uint32_t, plat::wlan::Handle&) = nullptr;
  uint32_t (*WlanCloseHandle)(plat::wlan::Handle) = nullptr;
  uint32_t (*WlanEnumInterfaces)(plat::wlan::Handle,
                                 std::vector<plat::wlan::InterfaceInfo>&) = nullptr;
  uint32_t (*WlanScan)(plat::wlan::Handle, const plat::Guid&) = nullptr;
  uint32_t (*WlanGetAvailableNetworkList)(plat::wlan::Handle, const plat::Guid&, uint32_t,
                                          std::vector<plat::wlan::AvailableNetwork>&) = nullptr;
  uint32_t (*WlanQueryInterface)(plat::wlan::Handle, const plat::Guid&,
                                 plat::wlan::ConnectionAttributes&) = nullptr;
  uint32_t (*WlanDisconnect)(plat::wlan::Handle, const plat::Guid&) = nullptr;
  uint32_t (*WlanDeleteProfile)(plat::wlan::Handle, const plat::Guid&,
                                const std::wstring&) = nullptr;
  uint32_t (*WlanGetProfile)(plat::wlan::Handle, const plat::Guid&, const std::wstring&,
                             std::wstring&) = nullptr;
  uint32_t (*WlanGetProfileList)(plat::wlan::Handle, const plat::Guid&,
                                 std::vector<std::wstring>&) = nullptr;
  uint32_t (*WlanSetProfile)(plat::wlan::Handle, const plat::Guid&, uint32_t, const std::wstring&,
                             bool, uint32_t&) = nullptr;
  std::wstring (*WlanReasonCodeToString)(uint32_t) = nullptr;
  uint32_t (*WlanConnect)(plat::wlan::Handle, const plat::Guid&,
                          const plat::wlan::ConnectionParameters&) = nullptr;
  uint32_t (*WlanRegisterNotification)(plat::wlan::Handle, uint32_t, bool, plat::wlan::Callback,
                                       void*) = nullptr;
};

class WLanAPIWrapper {
 public:
  // A consistent copy of the binding.
  struct Binding {
    bool loaded = false;
    plat::wlan::Handle clientHandle = 0;
    WLanEntryPoints entry;
  };

  // The process's one instance (loaded when first used).
  static WLanAPIWrapper& Instance();

  // Loads the library, looks up its entry points and opens the client
  // handle (client version 1). Answers true whatever happened; a missing
  // library leaves every entry point null.
  bool Load();
  // True when the library is loaded and a client handle is open; otherwise
  // Load again, then true only when both are present.
  bool EnsureLoaded();
  // Closes the client handle, clears the entry points, frees the library.
  bool Unload();

  Binding Get() const;

  ~WLanAPIWrapper();
  WLanAPIWrapper(const WLanAPIWrapper&) = delete;
  WLanAPIWrapper& operator=(const WLanAPIWrapper&) = delete;

 private:
  WLanAPIWrapper();
  bool LoadLocked();
  bool UnloadLocked();

  mutable std::mutex m_lock;
  bool m_loaded = false;
  plat::wlan::Handle m_clientHandle = 0;
  WLanEntryPoints m_entry;
  bool m_destroyed = false;
};

}  // namespace KC::Network
