#pragma once
// What the parts of the simulated Remote Access Service share: the record
// files of ras/ in the machine folder and the lock that orders their
// changes.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/ras/Ras.h"

namespace plat::ras::detail {

// The service's folder: <machine>/ras.
std::string FolderPath();

// One "[name]" section of a record file and its "key=value" lines (values
// in record text, platform/text/Record.h).
struct Section {
  std::string name;
  std::vector<std::pair<std::string, std::string>> values;

  std::string Get(const std::string& key) const;  // the first value of `key`, or empty
  uint64_t Number(const std::string& key, uint64_t fallback) const;
  void Put(const std::string& key, const std::string& value);
  void Put(const std::string& key, const std::wstring& value);
  void Put(const std::string& key, uint64_t value);
};

// The first section is the one without a name (the lines before any
// "[...]").
std::vector<Section> ParseSections(const std::string& text);
std::string FormatSections(const std::vector<Section>& sections);
// A missing file reads as one empty section.
uint32_t ReadSections(const std::string& path, std::vector<Section>& out);
// Replaces the file whole (mode 0600 when it is new).
uint32_t WriteSections(const std::string& path, const std::vector<Section>& sections);

// Holds the service's lock (ras/lock, flock) for its life: one change at a
// time across threads and processes.
class FolderLock {
 public:
  FolderLock();
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  uint32_t Error() const { return m_error; }

 private:
  int m_fd = -1;
  uint32_t m_error = 0;
};

bool EqualNoCase(const std::wstring& a, const std::wstring& b);

struct DeviceRecord {
  std::wstring name;
  std::wstring type;
};

struct ConnRecord {
  Handle handle = 0;
  std::wstring entryName;
  std::wstring phonebook;
  std::wstring deviceName;
  std::wstring deviceType;
  std::wstring phoneNumber;
  uint32_t state = kStateConnectDevice;
  uint32_t error = 0;
  uint32_t hangUpPolls = 0;  // status queries after the hang-up that still see it
  bool hungUp = false;
};

struct OutcomeRecord {
  std::wstring entryName;
  test::RasDialOutcome outcome;
};

// ras/state.
struct State {
  uint64_t nextHandle = 0x1000;
  std::vector<DeviceRecord> devices;
  std::vector<ConnRecord> connections;
  std::vector<OutcomeRecord> outcomes;
  std::vector<test::RasDialRecord> dials;

  ConnRecord* FindConnection(Handle handle);
  const test::RasDialOutcome* FindOutcome(const std::wstring& entryName) const;
};

uint32_t LoadState(State& state);
uint32_t SaveState(const State& state);
// Under the lock: loads the state, lets `change` edit it and saves it when
// `change` answers 0 (its answer otherwise).
uint32_t EditState(const std::function<uint32_t(State&)>& change);

// Adds an event to ras/events and wakes this process's registrations.
uint32_t AppendEvent(uint32_t kind, Handle handle, const std::wstring& entryName);

}  // namespace plat::ras::detail
