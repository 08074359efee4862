// Connection notifications: every connect and disconnect is added to
// ras/events (the newest kKeptEvents of them, each with a sequence number).
// Each registration has a thread that reads the events after the last one
// it delivered. It wakes when this process adds an event (an eventfd) and
// when another process replaces the file (an inotify watch on ras/); without
// inotify it looks every kPollMs of scaled time.

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "platform/clock/Clock.h"
#include "platform/core/Error.h"
#include "platform/core/Machine.h"
#include "platform/cp/CodePage.h"
#include "platform/ras/Internal.h"
#include "platform/thread/Thread.h"

namespace plat::ras {

namespace {

constexpr size_t kKeptEvents = 256;
constexpr uint64_t kPollMs = 2000;  // scaled, only without inotify
constexpr const char* kEventsFile = "events";

std::string EventsPath() {
  return detail::FolderPath() + "/" + kEventsFile;
}

// The events after `after`, oldest first; `newest` is the last sequence
// number given out (0 when none).
uint32_t ReadEvents(uint64_t after, std::vector<ConnectionEvent>& out, uint64_t& newest) {
  std::vector<detail::Section> sections;
  uint32_t rc = detail::ReadSections(EventsPath(), sections);
  if (rc != err::kSuccess) return rc;
  newest = sections.front().Number("last", 0);
  out.clear();
  for (size_t i = 1; i < sections.size(); ++i) {
    const auto& s = sections[i];
    ConnectionEvent e;
    e.sequence = s.Number("sequence", 0);
    if (e.sequence <= after) continue;
    e.kind = static_cast<uint32_t>(s.Number("kind", 0));
    e.handle = s.Number("handle", 0);
    e.entryName = cp::Wide(s.Get("entry"));
    out.push_back(std::move(e));
  }
  return err::kSuccess;
}

// Empties a descriptor that only says "look again"; true when it had
// something. For the inotify watch, only a change of the events file counts.
bool Drain(int fd, bool watch) {
  alignas(inotify_event) char buf[4096];
  bool touched = false;
  ssize_t n;
  while (fd >= 0 && (n = ::read(fd, buf, sizeof buf)) > 0) {
    if (!watch) {
      touched = true;
      continue;
    }
    for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
      if ((e->len > 0 && std::strcmp(e->name, kEventsFile) == 0) || (e->mask & IN_Q_OVERFLOW))
        touched = true;
      off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  return touched;
}

}  // namespace

namespace Impl {

class Notification : public std::enable_shared_from_this<Notification> {
 public:
  Notification(Handle handle, uint32_t flags, ConnectionCallback callback, uint64_t start)
      : m_handle(handle), m_flags(flags), m_callback(std::move(callback)), m_last(start) {
    m_wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    m_watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_watch >= 0 &&
        ::inotify_add_watch(m_watch, detail::FolderPath().c_str(),
                            IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE) < 0) {
      ::close(m_watch);
      m_watch = -1;
    }
  }

  ~Notification() {
    if (m_wake >= 0) ::close(m_wake);
    if (m_watch >= 0) ::close(m_watch);
  }

  void Start() {
    auto self = shared_from_this();
    std::lock_guard<std::mutex> guard(m_threadLock);
    m_thread = std::thread([self] { self->Run(); });
  }

  void Wake() {
    uint64_t one = 1;
    if (m_wake >= 0) {
      ssize_t n = ::write(m_wake, &one, sizeof one);
      (void)n;
    }
  }

  void Cancel() {
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_stop = true;
    }
    Wake();
    std::thread thread;
    {
      std::lock_guard<std::mutex> guard(m_threadLock);
      if (!m_thread.joinable()) return;
      if (m_thread.get_id() == std::this_thread::get_id()) {
        m_thread.detach();  // from the callback: no more calls
        return;
      }
      thread = std::move(m_thread);
    }
    thread.join();
  }

 private:
  bool Stopped() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_stop;
  }

  void Run() {
    thread::SetName(thread::kSelf, "kc-ras-notify");
    while (!Stopped()) {
      Deliver();
      pollfd fds[2] = {{m_wake, POLLIN, 0}, {m_watch, POLLIN, 0}};
      // With the watch nothing is missed, so no timer (and no waiter on a
      // test's manual clock).
      clock::Poll(fds, m_watch >= 0 ? 2 : 1,
                  m_watch >= 0 ? clock::kNever : clock::Deadline(kPollMs));
      Drain(m_wake, false);
      Drain(m_watch, true);
    }
  }

