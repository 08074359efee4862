// Change notifications: each subscription has a thread that follows the
// store's change log. It wakes when this process commits a change (an
// eventfd written by Edit), when the store file changes (an inotify watch
// on the machine folder: another process wrote) and, as a safety net, every
// kPollMs of scaled time.

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/clock/Clock.h"
#include "platform/core/Error.h"
#include "platform/core/Machine.h"
#include "platform/model/Internal.h"
#include "platform/thread/Thread.h"

namespace plat::model {

namespace {

constexpr uint64_t kPollMs = 2000;  // scaled
constexpr size_t kBatch = 256;

// A watch on a folder: readable when a file in it was written, made or
// moved in. -1 when inotify is unavailable (the poll then carries it).
int WatchFolder(const std::string& folder) {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return -1;
  if (::inotify_add_watch(fd, folder.c_str(),
                          IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE) < 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Empties the wake-up counter; true when it was set.
bool DrainWake(int fd) {
  uint64_t n = 0;
  bool woke = false;
  while (fd >= 0 && ::read(fd, &n, sizeof n) == static_cast<ssize_t>(sizeof n)) woke = true;
  return woke;
}

// Empties the watch; true when one of the store's files ("model.db",
// "model.db-wal", ...) was touched.
bool DrainWatch(int fd) {
  alignas(inotify_event) char buf[4096];
  bool touched = false;
  ssize_t n;
  while (fd >= 0 && (n = ::read(fd, buf, sizeof buf)) > 0) {
    for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
      if (e->len > 0 &&
          std::strncmp(e->name, detail::kStoreFile, std::strlen(detail::kStoreFile)) == 0)
        touched = true;
      if (e->mask & IN_Q_OVERFLOW) touched = true;
      off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  return touched;
}

}  // namespace

namespace Impl {

class Subscription : public std::enable_shared_from_this<Subscription> {
 public:
  Subscription(ChangeCallback callback, std::string store, std::string folder, uint64_t start)
      : m_callback(std::move(callback)),
        m_store(std::move(store)),
        m_folder(std::move(folder)),
        m_last(start),
        m_pid(::getpid()) {
    m_wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    m_watch = WatchFolder(m_folder);
  }

  ~Subscription() {
    if (m_wake >= 0) ::close(m_wake);
    if (m_watch >= 0) ::close(m_watch);
  }

  void Start() {
    auto self = shared_from_this();
    std::lock_guard<std::mutex> guard(m_threadLock);
    m_thread = std::thread([self] { self->Run(); });
  }

  void Wake() {
    if (m_wake < 0 || m_pid != ::getpid()) return;
    uint64_t one = 1;
    ssize_t n = ::write(m_wake, &one, sizeof one);
    (void)n;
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
        // Called from a callback: no more calls; the thread ends when the
        // callback returns and keeps this object alive until then.
        m_thread.detach();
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
    thread::SetName(thread::kSelf, "kc-model-watch");
    std::unique_ptr<detail::Db> db;
    bool look = true;
    while (!Stopped()) {
      if (look && Deliver(db)) continue;  // more to come at once
      pollfd fds[2] = {{m_wake, POLLIN, 0}, {m_watch, POLLIN, 0}};
      int ready = clock::Poll(fds, m_watch >= 0 ? 2 : 1, clock::Deadline(kPollMs));
      bool woke = DrainWake(m_wake);
      bool touched = DrainWatch(m_watch);
      // Another file of the machine folder (the registry, say) is no reason
      // to read the store; the slow poll still is.
      look = ready == 0 || woke || touched || ready < 0;
    }
    auto sqlite = detail::UseSqlite();
    db.reset();
  }

  // Hands out the changes after m_last; true when there may be more.
  bool Deliver(std::unique_ptr<detail::Db>& db) {
    std::vector<Change> changes;
    {
      auto sqlite = detail::UseSqlite();
      if (!db) {
        auto fresh = std::make_unique<detail::Db>();
        if (fresh->Open(m_store) != err::kSuccess) return false;
        db = std::move(fresh);
      }
      uint64_t oldest = 0;
      if (db->Begin(false) != err::kSuccess) return false;
      uint32_t rc = detail::ReadChanges(*db, m_last, kBatch, changes, &oldest);
      db->Commit();
      if (rc != err::kSuccess) return false;
    }
    // The callbacks run without the lock: they may use the model.
    if (!changes.empty() && changes.front().sequence > m_last + 1) {
      // The log was pruned past what this subscription has seen.
      Change lost;
      lost.kind = ChangeKind::kResync;
      lost.sequence = changes.front().sequence - 1;
      if (!Call(lost)) return false;
    }
    for (const auto& c : changes)
      if (!Call(c)) return false;
    return changes.size() == kBatch;
  }

  bool Call(const Change& c) {
    if (Stopped()) return false;
    try {
      m_callback(c);
    } catch (...) {
      // A receiver's failure is its own; the next change still arrives.
    }
    m_last = c.sequence;
    return true;
  }

  ChangeCallback m_callback;
  const std::string m_store;
  const std::string m_folder;
  uint64_t m_last;  // used by the thread only
  const pid_t m_pid;
  int m_wake = -1;
  int m_watch = -1;
  std::mutex m_lock;
  bool m_stop = false;
  std::mutex m_threadLock;
  std::thread m_thread;
};

}  // namespace Impl

namespace {

// The live subscriptions of the process, for the wake-up after a change.
std::mutex g_lock;
std::vector<std::weak_ptr<Impl::Subscription>> g_live;

void Register(const std::shared_ptr<Impl::Subscription>& s) {
  static bool atFork = [] {
    // A child made by fork() must find the lock free.
    pthread_atfork([] { g_lock.lock(); }, [] { g_lock.unlock(); }, [] { g_lock.unlock(); });
    return true;
  }();
  (void)atFork;
  std::lock_guard<std::mutex> guard(g_lock);
  std::vector<std::weak_ptr<Impl::Subscription>> live;
  for (auto& w : g_live)
    if (!w.expired()) live.push_back(w);
  live.push_back(s);
  g_live.swap(live);
}

}  // namespace

namespace detail {

void WakeSubscriptions() {
  std::vector<std::shared_ptr<Impl::Subscription>> live;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    for (auto& w : g_live)
      if (auto s = w.lock()) live.push_back(s);
  }
  for (auto& s : live) s->Wake();
}

}  // namespace detail

Subscription::Subscription(std::shared_ptr<Impl::Subscription> impl) : m_impl(std::move(impl)) {}

Subscription::~Subscription() {
  Cancel();
}

void Subscription::Cancel() {
  if (m_impl) m_impl->Cancel();
}

std::unique_ptr<Subscription> Subscribe(ChangeCallback callback, uint32_t* error) {
  if (error) *error = err::kSuccess;
  if (!callback) {
    if (error) *error = err::kInvalidParameter;
    return nullptr;
  }
  std::string folder = machine::Root();
  std::string store = machine::Path(detail::kStoreFile);
  uint64_t start = 0;
  uint32_t rc;
  {
    auto sqlite = detail::UseSqlite();
    detail::Db db;
    rc = db.Open(store);
    if (rc == err::kSuccess) rc = detail::NewestChange(db, start);
  }
  if (rc != err::kSuccess) {
    if (error) *error = rc;
    return nullptr;
  }
  auto impl = std::make_shared<Impl::Subscription>(std::move(callback), store, folder, start);
  Register(impl);
  impl->Start();
  return std::make_unique<Subscription>(impl);
}

}  // namespace plat::model
