/*
 * Runs one service object from the dispatcher's plain function callbacks. RunDispatcher puts the
 * object in g_service, and ServiceMain and HandlerEx read it there to reach Start and Control.
 * Both bracket the subclass's operations with status reports, which go through one record guarded
 * by m_statusLock. The lock is released before each operation is called, so OnStart or OnStop may
 * call GetStatus or ReportStatus without deadlocking.
 */
#include "lib/Service/BaseClass.h"

#include <atomic>

#include "platform/core/Error.h"

namespace KC::Service {

namespace svc = plat::svc;

namespace {

// The program's service while RunDispatcher runs.
std::atomic<BaseClass*> g_service{nullptr};

}  // namespace

BaseClass::BaseClass(const std::wstring& serviceName) : m_serviceName(serviceName) {
  m_status.serviceType = svc::SERVICE_WIN32;
  m_status.currentState = svc::SERVICE_STOPPED;
}

// Empties the slot only if it still holds this object; destroying a second, unregistered object
// leaves the running one reachable.
BaseClass::~BaseClass() {
  BaseClass* self = this;
  g_service.compare_exchange_strong(self, nullptr);
}

bool BaseClass::OnStart(uint32_t) {
  return false;
}
bool BaseClass::OnPause() {
  return false;
}
bool BaseClass::OnContinue() {
  return false;
}
bool BaseClass::OnStop() {
  return false;
}
bool BaseClass::OnDeviceEvent(uint32_t, void*) {
  return false;
}

bool BaseClass::RunDispatcher() {
  BaseClass* none = nullptr;
  // Claims the slot atomically, so of two competing calls just one reaches the dispatcher.
  if (!g_service.compare_exchange_strong(none, this)) {
    plat::SetLastError(svc::err::kServiceAlreadyRunning);
    return false;
  }
  const bool ran = svc::StartServiceCtrlDispatcher({{m_serviceName, &BaseClass::ServiceMain}});
  // Saved before the slot is cleared and set again afterwards, so the caller sees the dispatcher's
  // error.
  const uint32_t error = plat::GetLastError();
  g_service = nullptr;
  plat::SetLastError(error);
  return ran;
}

svc::StatusHandle BaseClass::GetStatusHandle() const {
  std::lock_guard<std::mutex> lock(m_statusLock);
  return m_statusHandle;
}

svc::ServiceStatus BaseClass::GetStatus() const {
  std::lock_guard<std::mutex> lock(m_statusLock);
  return m_status;
}

// The state is stored even without a handle, so GetStatus follows it although the call answers
// false. The lock is held through the report, which keeps reports in the order in which the record
// changed.
bool BaseClass::ReportStatus(uint32_t state) {
  std::lock_guard<std::mutex> lock(m_statusLock);
  m_status.currentState = state;
  if (m_statusHandle == 0) {
    plat::SetLastError(plat::err::kInvalidHandle);
    return false;
  }
  return svc::SetServiceStatus(m_statusHandle, m_status);
}

void BaseClass::SetAccepted(uint32_t accepted) {
  std::lock_guard<std::mutex> lock(m_statusLock);
  m_status.controlsAccepted = accepted;
}

uint32_t BaseClass::ReportCurrent() {
  std::lock_guard<std::mutex> lock(m_statusLock);
  if (m_statusHandle == 0) return plat::err::kInvalidHandle;
  return svc::SetServiceStatus(m_statusHandle, m_status) ? 0 : plat::GetLastError();
}

void BaseClass::ServiceMain(uint32_t, wchar_t**) {
  if (BaseClass* service = g_service.load()) service->Start();
}

uint32_t BaseClass::HandlerEx(uint32_t control, uint32_t eventType, void* eventData,
                              void* context) {
  (void)context;  // registered without one: the handler reaches the static object
  BaseClass* service = g_service.load();
  return service ? service->Control(control, eventType, eventData) : plat::err::kInvalidHandle;
}

void BaseClass::Start() {
  {
    // Wipes what an earlier run left, such as accepted controls, so START_PENDING goes out with
    // none accepted.
    std::lock_guard<std::mutex> lock(m_statusLock);
    m_status = svc::ServiceStatus{};
    m_status.serviceType = svc::SERVICE_WIN32;
    m_status.currentState = svc::SERVICE_STOPPED;
  }
  const svc::StatusHandle handle =
      svc::RegisterServiceCtrlHandlerEx(m_serviceName, &BaseClass::HandlerEx, nullptr);
  if (handle == 0) return;
  {
    std::lock_guard<std::mutex> lock(m_statusLock);
    m_statusHandle = handle;
  }
  ReportStatus(svc::SERVICE_START_PENDING);
  OnStart(0);
  // Set before the RUNNING report, because SetAccepted sends nothing itself; the next report
  // carries the new mask. The stop path clears it before STOPPED for the same reason.
  SetAccepted(svc::SERVICE_ACCEPT_STOP | svc::SERVICE_ACCEPT_SHUTDOWN);
  ReportStatus(svc::SERVICE_RUNNING);
}

uint32_t BaseClass::Control(uint32_t control, uint32_t eventType, void* eventData) {
  switch (control) {
    case svc::SERVICE_CONTROL_STOP:
    case svc::SERVICE_CONTROL_SHUTDOWN:
      ReportStatus(svc::SERVICE_STOP_PENDING);
      OnStop();
      SetAccepted(0);
      ReportStatus(svc::SERVICE_STOPPED);
      return 0;
    case svc::SERVICE_CONTROL_PAUSE:
      ReportStatus(svc::SERVICE_PAUSE_PENDING);
      OnPause();
      ReportStatus(svc::SERVICE_PAUSED);
      break;
    case svc::SERVICE_CONTROL_CONTINUE:
      ReportStatus(svc::SERVICE_START_PENDING);
      OnContinue();
      ReportStatus(svc::SERVICE_RUNNING);
      break;
    case svc::SERVICE_CONTROL_DEVICEEVENT:
      OnDeviceEvent(eventType, eventData);
      break;
    default:
      break;
  }
  return ReportCurrent();
}

}  // namespace KC::Service
