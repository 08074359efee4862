/*
 * Simulates a dial-up service on record files in the ras folder, so that devices, connections,
 * scripted outcomes and stored credentials are shared between processes. A call looks for a
 * planted fault, checks sizes and lengths, then works on the files; the state changes only through
 * EditState, which holds one FolderLock from load to save. Dial adds its connection in one edit,
 * polls the state without the lock while the dial runs, and settles the result in a second edit.
 * The lock is not re-entrant, so events are announced only after an edit has returned. Results
 * pass through Note into a list this process keeps in memory.
 */
#include "platform/ras/Ras.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <boost/thread/exceptions.hpp>
#include <cerrno>
#include <cwctype>
#include <mutex>

#include "platform/clock/Clock.h"
#include "platform/core/Error.h"
#include "platform/core/Fault.h"
#include "platform/core/Machine.h"
#include "platform/cp/CodePage.h"
#include "platform/fs/FileSystem.h"
#include "platform/model/Model.h"
#include "platform/ras/Internal.h"
#include "platform/sec/Security.h"
#include "platform/sys/SysInfo.h"
#include "platform/text/Record.h"

namespace plat::ras {

namespace detail {

std::string FolderPath() {
  return machine::Path("ras");
}

// ---------------------------------------------------------------------------
// Record files: "[section]" lines, each followed by its "key=value" lines;
// the lines before the first section belong to a section without a name.

std::string Section::Get(const std::string& key) const {
  // A linear search that stops at the first match, so when a key occurs twice the later value is
  // never seen. A missing key and an empty value look the same to the caller.
  for (const auto& v : values)
    if (v.first == key) return v.second;
  return std::string();
}

uint64_t Section::Number(const std::string& key, uint64_t fallback) const {
  // The whole text has to be a number: "12" gives 12, while "12x" gives the fallback because only
  // 2 of its 3 characters were used. stoull throws on text without digits and on overflow, and
  // both end in the fallback too, so a damaged record never throws at its reader.
  std::string text = Get(key);
  if (text.empty()) return fallback;
  try {
    size_t used = 0;
    uint64_t n = std::stoull(text, &used, 10);
    return used == text.size() ? n : fallback;
  } catch (...) {
    return fallback;
  }
}

void Section::Put(const std::string& key, const std::string& value) {
  // Appends without looking for the key. As Get takes the first match, a second Put of the same
  // key has no effect on readers; build a fresh Section to change a value, as AppendEvent does for
  // "last".
  values.emplace_back(key, value);
}

void Section::Put(const std::string& key, const std::wstring& value) {
  values.emplace_back(key, cp::Utf8(value));
}

void Section::Put(const std::string& key, uint64_t value) {
  values.emplace_back(key, std::to_string(value));
}

// The result has at least one section, the nameless one, even for empty text; callers rely on that
// when they use front() and start their loops at 1. For example "nextHandle=4096", a blank line,
// "[device]" and "name=A" give two sections with one value each.
std::vector<Section> ParseSections(const std::string& text) {
  std::vector<Section> sections(1);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    // Accepts files with CR LF line ends, such as a phone book written by another program.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      Section s;
      s.name = text::UnescapeValue(line.substr(1, line.size() - 2));
      sections.push_back(std::move(s));
      continue;
    }
    // The key ends at the first '=', so "a=b=c" is key "a" with value "b=c". Lines without '=' or
    // with an empty key are skipped, which means they are lost when the sections are written back.
    size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    sections.back().values.emplace_back(line.substr(0, eq),
                                        text::UnescapeValue(line.substr(eq + 1)));
  }
  return sections;
}

// The inverse of ParseSections. Names and values are escaped and keys are written as they are, so
// a key must not contain '=' or a line break.
std::string FormatSections(const std::vector<Section>& sections) {
  std::string out;
  for (size_t i = 0; i < sections.size(); ++i) {
    const Section& s = sections[i];
    if (i > 0) {
      // The blank line only separates: when the nameless section holds nothing, the text starts
      // directly with the first "[name]".
      if (!out.empty()) out += '\n';
      out += '[' + text::EscapeValue(s.name, text::kControls) + "]\n";
    }
    for (const auto& v : s.values)
      out += v.first + '=' + text::EscapeValue(v.second, text::kControls) + '\n';
  }
  return out;
}

// A missing file reads as empty.
uint32_t ReadSections(const std::string& path, std::vector<Section>& out) {
  std::string bytes;
  if (!fs::ReadAll(cp::Wide(path), bytes)) {
    // The error is taken before anything else can replace it. A missing folder counts as a missing
    // file, since the service may not have written anything yet; on other errors `out` stays as it
    // was.
    uint32_t e = GetLastError();
    if (e != err::kFileNotFound && e != err::kPathNotFound) return e;
    bytes.clear();
  }
  out = ParseSections(bytes);
  return err::kSuccess;
}

uint32_t WriteSections(const std::string& path, const std::vector<Section>& sections) {
  // Passing this Acl keeps a new file private to its owner, which matters most for the credentials
  // file.
  sec::Acl owner;  // 0700 folders, 0600 files
  if (!fs::WriteAllAtomically(cp::Wide(path), FormatSections(sections), &owner))
    return GetLastError();
  return err::kSuccess;
}

// ---------------------------------------------------------------------------
// The lock that orders every change of the service's files, across threads
// and processes.

FolderLock::FolderLock() {
  // Do not create a second FolderLock while one is held, even on the same thread: flock belongs to
  // the open file, each object opens the file anew, and the inner one would wait for the outer one
  // for ever. EditState and AppendEvent both take this lock, so neither may be called under it.
  std::string folder = FolderPath();
  if (!machine::EnsureFolder(folder)) {
    m_error = err::kPathNotFound;
    return;
  }
  std::string path = folder + "/lock";
  // O_CLOEXEC keeps the descriptor out of programs started meanwhile, which would otherwise hold
  // the lock beyond this object's life. O_NOFOLLOW makes the open fail when the lock path is a
  // symbolic link.
  m_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (m_fd < 0) {
    m_error = FromErrno(errno);
    return;
  }
  // A signal can interrupt the wait for another holder; the wait is then taken up again.
  while (::flock(m_fd, LOCK_EX) != 0 && errno == EINTR) {
  }
}

FolderLock::~FolderLock() {
  // Closing the descriptor also gives up the flock. After a failed open m_fd is still -1 and there
  // is nothing to release.
  if (m_fd >= 0) ::close(m_fd);
}

