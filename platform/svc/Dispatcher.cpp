// The service side: the dispatcher through which a service program hears
// its controls and reports its status.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/core/Error.h"
#include "platform/core/Fault.h"
#include "platform/cp/CodePage.h"
#include "platform/model/Model.h"
#include "platform/svc/Channel.h"
#include "platform/svc/Service.h"
#include "platform/svc/Store.h"

namespace plat::svc {

using namespace detail;

namespace {

constexpr StatusHandle kStatusHandle = 0x5E0001;

struct Registration {
  bool all = false;
  Guid classGuid{};
};

// A device-interface event of the machine model, waiting for the handler.
struct DeviceEvent {
  uint32_t eventType = 0;
  Guid classGuid{};
  std::wstring name;
};

// The events the machine model's changes may queue before the handler has
// taken them; further ones are dropped (a handler that hangs must not let
// the queue grow without bound).
constexpr size_t kMaxQueuedDeviceEvents = 256;

// The process's one dispatcher.
struct Dispatcher {
  std::mutex lock;
  std::condition_variable changed;
  bool running = false;  // between connect and return
  bool used = false;     // StartServiceCtrlDispatcher was called once
  std::string key;
  std::wstring serviceName;
  std::wstring tableName;
  HandlerEx handler = nullptr;
  void* context = nullptr;
  bool stopped = false;       // the service reported SERVICE_STOPPED
  bool mainReturned = false;  // its main function has returned
  int wakeRead = -1;
  int wakeWrite = -1;
  std::map<DeviceNotifyHandle, Registration> notifications;
  DeviceNotifyHandle nextNotification = 0xDE0000;
  // While notifications are registered: the machine model's changes, whose
  // device arrivals and removals queue events for the dispatcher's thread.
  std::unique_ptr<model::Subscription> modelChanges;
  std::deque<DeviceEvent> deviceEvents;
};

Dispatcher& The() {
  static Dispatcher* d = new Dispatcher;  // outlives every thread that may call in
  return *d;
}

bool Fail(uint32_t code) {
  SetLastError(code);
  return false;
}

void Wake(Dispatcher& d) {
  if (d.wakeWrite >= 0) {
    char b = 1;
    (void)!::write(d.wakeWrite, &b, 1);
  }
}

// Writes the registrations into the state so that the manager knows whom
// to tell. Called with d.lock held.
void PublishNotifications(Dispatcher& d) {
  std::vector<Guid> classes;
  bool all = false;
  for (const auto& [h, r] : d.notifications) {
    if (r.all)
      all = true;
    else
      classes.push_back(r.classGuid);
  }
  UpdateState(d.key, [&](State& s) {
    s.deviceNotifyAll = all;
    s.deviceNotifyClasses = classes;
  });
}

// The machine model's change, as the PnP manager would tell a service:
// queued for the dispatcher's thread when a registration wants its class.
void OnModelChange(const model::Change& change) {
  uint32_t eventType = 0;
  switch (change.kind) {
    case model::ChangeKind::kDeviceArrived:
    case model::ChangeKind::kDeviceEnabled:
      eventType = DBT_DEVICEARRIVAL;
      break;
    case model::ChangeKind::kDeviceRemoved:
    case model::ChangeKind::kDeviceDisabled:
      eventType = DBT_DEVICEREMOVECOMPLETE;
      break;
    default:
      return;
  }
  Dispatcher& d = The();
  bool queued = false;
  {
    std::lock_guard<std::mutex> lock(d.lock);
    if (!d.running || d.stopped) return;
    for (const auto& itf : change.interfaces) {
      bool wanted = false;
      for (const auto& [h, r] : d.notifications)
        wanted = wanted || r.all || r.classGuid == itf.interfaceClass;
      if (!wanted || d.deviceEvents.size() >= kMaxQueuedDeviceEvents) continue;
      d.deviceEvents.push_back(DeviceEvent{eventType, itf.interfaceClass, itf.path});
      queued = true;
    }
  }
  if (queued) Wake(d);
}

// Hands the queued device events to the handler, one at a time, on the
// calling (the dispatcher's) thread.
void DeliverDeviceEvents(Dispatcher& d) {
  for (;;) {
    DeviceEvent event;
    HandlerEx handler;
    void* context;
    {
      std::lock_guard<std::mutex> lock(d.lock);
      if (d.deviceEvents.empty() || d.stopped || !d.handler) return;
      event = std::move(d.deviceEvents.front());
      d.deviceEvents.pop_front();
      handler = d.handler;
      context = d.context;
    }
    DevBroadcastDeviceInterface data;
    data.classGuid = event.classGuid;
    data.name = event.name;
    data.size = static_cast<uint32_t>(32 + 2 * cp::ToUtf16(data.name).size());
    handler(SERVICE_CONTROL_DEVICEEVENT, event.eventType, &data, context);
  }
}

bool PeerTrusted(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid() || cred.uid == 0;
}

// Serves one connection: one control, its handler's answer.
void Serve(Dispatcher& d, int fd) {
  if (!PeerTrusted(fd)) return;
  const uint64_t deadline = RealNowMs() + HandshakeLimitMs();
  Lines request;
  if (!ReceiveMessage(fd, request, deadline)) return;
  uint32_t control = Number(request, "control");
  uint32_t eventType = Number(request, "eventType");
  HandlerEx handler;
  void* context;
  {
    std::lock_guard<std::mutex> lock(d.lock);
    handler = d.handler;
    context = d.context;
  }
  uint32_t result = err::kServiceCannotAcceptCtrl;
  if (handler) {
    if (control == SERVICE_CONTROL_DEVICEEVENT) {
      DevBroadcastDeviceInterface data;
      data.name = cp::Wide(Value(request, "name"));
      ParseGuid(Value(request, "classGuid"), data.classGuid);
      data.size = static_cast<uint32_t>(32 + 2 * cp::ToUtf16(data.name).size());
      result = handler(control, eventType, &data, context);
    } else {
      result = handler(control, eventType, nullptr, context);
    }
  }
  SendMessage(fd, Lines{{"result", std::to_string(result)}}, deadline);
}

void RunMain(ServiceMainFunction main, std::vector<std::wstring> args) {
  std::vector<wchar_t*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  main(static_cast<uint32_t>(args.size()), argv.data());
  Dispatcher& d = The();
  {
    std::lock_guard<std::mutex> lock(d.lock);
    d.mainReturned = true;
  }
  d.changed.notify_all();
  Wake(d);
}

}  // namespace

bool StartServiceCtrlDispatcher(const std::vector<ServiceTableEntry>& table) {
  uint32_t code = 0;
  if (fault::Take("svc.StartServiceCtrlDispatcher", code)) return Fail(code);
  if (table.empty() || !table[0].serviceMain) return Fail(plat::err::kInvalidParameter);
  const char* nameVar = std::getenv("KC_SERVICE_NAME");
  const char* fdVar = std::getenv("KC_SERVICE_LOCK_FD");
  if (!nameVar || !fdVar) return Fail(err::kFailedServiceControllerConnect);
  const std::wstring serviceName = cp::Wide(nameVar);
  const std::string key = KeyOf(serviceName);
  char* end = nullptr;
  long lockFd = std::strtol(fdVar, &end, 10);
  struct stat held {
  }, file{};
  // The descriptor must be the run lock the manager handed over.
  if (key.empty() || *end != '\0' || lockFd < 0 || ::fstat(static_cast<int>(lockFd), &held) != 0 ||
      ::stat(LockPath(key).c_str(), &file) != 0 || held.st_dev != file.st_dev ||
      held.st_ino != file.st_ino)
    return Fail(err::kFailedServiceControllerConnect);
  // Programs the service starts do not hold its lock.
  ::fcntl(static_cast<int>(lockFd), F_SETFD, FD_CLOEXEC);

  Dispatcher& d = The();
  {
    std::lock_guard<std::mutex> lock(d.lock);
    if (d.used) return Fail(err::kServiceAlreadyRunning);
    d.used = true;
  }
  State state;
  ReadState(key, state);
  int listenFd = ListenControl(key);
  if (listenFd < 0) return false;
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
    uint32_t e = SetLastErrorFromErrno(errno);
    ::close(listenFd);
    RemoveControlSocket(key);
    return Fail(e);
  }
  {
    std::lock_guard<std::mutex> lock(d.lock);
    d.running = true;
    d.key = key;
    d.serviceName = serviceName;
    d.tableName = table[0].serviceName;
    d.wakeRead = pipeFds[0];
    d.wakeWrite = pipeFds[1];
  }
  UpdateState(key, [&](State& s) {
    s.connected = true;
    s.processId = static_cast<uint32_t>(::getpid());
  });

