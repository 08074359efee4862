#pragma once
// The modem service's module: the service "TarvelModemSvc" on the shell of
// KC::Service::BaseClass.
//
// OnStart ejects a Novatel modem's virtual CD-ROM, starts the service
// thread, registers for device-interface events (when there is a status
// handle: not in the console mode) and writes the CancelAutoplay value.
// The service thread hosts the one Mobile::Manager: it starts its server,
// publishes its port ("Port"), starts the worker, runs the accept loop until
// OnStop ends it, closes the server and deletes the manager (which ends the
// worker). OnStop removes the CancelAutoplay value and the "Port" value,
// unregisters the device events, ends the accept loop, joins the service
// thread and the helper starts. OnDeviceEvent looks at device arrivals: a
// Novatel CD-ROM is ejected; a Huawei CD-ROM or a ZTE MF821 starts the
// AutoPlay-cancel helper "modemsvc_CA" (beside the executable) in the user's
// session.
//
// Guarantees:
//   - the manager pointer is shared under a lock: OnStop ends the accept
//     loop of a manager that exists and is not being deleted, and a service
//     thread that has not reached its accept loop when OnStop comes never
//     enters it; a STOP at any moment after the start ends the service;
//   - "Port" never names a port nobody of ours listens on: it is removed
//     when the server does not start and at stop;
//   - the helper starts on threads of their own (at most kMaxHelperStarts at
//     once; further arrivals meanwhile start nothing), so the control
//     handler never waits for a helper; OnStop interrupts and joins them;
//   - OnStop returns within the worker's bound (every wait of the worker is
//     interruptible) plus the helper start's, whatever either was doing.

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include <boost/thread/thread.hpp>

#include "lib/Service/BaseClass.h"
#include "platform/svc/Service.h"

namespace Mobile {
class Manager;
}

namespace Halvo {

class MBBServiceModule : public KC::Service::BaseClass {
 public:
  static constexpr const wchar_t* kServiceName = L"TarvelModemSvc";
  // The CancelAutoplay value (HKLM, the 64-bit view under WOW64).
  static constexpr const wchar_t* kCancelAutoplayKey =
      L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\explorer\\AutoplayHandlers\\"
      L"CancelAutoplay\\CLSID";
  static constexpr const wchar_t* kCancelAutoplayValue = L"5ABD22FB-BD78-4a93-9D0E-85C9E6EC9F76";
  // The AutoPlay-cancel helper, in the executable's folder.
  static constexpr const wchar_t* kHelperName = L"modemsvc_CA";
  static constexpr size_t kMaxHelperStarts = 4;

  // What an arrival's interface name asks for (first matching row wins;
  // the texts are compared ignoring case).
  enum class ArrivalAction { kNone, kEject, kStartHelper };
  static ArrivalAction ActionFor(const std::wstring& interfaceName);

  MBBServiceModule();
  ~MBBServiceModule() override;

  bool OnStart(uint32_t argument) override;
  bool OnStop() override;
  bool OnDeviceEvent(uint32_t eventType, void* eventData) override;

 private:
  void ServiceThread();
  void StartHelper();
  void JoinHelpers(bool interrupt);

  std::mutex m_lock;  // guards what follows
  std::unique_ptr<boost::thread> m_thread;
  Mobile::Manager* m_manager = nullptr;  // owned by the service thread
  bool m_stopping = false;
  plat::svc::DeviceNotifyHandle m_notify = 0;
  std::list<boost::thread> m_helpers;
};

// Ejects a present Novatel virtual CD-ROM; nothing when there is none.
void EjectNovatelCdrom();

}  // namespace Halvo
