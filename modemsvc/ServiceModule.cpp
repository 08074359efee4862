#define KC_SOURCE_FILE L"..\\..\\modemsvc\\ServiceModule"
#include "modemsvc/ServiceModule.h"

#include <boost/algorithm/string/predicate.hpp>

#include "lib/Com/COM.h"
#include "lib/Device/Device.h"
#include "lib/File/File.h"
#include "lib/Logging/Logger.h"
#include "lib/Process/Process.h"
#include "lib/Registry/Registry.h"
#include "lib/System/Exception.h"
#include "modemsvc/Manager.h"
#include "modemsvc/Worker.h"

namespace Halvo {

namespace {

namespace svc = plat::svc;

// GUID_DEVINTERFACE_CDROM {53F56308-B6BF-11D0-94F2-00A0C91EFB8B}.
const KC::GUID kCdromInterface{
    0x53F56308, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
constexpr const wchar_t* kNovatelCdromId = L"USBSTOR\\\\CDROM&VEN_NVTL&PROD_MASS_STORAGE(.*)";

KC::Logging::Logger& Log() {
  static KC::Logging::Logger logger;
  return logger;
}

KC::Registry::String CancelAutoplay() {
  return KC::Registry::String(KC::Registry::HKLM, MBBServiceModule::kCancelAutoplayKey,
                              MBBServiceModule::kCancelAutoplayValue,
                              KC::Registry::kView64UnderWow64);
}

// Starts a program of the family in the user's session; its output and exit
// code are not looked at.
void StartAsUser(const std::wstring& path, const std::wstring& arguments) {
  uint32_t exitCode = 0;
  KC::Process::ExecuteFileAsCurrentUser(path, arguments, exitCode);
}

}  // namespace

void EjectNovatelCdrom() {
  try {
    KC::Device::Device cdrom(kCdromInterface, kCdromInterface, KC::Device::FindPresent,
                             KC::Device::MatchInstanceIdRegex, kNovatelCdromId);
    cdrom.Eject();
  } catch (const KC::Exception&) {
    // No Novatel CD-ROM: nothing to eject.
  }
}

MBBServiceModule::ArrivalAction MBBServiceModule::ActionFor(const std::wstring& name) {
  static const struct {
    const wchar_t* text;
    ArrivalAction action;
  } kRows[] = {
      {L"USBSTOR#CdRom&Ven_NVTL&Prod_Mass_Storage", ArrivalAction::kEject},
      {L"USBSTOR#CdRom&Ven_HUAWEI&Prod_Mass_Storage", ArrivalAction::kStartHelper},
      {L"USB#VID_19D2&PID_0167#MF821DTLAS", ArrivalAction::kStartHelper},
  };
  for (const auto& row : kRows)
    if (boost::algorithm::icontains(name, row.text)) return row.action;
  return ArrivalAction::kNone;
}

MBBServiceModule::MBBServiceModule() : KC::Service::BaseClass(kServiceName) {}

MBBServiceModule::~MBBServiceModule() {
  // The program ends without a stop only when it is killed; a module that
  // still runs is stopped here rather than leaving threads behind.
  bool running;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    running = m_thread != nullptr;
  }
  if (running) OnStop();
}

bool MBBServiceModule::OnStart(uint32_t) {
  EjectNovatelCdrom();
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_stopping = false;
    m_thread = std::make_unique<boost::thread>([this] { ServiceThread(); });
  }
  if (svc::StatusHandle handle = GetStatusHandle()) {
    svc::DeviceNotifyHandle notify = svc::RegisterDeviceNotification(
        handle, KC::GUID{},
        svc::DEVICE_NOTIFY_SERVICE_HANDLE | svc::DEVICE_NOTIFY_ALL_INTERFACE_CLASSES);
    std::lock_guard<std::mutex> lock(m_lock);
    m_notify = notify;
  }
  CancelAutoplay().Set(L"");
  return true;
}