  std::vector<std::wstring> args{serviceName};
  args.insert(args.end(), state.startArgs.begin(), state.startArgs.end());
  std::thread mainThread(RunMain, table[0].serviceMain, args);

  for (;;) {
    {
      std::lock_guard<std::mutex> lock(d.lock);
      if (d.stopped || (d.mainReturned && !d.handler)) break;
    }
    pollfd p[2] = {{listenFd, POLLIN, 0}, {d.wakeRead, POLLIN, 0}};
    int n = ::poll(p, 2, 50);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    if (p[1].revents) {
      char buf[64];
      while (::read(d.wakeRead, buf, sizeof buf) > 0) {
      }
    }
    if (p[0].revents & POLLIN) {
      int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        Serve(d, fd);
        ::close(fd);
      }
    }
    DeliverDeviceEvents(d);
  }
  ::close(listenFd);
  RemoveControlSocket(key);
  std::unique_ptr<model::Subscription> changes;
  {
    std::lock_guard<std::mutex> lock(d.lock);
    changes = std::move(d.modelChanges);
    d.deviceEvents.clear();
  }
  changes.reset();  // waits for a change being queued, which takes d.lock

  bool registered;
  {
    std::lock_guard<std::mutex> lock(d.lock);
    registered = d.handler != nullptr;
  }
  if (!registered) {
    // The main function ended without a handler: the service is over.
    UpdateState(key, [](State& s) { s.status.currentState = SERVICE_STOPPED; });
  }
  // Wait for the main function, as the process will end after this; one
  // that does not return in time is left behind.
  {
    std::unique_lock<std::mutex> lock(d.lock);
    d.changed.wait_for(lock, std::chrono::milliseconds(HandshakeLimitMs()),
                       [&] { return d.mainReturned; });
  }
  bool returned;
  {
    std::lock_guard<std::mutex> lock(d.lock);
    returned = d.mainReturned;
  }
  if (returned)
    mainThread.join();
  else
    mainThread.detach();
  {
    std::lock_guard<std::mutex> lock(d.lock);
    d.running = false;
    d.handler = nullptr;
    d.notifications.clear();
    ::close(d.wakeRead);
    ::close(d.wakeWrite);
    d.wakeRead = d.wakeWrite = -1;
  }
  return true;
}

