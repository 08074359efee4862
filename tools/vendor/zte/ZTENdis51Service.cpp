// A stand-in for ZTE's NDIS 5.1 library (ZTENdis51Service): the four calls
// the ZTE NDIS family makes, answered from a script in the machine folder
// ($KC_MACHINE), with a record of what it received.
//
//   vendor/zte/ndis.script  read at every call; lines
//       connect <n>               what ZTEG_Ndis51_Connect answers (default 0)
//       disconnect <n>            ZTEG_Ndis51_DisConnect (default 0)
//       status <n>                ZTEG_Ndis51_GetConnectStatus (default: 1
//                                 after a connect, 2 before and after a
//                                 disconnect)
//       statistics <sent> <received>  the 64-bit byte counts (default 0 0)
//   vendor/zte/ndis.record  one line per event: "load" when the library is
//       mapped, "connect <the 1016-byte record in hexadecimal>",
//       "disconnect", "status", "statistics".
//
// Built a second time without ZTEG_Ndis51_GetConnectStatus and
// ZTEG_Ndis51_GetConnectionStatistics (ZTE_NDIS_PARTIAL), as an older
// library lacks them. It includes nothing of the tree.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#define KC_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr size_t kRecordSize = 1016;

std::mutex g_lock;
bool g_connected = false;

std::string Folder() {
  const char* machine = std::getenv("KC_MACHINE");
  return std::string(machine ? machine : ".") + "/vendor/zte/";
}

// The numbers of the script line that starts with `key`; false when none.
bool ScriptLine(const std::string& key, uint64_t& first, uint64_t* second = nullptr) {
  std::ifstream in(Folder() + "ndis.script");
  std::string line;
  bool found = false;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string word;
    words >> word;
    if (word != key) continue;
    found = static_cast<bool>(words >> first);
    if (second) words >> *second;
  }
  return found;
}

void Record(const std::string& text) {
  const std::string line = text + "\n";
  const std::string path = Folder() + "ndis.record";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ssize_t written = ::write(fd, line.data(), line.size());
  (void)written;
  ::close(fd);
}

__attribute__((constructor)) void Loaded() {
  Record("load");
}

}  // namespace

KC_EXPORT uint32_t ZTEG_Ndis51_Connect(const void* record) {
  std::lock_guard<std::mutex> lock(g_lock);
  std::string hex;
  char digits[3];
  const auto* bytes = static_cast<const unsigned char*>(record);
  for (size_t i = 0; bytes && i < kRecordSize; ++i) {
    std::snprintf(digits, sizeof digits, "%02x", bytes[i]);
    hex += digits;
  }
  Record("connect " + hex);
  uint64_t result = 0;
  ScriptLine("connect", result);
  if (result == 0) g_connected = true;
  return static_cast<uint32_t>(result);
}

KC_EXPORT uint32_t ZTEG_Ndis51_DisConnect() {
  std::lock_guard<std::mutex> lock(g_lock);
  Record("disconnect");
  uint64_t result = 0;
  ScriptLine("disconnect", result);
  if (result == 0) g_connected = false;
  return static_cast<uint32_t>(result);
}

#ifndef ZTE_NDIS_PARTIAL
KC_EXPORT uint32_t ZTEG_Ndis51_GetConnectStatus() {
  std::lock_guard<std::mutex> lock(g_lock);
  Record("status");
  uint64_t status = g_connected ? 1 : 2;
  ScriptLine("status", status);
  return static_cast<uint32_t>(status);
}

KC_EXPORT uint32_t ZTEG_Ndis51_GetConnectionStatistics(uint64_t* sent, uint64_t* received) {
  std::lock_guard<std::mutex> lock(g_lock);
  Record("statistics");
  uint64_t s = 0, r = 0;
  ScriptLine("statistics", s, &r);
  if (sent) *sent = s;
  if (received) *received = r;
  return 0;
}
#endif