bool EqualNoCase(const std::wstring& a, const std::wstring& b) {
  // Characters are folded one by one with towlower, which follows the process's C locale, so
  // strings of different length can never match.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::towlower(a[i]) != std::towlower(b[i])) return false;
  return true;
}

// ---------------------------------------------------------------------------
// ras/state: the devices tests added, the connections, the scripted
// outcomes and the dials made.

uint32_t LoadState(State& state) {
  // Takes no lock itself. Callers that only look may call it directly, because the file is
  // replaced whole; callers that mean to save must go through EditState or they could overwrite
  // another process's change.
  std::vector<Section> sections;
  uint32_t rc = ReadSections(FolderPath() + "/state", sections);
  if (rc != err::kSuccess) return rc;
  // Reset only after the read succeeded, so a failure leaves the caller's state alone. The reset
  // also supplies the first handle value, 0x1000, for a file that does not exist yet.
  state = State();
  state.nextHandle = sections.front().Number("nextHandle", state.nextHandle);
  for (size_t i = 1; i < sections.size(); ++i) {
    const Section& s = sections[i];
    if (s.name == "device") {
      state.devices.push_back({cp::Wide(s.Get("name")), cp::Wide(s.Get("type"))});
    } else if (s.name == "connection") {
      ConnRecord c;
      c.handle = s.Number("handle", 0);
      c.entryName = cp::Wide(s.Get("entry"));
      c.phonebook = cp::Wide(s.Get("phonebook"));
      c.deviceName = cp::Wide(s.Get("device"));
      c.deviceType = cp::Wide(s.Get("deviceType"));
      c.phoneNumber = cp::Wide(s.Get("phoneNumber"));
      c.state = static_cast<uint32_t>(s.Number("state", kStateConnectDevice));
      c.error = static_cast<uint32_t>(s.Number("error", 0));
      c.hangUpPolls = static_cast<uint32_t>(s.Number("hangUpPolls", 0));
      c.hungUp = s.Get("hungUp") == "1";
      // Handle 0 means no connection throughout the service, so a record without a usable handle
      // is dropped.
      if (c.handle != 0) state.connections.push_back(std::move(c));
    } else if (s.name == "outcome") {
      OutcomeRecord o;
      o.entryName = cp::Wide(s.Get("entry"));
      o.outcome.result = static_cast<uint32_t>(s.Number("result", 0));
      // Unlike the other flags this one is true when the key is missing: only an explicit "0"
      // turns it off.
      o.outcome.handleOnFailure = s.Get("handleOnFailure") != "0";
      o.outcome.delayMs = s.Number("delayMs", 0);
      o.outcome.never = s.Get("never") == "1";
      o.outcome.hangUpPolls = static_cast<uint32_t>(s.Number("hangUpPolls", 0));
      state.outcomes.push_back(std::move(o));
    } else if (s.name == "dial") {
      test::RasDialRecord d;
      d.entryName = cp::Wide(s.Get("entry"));
      d.phonebook = cp::Wide(s.Get("phonebook"));
      d.deviceName = cp::Wide(s.Get("device"));
      d.userName = cp::Wide(s.Get("user"));
      d.handle = s.Number("handle", 0);
      d.result = static_cast<uint32_t>(s.Number("result", 0));
      state.dials.push_back(std::move(d));
    }
  }
  return err::kSuccess;
}

// Writes the keys LoadState reads. A field added to a record must be added in both places,
// otherwise the next EditState, whatever it changes, drops the value from the file. The order of
// the vectors is kept, which Dial uses to find its record from the end.
uint32_t SaveState(const State& state) {
  std::vector<Section> sections(1);
  sections.front().Put("nextHandle", state.nextHandle);
  for (const auto& d : state.devices) {
    Section s{"device", {}};
    s.Put("name", d.name);
    s.Put("type", d.type);
    sections.push_back(std::move(s));
  }
  for (const auto& c : state.connections) {
    Section s{"connection", {}};
    s.Put("handle", c.handle);
    s.Put("entry", c.entryName);
    s.Put("phonebook", c.phonebook);
    s.Put("device", c.deviceName);
    s.Put("deviceType", c.deviceType);
    s.Put("phoneNumber", c.phoneNumber);
    s.Put("state", uint64_t{c.state});
    s.Put("error", uint64_t{c.error});
    s.Put("hangUpPolls", uint64_t{c.hangUpPolls});
    s.Put("hungUp", std::string(c.hungUp ? "1" : "0"));
    sections.push_back(std::move(s));
  }
  for (const auto& o : state.outcomes) {
    Section s{"outcome", {}};
    s.Put("entry", o.entryName);
    s.Put("result", uint64_t{o.outcome.result});
    s.Put("handleOnFailure", std::string(o.outcome.handleOnFailure ? "1" : "0"));
    s.Put("delayMs", o.outcome.delayMs);
    s.Put("never", std::string(o.outcome.never ? "1" : "0"));
    s.Put("hangUpPolls", uint64_t{o.outcome.hangUpPolls});
    sections.push_back(std::move(s));
  }
  for (const auto& d : state.dials) {
    Section s{"dial", {}};
    s.Put("entry", d.entryName);
    s.Put("phonebook", d.phonebook);
    s.Put("device", d.deviceName);
    s.Put("user", d.userName);
    s.Put("handle", d.handle);
    s.Put("result", uint64_t{d.result});
    sections.push_back(std::move(s));
  }
  return WriteSections(FolderPath() + "/state", sections);
}

ConnRecord* State::FindConnection(Handle handle) {
  // The pointer goes into `connections` and is invalid after a connection is added or removed, so
  // callers must not use it once they have called Remove.
  for (auto& c : connections)
    if (c.handle == handle) return &c;
  return nullptr;
}

const test::RasDialOutcome* State::FindOutcome(const std::wstring& entryName) const {
  // The pointer lives only as long as this State; Dial copies the outcome because its State ends
  // with the edit.
  for (const auto& o : outcomes)
    if (EqualNoCase(o.entryName, entryName)) return &o.outcome;
  return nullptr;
}