StatusHandle RegisterServiceCtrlHandlerEx(const std::wstring& serviceName, HandlerEx handler,
                                          void* context) {
  Dispatcher& d = The();
  std::lock_guard<std::mutex> lock(d.lock);
  if (!d.running) {
    SetLastError(err::kFailedServiceControllerConnect);
    return 0;
  }
  if (Fold(serviceName) != Fold(d.serviceName) && Fold(serviceName) != Fold(d.tableName)) {
    SetLastError(err::kServiceNotInExe);
    return 0;
  }
  if (!handler) {
    SetLastError(plat::err::kInvalidParameter);
    return 0;
  }
  d.handler = handler;
  d.context = context;
  return kStatusHandle;
}

bool SetServiceStatus(StatusHandle handle, const ServiceStatus& status) {
  uint32_t code = 0;
  if (fault::Take("svc.SetServiceStatus", code)) return Fail(code);
  Dispatcher& d = The();
  std::string key;
  {
    std::lock_guard<std::mutex> lock(d.lock);
    if (handle != kStatusHandle || !d.running || !d.handler) return Fail(plat::err::kInvalidHandle);
    key = d.key;
  }
  if (status.currentState < SERVICE_STOPPED || status.currentState > SERVICE_PAUSED)
    return Fail(plat::err::kInvalidParameter);
  bool stopped = status.currentState == SERVICE_STOPPED;
  if (!UpdateState(key, [&](State& s) {
        s.status = status;
        s.reports.push_back(status);
        if (s.reports.size() > State::kMaxReports) s.reports.erase(s.reports.begin());
        if (stopped) {
          s.deviceNotifyAll = false;
          s.deviceNotifyClasses.clear();
        }
      }))
    return false;
  if (stopped) {
    {
      std::lock_guard<std::mutex> lock(d.lock);
      d.stopped = true;
    }
    Wake(d);
  }
  return true;
}

DeviceNotifyHandle RegisterDeviceNotification(StatusHandle recipient, const Guid& classGuid,
                                              uint32_t flags) {
  Dispatcher& d = The();
  if ((flags & DEVICE_NOTIFY_SERVICE_HANDLE) == 0) {
    SetLastError(plat::err::kInvalidParameter);
    return 0;
  }
  bool subscribed;
  {
    std::lock_guard<std::mutex> lock(d.lock);
    if (recipient != kStatusHandle || !d.running || !d.handler) {
      SetLastError(plat::err::kInvalidHandle);
      return 0;
    }
    subscribed = d.modelChanges != nullptr;
  }
  // The machine model's device changes come to the handler from now on.
  std::unique_ptr<model::Subscription> changes;
  if (!subscribed) {
    uint32_t error = 0;
    changes = model::Subscribe(OnModelChange, &error);
    if (!changes) {
      SetLastError(error ? error : plat::err::kGenFailure);
      return 0;
    }
  }
  std::unique_lock<std::mutex> lock(d.lock);
  if (changes && !d.modelChanges) d.modelChanges = std::move(changes);
  Registration r;
  r.all = (flags & DEVICE_NOTIFY_ALL_INTERFACE_CLASSES) != 0;
  r.classGuid = classGuid;
  DeviceNotifyHandle h = ++d.nextNotification;
  d.notifications[h] = r;
  PublishNotifications(d);
  lock.unlock();
  changes.reset();  // another thread's subscription won the race
  return h;
}

bool UnregisterDeviceNotification(DeviceNotifyHandle handle) {
  Dispatcher& d = The();
  std::unique_ptr<model::Subscription> changes;
  {
    std::lock_guard<std::mutex> lock(d.lock);
    if (d.notifications.erase(handle) == 0) return Fail(plat::err::kInvalidHandle);
    if (d.running) PublishNotifications(d);
    if (d.notifications.empty()) {
      changes = std::move(d.modelChanges);
      d.deviceEvents.clear();
    }
  }
  // Waits for a change being queued (it takes d.lock), or only stops further
  // ones on the subscription's own thread.
  changes.reset();
  return true;
}

}  // namespace plat::svc
