// Stand-ins for the Novatel SDK's two libraries, for the Novatel family's
// tests. Built three times:
//   NvtlSdk                 (KC_FAKE_NVTL_SDK)   the common library
//   NvtlConn                (KC_FAKE_NVTL_CONN)  the connection library
//   NvtlConnNoCallSettings  (KC_FAKE_NVTL_CONN, KC_FAKE_NO_CALL_SETTINGS)
//                           the connection library without "CallSettings"
//
// They read their script from "$KC_MACHINE/vendor/novatel/script" at every
// session (lines "<key> <value>"; '#' starts a comment) and append one line
// per call to "$KC_MACHINE/vendor/novatel/record", records as hexadecimal
// bytes. Keys (default in brackets):
//   common:      session [1] (0: CreateSession gives no handle),
//                devices [1], devices-result [0], attach-result [0],
//                info-result [0], hardware [MC990D] (the text at offset 39
//                of the device information), hardware-unterminated [0] (n:
//                that many 'X' at offset 39 and no NUL),
//                event <type> <value> (each line one event, fired in order
//                on the library's own thread once the callback is
//                registered; "events-done" is recorded after them),
//                wait-for-go [0] (1: the events wait until a file "go"
//                appears beside the script),
//                storm [0] (1: then event 0 over and over until stopped),
//                fire-after-release [0] (1: ReleaseSession does not stop
//                the events; only unloading the library does)
//   connection:  conn-session [1], ethernet [0], call-settings-result [0],
//                connection-settings-result [0], connect-result [0],
//                disconnect-result [0], status-result [0],
//                status <s0> <s1> ... [3] (the state of each poll; the last
//                one repeats)
// Only system headers: it plays another maker's library.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#define KC_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::string Folder() {
  const char* machine = std::getenv("KC_MACHINE");
  return std::string(machine != nullptr ? machine : ".") + "/vendor/novatel";
}

struct Script {
  std::map<std::string, std::string> values;
  std::vector<std::pair<uint32_t, uint32_t>> events;
  std::vector<uint32_t> states;

  long Number(const std::string& key, long fallback) const {
    auto found = values.find(key);
    return found == values.end() ? fallback : std::strtol(found->second.c_str(), nullptr, 10);
  }
  std::string Text(const std::string& key, const std::string& fallback) const {
    auto found = values.find(key);
    return found == values.end() ? fallback : found->second;
  }
};

Script ReadScript() {
  Script script;
  std::ifstream in(Folder() + "/script");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t blank = line.find(' ');
    const std::string key = line.substr(0, blank);
    const std::string value = blank == std::string::npos ? "" : line.substr(blank + 1);
    std::istringstream numbers(value);
    if (key == "event") {
      uint32_t type = 0, eventValue = 0;
      numbers >> type >> eventValue;
      script.events.emplace_back(type, eventValue);
    } else if (key == "status") {
      uint32_t state;
      while (numbers >> state) script.states.push_back(state);
    } else {
      script.values[key] = value;
    }
  }
  return script;
}

std::mutex g_recordLock;

void Record(const std::string& line) {
  std::lock_guard<std::mutex> hold(g_recordLock);
  std::ofstream(Folder() + "/record", std::ios::app) << line << "\n";
}

}  // namespace

#ifdef KC_FAKE_NVTL_SDK

namespace {

using Callback = uint32_t (*)(void* context, uint32_t type, uintptr_t unused, uint32_t* value);

constexpr size_t kEntrySize = 788;  // one device of the list
constexpr size_t kInfoSize = 1200;  // the device information this SDK writes
constexpr size_t kHardwareAt = 39;

int g_session = 1;  // its address is the session handle
std::mutex g_threadLock;
std::atomic<bool> g_stop{false};

// The thread that fires the events. Unloading the library stops it,
// whatever the script says.
struct EventThread {
  std::thread thread;
  ~EventThread() {
    g_stop.store(true);
    if (thread.joinable()) thread.join();
  }
};
EventThread g_events;

std::thread& Events() {
  return g_events.thread;
}

void StopEvents() {
  std::lock_guard<std::mutex> hold(g_threadLock);
  g_stop.store(true);
  if (Events().joinable()) Events().join();
}

void Fire(Callback callback, void* context, uint32_t type, uint32_t value) {
  uint32_t copy = value;
  callback(context, type, 0x5A5A, &copy);
}

}  // namespace

KC_EXPORT void* NvtlCommon_CreateSession() {
  Record("NvtlCommon_CreateSession");
  return ReadScript().Number("session", 1) != 0 ? &g_session : nullptr;
}

KC_EXPORT uint16_t NvtlCommon_ReleaseSession(void* session) {
  Record(std::string("NvtlCommon_ReleaseSession ") + (session == &g_session ? "ok" : "bad"));
  if (ReadScript().Number("fire-after-release", 0) == 0) StopEvents();
  return 0;
}

KC_EXPORT uint16_t NvtlCommon_GetAvailableDevices(void* session, void* list, uint32_t* count) {
  Record("NvtlCommon_GetAvailableDevices " + std::to_string(*count) +
         (session == &g_session ? "" : " bad-session"));
  const Script script = ReadScript();
  if (long result = script.Number("devices-result", 0)) return static_cast<uint16_t>(result);
  const auto devices = static_cast<uint32_t>(script.Number("devices", 1));
  if (devices < *count) *count = devices;
  for (uint32_t i = 0; i < *count; ++i) {
    const std::string name = "NVTL-DEVICE-" + std::to_string(i + 1);
    std::memcpy(static_cast<char*>(list) + i * kEntrySize, name.c_str(), name.size() + 1);
  }
  return 0;
}