// Under the lock: changes the state and saves it when `change` answers 0.
uint32_t EditState(const std::function<uint32_t(State&)>& change) {
  // Held until SaveState has returned, so two processes that edit at once run one after the other
  // and neither change is lost.
  FolderLock lock;
  if (lock.Error() != err::kSuccess) return lock.Error();
  State state;
  uint32_t rc = LoadState(state);
  // A state that could not be read must not be saved, as an empty one would then replace the file.
  if (rc != err::kSuccess) return rc;
  rc = change(state);
  // A change that answers an error discards its edits, including those already made to `state`.
  if (rc != err::kSuccess) return rc;
  return SaveState(state);
}

}  // namespace detail

namespace {

using detail::ConnRecord;
using detail::EqualNoCase;
using detail::Section;
using detail::State;

// The calls this process made (plat::test::RasCalls).
std::mutex g_callsLock;
// Only in memory, so calls of other processes do not appear, and it grows until RasClearCalls.
std::vector<test::RasCall> g_calls;

// Returns `result` unchanged so that a call can end with "return Note(...)" at each exit. `bytes`
// is the size the caller passed in, not the one handed back, which is why the enumerations save it
// as `given` first.
uint32_t Note(const char* call, uint32_t structSize, uint32_t bytes, uint32_t result) {
  std::lock_guard<std::mutex> guard(g_callsLock);
  g_calls.push_back({call, structSize, bytes, result});
  return result;
}

// The releases whose structures differ.
enum class Release { k98, k2000, kXp, kLater, kWindows7 };

// Maps the simulated version to the structure layout. Versions not singled out, and a version that
// cannot be read, take kLater. For example 5.1 and 5.2 give kXp, 6.0 gives kLater, 6.1 gives
// kWindows7 on a workstation but kLater on a server, and 6.2 gives kWindows7 on both.
Release RunningRelease() {
  sys::OsVersionInfoEx v;
  if (!sys::GetVersionEx(v)) return Release::kLater;
  if (v.platformId != sys::kPlatformNt) {
    // On this family the upper half of the build number repeats the version, so only the low 16
    // bits are compared.
    if (v.majorVersion > 3 && v.minorVersion == 10 && (v.buildNumber & 0xFFFF) == 1998)
      return Release::k98;
    if (v.majorVersion > 3 && v.minorVersion == 90) return Release::k98;  // ME
    return Release::kLater;                                               // 98 SE
  }
  const bool workstation = v.productType == sys::kNtWorkstation;
  if (v.majorVersion == 5 && v.minorVersion == 0) return Release::k2000;
  if (v.majorVersion == 5 && (v.minorVersion == 1 || v.minorVersion == 2)) return Release::kXp;
  if (v.majorVersion == 6 && v.minorVersion == 0) return Release::kLater;
  if (v.majorVersion == 6 && v.minorVersion == 1)
    return workstation ? Release::kWindows7 : Release::kLater;
  if (v.majorVersion >= 6) return Release::kWindows7;
  return Release::kLater;
}

bool TooLong(const std::wstring& text, size_t max) {
  return text.size() > max;
}

bool ValidEntryName(const std::wstring& name) {
  // A name of exactly kMaxEntryName characters is still accepted.
  return !name.empty() && !TooLong(name, kMaxEntryName);
}

// The dial-up devices now: the model's present, enabled modems, then the
// devices tests added.
std::vector<DeviceInfo> ListDevices(const State& state) {
  std::vector<DeviceInfo> out;
  model::State machine;
  // When the machine model cannot be loaded, the list holds just the devices tests added. Model
  // modems come first, so FindDevice prefers them over a test device of the same name.
  if (model::Load(machine) == err::kSuccess) {
    for (const auto& d : machine.devices) {
      if (!d.present || d.problem != model::kProblemNone || !(d.setupClass == model::kClassModem))
        continue;
      DeviceInfo info;
      info.size = kDevInfoSize;
      info.deviceType = L"modem";
      info.deviceName = d.friendlyName.empty() ? d.description : d.friendlyName;
      out.push_back(std::move(info));
    }
  }
  for (const auto& d : state.devices) {
    DeviceInfo info;
    info.size = kDevInfoSize;
    info.deviceType = d.type;
    info.deviceName = d.name;
    out.push_back(std::move(info));
  }
  return out;
}

const DeviceInfo* FindDevice(const std::vector<DeviceInfo>& devices, const std::wstring& name) {
  // The pointer goes into the caller's vector, which has to outlive it; Dial keeps its list in a
  // local variable for that reason.
  for (const auto& d : devices)
    if (EqualNoCase(d.deviceName, name)) return &d;
  return nullptr;
}

// ---------------------------------------------------------------------------
// Phone books.

uint32_t Number32(const Section& s, const char* key) {
  return static_cast<uint32_t>(s.Number(key, 0));
}

Entry EntryFrom(const Section& s) {
  // Missing keys become 0 or empty text. The size is not stored in the book, so the caller has to
  // set it on the result.
  Entry e;
  e.options = Number32(s, "Options");
  e.options2 = Number32(s, "Options2");
  e.countryId = Number32(s, "CountryID");
  e.countryCode = Number32(s, "CountryCode");
  e.localPhoneNumber = cp::Wide(s.Get("PhoneNumber"));
  e.deviceType = cp::Wide(s.Get("DeviceType"));
  e.deviceName = cp::Wide(s.Get("Device"));
  e.encryptionType = Number32(s, "DataEncryption");
  e.netProtocols = Number32(s, "NetProtocols");
  e.type = Number32(s, "Type");
  e.framingProtocol = Number32(s, "FramingProtocol");
  e.redialCount = Number32(s, "RedialAttempts");
  e.redialPause = Number32(s, "RedialSeconds");
  e.idleDisconnectSeconds = Number32(s, "IdleDisconnectSeconds");
  return e;
}

Section SectionFrom(const std::wstring& name, const Entry& e) {
  // Uses the key names EntryFrom reads; a field added to one must be added to the other or it is
  // lost on the way through the book.
  Section s{cp::Utf8(name), {}};
  s.Put("Type", uint64_t{e.type});
  s.Put("Options", uint64_t{e.options});
  s.Put("Options2", uint64_t{e.options2});
  s.Put("DataEncryption", uint64_t{e.encryptionType});
  s.Put("NetProtocols", uint64_t{e.netProtocols});
  s.Put("FramingProtocol", uint64_t{e.framingProtocol});
  s.Put("RedialAttempts", uint64_t{e.redialCount});
  s.Put("RedialSeconds", uint64_t{e.redialPause});
  s.Put("IdleDisconnectSeconds", uint64_t{e.idleDisconnectSeconds});
  s.Put("CountryID", uint64_t{e.countryId});
  s.Put("CountryCode", uint64_t{e.countryCode});
  s.Put("DeviceType", e.deviceType);
  s.Put("Device", e.deviceName);
  s.Put("PhoneNumber", e.localPhoneNumber);
  return s;
}

Section* FindSection(std::vector<Section>& sections, const std::wstring& name) {
  // Starts at 1 because section 0 is the nameless one and never an entry.
  for (size_t i = 1; i < sections.size(); ++i)
    if (EqualNoCase(cp::Wide(sections[i].name), name)) return &sections[i];
  return nullptr;
}

// Reads an entry (623 when the book or the entry is missing).
uint32_t ReadEntry(const std::wstring& phonebook, const std::wstring& name, Entry& out) {
  std::vector<Section> sections;
  uint32_t rc = detail::ReadSections(PhonebookPath(phonebook), sections);
  // A missing book does not end here: it reads as one nameless section, so the search below fails
  // with kCannotFindEntry. This answer is for books that exist but cannot be read. The function
  // takes no lock; calls that need a steady view hold a FolderLock around it.
  if (rc != err::kSuccess) return kCannotOpenPhonebook;
  const Section* s = FindSection(sections, name);
  if (!s) return kCannotFindEntry;
  out = EntryFrom(*s);
  return kSuccess;
}

// ---------------------------------------------------------------------------
// Stored dial parameters (ras/credentials, mode 0600).

std::string CredentialsPath() {
  return detail::FolderPath() + "/credentials";
}

Section* FindCredentials(std::vector<Section>& sections, const std::string& book,
                         const std::wstring& entryName) {
  // Both parts must match: the same entry name in two books has separate credentials. The book is
  // compared exactly, as the path PhonebookPath returns, so an empty phone book name and the
  // default path written out find the same record.
  for (size_t i = 1; i < sections.size(); ++i)
    if (sections[i].Get("phonebook") == book &&
        EqualNoCase(cp::Wide(sections[i].Get("entry")), entryName))
      return &sections[i];
  return nullptr;
}

void WipeSections(std::vector<Section>& sections) {
  // Overwrites the values in place and keeps their lengths, so the sections are useless afterwards
  // and must already have been written. Copies made earlier have their own memory and are not
  // reached.
  for (auto& s : sections)
    for (auto& v : s.values) std::fill(v.second.begin(), v.second.end(), '\0');
}

// ---------------------------------------------------------------------------
// Notifications (ras/events).

uint32_t Announce(uint32_t kind, const ConnRecord& c) {
  // AppendEvent takes the FolderLock, so calling this from inside an EditState change would block
  // for ever. Callers copy the record out of the edit and announce it afterwards.
  return detail::AppendEvent(kind, c.handle, c.entryName);
}

// Takes the connection out of the state and announces its end when it
// was connected.
void Remove(State& state, Handle handle, bool& announce, ConnRecord& gone) {
  auto it = std::find_if(state.connections.begin(), state.connections.end(),
                         [&](const ConnRecord& c) { return c.handle == handle; });
  // For an unknown handle `announce` and `gone` stay untouched, so callers start them as false and
  // an empty record.
  if (it == state.connections.end()) return;
  // This only tells the caller whether an end is due; nothing is announced here. A dial that never
  // reached kStateConnected had no connect event, so it gets no disconnect event.
  announce = it->state == kStateConnected;
  gone = *it;
  state.connections.erase(it);
}

void Fill(ConnectStatus& status, const ConnRecord& c) {
  // Leaves status.size alone, since it belongs to the caller and was checked already.
  status.state = c.state;
  status.error = c.error;
  status.deviceType = c.deviceType;
  status.deviceName = c.deviceName;
  status.phoneNumber = c.phoneNumber;
}

// The state as the callers see it: a connection whose modem went away (it
// was unplugged) has dropped, and its end is announced.
uint32_t LoadLiveState(State& state) {
  uint32_t rc = detail::LoadState(state);
  if (rc != err::kSuccess) return rc;
  auto orphaned = [](const std::vector<DeviceInfo>& devices, const ConnRecord& c) {
    // Dials under way are left out because Dial notices a lost device itself, and hung-up
    // connections because their end is already in progress.
    return c.state == kStateConnected && !c.hungUp && !FindDevice(devices, c.deviceName);
  };
  // The first look is made without the lock and usually ends the matter, so plain queries neither
  // wait for writers nor rewrite the file.
  std::vector<DeviceInfo> devices = ListDevices(state);
  bool any = false;
  for (const auto& c : state.connections) any = any || orphaned(devices, c);
  if (!any) return err::kSuccess;
  std::vector<ConnRecord> dropped;
  rc = detail::EditState([&](State& fresh) -> uint32_t {
    // Everything is looked at again under the lock: since the first look another process may have
    // dropped the same connection, and it would otherwise be announced twice.
    std::vector<DeviceInfo> now = ListDevices(fresh);
    for (auto it = fresh.connections.begin(); it != fresh.connections.end();) {
      if (orphaned(now, *it)) {
        dropped.push_back(*it);
        it = fresh.connections.erase(it);
      } else {
        ++it;
      }
    }
    // Copied after the removals, so the caller sees the state without the dropped connections.
    state = fresh;
    return err::kSuccess;
  });
  for (const auto& c : dropped) Announce(kNotifyDisconnection, c);
  return rc;
}

constexpr uint64_t kDialSliceMs = 100;  // scaled; how often a pending dial looks around

}  // namespace

