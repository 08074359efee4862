/*
 * Lets programs veto AutoPlay across process boundaries and plays the shell that asks them.
 * RotRegister publishes a locked entry file and a Unix socket for an object, and a thread per
 * registration answers calls on that socket. On the asking side, HandleArrival takes the class ids
 * from the registry, QueryCancelAutoPlay matches them against the live entries in the shared
 * folder and calls their sockets, and the outcome is appended to a log that Outcomes reads back.
 * The folder, the file locks and the log are the state shared between processes; the cookie table
 * is private to each process. An object registered from a single-threaded apartment needs its
 * thread to run a message loop, or calls to it time out.
 */
#include "platform/autoplay/AutoPlay.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/clock/Clock.h"
#include "platform/core/Error.h"
#include "platform/core/Fault.h"
#include "platform/core/Machine.h"
#include "platform/cp/CodePage.h"
#include "platform/model/Model.h"
#include "platform/reg/Registry.h"
#include "platform/text/Record.h"
#include "platform/win/Window.h"

namespace plat::autoplay {

const Guid IID_IQueryCancelAutoPlay = {
    0xDDEFE873, 0x6997, 0x4E68, {0xBE, 0x26, 0x39, 0xB6, 0x33, 0xAD, 0xBE, 0x12}};

namespace {

namespace win = plat::win;

constexpr win::UINT kCallMessage = win::WM_APP + 0x1A7;
constexpr const wchar_t* kCallWindowClass = L"KcRunningObjectCalls";
// Bounds both a line of the call protocol and the amount read from an entry file.
constexpr size_t kMaxLine = 4096;
constexpr uint64_t kMinRealWaitMs = 5000;

std::string Folder() {
  return plat::machine::Path("run/rot");
}

int32_t ErrnoResult(int e) {
  return plat::hr::FromWin32(plat::FromErrno(e));
}

// The path must leave room for its terminating zero: with the 108 bytes Linux gives sun_path, 107
// characters fit and 108 are refused.
bool SocketAddress(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Writes all of `text`; false on an error.
bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE could
    // end the whole process.
    ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Milliseconds on the real monotonic clock.
uint64_t RealNowMs() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

// Reads one line (without its end) from the other process; false on an
// error, at the end of the stream, for an overlong line or when the wait
// for it runs out. The other process runs in real time, so the wait is
// kCallTimeoutMs scaled, but never less than kMinRealWaitMs of real time.
bool ReadLine(int fd, std::string& line) {
  // The floor matters when the clock is scaled to run fast: if 5000 scaled milliseconds last 50
  // real ones, the limit is still 5000 ms of real time.
  const uint64_t limit =
      std::max<uint64_t>(plat::clock::Real(kCallTimeoutMs).count(), kMinRealWaitMs);
  const uint64_t deadline = RealNowMs() + limit;
  line.clear();
  char c;
  // The deadline covers the whole line, so a peer sending single bytes slowly cannot extend it.
  // The longest accepted line has 4095 characters: once 4096 are stored the loop ends with false,
  // before a line end could be read.
  while (line.size() < kMaxLine) {
    pollfd p{fd, POLLIN, 0};
    const uint64_t now = RealNowMs();
    if (now >= deadline) return false;
    int ready = ::poll(&p, 1, static_cast<int>(deadline - now));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    ssize_t n = ::recv(fd, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (c == '\n') return true;
    line.push_back(c);
  }
  return false;
}

// Splits at white space and never yields an empty field, which is why texts travel with a leading
// "=".
std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  std::string field;
  while (in >> field) out.push_back(field);
  return out;
}

// A text of the call line: "=" and its field form, so that an empty text
// keeps its place.
std::string TextField(const std::wstring& text) {
  return "=" + plat::text::EscapeField(text);
}

// Drops the "=" that TextField put in front. A field from Fields has at least one character, so
// substr(1) cannot throw.
std::wstring ReadText(const std::string& field) {
  return plat::text::UnescapeField(field.substr(1));
}

// One call of AllowAutoPlay.
struct Call {
  IQueryCancelAutoPlay* object = nullptr;
  std::wstring path;
  uint32_t contentType = 0;
  std::wstring label;
  uint32_t serialNumber = 0;
  int32_t result = kDisconnected;
};

// Runs on the thread that created the window, which is how an apartment object gets called on its
// own thread. The pointer in lParam is valid because sender and window share a process. The
// object's HRESULT goes back in call->result; the returned 1 only says the message was handled.
win::LRESULT CallWindowProcedure(win::HWND hwnd, win::UINT message, win::WPARAM wParam,
                                 win::LPARAM lParam) {
  if (message != kCallMessage) return win::DefWindowProc(hwnd, message, wParam, lParam);
  auto* call = reinterpret_cast<Call*>(lParam);
  call->result =
      call->object->AllowAutoPlay(call->path, call->contentType, call->label, call->serialNumber);
  return 1;
}

// One registration of this process.
class Registration {
 public:
  ~Registration() { Close(); }

  // Each step stores what it made in a member, so a failure can simply return: the destructor's
  // Close undoes the steps done so far. The socket listens before the entry is published, so a
  // caller that finds the entry can connect at once and waits in the backlog until the thread
  // serves it.
  int32_t Open(uint32_t flags, IQueryCancelAutoPlay* object, const Guid& clsid, uint32_t cookie) {
    m_object = object;
    const std::string folder = Folder();
    if (!plat::machine::EnsureFolder(folder)) return ErrnoResult(errno);
    const std::string base =
        folder + "/r" + std::to_string(::getpid()) + "-" + std::to_string(cookie);
    m_entry = base + ".entry";
    m_socketPath = base + ".sock";

    sockaddr_un addr;
    if (!SocketAddress(m_socketPath, addr)) return plat::hr::FromWin32(206);  // name too long
    m_listen = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listen < 0) return ErrnoResult(errno);
    ::unlink(m_socketPath.c_str());
    if (::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::chmod(m_socketPath.c_str(), 0600) != 0 || ::listen(m_listen, 8) != 0)
      return ErrnoResult(errno);

    // The entry is locked before it shows under its name, so a reader never
    // takes a fresh entry for a stale one.
    const std::string temp = base + ".tmp";
    // The lock belongs to the open file, not to its name, so it survives the rename below.
    // LiveEntries skips the temporary name because it does not end in ".entry".
    m_lock = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (m_lock < 0) return ErrnoResult(errno);
    if (::flock(m_lock, LOCK_EX | LOCK_NB) != 0) {
      int e = errno;
      ::unlink(temp.c_str());
      return ErrnoResult(e);
    }
    const std::string record = "clsid=" + plat::cp::Utf8(plat::model::GuidText(clsid)) +
                               "\npid=" + std::to_string(::getpid()) +
                               "\nflags=" + std::to_string(flags) + "\n";
    if (::write(m_lock, record.data(), record.size()) != static_cast<ssize_t>(record.size()) ||
        ::rename(temp.c_str(), m_entry.c_str()) != 0) {
      // errno is saved before unlink can overwrite it. A short write sets no errno, so EIO stands
      // in for a zero.
      int e = errno;
      ::unlink(temp.c_str());
      return ErrnoResult(e ? e : EIO);
    }

    // The window has to be created here, on the registering thread, because its messages are
    // delivered to the thread that made it. Answer later picks the calling path by whether
    // m_window is set.
    if (plat::com::CurrentApartment() == plat::com::COINIT_APARTMENTTHREADED) {
      m_window = CallWindow();
      if (!m_window) return plat::hr::FromWin32(plat::GetLastError());
    }
    if (::pipe2(m_wake, O_CLOEXEC) != 0) return ErrnoResult(errno);
    // The reference is taken before the thread starts, so the object outlives any call the thread
    // makes. m_referenced keeps Close from releasing a reference that a failed Open never took.
    object->AddRef();
    m_referenced = true;
    m_thread = std::thread([this] { Serve(); });
    return plat::hr::kOk;
  }

  // Stops serving (answering a call under way first), removes the files and
  // releases the object. On the registering thread of an apartment object,
  // the calls that wait for its loop are served meanwhile.
  void Close() {
    // Close may run twice, from RotRevoke and again from the destructor, so each step resets what
    // it released and the second run finds nothing to do.
    if (m_thread.joinable()) {
      // The flag ends the loop after a call under way; the byte in the pipe wakes the thread when
      // it sits in its endless poll.
      m_stopping = true;
      (void)!::write(m_wake[1], "x", 1);
      while (!m_served) {
        win::Msg msg;
        // Peeking delivers messages sent from other threads even though nothing is removed from
        // the queue. A plain join here would block the thread that the serving thread may be
        // waiting for in SendMessageTimeout, and the call would end only by its timeout.
        if (m_window)
          win::PeekMessage(&msg, m_window, kCallMessage, kCallMessage, win::PM_NOREMOVE);
        std::unique_lock<std::mutex> lock(m_lockState);
        m_changed.wait_for(lock, std::chrono::milliseconds(1), [this] { return m_served.load(); });
      }
      m_thread.join();
    }
    // The window, the descriptors and the object reference go only after the join, since the
    // serving thread uses them until it ends.
    if (m_window) win::DestroyWindow(m_window);
    m_window = 0;
    for (int* fd : {&m_listen, &m_wake[0], &m_wake[1]}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
    if (!m_entry.empty()) {
      ::unlink(m_entry.c_str());
      ::unlink(m_socketPath.c_str());
      m_entry.clear();
    }
    // Closing the descriptor drops the lock. The files are unlinked first, so the entry does not
    // stay visible under its name without a lock.
    if (m_lock >= 0) ::close(m_lock);
    m_lock = -1;
    if (m_referenced) m_object->Release();
    m_referenced = false;
  }

 private:
  // The window class is registered once per process, while each apartment registration gets its
  // own message-only window, which is invisible and receives no broadcasts.
  static win::HWND CallWindow() {
    static std::once_flag once;
    std::call_once(once, [] {
      win::WndClassEx wc{};
      wc.cbSize = 48;
      wc.lpfnWndProc = CallWindowProcedure;
      wc.lpszClassName = kCallWindowClass;
      win::RegisterClassEx(wc);
    });
    return win::CreateWindowEx(0, kCallWindowClass, L"", 0, 0, 0, 0, 0, win::HWND_MESSAGE, 0, 0,
                               nullptr);
  }

  // Serves one connection at a time; others wait in the listen backlog. The wake pipe is checked
  // before the listener, so a stop wins over a connection that is already pending.
  void Serve() {
    while (!m_stopping) {
      pollfd fds[2] = {{m_listen, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
      if (plat::clock::Poll(fds, 2, plat::clock::kNever) < 0) break;
      if (fds[1].revents) break;
      if (!(fds[0].revents & POLLIN)) continue;
      int peer = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0) continue;
      Answer(peer);
      ::close(peer);
    }
    // Close loops until m_served is true, so every way out of the loop above has to reach this
    // point. Setting it under the lock keeps the notification from slipping between the waiter's
    // check and its wait.
    std::lock_guard<std::mutex> lock(m_lockState);
    m_served = true;
    m_changed.notify_all();
  }

  // "call <path> <content type> <label> <serial>" -> "hr <result>".
  void Answer(int peer) {
    std::string line;
    // A request that is incomplete or malformed gets no answer line. The caller then sees the
    // stream end and reports kCallTimeout.
    if (!ReadLine(peer, line)) return;
    auto fields = Fields(line);
    if (fields.size() != 5 || fields[0] != "call") return;
    Call call;
    call.object = m_object;
    call.path = ReadText(fields[1]);
    call.contentType = static_cast<uint32_t>(std::strtoul(fields[2].c_str(), nullptr, 10));
    call.label = ReadText(fields[3]);
    call.serialNumber = static_cast<uint32_t>(std::strtoul(fields[4].c_str(), nullptr, 10));
    if (m_window) {
      uintptr_t result = 0;
      // Blocks this thread until the registering thread handles the message. A zero return means
      // it was not handled, in time or at all, and is reported as kCallTimeout.
      if (!win::SendMessageTimeout(m_window, kCallMessage, 0, reinterpret_cast<win::LPARAM>(&call),
                                   win::SMTO_NORMAL, static_cast<win::UINT>(kCallTimeoutMs),
                                   &result))
        call.result = kCallTimeout;
    } else {
      call.result =
          m_object->AllowAutoPlay(call.path, call.contentType, call.label, call.serialNumber);
    }
    // The result travels as a signed decimal: S_FALSE is sent as "hr 1", and kCallTimeout
    // (0x8001011F) as "hr -2147417825".
    WriteAll(peer, "hr " + std::to_string(call.result) + "\n");
  }

  IQueryCancelAutoPlay* m_object = nullptr;
  bool m_referenced = false;
  std::string m_entry;
  std::string m_socketPath;
  int m_listen = -1;
  // Holds the exclusive lock that marks the entry as live, so it stays open as long as the
  // registration.
  int m_lock = -1;
  // Serve polls the read end [0]; Close writes to [1].
  int m_wake[2] = {-1, -1};
  win::HWND m_window = 0;
  std::thread m_thread;
  std::atomic<bool> m_stopping{false};
  std::atomic<bool> m_served{false};
  std::mutex m_lockState;
  std::condition_variable m_changed;
};

// The lock guards the counter and the map only. Open and Close run outside it because they do file
// work, and Close can wait for a running call.
struct Table {
  std::mutex lock;
  uint32_t next = 1;
  std::map<uint32_t, std::unique_ptr<Registration>> entries;
};

// Registrations not revoked by process exit are therefore not closed. The system drops their file
// locks with the process, and the next LiveEntries removes the files.
Table& TheTable() {
  static Table* table = new Table;  // outlives every static destructor
  return *table;
}

// A live registration found in the folder.
struct Live {
  std::wstring clsid;
  std::string socketPath;
};

// The live registrations; stale ones (their lock free) are removed.
std::vector<Live> LiveEntries() {
  std::vector<Live> out;
  const std::string folder = Folder();
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return out;
  // Names are collected first, so that stale files are not removed while the folder is still being
  // read.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    const std::string suffix = ".entry";
    if (name.size() > suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      names.push_back(name.substr(0, name.size() - suffix.size()));
  }
  ::closedir(dir);
  for (const auto& base : names) {
    const std::string entry = folder + "/" + base + ".entry";
    int fd = ::open(entry.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    // A shared lock is enough for the probe, and two readers probing at the same time do not
    // mistake each other for the owner. The lock conflicts between separate opens even within one
    // process, so a process also sees its own registrations as live.
    if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
      // Nobody holds it: its process has gone.
      ::unlink(entry.c_str());
      ::unlink((folder + "/" + base + ".sock").c_str());
      ::close(fd);
      continue;
    }
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 && text.size() < kMaxLine) text.append(buf, n);
    ::close(fd);
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("clsid=", 0) == 0)
        out.push_back({plat::cp::Wide(line.substr(6)), folder + "/" + base + ".sock"});
    }
  }
  return out;
}

// Answers kDisconnected when the socket cannot be reached, the request cannot be sent or the
// answer is not of the "hr" form, and kCallTimeout when the request went out but no complete line
// came back.
int32_t CallOne(const std::string& socketPath, const std::string& request) {
  sockaddr_un addr;
  if (!SocketAddress(socketPath, addr)) return kDisconnected;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kDisconnected;
  int32_t result = kDisconnected;
  std::string line;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      WriteAll(fd, request)) {
    if (ReadLine(fd, line)) {
      auto fields = Fields(line);
      if (fields.size() == 2 && fields[0] == "hr")
        result = static_cast<int32_t>(std::strtol(fields[1].c_str(), nullptr, 10));
    } else {
      result = kCallTimeout;
    }
  }
  ::close(fd);
  return result;
}