KC_EXPORT uint16_t NvtlCommon_AttachDevice(void* /*session*/, const void* entry) {
  const char* name = static_cast<const char*>(entry);
  Record("NvtlCommon_AttachDevice " + std::string(name, strnlen(name, kEntrySize)));
  return static_cast<uint16_t>(ReadScript().Number("attach-result", 0));
}

KC_EXPORT uint16_t NvtlCommon_GetDeviceInfo(void* /*session*/, void* info) {
  Record("NvtlCommon_GetDeviceInfo");
  const Script script = ReadScript();
  if (long result = script.Number("info-result", 0)) return static_cast<uint16_t>(result);
  auto* bytes = static_cast<char*>(info);
  std::memset(bytes, 0, kInfoSize);
  std::memcpy(bytes, "NovatelWireless", 15);
  const long unterminated = script.Number("hardware-unterminated", 0);
  if (unterminated > 0) {
    const size_t n = std::min<size_t>(static_cast<size_t>(unterminated), kInfoSize - kHardwareAt);
    std::memset(bytes + kHardwareAt, 'X', n);
  } else {
    const std::string hardware = script.Text("hardware", "MC990D");
    std::snprintf(bytes + kHardwareAt, 260, "%s", hardware.c_str());
  }
  return 0;
}

KC_EXPORT uint16_t NvtlCommon_RegisterEventCallback(void* /*session*/, Callback callback,
                                                    void* context) {
  Record("NvtlCommon_RegisterEventCallback");
  StopEvents();
  const Script script = ReadScript();
  std::lock_guard<std::mutex> hold(g_threadLock);
  g_stop.store(false);
  Events() = std::thread([callback, context, script] {
    if (script.Number("wait-for-go", 0) != 0) {
      while (!g_stop.load() && !std::ifstream(Folder() + "/go").good())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (const auto& event : script.events) {
      if (g_stop.load()) return;
      Fire(callback, context, event.first, event.second);
    }
    Record("events-done");
    if (script.Number("storm", 0) == 0) return;
    for (uint32_t n = 0; !g_stop.load(); ++n) {
      Fire(callback, context, 0, n);
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  return 0;
}

#endif  // KC_FAKE_NVTL_SDK

#ifdef KC_FAKE_NVTL_CONN

namespace {

constexpr size_t kCallSettingsSize = 268;
constexpr size_t kConnectionSettingsSize = 1328;
constexpr size_t kPasswordAt = 520;
constexpr size_t kTextSize = 260;

std::string Hex(const void* data, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

int g_connection = 2;  // its address is the connection session
Script g_script;
size_t g_polls = 0;
const unsigned char* g_settings = nullptr;  // the last connection settings handed in

}  // namespace

KC_EXPORT void* CreateSession(void* sdkSession) {
  Record(std::string("CreateSession ") + (sdkSession != nullptr ? "sdk" : "none"));
  g_script = ReadScript();
  g_polls = 0;
  g_settings = nullptr;
  return g_script.Number("conn-session", 1) != 0 ? &g_connection : nullptr;
}

KC_EXPORT uint16_t ReleaseSession(void* session) {
  Record(std::string("ReleaseSession ") + (session == &g_connection ? "ok" : "bad"));
  return 0;
}

KC_EXPORT uint16_t EthernetModeAvailable(void* /*session*/, uint8_t* available, uint8_t* other,
                                         char* text, uint32_t size) {
  Record("EthernetModeAvailable " + std::to_string(size));
  *available = static_cast<uint8_t>(g_script.Number("ethernet", 0));
  *other = 0;
  std::snprintf(text, size, "%s", "Novatel Wireless Ethernet");
  return 0;
}

KC_EXPORT uint16_t ConnectionMode(void* /*session*/, uint32_t set, uint32_t* mode) {
  Record("ConnectionMode " + std::to_string(set) + " " + std::to_string(*mode));
  return 0;
}

#ifndef KC_FAKE_NO_CALL_SETTINGS
KC_EXPORT uint16_t CallSettings(void* /*session*/, uint32_t set, void* record, uint32_t reserved) {
  Record("CallSettings " + std::to_string(set) + " " + std::to_string(reserved) + " " +
         Hex(record, kCallSettingsSize));
  return static_cast<uint16_t>(g_script.Number("call-settings-result", 0));
}
#endif

KC_EXPORT uint16_t ConnectionSettings(void* /*session*/, uint32_t set, void* record) {
  Record("ConnectionSettings " + std::to_string(set) + " " + Hex(record, kConnectionSettingsSize));
  g_settings = static_cast<const unsigned char*>(record);
  return static_cast<uint16_t>(g_script.Number("connection-settings-result", 0));
}

KC_EXPORT uint16_t Connect(void* /*session*/) {
  std::string line = "Connect";
  if (g_settings != nullptr) {
    // Whether the caller still holds the password in the record it handed in.
    bool zero = true;
    for (size_t i = 0; i < kTextSize; ++i) zero = zero && g_settings[kPasswordAt + i] == 0;
    line += zero ? " password-wiped" : " password-kept";
    g_settings = nullptr;
  }
  Record(line);
  return static_cast<uint16_t>(g_script.Number("connect-result", 0));
}

KC_EXPORT uint16_t Disconnect(void* /*session*/) {
  Record("Disconnect");
  return static_cast<uint16_t>(g_script.Number("disconnect-result", 0));
}

KC_EXPORT uint16_t GetConnectionStatus(void* /*session*/, void* record) {
  Record("GetConnectionStatus");
  if (long result = g_script.Number("status-result", 0)) return static_cast<uint16_t>(result);
  uint32_t state = 3;
  if (!g_script.states.empty())
    state = g_script.states[std::min(g_polls, g_script.states.size() - 1)];
  ++g_polls;
  std::memcpy(record, &state, sizeof state);
  return 0;
}

#endif  // KC_FAKE_NVTL_CONN