// Calls reject a structure of another size, so a program has to pick the layout of the release it
// runs on. The status size follows its own rule: XP gets 5616, 1368 and 564, the kLater group
// 5656, 1384 and 564, and kWindows7 5656, 1384 and 608.
Sizes ExpectedSizes() {
  Sizes s;
  const Release release = RunningRelease();
  switch (release) {
    case Release::k98:
      s.entry = 3496;
      s.conn = 1340;
      break;
    case Release::k2000:
      s.entry = 4048;
      s.conn = 1356;
      break;
    case Release::kXp:
      s.entry = 5616;
      s.conn = 1368;
      break;
    case Release::kLater:
    case Release::kWindows7:
      s.entry = 5656;
      s.conn = 1384;
      break;
  }
  s.connStatus = release == Release::kWindows7 ? 608 : 564;
  return s;
}

std::string PhonebookPath(const std::wstring& phonebook) {
  // A given path is used as it stands; only an empty name is placed inside the machine folder.
  if (!phonebook.empty()) return cp::Utf8(phonebook);
  return machine::Path("drive/ProgramData/Microsoft/Network/Connections/Pbk/rasphone.pbk");
}

uint32_t EnumDevices(uint32_t structSize, uint32_t& bytes, std::vector<DeviceInfo>& out,
                     uint32_t& count) {
  const uint32_t given = bytes;
  out.clear();
  count = 0;
  uint32_t code = 0;
  // A planted fault comes before the checks, so a test gets its code whatever the arguments are.
  // The outputs were cleared above and hold nothing stale.
  if (fault::Take("ras.EnumDevices", code)) return Note("EnumDevices", structSize, given, code);
  if (structSize != kDevInfoSize) return Note("EnumDevices", structSize, given, kInvalidSize);
  State state;
  uint32_t rc = detail::LoadState(state);
  if (rc != err::kSuccess) return Note("EnumDevices", structSize, given, rc);
  std::vector<DeviceInfo> devices = ListDevices(state);
  const uint32_t needed = static_cast<uint32_t>(devices.size()) * kDevInfoSize;
  count = static_cast<uint32_t>(devices.size());
  // The count is already set here, so a caller can learn it from the first, failing call. With no
  // devices `needed` is 0 and even a size of 0 succeeds with an empty list.
  if (given < needed) {
    bytes = needed;
    return Note("EnumDevices", structSize, given, kBufferTooSmall);
  }
  bytes = needed;
  out = std::move(devices);
  return Note("EnumDevices", structSize, given, kSuccess);
}

