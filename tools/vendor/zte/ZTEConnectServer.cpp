// A stand-in for the COM server of ZTE's connection software: an in-process
// server library that hands out its connection object through the entry
// point KcCreateObject (platform/com/Com.h).
//
// It is scripted and recorded through the machine folder ($KC_MACHINE):
//   vendor/zte/server.script  read at every call; lines
//       fail <step> <hresult>  the step answers the HRESULT (hexadecimal):
//                              create, qi, init, uninit, connect,
//                              disconnect, state, traffic
//       state <n>              what the connection state answers (default:
//                              0 after a connect, 1 before it and after a
//                              disconnect)
//       traffic <kbSent> <kbReceived>
//   vendor/zte/server.record  one line per call ("create" for each object
//       made, "destroyed" at its last release), ending in "tid=<kernel
//       thread id>"; for connect the flags, the record's bytes in
//       hexadecimal and the three texts.
//
// Objects are never freed: one released once too often records
// "over-release", and any call after the last release "dead-call", so that
// tests see these faults without a crash.
//
// It includes nothing of the tree: the interface declarations below are the
// contract with the callers and must stay exactly as the callers declare
// them (plat::com::IUnknown, KC::Mobile::ZTE::IConnectionServer).

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#define KC_EXPORT extern "C" __attribute__((visibility("default")))

namespace plat {
struct Guid {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
}  // namespace plat

namespace plat::com {
class IUnknown {
 public:
  virtual int32_t QueryInterface(const Guid& iid, void** object) = 0;
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;

 protected:
  ~IUnknown() = default;
};
}  // namespace plat::com

namespace KC::Mobile::ZTE {
class IConnectionServer : public plat::com::IUnknown {
 public:
  virtual int32_t Connect(uint32_t flags, const uint8_t* record, const char16_t* apn,
                          const char16_t* userName, const char16_t* password) = 0;
  virtual int32_t Disconnect() = 0;
  virtual int32_t Initialise() = 0;
  virtual int32_t Uninitialise() = 0;
  virtual int32_t GetConnectionState(uint32_t* state) = 0;
  virtual int32_t GetTraffic(double* kilobytesSent, double* kilobytesReceived) = 0;

