#pragma once
// The service store and the run-time files of running services (internal to
// platform/svc; the layout is described in Service.h).

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/core/Guid.h"
#include "platform/svc/Service.h"

namespace plat::svc::detail {

// "key=value" lines; a key may repeat (its values keep their order).
using Lines = std::vector<std::pair<std::string, std::string>>;
std::string FormatLines(const Lines& lines);
Lines ParseLines(const std::string& text);
// The first value of `key`, or `fallback`.
std::string Value(const Lines& lines, const std::string& key, const std::string& fallback = "");
std::vector<std::string> Values(const Lines& lines, const std::string& key);
uint32_t Number(const Lines& lines, const std::string& key, uint32_t fallback = 0);

// The file key of a service name; empty when the name cannot be a service's
// (err::kInvalidName).
std::string KeyOf(const std::wstring& name);
// ASCII case folding, as service names compare.
std::wstring Fold(const std::wstring& name);

std::string StoreFolder();    // <machine>/services (created, 0700)
std::string RuntimeFolder();  // <machine>/run/services (created, 0700)
std::string RecordPath(const std::string& key);
std::string StatePath(const std::string& key);
std::string LockPath(const std::string& key);
std::string SocketName(const std::string& key);  // the socket's file name in RuntimeFolder()

// One installed service.
struct Record {
  ServiceConfig config;
  bool system = false;  // a Windows service of the scene (no program)
  bool systemRunning = false;
  bool deletePending = false;
};

// 0, kServiceDoesNotExist (missing or untrusted file) or another error.
uint32_t LoadRecord(const std::string& key, Record& record);
uint32_t SaveRecord(const Record& record);
void RemoveRecord(const std::string& key);
std::vector<Record> AllRecords();

// The run-time state of a service.
struct State {
  ServiceStatus status;
  uint32_t processId = 0;
  bool connected = false;        // its dispatcher listens
  bool deviceNotifyAll = false;  // device events of every class
  std::vector<Guid> deviceNotifyClasses;
  std::vector<std::wstring> startArgs;
  // The status reports of this run, oldest first (the newest kMaxReports).
  std::vector<ServiceStatus> reports;
  static constexpr size_t kMaxReports = 64;
};

// Reads the state (a missing file gives a stopped state); false when it
// cannot be read.
bool ReadState(const std::string& key, State& state);
// Changes the state under the file's lock (read, change, write back).
bool UpdateState(const std::string& key, const std::function<void(State&)>& change);
// Whether a process holds the service's run lock.
bool IsAlive(const std::string& key);

// Takes the store's lock (flock on services/.lock) for its life.
class StoreLock {
 public:
  StoreLock();
  ~StoreLock();
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

 private:
  int m_fd = -1;
};

// The status the manager answers: the reported one while the process lives;
// stopped (1067 unless it reported itself stopped) once it has gone.
ServiceStatus EffectiveStatus(const Record& record, const std::string& key, uint32_t* pid);

std::string GuidText(const Guid& guid);
bool ParseGuid(const std::string& text, Guid& guid);

}  // namespace plat::svc::detail