uint32_t EnumConnections(uint32_t structSize, uint32_t& bytes, std::vector<Connection>& out,
                         uint32_t& count) {
  const uint32_t given = bytes;
  out.clear();
  count = 0;
  uint32_t code = 0;
  if (fault::Take("ras.EnumConnections", code))
    return Note("EnumConnections", structSize, given, code);
  const uint32_t size = ExpectedSizes().conn;
  // A size of 0 passes because it asks only how much room is needed; it is answered below with
  // kBufferTooSmall.
  if (structSize != 0 && structSize != size)
    return Note("EnumConnections", structSize, given, kInvalidSize);
  State state;
  uint32_t rc = LoadLiveState(state);
  if (rc != err::kSuccess) return Note("EnumConnections", structSize, given, rc);
  const uint32_t needed = static_cast<uint32_t>(state.connections.size()) * size;
  // Tested before the size query, so without connections even that query succeeds with 0 bytes.
  if (state.connections.empty()) {
    bytes = 0;
    return Note("EnumConnections", structSize, given, kSuccess);
  }
  // For example two connections on XP need 2 * 1368 = 2736 bytes; a caller offering 1368 gets 2736
  // and a count of 2 back, but no list.
  if (structSize == 0 || given < needed) {
    bytes = needed;
    count = static_cast<uint32_t>(state.connections.size());
    return Note("EnumConnections", structSize, given, kBufferTooSmall);
  }
  for (const auto& c : state.connections) {
    Connection conn;
    conn.size = size;
    conn.handle = c.handle;
    conn.entryName = c.entryName;
    conn.deviceType = c.deviceType;
    conn.deviceName = c.deviceName;
    conn.phonebook = c.phonebook;
    out.push_back(std::move(conn));
  }
  bytes = needed;
  count = static_cast<uint32_t>(out.size());
  return Note("EnumConnections", structSize, given, kSuccess);
}

uint32_t GetConnectStatus(Handle handle, ConnectStatus& status) {
  uint32_t code = 0;
  if (fault::Take("ras.GetConnectStatus", code))
    return Note("GetConnectStatus", status.size, 0, code);
  if (status.size != ExpectedSizes().connStatus)
    return Note("GetConnectStatus", status.size, 0, kInvalidSize);
  // Most looks change nothing: they only read.
  State now;
  uint32_t rc = LoadLiveState(now);
  if (rc != err::kSuccess) return Note("GetConnectStatus", status.size, 0, rc);
  const ConnRecord* current = now.FindConnection(handle);
  if (!current) return Note("GetConnectStatus", status.size, 0, kInvalidHandle);
  // A connection whose hang-up never completes is answered here as well: it has no countdown to
  // store, so no edit is needed.
  if (!current->hungUp || current->hangUpPolls == test::kRasHangUpNever) {
    Fill(status, *current);
    return Note("GetConnectStatus", status.size, 0, kSuccess);
  }
  bool announce = false;
  ConnRecord gone;
  ConnRecord seen;
  // Counts down a hang-up, one step for each query. With hangUpPolls 2 the first two queries after
  // the hang-up succeed (2 to 1, then 1 to 0); the third finds 0, removes the record and answers
  // kInvalidHandle. The record is searched again because it may have changed since the unlocked
  // look.
  rc = detail::EditState([&](State& state) -> uint32_t {
    ConnRecord* c = state.FindConnection(handle);
    if (!c) return kInvalidHandle;
    if (c->hungUp) {
      if (c->hangUpPolls == 0) {
        Remove(state, handle, announce, gone);
        return kSuccess;
      }
      if (c->hangUpPolls != test::kRasHangUpNever) --c->hangUpPolls;
    }
    seen = *c;
    return kSuccess;
  });
  // A handle other than 0 in `gone` shows that Remove ran, as stored connections never have handle
  // 0.
  if (rc == kSuccess && gone.handle != 0) {
    if (announce) Announce(kNotifyDisconnection, gone);
    rc = kInvalidHandle;
  }
  if (rc == kSuccess) Fill(status, seen);
  return Note("GetConnectStatus", status.size, 0, rc);
}

uint32_t HangUp(Handle handle) {
  uint32_t code = 0;
  if (fault::Take("ras.HangUp", code)) return Note("HangUp", 0, 0, code);
  bool announce = false;
  ConnRecord gone;
  uint32_t rc = detail::EditState([&](State& state) -> uint32_t {
    ConnRecord* c = state.FindConnection(handle);
    if (!c) return kInvalidHandle;
    // With no polls left the connection goes at once, otherwise it is only marked and
    // GetConnectStatus finishes the job. In both cases a dial still under way notices at its next
    // look and ends with kUserDisconnection.
    if (c->hangUpPolls == 0) {
      Remove(state, handle, announce, gone);
    } else {
      c->hungUp = true;
    }
    return kSuccess;
  });
  if (announce) Announce(kNotifyDisconnection, gone);
  return Note("HangUp", 0, 0, rc);
}