bool MBBServiceModule::OnStop() {
  CancelAutoplay().RemoveValue();
  std::unique_ptr<boost::thread> thread;
  svc::DeviceNotifyHandle notify;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    notify = m_notify;
    m_notify = 0;
  }
  if (notify) svc::UnregisterDeviceNotification(notify);
  {
    // Under the lock the manager is not deleted meanwhile, and a service
    // thread that has not come to its accept loop sees m_stopping first.
    std::lock_guard<std::mutex> lock(m_lock);
    m_stopping = true;
    thread = std::move(m_thread);
    if (thread) thread->interrupt();
    if (m_manager) m_manager->TerminateWaitConnections();
  }
  if (thread) thread->join();
  JoinHelpers(true);
  return true;
}

bool MBBServiceModule::OnDeviceEvent(uint32_t eventType, void* eventData) {
  if (eventType != svc::DBT_DEVICEARRIVAL || eventData == nullptr) return true;
  const auto& data = *static_cast<const svc::DevBroadcastDeviceInterface*>(eventData);
  switch (ActionFor(data.name)) {
    case ArrivalAction::kEject:
      EjectNovatelCdrom();
      break;
    case ArrivalAction::kStartHelper:
      StartHelper();
      break;
    case ArrivalAction::kNone:
      break;
  }
  return true;
}

void MBBServiceModule::StartHelper() {
  JoinHelpers(false);
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_stopping) return;
  if (m_helpers.size() >= kMaxHelperStarts) {
    Log().TraceCoreWarning(KC_HERE(L"Halvo::MBBServiceModule::OnDeviceEvent"),
                           L"The AutoPlay-cancel helper is being started already.");
    return;
  }
  const std::wstring path = KC::File::GetExecutableDirectory() + L"/" + kHelperName;
  m_helpers.emplace_back([path] {
    try {
      StartAsUser(path, L"");
    } catch (const boost::thread_interrupted&) {
    }
  });
}

void MBBServiceModule::JoinHelpers(bool interrupt) {
  std::list<boost::thread> done;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    for (auto it = m_helpers.begin(); it != m_helpers.end();) {
      if (interrupt) it->interrupt();
      auto next = std::next(it);
      if (interrupt || it->try_join_for(boost::chrono::milliseconds(0)))
        done.splice(done.end(), m_helpers, it);
      it = next;
    }
  }
  for (auto& t : done)
    if (t.joinable()) t.join();
}

void MBBServiceModule::ServiceThread() {
  std::wstring registryRoot;
  std::unique_ptr<KC::COM::Init> com;  // the thread's apartment, for its whole life
  std::unique_ptr<Mobile::Manager> manager;
  try {
    com = std::make_unique<KC::COM::Init>(KC::COM::COINIT_MULTITHREADED);
    manager = std::make_unique<Mobile::Manager>(0);
    registryRoot = manager->GetRegistryRoot();
    {
      std::lock_guard<std::mutex> lock(m_lock);
      if (m_stopping) throw boost::thread_interrupted();
      m_manager = manager.get();
    }
    if (manager->StartServer()) {
      manager->PublishPort();
      Mobile::WorkerSettings settings;
      settings.launch = StartAsUser;
      Mobile::StartWorker(*manager, settings);
      boost::this_thread::interruption_point();
      {
        // A stop that came before this point is never waited for: the loop
        // would not be ended again.
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_stopping) throw boost::thread_interrupted();
      }
      manager->WaitConnections();
    } else {
      Log().TraceCoreError(KC_HERE(L"Halvo::MBBServiceModule::ServiceThread"),
                           L"The server did not start; the service serves no requests.");
    }
  } catch (const boost::thread_interrupted&) {
  } catch (const std::exception&) {
    Log().TraceCoreError(KC_HERE(L"Halvo::MBBServiceModule::ServiceThread"),
                         L"The service thread ended on an exception.");
  }
  // Deleting the manager joins its threads; that must not be interrupted.
  boost::this_thread::disable_interruption noInterruption;
  if (manager) {
    manager->StopServer();
    // No port of ours is listening now: a stale "Port" would lead clients to
    // whoever binds it next.
    KC::Registry::DWORD(KC::Registry::HKLM, registryRoot, L"Port").RemoveValue();
  }
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_manager = nullptr;
  }
  manager.reset();
}

}  // namespace Halvo
