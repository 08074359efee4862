// Starts, stops and queries an installed service through the service control manager. Construction
// opens a manager handle and a service handle, which the shared Impl::Service keeps until its last
// owner goes. Enable and Disable send their request and then poll the status until the service
// arrives or time runs out. Failures are logged where they occur and answered with false.
#define KC_SOURCE_FILE L"..\\..\\Service\\ServiceMgr"

#include "lib/Service/ServiceMgr.h"

#include <new>
#include <vector>

#include <boost/format.hpp>

#include "lib/Logging/Logger.h"
#include "platform/clock/Clock.h"
#include "platform/core/Error.h"

namespace KC::ServiceMgr {

namespace svc = plat::svc;

namespace {

// Enable polls every 200 ms and gives up after 2000 ms without progress; Disable polls every 2000
// ms within 10000 ms for the whole call.
constexpr uint64_t kStartPollMs = 200;
constexpr uint64_t kStartGiveUpMs = 2000;
constexpr uint64_t kStopPollMs = 2000;
constexpr uint64_t kStopTimeoutMs = 10000;
constexpr uint32_t kDependentAccess = svc::SERVICE_STOP | svc::SERVICE_QUERY_STATUS;  // 0x24

void LogError(const KC::Logging::Location& where, const std::wstring& text) {
  KC::Logging::Logger().TraceCoreError(where, text);
}

// "%1% failed. GetLastError = %2%" with the thread's last error.
std::wstring Failed(const wchar_t* call) {
  // Reads the thread's last error, so it must be called before anything else that could change it.
  return KC::Logging::FailedCall(call, L"GetLastError", plat::GetLastError());
}

// Closes a service handle on every way out of a scope.
class HandleGuard {
 public:
  explicit HandleGuard(svc::ScHandle h) : m_handle(h) {}
  ~HandleGuard() { Close(); }
  HandleGuard(const HandleGuard&) = delete;
  HandleGuard& operator=(const HandleGuard&) = delete;
  // Zeroes the handle after closing it, so an early Close followed by the destructor closes it
  // once.
  void Close() {
    if (m_handle) svc::CloseServiceHandle(m_handle);
    m_handle = 0;
  }