uint32_t GetEntryProperties(const std::wstring& phonebook, const std::wstring& entryName,
                            Entry& entry, uint32_t& bytes) {
  const uint32_t given = bytes;
  uint32_t code = 0;
  if (fault::Take("ras.GetEntryProperties", code))
    return Note("GetEntryProperties", entry.size, given, code);
  const uint32_t size = ExpectedSizes().entry;
  // The structure size is checked before the buffer size, so a caller asking for the needed bytes
  // must already have set entry.size correctly.
  if (entry.size != size) return Note("GetEntryProperties", entry.size, given, kInvalidSize);
  if (given < size) {
    bytes = size;
    return Note("GetEntryProperties", entry.size, given, kBufferTooSmall);
  }
  if (!ValidEntryName(entryName))
    return Note("GetEntryProperties", entry.size, given, kInvalidParameter);
  Entry read;
  uint32_t rc;
  {
    // Keeps SetEntryProperties from replacing the book during the read. The block releases the
    // lock before the result is noted.
    detail::FolderLock lock;
    rc = lock.Error() != err::kSuccess ? lock.Error() : ReadEntry(phonebook, entryName, read);
  }
  if (rc == kSuccess) {
    // The size is not in the book; without this line the assignment below would overwrite the one
    // the caller set.
    read.size = entry.size;
    entry = read;
    bytes = size;
  }
  return Note("GetEntryProperties", entry.size, given, rc);
}

uint32_t SetEntryProperties(const std::wstring& phonebook, const std::wstring& entryName,
                            const Entry& entry, uint32_t bytes) {
  uint32_t code = 0;
  if (fault::Take("ras.SetEntryProperties", code))
    return Note("SetEntryProperties", entry.size, bytes, code);
  if (entry.size != ExpectedSizes().entry)
    return Note("SetEntryProperties", entry.size, bytes, kInvalidSize);
  if (bytes < entry.size) return Note("SetEntryProperties", entry.size, bytes, kBufferTooSmall);
  if (!ValidEntryName(entryName) || TooLong(entry.deviceName, kMaxDeviceName) ||
      TooLong(entry.deviceType, kMaxDeviceType) ||
      TooLong(entry.localPhoneNumber, kMaxPhoneNumber) || TooLong(phonebook, kMaxPath))
    return Note("SetEntryProperties", entry.size, bytes, kInvalidParameter);
  const std::string path = PhonebookPath(phonebook);
  // Held from the read to the write, since the whole book is rewritten and an entry saved by
  // another process in between would vanish.
  detail::FolderLock lock;
  if (lock.Error() != err::kSuccess)
    return Note("SetEntryProperties", entry.size, bytes, lock.Error());
  // Only the default book gets its folder made; for a named book the folder has to exist.
  if (phonebook.empty()) {
    std::string folder = path.substr(0, path.rfind('/'));
    if (!machine::EnsureFolder(folder))
      return Note("SetEntryProperties", entry.size, bytes, kCannotOpenPhonebook);
  }
  std::vector<Section> sections;
  if (detail::ReadSections(path, sections) != err::kSuccess)
    return Note("SetEntryProperties", entry.size, bytes, kCannotOpenPhonebook);
  // The section is replaced as a whole: keys that Entry does not cover disappear, and the name
  // takes the new spelling even if only its case differs. A book that does not exist yet reads as
  // empty and is created by the write.
  Section fresh = SectionFrom(entryName, entry);
  if (Section* old = FindSection(sections, entryName)) {
    *old = std::move(fresh);
  } else {
    sections.push_back(std::move(fresh));
  }
  uint32_t rc =
      detail::WriteSections(path, sections) == err::kSuccess ? kSuccess : kCannotOpenPhonebook;
  return Note("SetEntryProperties", entry.size, bytes, rc);
}

uint32_t GetEntryDialParams(const std::wstring& phonebook, DialParams& params,
                            bool& passwordSaved) {
  // Cleared first so that no failing exit reports a saved password.
  passwordSaved = false;
  uint32_t code = 0;
  if (fault::Take("ras.GetEntryDialParams", code))
    return Note("GetEntryDialParams", params.size, 0, code);
  if (params.size != kDialParamsSize)
    return Note("GetEntryDialParams", params.size, 0, kInvalidSize);
  if (!ValidEntryName(params.entryName))
    return Note("GetEntryDialParams", params.size, 0, kInvalidParameter);
  detail::FolderLock lock;
  if (lock.Error() != err::kSuccess)
    return Note("GetEntryDialParams", params.size, 0, lock.Error());
  Entry entry;
  // The entry must exist even though its properties are not used: credentials left behind by a
  // deleted entry are not handed out.
  uint32_t rc = ReadEntry(phonebook, params.entryName, entry);
  if (rc != kSuccess) return Note("GetEntryDialParams", params.size, 0, rc);
  std::vector<Section> sections;
  rc = detail::ReadSections(CredentialsPath(), sections);
  if (rc != err::kSuccess) return Note("GetEntryDialParams", params.size, 0, rc);
  // An entry without stored credentials succeeds with empty fields, so values from an earlier call
  // must not remain.
  params.userName.clear();
  params.password.clear();
  params.domain.clear();
  if (const Section* s = FindCredentials(sections, PhonebookPath(phonebook), params.entryName)) {
    params.userName = cp::Wide(s->Get("user"));
    params.domain = cp::Wide(s->Get("domain"));
    std::string password = s->Get("password");
    // The flag is stored apart from the password, so a saved empty password differs from one that
    // was removed.
    passwordSaved = s->Get("saved") == "1";
    params.password = cp::Wide(password);
    std::fill(password.begin(), password.end(), '\0');
  }
  WipeSections(sections);
  return Note("GetEntryDialParams", params.size, 0, kSuccess);
}

