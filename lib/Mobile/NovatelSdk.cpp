/*
 * Binds the two Novatel SDK libraries at run time and passes calls on to their entry points, next
 * to helpers that read and write the fields of SDK records. Each wrapper owns its library, one
 * session handle and a cache of entry points that are filled in on first use. A common session has
 * to be created first, because the connection library opens its own session on that handle.
 * Sessions are released while their library is still loaded, since the release function lives in
 * it.
 */
#include "lib/Mobile/NovatelSdk.h"

#include <string.h>  // explicit_bzero

#include <cstring>

#include "platform/cp/CodePage.h"
#include "platform/shell/Folders.h"

namespace KC::Mobile::Novatel {

std::string LibraryFolder() {
  std::wstring programFiles;
  if (plat::shell::GetFolderPath(plat::shell::CSIDL_PROGRAM_FILESX86, programFiles) != 0)
    return std::string();
  return plat::cp::Utf8(programFiles) + "/Novatel Wireless/SDK";
}

namespace {

// The library `name` of the SDK's folder; null when it is missing or
// refused.
plat::dl::Library LoadFromSdkFolder(const char* name) {
  const std::string folder = LibraryFolder();
  // Without this test an empty folder would turn the name into a path directly under the root.
  if (folder.empty()) return nullptr;
  return plat::dl::Load(folder + "/" + name);
}

}  // namespace

bool FitsText(const std::wstring& text) {
  std::string utf8 = plat::cp::Utf8(text);
  const bool fits = utf8.size() <= kTextSize - 1;
  // The UTF-8 copy may hold a secret, so it is zeroed before its memory is given back. The
  // caller's `text` is left for the caller to wipe.
  Wipe(&utf8[0], utf8.size());
  return fits;
}

void PutText(unsigned char* field, const std::wstring& text) {
  std::string utf8 = plat::cp::Utf8(text);
  size_t length = utf8.size();
  // Byte 260 is kept for the NUL. If a two-byte character fills bytes 258 and 259, length starts
  // at 259, finds a continuation byte there and steps back to 258, which leaves the character out
  // whole.
  if (length > kTextSize - 1) {
    length = kTextSize - 1;
    // Back to the start of the character that would be cut.
    while (length > 0 && (static_cast<unsigned char>(utf8[length]) & 0xC0) == 0x80) --length;
  }
  // Clearing the whole field gives the terminating NUL and removes what a longer earlier text left
  // behind.
  std::memset(field, 0, kTextSize);
  std::memcpy(field, utf8.data(), length);
  Wipe(&utf8[0], utf8.size());
}

std::wstring GetText(const unsigned char* field, size_t size) {
  const char* text = reinterpret_cast<const char*>(field);
  // strnlen stops at `size` when the field holds no NUL, so nothing beyond the field is read.
  return plat::cp::Wide(std::string(text, strnlen(text, size)));
}

void PutU32(unsigned char* at, uint32_t value) {
  // Copied as bytes because a field in a record need not be aligned for a 32-bit access.
  std::memcpy(at, &value, sizeof value);
}

uint32_t GetU32(const unsigned char* at) {
  uint32_t value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

void Wipe(void* data, size_t size) {
  if (data != nullptr && size > 0) explicit_bzero(data, size);
}

// --- The common library ------------------------------------------------------------

SdkWrapper::SdkWrapper() : m_library(LoadFromSdkFolder(kSdkLibrary)) {}

SdkWrapper::~SdkWrapper() {
  // The body runs before the members are destroyed, so m_library is still loaded when the
  // session's release function is called.
  if (m_library) ReleaseSession();
}

template <typename F>
F SdkWrapper::Entry(F& cache, const char* name) {
  // `cache` refers to the member pointer, so a found function is looked up once; a null result is
  // looked up again on the next call.
  if (cache == nullptr && m_library) cache = plat::dl::Function<F>(m_library, name);
  return cache;
}

uint16_t SdkWrapper::CreateSession() {
  // A second call keeps the existing session instead of replacing its handle.
  if (m_session != nullptr) return kOk;
  auto create = Entry(m_createSession, "NvtlCommon_CreateSession");
  if (create == nullptr) return kMissingEntry;
  m_session = create();
  return m_session != nullptr ? kOk : kNoSession;
}

uint16_t SdkWrapper::ReleaseSession() {
  if (m_session == nullptr) return kMissingEntry;
  auto release = Entry(m_releaseSession, "NvtlCommon_ReleaseSession");
  const uint16_t result = release != nullptr ? release(m_session) : kMissingEntry;
  // Cleared even if the release failed or its entry point is missing, so that CreateSession can
  // open a new session and the old handle is not used again.
  m_session = nullptr;
  return result;
}

uint16_t SdkWrapper::AttachDevice(const void* deviceEntry) {
  auto attach = Entry(m_attachDevice, "NvtlCommon_AttachDevice");
  // The handle is passed on unchecked, here and in the calls below, so CreateSession must have
  // succeeded before.
  return attach != nullptr ? attach(m_session, deviceEntry) : kMissingEntry;
}

uint16_t SdkWrapper::GetAvailableDevices(void* list, uint32_t* count) {
  auto get = Entry(m_getAvailableDevices, "NvtlCommon_GetAvailableDevices");
  return get != nullptr ? get(m_session, list, count) : kMissingEntry;
}

uint16_t SdkWrapper::RegisterEventCallback(EventCallback callback, void* context) {
  auto reg = Entry(m_registerEventCallback, "NvtlCommon_RegisterEventCallback");
  return reg != nullptr ? reg(m_session, callback, context) : kMissingEntry;
}

uint16_t SdkWrapper::GetDeviceInfo(void* info) {
  auto get = Entry(m_getDeviceInfo, "NvtlCommon_GetDeviceInfo");
  return get != nullptr ? get(m_session, info) : kMissingEntry;
}

// --- The connection library ----------------------------------------------------------

ConnectionSdkWrapper::ConnectionSdkWrapper() {
  Load();
}

ConnectionSdkWrapper::~ConnectionSdkWrapper() {
  Unload();
}

void ConnectionSdkWrapper::Load() {
  // Cached pointers belong to one loaded copy of the library and must not outlive it, so they
  // start out null with each load.
  m_entries = Entries();
  if (!m_library) m_library = LoadFromSdkFolder(kConnectionLibrary);
}

void ConnectionSdkWrapper::Unload() {
  // The order matters: the release needs the library, and once that is freed the cached entry
  // points would dangle.
  if (m_library) ReleaseSession();
  m_library.reset();
  m_entries = Entries();
}

template <typename F>
F ConnectionSdkWrapper::Entry(F& cache, const char* name) {
  if (cache == nullptr && m_library) cache = plat::dl::Function<F>(m_library, name);
  return cache;
}

uint16_t ConnectionSdkWrapper::CreateSession(Handle sdkSession) {
  // Lets the wrapper be used again after Unload, and gives a failed load another try.
  if (!m_library) Load();
  auto create = Entry(m_entries.createSession, "CreateSession");
  if (create == nullptr) return kMissingEntry;
  m_session = create(sdkSession);
  return m_session != nullptr ? kOk : kMissingEntry;
}

uint16_t ConnectionSdkWrapper::ReleaseSession() {
  if (m_session == nullptr) return kOk;
  auto release = Entry(m_entries.releaseSession, "ReleaseSession");
  const uint16_t result = release != nullptr ? release(m_session) : kMissingEntry;
  // As in the common library, the handle is dropped whatever the release answered.
  m_session = nullptr;
  return result;
}

uint16_t ConnectionSdkWrapper::EthernetModeAvailable(bool& available) {
  available = false;
  auto query = Entry(m_entries.ethernetModeAvailable, "EthernetModeAvailable");
  if (query == nullptr) return kMissingEntry;
  uint8_t flag = 0, other = 0;
  char text[kTextSize] = {};
  const uint16_t result = query(m_session, &flag, &other, text, sizeof text);
  // The flag counts only when the call succeeded. The second flag and the text are there because
  // the entry point takes them; they are not used.
  available = result == kOk && flag != 0;
  return result;
}

uint16_t ConnectionSdkWrapper::ConnectionMode(uint32_t mode) {
  auto set = Entry(m_entries.connectionMode, "ConnectionMode");
  // The SDK receives the address of this function's own copy of `mode`, so anything written there
  // does not reach the caller.
  return set != nullptr ? set(m_session, 1, &mode) : kMissingEntry;
}

uint16_t ConnectionSdkWrapper::CallSettings(void* record) {
  auto set = Entry(m_entries.callSettings, "CallSettings");
  return set != nullptr ? set(m_session, 1, record, 0) : kMissingEntry;
}

uint16_t ConnectionSdkWrapper::ConnectionSettings(void* record) {
  auto set = Entry(m_entries.connectionSettings, "ConnectionSettings");
  return set != nullptr ? set(m_session, 1, record) : kMissingEntry;
}

uint16_t ConnectionSdkWrapper::Connect() {
  auto connect = Entry(m_entries.connect, "Connect");
  return connect != nullptr ? connect(m_session) : kMissingEntry;
}

uint16_t ConnectionSdkWrapper::Disconnect() {
  auto disconnect = Entry(m_entries.disconnect, "Disconnect");
  return disconnect != nullptr ? disconnect(m_session) : kMissingEntry;
}

uint16_t ConnectionSdkWrapper::GetConnectionStatus(void* record) {
  auto get = Entry(m_entries.getConnectionStatus, "GetConnectionStatus");
  return get != nullptr ? get(m_session, record) : kMissingEntry;
}

}  // namespace KC::Mobile::Novatel
