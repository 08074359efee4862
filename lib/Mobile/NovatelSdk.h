#pragma once
// The Novatel SDK: the maker's common library ("NvtlSdk": sessions, devices,
// device information, events) and its connection library ("NvtlConn":
// connection sessions, settings, connect, disconnect, status), bound at run
// time.
//
// Both are loaded only by absolute path from the SDK's folder in the 32-bit
// program files (LibraryFolder), through plat::dl, which refuses a file that
// somebody other than root or this user may have changed. A library that is
// missing or refused leaves its wrapper unloaded: every operation then
// answers kMissingEntry. Entry points are looked up on first use; a missing
// one makes its operation answer kMissingEntry as well. The SDK's results
// are 16-bit codes, 0 meaning success.
//
// Records handed to the SDK are zero-filled; their texts are NUL-terminated
// UTF-8 of at most kTextSize - 1 bytes (longer ones are cut at a character
// boundary). Texts the SDK writes are read only within their field and the
// record they lie in.
//
// Threads: a wrapper is used by one thread at a time; the SDK calls the
// event callback on a thread of its own.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/dl/Library.h"

namespace KC::Mobile::Novatel {

// Results of the wrappers beyond the SDK's own codes.
constexpr uint16_t kOk = 0;
constexpr uint16_t kMissingEntry = 1;  // library not loaded or entry point missing
constexpr uint16_t kNoSession = 72;    // the common session could not be created

// The records.
constexpr size_t kTextSize = 260;
constexpr size_t kDeviceListSize = 3940;
constexpr uint32_t kDeviceListCapacity = 5;
// The SDK does not state the size of its device information; it is read
// into this much, and only the hardware version text is taken from it.
constexpr size_t kDeviceInfoSize = 8192;
constexpr size_t kHardwareVersionOffset = 39;
constexpr size_t kCallSettingsSize = 268;
constexpr size_t kConnectionSettingsSize = 1328;
constexpr size_t kConnectionStatusSize = 38;

// Connection states of the status record.
constexpr uint32_t kStateIdle = 0;
constexpr uint32_t kStateConnecting = 1;
constexpr uint32_t kStateAuthenticating = 2;
constexpr uint32_t kStateConnected = 3;
constexpr uint32_t kStateEnded = 4;

// The file names of the two libraries and the folder that holds them:
// "<32-bit program files>/Novatel Wireless/SDK" of the machine's drive.
constexpr const char* kSdkLibrary = "libNvtlSdk.so";
constexpr const char* kConnectionLibrary = "libNvtlConn.so";
std::string LibraryFolder();

using Handle = void*;
// The event callback: (context, event type, a value the program does not
// read, the event's 32-bit value); answers 0.
using EventCallback = uint32_t (*)(void* context, uint32_t type, uintptr_t unused, uint32_t* value);

// Whether `text` fits a text field whole (kTextSize - 1 bytes of UTF-8).
bool FitsText(const std::wstring& text);
// Writes `text` as UTF-8 into the text field at `field` (kTextSize bytes):
// cut to kTextSize - 1 bytes at a character boundary, NUL-terminated.
void PutText(unsigned char* field, const std::wstring& text);
// The NUL-terminated UTF-8 text at `field`, read within `size` bytes.
std::wstring GetText(const unsigned char* field, size_t size);
// Writes a 32-bit value (the machine's byte order, as the SDK's records
// hold it).
void PutU32(unsigned char* at, uint32_t value);
uint32_t GetU32(const unsigned char* at);
// Zeroes memory that held a secret; the compiler may not drop it.
void Wipe(void* data, size_t size);

// The common library.
class SdkWrapper {
 public:
  SdkWrapper();           // loads the library (IsLoaded tells)
  virtual ~SdkWrapper();  // releases the session, then frees the library
  SdkWrapper(const SdkWrapper&) = delete;
  SdkWrapper& operator=(const SdkWrapper&) = delete;

  bool IsLoaded() const { return static_cast<bool>(m_library); }
  bool HasSession() const { return m_session != nullptr; }

  // 0 when a session exists or was created; kNoSession when the SDK gave
  // no handle.
  uint16_t CreateSession();
  // kMissingEntry without a session; the handle is cleared after the call.
  uint16_t ReleaseSession();
  uint16_t AttachDevice(const void* deviceEntry);
  // `list`: kDeviceListSize bytes; `count`: the capacity in, the devices out.
  uint16_t GetAvailableDevices(void* list, uint32_t* count);
  uint16_t RegisterEventCallback(EventCallback callback, void* context);
  // `info`: kDeviceInfoSize bytes.
  uint16_t GetDeviceInfo(void* info);
  Handle Session() const { return m_session; }

 private:
  template <typename F>
  F Entry(F& cache, const char* name);

  plat::dl::Library m_library;
  Handle m_session = nullptr;
  Handle (*m_createSession)() = nullptr;
  uint16_t (*m_releaseSession)(Handle) = nullptr;
  uint16_t (*m_attachDevice)(Handle, const void*) = nullptr;
  uint16_t (*m_getAvailableDevices)(Handle, void*, uint32_t*) = nullptr;
  uint16_t (*m_registerEventCallback)(Handle, EventCallback, void*) = nullptr;
  uint16_t (*m_getDeviceInfo)(Handle, void*) = nullptr;
};

// The connection library, loaded for one operation (a stack object).
class ConnectionSdkWrapper {
 public:
  ConnectionSdkWrapper();   // loads the library
  ~ConnectionSdkWrapper();  // Unload
  ConnectionSdkWrapper(const ConnectionSdkWrapper&) = delete;
  ConnectionSdkWrapper& operator=(const ConnectionSdkWrapper&) = delete;

  bool IsLoaded() const { return static_cast<bool>(m_library); }
  // Releases the connection session, frees the library, forgets the entry
  // points.
  void Unload();

  // Opens a connection session on the common session (loading the library
  // again when needed): kMissingEntry when the SDK gave no handle.
  uint16_t CreateSession(Handle sdkSession);
  // Skipped (0) without a session; the handle is cleared.
  uint16_t ReleaseSession();
  // `available`: whether the Ethernet mode is offered.
  uint16_t EthernetModeAvailable(bool& available);
  uint16_t ConnectionMode(uint32_t mode);
  uint16_t CallSettings(void* record);        // kCallSettingsSize bytes
  uint16_t ConnectionSettings(void* record);  // kConnectionSettingsSize bytes
  uint16_t Connect();
  uint16_t Disconnect();
  uint16_t GetConnectionStatus(void* record);  // kConnectionStatusSize bytes

 private:
  struct Entries {
    Handle (*createSession)(Handle) = nullptr;
    uint16_t (*releaseSession)(Handle) = nullptr;
    uint16_t (*ethernetModeAvailable)(Handle, uint8_t*, uint8_t*, char*, uint32_t) = nullptr;
    uint16_t (*connectionMode)(Handle, uint32_t, uint32_t*) = nullptr;
    uint16_t (*callSettings)(Handle, uint32_t, void*, uint32_t) = nullptr;
    uint16_t (*connectionSettings)(Handle, uint32_t, void*) = nullptr;
    uint16_t (*connect)(Handle) = nullptr;
    uint16_t (*disconnect)(Handle) = nullptr;
    uint16_t (*getConnectionStatus)(Handle, void*) = nullptr;
  };
  template <typename F>
  F Entry(F& cache, const char* name);
  void Load();

  plat::dl::Library m_library;
  Handle m_session = nullptr;
  Entries m_entries;
};

}  // namespace KC::Mobile::Novatel