 private:
  svc::ScHandle m_handle;
};

}  // namespace

namespace Impl {

Service::~Service() {
  if (m_service) svc::CloseServiceHandle(m_service);
  if (m_scManager) svc::CloseServiceHandle(m_scManager);
}

// Leaves either both handles open or both 0: when the service cannot be opened, the manager handle
// is closed and zeroed too, which keeps the destructor from closing it again. The constructor has
// no result, so the log is the only sign of failure at this point.
void Service::Construct(const std::wstring& serviceName, uint32_t access) {
  m_serviceName = serviceName;
  m_scManager = svc::OpenSCManager(L"", svc::SC_MANAGER_CONNECT);
  if (!m_scManager) {
    LogError(KC_HERE(L"KC::ServiceMgr::Impl::Service::Construct"), Failed(L"OpenSCManager()"));
    return;
  }
  m_service = svc::OpenService(m_scManager, serviceName, access);
  if (!m_service) {
    LogError(KC_HERE(L"KC::ServiceMgr::Impl::Service::Construct"), Failed(L"OpenServiceW()"));
    svc::CloseServiceHandle(m_scManager);
    m_scManager = 0;
  }
}

}  // namespace Impl

Service::Service(const std::wstring& serviceName, uint32_t desiredAccess)
    : m_impl(std::make_shared<Impl::Service>()) {
  m_impl->Construct(serviceName, desiredAccess);
}

Service::~Service() = default;

// True for SERVICE_RUNNING alone; a paused, starting or stopping service gives false and a log
// entry.
bool Service::IsEnabled() {
  svc::ServiceStatus status;
  if (!svc::QueryServiceStatus(m_impl->m_service, status)) {
    LogError(KC_HERE(L"KC::ServiceMgr::Service::IsEnabled"), Failed(L"QueryServiceStatus()"));
    return false;
  }
  if (status.currentState == svc::SERVICE_RUNNING) return true;
  LogError(KC_HERE(L"KC::ServiceMgr::Service::IsEnabled"), L"Unexpected error");
  return false;
}

bool Service::Enable() {
  const wchar_t* const kFunction = L"KC::ServiceMgr::Service::Enable";
  // Opens a handle of its own, since m_service carries only the access the caller asked for at
  // construction.
  svc::ScHandle service =
      svc::OpenService(m_impl->m_scManager, m_impl->m_serviceName, svc::SERVICE_ALL_ACCESS);
  if (!service) {
    LogError(KC_HERE(kFunction), Failed(L"OpenServiceW()"));
    return false;
  }
  HandleGuard guard(service);
  if (!svc::StartService(service, {})) {
    LogError(KC_HERE(kFunction), Failed(L"StartService()"));
    return false;
  }
  svc::ServiceStatus status;
  if (!svc::QueryServiceStatus(service, status)) {
    LogError(KC_HERE(kFunction), Failed(L"QueryServiceStatus()"));
    return false;
  }
  // The give-up clock measures time since the last progress, not since the start. A service whose
  // check point goes 1, 2, 3 restarts it at each rise and may take far longer than 2000 ms in
  // total; one stuck at 1 is dropped at the first poll past 2000 ms.
  uint64_t since = plat::clock::Ticks();
  uint32_t checkPoint = status.checkPoint;
  while (status.currentState == svc::SERVICE_START_PENDING) {
    plat::clock::SleepFor(kStartPollMs);
    if (!svc::QueryServiceStatus(service, status)) break;
    if (status.checkPoint > checkPoint) {
      checkPoint = status.checkPoint;
      since = plat::clock::Ticks();
    } else if (plat::clock::Ticks() - since > kStartGiveUpMs) {
      break;
    }
  }
  // Every way out of the loop comes here, and only a last known state of RUNNING counts as
  // success.
  guard.Close();
  if (status.currentState == svc::SERVICE_RUNNING) return true;
  LogError(KC_HERE(kFunction), L"Service could not start");
  return false;
}

// Works on m_service, so the access given at construction must cover querying and stopping, and
// enumerating dependents when stopDependents is set. An early false undoes nothing: dependents
// already stopped stay stopped.
bool Service::Disable(bool stopDependents) {
  const wchar_t* const kFunction = L"KC::ServiceMgr::Service::Disable";
  const uint64_t start = plat::clock::Ticks();
  const svc::ScHandle service = m_impl->m_service;
  // All the waits below share this one limit, counted from entry. If an earlier stop takes 6
  // seconds, about 4 remain for the dependents and the service together. It is tested only after a
  // sleep and a query, so the call can overrun by a poll interval.
  auto timedOut = [&] { return plat::clock::Ticks() - start > kStopTimeoutMs; };

  svc::ServiceStatus status;
  if (!svc::QueryServiceStatus(service, status)) {
    LogError(KC_HERE(kFunction), Failed(L"QueryServiceStatus()"));
    return false;
  }
  if (status.currentState == svc::SERVICE_STOPPED) return true;

  // A stop is already under way, so none is sent while it lasts. If the service leaves
  // STOP_PENDING for a state other than STOPPED, the code goes on to request a stop itself.
  while (status.currentState == svc::SERVICE_STOP_PENDING) {
    plat::clock::SleepFor(kStopPollMs);
    if (!svc::QueryServiceStatus(service, status)) {
      LogError(KC_HERE(kFunction), Failed(L"QueryServiceStatus()"));
      return false;
    }
    if (status.currentState == svc::SERVICE_STOPPED) return true;
    if (timedOut()) {
      LogError(KC_HERE(kFunction), L"Timeout reached. Could not stop service.");
      return false;
    }
  }

  if (stopDependents) {
    std::vector<svc::EnumServiceStatus> dependents;
    uint32_t needed = 0;
    // Asks with a size of 0 first. Success means there are no active dependents and the block is
    // done; kMoreData means there are some, and `needed` then holds the bytes to offer in the
    // second call.
    if (!svc::EnumDependentServices(service, svc::SERVICE_ACTIVE, 0, dependents, needed)) {
      if (plat::GetLastError() != plat::err::kMoreData) {
        LogError(KC_HERE(kFunction), Failed(L"EnumDependentServices()"));
        return false;
      }
      // Only the size of this buffer is used; the entries themselves arrive in `dependents`.
      std::vector<uint8_t> buffer;
      try {
        buffer.assign(needed, 0);
      } catch (const std::bad_alloc&) {
        LogError(KC_HERE(kFunction), L"HeapAlloc failed.");
        return false;
      }
      if (!svc::EnumDependentServices(service, svc::SERVICE_ACTIVE,
                                      static_cast<uint32_t>(buffer.size()), dependents, needed)) {
        LogError(KC_HERE(kFunction), Failed(L"EnumDependentServices()"));
        return false;
      }
      // Dependents are stopped one at a time, each reaching STOPPED before the next is asked, and
      // all of them before the service itself.
      for (const auto& dependent : dependents) {
        svc::ScHandle handle =
            svc::OpenService(m_impl->m_scManager, dependent.serviceName, kDependentAccess);
        if (!handle) {
          LogError(KC_HERE(kFunction), Failed(L"OpenService()"));
          return false;
        }
        HandleGuard dependentGuard(handle);
        svc::ServiceStatus dependentStatus;
        if (!svc::ControlService(handle, svc::SERVICE_CONTROL_STOP, dependentStatus)) {
          LogError(KC_HERE(kFunction), Failed(L"ControlService()"));
          return false;
        }
        while (dependentStatus.currentState != svc::SERVICE_STOPPED) {
          plat::clock::SleepFor(kStopPollMs);
          if (!svc::QueryServiceStatus(handle, dependentStatus)) {
            LogError(KC_HERE(kFunction), Failed(L"QueryServiceStatus()"));
            return false;
          }
          if (dependentStatus.currentState == svc::SERVICE_STOPPED) break;
          if (timedOut()) {
            LogError(KC_HERE(kFunction), L"Timeout reached");
            return false;
          }
        }
      }
    }
  }

  // ControlService fills `status`, so a service that reports STOPPED in its answer skips the loop
  // and its 2000 ms sleep.
  if (!svc::ControlService(service, svc::SERVICE_CONTROL_STOP, status)) {
    LogError(KC_HERE(kFunction), Failed(L"ControlService()"));
    return false;
  }
  while (status.currentState != svc::SERVICE_STOPPED) {
    plat::clock::SleepFor(kStopPollMs);
    if (!svc::QueryServiceStatus(service, status)) {
      LogError(KC_HERE(kFunction), Failed(L"QueryServiceStatus()"));
      return false;
    }
    if (status.currentState == svc::SERVICE_STOPPED) break;
    if (timedOut()) {
      LogError(KC_HERE(kFunction), L"Timeout reached");
      return false;
    }
  }
  LogError(KC_HERE(kFunction),
           (boost::wformat(L"Service %1% stopped successfully.") % m_impl->m_serviceName).str());
  return true;
}

}  // namespace KC::ServiceMgr
