#pragma once
// The reusable base of the family's service programs: it speaks to the
// service control manager (plat::svc) and leaves the service's work to the
// subclass's virtual operations.
//
//   class Module : public KC::Service::BaseClass { ... OnStart, OnStop ... };
//   Module module;
//   return module.RunDispatcher() ? 0 : 1;   // returns when the service has stopped
//
// Status reports, in this order:
//   start: START_PENDING, OnStart(0), STOP and SHUTDOWN accepted, RUNNING;
//   STOP (1) and SHUTDOWN (5): STOP_PENDING, OnStop, nothing accepted, STOPPED;
//   PAUSE: PAUSE_PENDING, OnPause, PAUSED; CONTINUE: START_PENDING,
//   OnContinue, RUNNING (neither arrives, as neither is accepted);
//   every other control (device events through OnDeviceEvent, INTERROGATE,
//   ...): the current status again.
// The status record is type SERVICE_WIN32 (0x30); check point and wait hint
// stay 0.
//
// Threads: the service main function (start) runs on a thread of the
// dispatcher, the control handler (stops and device events) on the thread
// that called RunDispatcher. The status record is guarded; the subclass
// guards its own state between OnStart, OnStop and OnDeviceEvent.
//
// One object is the program's service at a time: the dispatcher's callbacks
// reach it as a static object. The object must outlive RunDispatcher.

#include <cstdint>
#include <mutex>
#include <string>

#include "platform/svc/Service.h"

namespace KC::Service {

class BaseClass {
 public:
  explicit BaseClass(const std::wstring& serviceName);
  virtual ~BaseClass();
  BaseClass(const BaseClass&) = delete;
  BaseClass& operator=(const BaseClass&) = delete;

  // The service's work; the base versions do nothing and answer false.
  virtual bool OnStart(uint32_t argument);
  virtual bool OnPause();
  virtual bool OnContinue();
  virtual bool OnStop();
  // `eventData`: for device-interface events a
  // plat::svc::DevBroadcastDeviceInterface, valid for the call only.
  virtual bool OnDeviceEvent(uint32_t eventType, void* eventData);

  // Connects to the service control manager and runs the service until it
  // has stopped. False (the last error set) when the dispatcher could not
  // start: for instance 1063 for a program not started as a service.
  bool RunDispatcher();

  const std::wstring& GetServiceName() const { return m_serviceName; }
  // 0 until the handler is registered (and always in a console mode).
  plat::svc::StatusHandle GetStatusHandle() const;
  plat::svc::ServiceStatus GetStatus() const;

 protected:
  // Sets the current state and reports the status. False (last error set)
  // when the report failed or there is no status handle.
  bool ReportStatus(uint32_t state);

 private:
  static void ServiceMain(uint32_t argc, wchar_t** argv);
  static uint32_t HandlerEx(uint32_t control, uint32_t eventType, void* eventData, void* context);
  void Start();
  uint32_t Control(uint32_t control, uint32_t eventType, void* eventData);
  void SetAccepted(uint32_t accepted);
  // Reports the current status again: 0 or the error of the report.
  uint32_t ReportCurrent();

  const std::wstring m_serviceName;
  mutable std::mutex m_statusLock;
  plat::svc::ServiceStatus m_status;
  plat::svc::StatusHandle m_statusHandle = 0;
};

}  // namespace KC::Service