uint32_t SetEntryDialParams(const std::wstring& phonebook, const DialParams& params,
                            bool removePassword) {
  uint32_t code = 0;
  if (fault::Take("ras.SetEntryDialParams", code))
    return Note("SetEntryDialParams", params.size, 0, code);
  if (params.size != kDialParamsSize)
    return Note("SetEntryDialParams", params.size, 0, kInvalidSize);
  if (!ValidEntryName(params.entryName) || TooLong(params.userName, kMaxUserName) ||
      TooLong(params.password, kMaxPassword) || TooLong(params.domain, kMaxDomain))
    return Note("SetEntryDialParams", params.size, 0, kInvalidParameter);
  detail::FolderLock lock;
  if (lock.Error() != err::kSuccess)
    return Note("SetEntryDialParams", params.size, 0, lock.Error());
  Entry entry;
  uint32_t rc = ReadEntry(phonebook, params.entryName, entry);
  if (rc != kSuccess) return Note("SetEntryDialParams", params.size, 0, rc);
  std::vector<Section> sections;
  rc = detail::ReadSections(CredentialsPath(), sections);
  if (rc != err::kSuccess) return Note("SetEntryDialParams", params.size, 0, rc);
  const std::string book = PhonebookPath(phonebook);
  Section fresh{"credentials", {}};
  fresh.Put("phonebook", book);
  fresh.Put("entry", params.entryName);
  fresh.Put("user", params.userName);
  fresh.Put("domain", params.domain);
  // Removing the password still stores the user name and domain given in this call.
  fresh.Put("password", removePassword ? std::wstring() : params.password);
  fresh.Put("saved", std::string(removePassword ? "0" : "1"));
  if (Section* old = FindCredentials(sections, book, params.entryName)) {
    // The swap leaves the replaced record in `fresh`, so that its old password can be wiped below
    // too.
    std::swap(*old, fresh);
  } else {
    sections.push_back(fresh);
  }
  rc = detail::WriteSections(CredentialsPath(), sections);
  // Only after the write, otherwise the old record, or a second copy of the new one, would end up
  // in the file. It is added so that one WipeSections reaches both.
  sections.push_back(std::move(fresh));
  WipeSections(sections);
  return Note("SetEntryDialParams", params.size, 0, rc);
}

uint32_t Dial(const std::wstring& phonebook, const DialParams& params, Handle& handle) {
  handle = 0;
  uint32_t code = 0;
  if (fault::Take("ras.Dial", code)) return Note("Dial", params.size, 0, code);
  if (params.size != kDialParamsSize) return Note("Dial", params.size, 0, kInvalidSize);
  if (!ValidEntryName(params.entryName) || TooLong(params.phoneNumber, kMaxPhoneNumber) ||
      TooLong(params.userName, kMaxUserName) || TooLong(params.password, kMaxPassword))
    return Note("Dial", params.size, 0, kInvalidParameter);
  Entry entry;
  {
    detail::FolderLock lock;
    if (lock.Error() != err::kSuccess) return Note("Dial", params.size, 0, lock.Error());
    uint32_t rc = ReadEntry(phonebook, params.entryName, entry);
    if (rc != kSuccess) return Note("Dial", params.size, 0, rc);
  }
  const std::wstring book = cp::Wide(PhonebookPath(phonebook));

  // The dial begins: its connection appears, being dialled.
  test::RasDialOutcome outcome;
  uint32_t early = kSuccess;  // a failure found before the line is dialled
  Handle mine = 0;
  // The check for a free device and the new connection belong to the same edit, so two processes
  // dialling at once cannot both find the device free.
  uint32_t rc = detail::EditState([&](State& state) -> uint32_t {
    std::vector<DeviceInfo> devices = ListDevices(state);
    const DeviceInfo* device = FindDevice(devices, entry.deviceName);
    if (!device) {
      early = kDeviceDoesNotExist;
    } else {
      // A failed dial whose handle was kept stays in the list as kStateDisconnected until it is
      // hung up; it does not occupy the device, and neither does a connection already hung up.
      for (const auto& c : state.connections)
        if (EqualNoCase(c.deviceName, entry.deviceName) && !c.hungUp &&
            c.state != kStateDisconnected)
          early = kPortNotAvailable;
    }
    if (const test::RasDialOutcome* scripted = state.FindOutcome(params.entryName))
      outcome = *scripted;
    ConnRecord c;
    // The counter is saved with the state, so handles are unique across processes: the first is
    // 0x1000, the next 0x1001. An early failure uses one up as well.
    c.handle = state.nextHandle++;
    c.entryName = params.entryName;
    c.phonebook = book;
    c.deviceName = device ? device->deviceName : entry.deviceName;
    c.deviceType = device ? device->deviceType : entry.deviceType;
    // A number given for this call takes precedence over the one in the phone book.
    c.phoneNumber = params.phoneNumber.empty() ? entry.localPhoneNumber : params.phoneNumber;
    c.state = kStateConnectDevice;
    c.hangUpPolls = outcome.hangUpPolls;
    state.connections.push_back(c);
    mine = c.handle;
    test::RasDialRecord d;
    d.entryName = params.entryName;
    d.phonebook = book;
    d.deviceName = c.deviceName;
    d.userName = params.userName;
    d.handle = c.handle;
    // Stays in the record until the closing edit, so RasDials can show a dial that is still
    // running.
    d.result = test::kRasDialUnderWay;
    state.dials.push_back(std::move(d));
    return kSuccess;
  });
  if (rc != err::kSuccess) return Note("Dial", params.size, 0, rc);

  // The dial runs: its script's time, or until the script changes; a
  // device that goes away or a hang-up ends it.
  uint32_t result = early;
  auto look = [&]() -> bool {  // true: the dial has ended
    State state;
    // A state that cannot be read at this moment does not end the dial; the next look tries again.
    if (detail::LoadState(state) != err::kSuccess) return false;
    const ConnRecord* c = state.FindConnection(mine);
    // A hang-up without polls removes the record and one with polls marks it, so both signs have
    // to be checked.
    if (!c || c->hungUp) {
      result = kUserDisconnection;
      return true;
    }
    std::vector<DeviceInfo> devices = ListDevices(state);
    if (!FindDevice(devices, c->deviceName)) {
      result = kPortDisconnected;
      return true;
    }
    // Only a dial scripted never to end follows later script changes; others keep the outcome
    // copied at the start. The delay is set to 0 so that the new outcome applies at once instead
    // of after a further wait.
    if (outcome.never) {
      const test::RasDialOutcome* now = state.FindOutcome(params.entryName);
      if (!now || !now->never) {
        outcome = now ? *now : test::RasDialOutcome();
        outcome.delayMs = 0;
      }
    }
    return false;
  };
  try {
    if (result == kSuccess) {
      uint64_t waited = 0;
      // Looks once before the first sleep and again after each one. A delay of 250 sleeps 100, 100
      // and 50 with looks at 0, 100, 200 and 250, so a hang-up in the last slice is still noticed.
      // When `never` is lifted the delay is 0 and the loop ends.
      while (!look() && (outcome.never || waited < outcome.delayMs)) {
        uint64_t slice =
            outcome.never ? kDialSliceMs : std::min(kDialSliceMs, outcome.delayMs - waited);
        clock::SleepFor(slice);
        waited += slice;
      }
      // An end found by look() has precedence over the scripted result.
      if (result == kSuccess) result = outcome.result;
    }
  } catch (const boost::thread_interrupted&) {
    // The caller's thread is told to end: the dial is abandoned.
    detail::EditState([&](State& state) -> uint32_t {
      // The connection had not reached kStateConnected, so there is no end to announce. Its dial
      // record keeps kRasDialUnderWay and no call is noted, as the exception leaves the function.
      bool announce = false;
      ConnRecord gone;
      Remove(state, mine, announce, gone);
      return kSuccess;
    });
    throw;
  }

  // The dial ends.
  const bool keepHandle = result == kSuccess || outcome.handleOnFailure || early != kSuccess;
  bool connected = false;
  ConnRecord done;
  rc = detail::EditState([&](State& state) -> uint32_t {
    // Searched from the end because the dial was added recently; other processes may have added
    // some after it.
    for (auto it = state.dials.rbegin(); it != state.dials.rend(); ++it)
      if (it->handle == mine) {
        it->result = result;
        break;
      }
    ConnRecord* c = state.FindConnection(mine);
    if (!c) return kSuccess;  // hung up meanwhile
    if (!keepHandle) {
      bool announce = false;
      Remove(state, mine, announce, done);
      return kSuccess;
    }
    // A hang-up after the last look wins: the record is not turned into a connected one and no
    // connect event follows.
    if (c->hungUp) return kSuccess;
    c->state = result == kSuccess ? kStateConnected : kStateDisconnected;
    c->error = result;
    connected = result == kSuccess;
    done = *c;
    return kSuccess;
  });
  if (rc != err::kSuccess) result = rc;
  // `done` is a copy taken inside the edit, as the event can be written only once the lock is
  // released.
  if (connected) Announce(kNotifyConnection, done);
  handle = keepHandle ? mine : 0;
  return Note("Dial", params.size, 0, result);
}

}  // namespace plat::ras

