#pragma once
// One Windows service, opened by name through the service control manager:
// start it, stop it (with the services that depend on it) and tell whether
// it runs.
//
//   KC::ServiceMgr::Service service(L"TarvelModemSvc", KC::ServiceMgr::SERVICE_ALL_ACCESS);
//   if (!service.IsEnabled()) service.Enable();
//
// Nothing throws: every failure is one log entry (Trace, Error, Core) and a
// false answer. The waits (Enable: 200 ms polls, given up after 2 s without
// progress of the check point; Disable: 2 s polls, 10 s in all) run on the
// platform's clock and are Boost interruption points: an interrupted caller
// leaves with boost::thread_interrupted, every handle closed. Objects are
// not shared between threads.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/svc/Service.h"

namespace KC::ServiceMgr {

using plat::svc::SERVICE_ALL_ACCESS;
using plat::svc::SERVICE_QUERY_STATUS;
using plat::svc::SERVICE_START;
using plat::svc::SERVICE_STOP;

namespace Impl {
// The opened service: its name and the manager and service handles, closed
// when the record goes.
class Service {
 public:
  Service() = default;
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Opens the manager (SC_MANAGER_CONNECT) and the service with `access`;
  // failures are logged and leave the handles empty.
  void Construct(const std::wstring& serviceName, uint32_t access);

  std::wstring m_serviceName;
  plat::svc::ScHandle m_scManager = 0;
  plat::svc::ScHandle m_service = 0;
};
}  // namespace Impl

class Service {
 public:
  // Opens the service; never throws (a failure is logged and makes the
  // later operations fail).
  Service(const std::wstring& serviceName, uint32_t desiredAccess);
  virtual ~Service();

  // Starts the service and waits while it starts; true when it runs. A
  // service that runs already answers false (its start fails).
  virtual bool Enable();
  // Stops the service, its running dependents first when asked; true when it
  // is stopped.
  virtual bool Disable(bool stopDependents);
  // True when the service runs.
  bool IsEnabled();

 private:
  std::shared_ptr<Impl::Service> m_impl;
};

}  // namespace KC::ServiceMgr