 protected:
  ~IConnectionServer() = default;
};
}  // namespace KC::Mobile::ZTE

namespace zte_standin {

constexpr int32_t kOk = 0;
constexpr int32_t kNoInterface = static_cast<int32_t>(0x80004002);
constexpr int32_t kPointer = static_cast<int32_t>(0x80004003);
constexpr int32_t kClassNotAvailable = static_cast<int32_t>(0x80040111);
constexpr size_t kRecordSize = 92;

const plat::Guid kClsid = {
    0x04C21FD5, 0x8E46, 0x4FED, {0xB2, 0x8A, 0x98, 0xC3, 0x90, 0x71, 0xCC, 0x93}};
const plat::Guid kIid = {
    0x55D20C45, 0x41A8, 0x4E9B, {0x83, 0x03, 0x6F, 0x06, 0xFE, 0x11, 0x31, 0xDB}};
const plat::Guid kIUnknown = {0, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

bool Same(const plat::Guid& a, const plat::Guid& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

std::mutex g_lock;  // every call

std::string Folder() {
  const char* machine = std::getenv("KC_MACHINE");
  return std::string(machine ? machine : ".") + "/vendor/zte/";
}

struct Script {
  std::map<std::string, int32_t> failures;
  bool hasState = false;
  uint32_t state = 0;
  double kbSent = 0, kbReceived = 0;
};

Script ReadScript() {
  Script script;
  std::ifstream in(Folder() + "server.script");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string word;
    words >> word;
    if (word == "fail") {
      std::string step, code;
      words >> step >> code;
      script.failures[step] = static_cast<int32_t>(std::strtoul(code.c_str(), nullptr, 16));
    } else if (word == "state") {
      script.hasState = static_cast<bool>(words >> script.state);
    } else if (word == "traffic") {
      words >> script.kbSent >> script.kbReceived;
    }
  }
  return script;
}

// The failure the script sets for `step`, else kOk.
int32_t Scripted(const std::string& step) {
  const Script script = ReadScript();
  auto found = script.failures.find(step);
  return found == script.failures.end() ? kOk : found->second;
}

void Record(const std::string& text) {
  const std::string line =
      text + " tid=" + std::to_string(static_cast<long>(::syscall(SYS_gettid))) + "\n";
  const std::string path = Folder() + "server.record";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ssize_t written = ::write(fd, line.data(), line.size());
  (void)written;
  ::close(fd);
}

std::string Utf8(const char16_t* text) {
  std::string out;
  for (; text && *text; ++text) {
    const char16_t c = *text;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

class Server final : public KC::Mobile::ZTE::IConnectionServer {
 public:
  int32_t QueryInterface(const plat::Guid& iid, void** object) override {
    std::lock_guard<std::mutex> lock(g_lock);
    if (!object) return kPointer;
    *object = nullptr;
    if (Dead("qi")) return kPointer;
    const int32_t failure = Scripted("qi");
    Record("qi");
    if (failure != kOk) return failure;
    if (Same(iid, kIUnknown)) {
      *object = static_cast<plat::com::IUnknown*>(this);
    } else if (Same(iid, kIid)) {
      *object = static_cast<KC::Mobile::ZTE::IConnectionServer*>(this);
    } else {
      return kNoInterface;
    }
    ++m_refs;
    return kOk;
  }
  uint32_t AddRef() override {
    std::lock_guard<std::mutex> lock(g_lock);
    if (Dead("addref")) return 0;
    return ++m_refs;
  }
  uint32_t Release() override {
    std::lock_guard<std::mutex> lock(g_lock);
    if (m_refs == 0) {
      Record("over-release");
      return 0;
    }
    if (--m_refs == 0) Record("destroyed");
    return m_refs;
  }
  int32_t Connect(uint32_t flags, const uint8_t* record, const char16_t* apn,
                  const char16_t* userName, const char16_t* password) override {
    std::lock_guard<std::mutex> lock(g_lock);
    if (Dead("connect")) return kPointer;
    char hex[3];
    std::string bytes;
    for (size_t i = 0; record && i < kRecordSize; ++i) {
      std::snprintf(hex, sizeof hex, "%02x", record[i]);
      bytes += hex;
    }
    char flagText[16];
    std::snprintf(flagText, sizeof flagText, "0x%x", flags);
    Record(std::string("connect flags=") + flagText + " record=" + bytes + " apn=" + Utf8(apn) +
           " user=" + Utf8(userName) + " password=" + Utf8(password));
    const int32_t failure = Scripted("connect");
    if (failure == kOk) m_connected = true;
    return failure;
  }
  int32_t Disconnect() override {
    return Step("disconnect", [this] { m_connected = false; });
  }
  int32_t Initialise() override {
    return Step("init", [] {});
  }
  int32_t Uninitialise() override {
    return Step("uninit", [] {});
  }
  int32_t GetConnectionState(uint32_t* state) override {
    std::lock_guard<std::mutex> lock(g_lock);
    if (Dead("state")) return kPointer;
    Record("state");
    const Script script = ReadScript();
    auto failure = script.failures.find("state");
    if (failure != script.failures.end()) return failure->second;
    *state = script.hasState ? script.state : (m_connected ? 0 : 1);
    return kOk;
  }
  int32_t GetTraffic(double* kilobytesSent, double* kilobytesReceived) override {
    std::lock_guard<std::mutex> lock(g_lock);
    if (Dead("traffic")) return kPointer;
    Record("traffic");
    const Script script = ReadScript();
    auto failure = script.failures.find("traffic");
    if (failure != script.failures.end()) return failure->second;
    *kilobytesSent = script.kbSent;
    *kilobytesReceived = script.kbReceived;
    return kOk;
  }

  uint32_t m_refs = 1;  // the creator's

 private:
  template <typename Then>
  int32_t Step(const char* name, Then then) {
    std::lock_guard<std::mutex> lock(g_lock);
    if (Dead(name)) return kPointer;
    Record(name);
    const int32_t failure = Scripted(name);
    if (failure == kOk) then();
    return failure;
  }
  bool Dead(const char* call) {
    if (m_refs > 0) return false;
    Record(std::string("dead-call ") + call);
    return true;
  }

  bool m_connected = false;
};

// Released objects stay here, so that a late call is recorded, not a crash.
std::vector<Server*>& Objects() {
  static std::vector<Server*>* objects = new std::vector<Server*>();
  return *objects;
}

}  // namespace zte_standin

KC_EXPORT int32_t KcCreateObject(const plat::Guid* clsid, const plat::Guid* iid, void** object) {
  using namespace zte_standin;
  if (!clsid || !iid || !object) return kPointer;
  *object = nullptr;
  if (!Same(*clsid, kClsid)) return kClassNotAvailable;
  std::lock_guard<std::mutex> lock(g_lock);
  const int32_t failure = Scripted("create");
  if (failure != kOk) {
    Record("refused create");
    return failure;
  }
  Record("create");
  Server* server = new Server();
  Objects().push_back(server);
  if (Same(*iid, kIUnknown)) {
    *object = static_cast<plat::com::IUnknown*>(server);
  } else if (Same(*iid, kIid)) {
    *object = static_cast<KC::Mobile::ZTE::IConnectionServer*>(server);
  } else {
    server->m_refs = 0;
    return kNoInterface;
  }
  return kOk;
}