bool SameClsid(const std::wstring& text, const Guid& clsid) {
  Guid parsed;
  return plat::model::ParseGuid(text, parsed) && parsed == clsid;
}

// The class ids that have a cancel value.
std::vector<Guid> CancelClasses() {
  // Only the value names count; type and data are ignored, and names that are not class ids are
  // skipped. Without the key the list is empty, so HandleArrival asks nobody and raises AutoPlay.
  std::vector<Guid> out;
  plat::reg::HKEY key = plat::reg::kNull;
  if (plat::reg::OpenKey(plat::reg::kLocalMachine, kCancelAutoplayKey,
                         plat::reg::kRead | plat::reg::kWow64_64Key, &key) != 0)
    return out;
  std::wstring name;
  uint32_t type = 0;
  for (uint32_t i = 0; plat::reg::EnumValue(key, i, &name, &type) == 0; ++i) {
    Guid clsid;
    if (plat::model::ParseGuid(name, clsid)) out.push_back(clsid);
  }
  plat::reg::CloseKey(key);
  return out;
}

void Record(const Outcome& outcome) {
  std::string line = outcome.raised ? "raised " : "cancelled ";
  line += plat::text::EscapeField(outcome.instanceId);
  if (!outcome.raised) line += " " + plat::text::EscapeField(outcome.cancelledBy);
  line += "\n";
  // Appending the line in a single write keeps lines from several processes apart. When the log
  // cannot be opened the outcome is dropped silently.
  int fd = ::open(plat::machine::Path("autoplay.log").c_str(),
                  O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace

int32_t RotRegister(uint32_t flags, IQueryCancelAutoPlay* object, const Guid& clsid,
                    uint32_t* cookie) {
  if (!object || !cookie) return plat::hr::kInvalidArg;
  *cookie = 0;
  uint32_t code = 0;
  if (plat::fault::Take("autoplay.RotRegister", code)) return static_cast<int32_t>(code);
  Table& table = TheTable();
  uint32_t id;
  {
    std::lock_guard<std::mutex> lock(table.lock);
    // The first cookie is 1, so the 0 stored above means failure. A registration that fails in
    // Open still uses up its number, which also names its files.
    id = table.next++;
  }
  auto registration = std::make_unique<Registration>();
  int32_t hr = registration->Open(flags, object, clsid, id);
  if (hr != plat::hr::kOk) return hr;
  std::lock_guard<std::mutex> lock(table.lock);
  table.entries[id] = std::move(registration);
  *cookie = id;
  return plat::hr::kOk;
}

int32_t RotRevoke(uint32_t cookie) {
  Table& table = TheTable();
  std::unique_ptr<Registration> registration;
  {
    std::lock_guard<std::mutex> lock(table.lock);
    auto it = table.entries.find(cookie);
    if (it == table.entries.end()) return plat::hr::kInvalidArg;
    // Taken out of the table under the lock but closed outside it: Close may wait for a call under
    // way, and if that call registered or revoked something while the lock was held, both would
    // wait forever. A second revoke of the same cookie finds nothing and gets kInvalidArg.
    registration = std::move(it->second);
    table.entries.erase(it);
  }
  registration->Close();
  return plat::hr::kOk;
}

bool RotIsRunning(const Guid& clsid) {
  for (const auto& live : LiveEntries())
    if (SameClsid(live.clsid, clsid)) return true;
  return false;
}

int32_t QueryCancelAutoPlay(const Guid& clsid, const std::wstring& path, uint32_t contentType,
                            const std::wstring& label, uint32_t serialNumber) {
  const std::string request = "call " + TextField(path) + " " + std::to_string(contentType) + " " +
                              TextField(label) + " " + std::to_string(serialNumber) + "\n";
  int32_t result = kUnavailable;
  for (const auto& live : LiveEntries()) {
    if (!SameClsid(live.clsid, clsid)) continue;
    result = CallOne(live.socketPath, request);
    // S_OK ends the search just as S_FALSE does, so with several objects under one class id the
    // first to answer decides, in the order the folder lists them. Any other result moves on: if
    // the first object times out and the second answers S_FALSE, the result is S_FALSE.
    if (result == plat::hr::kOk || result == plat::hr::kFalse) return result;
  }
  return result;
}

bool HandleArrival(const plat::model::Device& device, bool* raised) {
  if (device.setupClass != plat::model::kClassCdrom || !device.present) return false;
  Outcome outcome;
  outcome.instanceId = device.instanceId;
  outcome.raised = true;
  const std::wstring label = device.friendlyName.empty() ? device.description : device.friendlyName;
  for (const Guid& clsid : CancelClasses()) {
    // Only S_FALSE cancels. A class id with no live object, a timeout or an error leaves AutoPlay
    // raised and the next class id is asked. The calls are made one after another, so each
    // unresponsive object delays the outcome by its timeout.
    if (QueryCancelAutoPlay(clsid, L"D:\\", ARCONTENT_AUTORUNINF, label, 0) == plat::hr::kFalse) {
      outcome.raised = false;
      outcome.cancelledBy = plat::model::GuidText(clsid);
      break;
    }
  }
  Record(outcome);
  if (raised) *raised = outcome.raised;
  return true;
}

std::vector<Outcome> Outcomes() {
  std::vector<Outcome> out;
  int fd = ::open(plat::machine::Path("autoplay.log").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return out;
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, n);
  ::close(fd);
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    auto fields = Fields(line);
    // Lines with fewer than two fields are skipped; the third field is present only for a
    // cancelled outcome.
    if (fields.size() < 2) continue;
    Outcome outcome;
    outcome.raised = fields[0] == "raised";
    outcome.instanceId = plat::text::UnescapeField(fields[1]);
    if (fields.size() > 2) outcome.cancelledBy = plat::text::UnescapeField(fields[2]);
    out.push_back(outcome);
  }
  return out;
}

namespace Impl {
class Desktop {
 public:
  Desktop() {
    // Subscribing in the constructor's body means m_handled is already initialised when the first
    // change arrives on the notification thread.
    m_subscription = plat::model::Subscribe([this](const plat::model::Change& change) {
      if (change.kind != plat::model::ChangeKind::kDeviceArrived) return;
      plat::model::Device device;
      // The change names only the node, so its state is read afresh; a node that can no longer be
      // read is ignored. Arrivals that are not a present CD-ROM are not counted.
      if (plat::model::GetDevice(change.subject, device) != 0) return;
      if (HandleArrival(device)) ++m_handled;
    });
  }
  std::unique_ptr<plat::model::Subscription> m_subscription;
  std::atomic<size_t> m_handled{0};
};
}  // namespace Impl

Desktop::Desktop() : m_impl(std::make_unique<Impl::Desktop>()) {}
Desktop::~Desktop() {
  // The callback uses m_impl, so the subscription is cancelled before its members are destroyed.
  // The pointer is null when subscribing failed, which is also what Watching reports.
  if (m_impl->m_subscription) m_impl->m_subscription->Cancel();
}
bool Desktop::Watching() const {
  return m_impl->m_subscription != nullptr;
}
size_t Desktop::Handled() const {
  return m_impl->m_handled;
}

}  // namespace plat::autoplay