  void Deliver() {
    std::vector<ConnectionEvent> events;
    uint64_t newest = 0;
    if (ReadEvents(m_last, events, newest) != err::kSuccess) return;
    if (!events.empty() && events.front().sequence > m_last + 1) {
      // Older events were dropped from the file before this one read them.
      ConnectionEvent lost;
      lost.sequence = events.front().sequence - 1;
      lost.kind = kNotifyConnection | kNotifyDisconnection;
      if (!Call(lost)) return;
    }
    for (const auto& e : events)
      if (!Call(e)) return;
  }

  bool Call(const ConnectionEvent& e) {
    if (Stopped()) return false;
    m_last = e.sequence;
    if ((e.kind & m_flags) == 0) return true;
    if (m_handle != kAllConnections && e.handle != 0 && e.handle != m_handle) return true;
    try {
      m_callback(e);
    } catch (...) {
      // The receiver's failure is its own; the next event still arrives.
    }
    return true;
  }

  const Handle m_handle;
  const uint32_t m_flags;
  ConnectionCallback m_callback;
  uint64_t m_last;  // the thread's
  int m_wake = -1;
  int m_watch = -1;
  std::mutex m_lock;
  bool m_stop = false;
  std::mutex m_threadLock;
  std::thread m_thread;
};

}  // namespace Impl

namespace {

// This process's registrations, woken when it adds an event.
std::mutex g_liveLock;
std::set<std::shared_ptr<Impl::Notification>> g_live;

}  // namespace

namespace detail {

uint32_t AppendEvent(uint32_t kind, Handle handle, const std::wstring& entryName) {
  uint32_t rc;
  {
    FolderLock lock;
    if (lock.Error() != err::kSuccess) return lock.Error();
    std::vector<Section> sections;
    rc = ReadSections(EventsPath(), sections);
    if (rc != err::kSuccess) return rc;
    const uint64_t sequence = sections.front().Number("last", 0) + 1;
    sections.front() = Section();
    sections.front().Put("last", sequence);
    Section e{"event", {}};
    e.Put("sequence", sequence);
    e.Put("kind", uint64_t{kind});
    e.Put("handle", handle);
    e.Put("entry", entryName);
    sections.push_back(std::move(e));
    if (sections.size() > kKeptEvents + 1)
      sections.erase(sections.begin() + 1, sections.end() - kKeptEvents);
    rc = WriteSections(EventsPath(), sections);
  }
  std::lock_guard<std::mutex> guard(g_liveLock);
  for (const auto& n : g_live) n->Wake();
  return rc;
}

}  // namespace detail

Notification::Notification(std::shared_ptr<Impl::Notification> impl) : m_impl(std::move(impl)) {}

Notification::~Notification() {
  Cancel();
}

void Notification::Cancel() {
  if (!m_impl) return;
  {
    std::lock_guard<std::mutex> guard(g_liveLock);
    g_live.erase(m_impl);
  }
  m_impl->Cancel();
  m_impl.reset();
}

std::unique_ptr<Notification> ConnectionNotification(Handle handle, uint32_t flags,
                                                     ConnectionCallback callback, uint32_t* error) {
  if (!callback || flags == 0 || handle == 0) {
    if (error) *error = kInvalidParameter;
    return nullptr;
  }
  if (!machine::EnsureFolder(detail::FolderPath())) {
    if (error) *error = err::kPathNotFound;
    return nullptr;
  }
  std::vector<ConnectionEvent> ignored;
  uint64_t newest = 0;
  uint32_t rc = ReadEvents(~uint64_t{0}, ignored, newest);
  if (rc != err::kSuccess) {
    if (error) *error = rc;
    return nullptr;
  }
  auto impl = std::make_shared<Impl::Notification>(handle, flags, std::move(callback), newest);
  {
    std::lock_guard<std::mutex> guard(g_liveLock);
    g_live.insert(impl);
  }
  impl->Start();
  if (error) *error = err::kSuccess;
  return std::make_unique<Notification>(impl);
}

}  // namespace plat::ras
