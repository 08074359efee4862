// A stand-in for the Huawei NDIS library: the data connection of the
// modem's network card, driven by a script in the machine folder.
//
// $KC_MACHINE/vendor/huawei/script (optional; "name=value" lines):
//   states=<n> <n> ...  what NdisGetConnState answers at its first, second,
//                       ... call after an NdisConnect; the last value
//                       repeats (default: 1)
//   idle=<n>            what it answers before any connect and after an
//                       NdisDisconnect (default: 0)
// $KC_MACHINE/vendor/huawei/calls: one line per call, appended: "connect",
//   "state <answer>", "disconnect".
// $KC_MACHINE/vendor/huawei/record: the 2060 bytes of the last connect
//   record (mode 0600: it holds a password).
//
// Every call reads the files afresh, so the library keeps no state of its
// own and may be loaded and unloaded at will.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#define KC_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr size_t kRecordSize = 2060;

std::string Folder() {
  const char* machine = std::getenv("KC_MACHINE");
  if (machine == nullptr || *machine == '\0') return std::string();
  const std::string vendor = std::string(machine) + "/vendor";
  const std::string folder = vendor + "/huawei";
  mkdir(vendor.c_str(), 0700);
  mkdir(folder.c_str(), 0700);
  return folder;
}

void Append(const std::string& line) {
  const std::string folder = Folder();
  if (folder.empty()) return;
  std::ofstream out(folder + "/calls", std::ios::app);
  out << line << "\n";
}

#ifndef KC_NDIS_WITHOUT_CONN_STATE
std::vector<std::string> CallLines() {
  std::vector<std::string> lines;
  const std::string folder = Folder();
  if (folder.empty()) return lines;
  std::ifstream in(folder + "/calls");
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

struct Script {
  std::vector<int> states{1};
  int idle = 0;
};

Script ReadScript() {
  Script script;
  const std::string folder = Folder();
  if (folder.empty()) return script;
  std::ifstream in(folder + "/script");
  for (std::string line; std::getline(in, line);) {
    const size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string name = line.substr(0, equals);
    std::istringstream values(line.substr(equals + 1));
    if (name == "states") {
      std::vector<int> states;
      for (int n; values >> n;) states.push_back(n);
      if (!states.empty()) script.states = states;
    } else if (name == "idle") {
      values >> script.idle;
    }
  }
  return script;
}
#endif

}  // namespace

KC_EXPORT int NdisConnect(const void* record, void (*callback)(uint32_t, uint32_t, uint32_t)) {
  const std::string folder = Folder();
  if (!folder.empty() && record != nullptr) {
    const std::string path = folder + "/record";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
      const ssize_t written = write(fd, record, kRecordSize);
      (void)written;
      close(fd);
    }
  }
  Append("connect");
  if (callback != nullptr) callback(1, 0, 0);
  return 0;
}

#ifndef KC_NDIS_WITHOUT_CONN_STATE
KC_EXPORT int NdisGetConnState() {
  const Script script = ReadScript();
  // The calls since the last connect or disconnect decide the answer.
  size_t polls = 0;
  bool connected = false;
  for (const std::string& line : CallLines()) {
    if (line == "connect") {
      connected = true;
      polls = 0;
    } else if (line == "disconnect") {
      connected = false;
    } else if (line.rfind("state ", 0) == 0) {
      ++polls;
    }
  }
  int state = script.idle;
  if (connected)
    state = script.states[polls < script.states.size() ? polls : script.states.size() - 1];
  Append("state " + std::to_string(state));
  return state;
}
#endif

KC_EXPORT int NdisDisconnect() {
  Append("disconnect");
  return 0;
}