namespace plat::test {

using plat::ras::detail::EditState;
using plat::ras::detail::EqualNoCase;
using plat::ras::detail::State;

uint32_t RasAddDevice(const std::wstring& name, const std::wstring& type) {
  if (name.empty() || name.size() > plat::ras::kMaxDeviceName || type.empty() ||
      type.size() > plat::ras::kMaxDeviceType)
    return err::kInvalidParameter;
  return EditState([&](State& state) -> uint32_t {
    // Only names among the test devices are compared; a modem of the machine model may have the
    // same name and is then found first.
    for (const auto& d : state.devices)
      if (EqualNoCase(d.name, name)) return err::kAlreadyExists;
    state.devices.push_back({name, type});
    return err::kSuccess;
  });
}

uint32_t RasRemoveDevice(const std::wstring& name) {
  return EditState([&](State& state) -> uint32_t {
    auto it = std::find_if(state.devices.begin(), state.devices.end(),
                           [&](const auto& d) { return EqualNoCase(d.name, name); });
    if (it == state.devices.end()) return err::kFileNotFound;
    // A connection over the device is not touched here: the next LoadLiveState drops and announces
    // it, and a dial under way ends with kPortDisconnected at its next look.
    state.devices.erase(it);
    return err::kSuccess;
  });
}

uint32_t RasSetDialOutcome(const std::wstring& entryName, const RasDialOutcome& outcome) {
  if (entryName.empty()) return err::kInvalidParameter;
  return EditState([&](State& state) -> uint32_t {
    for (auto& o : state.outcomes)
      if (EqualNoCase(o.entryName, entryName)) {
        // Replacing keeps one outcome for each name, which matters because FindOutcome stops at
        // the first. A dial waiting without end picks up the new one within a slice.
        o.outcome = outcome;
        return err::kSuccess;
      }
    state.outcomes.push_back({entryName, outcome});
    return err::kSuccess;
  });
}

uint32_t RasClearDialOutcomes() {
  return EditState([](State& state) -> uint32_t {
    // A dial that was scripted never to end then finishes with a default RasDialOutcome.
    state.outcomes.clear();
    return err::kSuccess;
  });
}

std::vector<RasDialRecord> RasDials() {
  State state;
  // If the state cannot be read the list is empty, the same as when no dial was made.
  plat::ras::detail::LoadState(state);
  return state.dials;
}

uint32_t RasReadEntry(const std::wstring& phonebook, const std::wstring& entryName,
                      plat::ras::Entry& entry) {
  // Checked here because ReadEntry cannot tell a missing book from a book without the entry.
  if (plat::fs::GetFileAttributes(plat::cp::Wide(plat::ras::PhonebookPath(phonebook))) ==
      plat::fs::kInvalidFileAttributes)
    return err::kFileNotFound;
  return plat::ras::ReadEntry(phonebook, entryName, entry);
}

uint32_t RasDropConnection(plat::ras::Handle handle) {
  bool announce = false;
  plat::ras::detail::ConnRecord gone;
  uint32_t rc = EditState([&](State& state) -> uint32_t {
    // Remove says nothing about an unknown handle, so the error has to come from this check.
    if (!state.FindConnection(handle)) return plat::ras::kInvalidHandle;
    // Takes the connection away at once, without regard to hangUpPolls. A dial still under way on
    // this handle ends with kUserDisconnection.
    plat::ras::Remove(state, handle, announce, gone);
    return err::kSuccess;
  });
  if (announce) plat::ras::Announce(plat::ras::kNotifyDisconnection, gone);
  return rc;
}

std::vector<RasCall> RasCalls() {
  std::lock_guard<std::mutex> guard(plat::ras::g_callsLock);
  // The copy is made while the lock is held, so the caller can walk it while other threads go on
  // making calls.
  return plat::ras::g_calls;
}

void RasClearCalls() {
  std::lock_guard<std::mutex> guard(plat::ras::g_callsLock);
  plat::ras::g_calls.clear();
}

}  // namespace plat::test
