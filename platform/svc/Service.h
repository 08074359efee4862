#pragma once
// The service control manager of the simulated machine, and the service side
// through which a service program hears its controls and reports its status.
//
// Manager side (any program of the family):
//   OpenSCManager / OpenService / CreateService / DeleteService /
//   ChangeServiceConfig / QueryServiceConfig / StartService / ControlService /
//   QueryServiceStatus(Ex) / EnumDependentServices / CloseServiceHandle,
// with the Windows meanings, access rights and error numbers.
//
// Service side (the service program):
//   StartServiceCtrlDispatcher / RegisterServiceCtrlHandlerEx /
//   SetServiceStatus / RegisterDeviceNotification /
//   UnregisterDeviceNotification.
//
// The store (machine folder):
//   services/<key>.ini         one record per installed service (UTF-8
//                              "key=value" lines: name, displayName, kind,
//                              serviceType, startType, errorControl, program,
//                              arg (repeated, in order), dependency
//                              (repeated), deletePending); folder 0700, files
//                              0600. <key> is the name with ASCII letters
//                              lowered and every byte outside [a-z0-9._-]
//                              written as %XX, so names compare without
//                              regard to ASCII case, as on Windows.
//   services/.lock             taken (flock) by every change of the store
//   run/services/<key>.state   the service's reported status, its process
//                              id, its start arguments and its device
//                              notifications (same format)
//   run/services/<key>.lock    held by the service's process for its life
//                              (an open-file-description lock, inherited
//                              through the process start): its being free
//                              means the process has gone
//   run/services/c-<hash>.sock the control socket of the running service
//                              (Unix stream socket, mode 0600, folder 0700)
//
// Rights. The store is written only through this interface, by an elevated
// caller (plat::sys::IsElevated of the machine's profile): OpenSCManager with
// more than SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE |
// SC_MANAGER_QUERY_LOCK_STATUS | READ_CONTROL, and OpenService/CreateService
// with more than SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS |
// SERVICE_ENUMERATE_DEPENDENTS | SERVICE_INTERROGATE |
// SERVICE_USER_DEFINED_CONTROL | READ_CONTROL, answer 5 unless the caller is
// elevated. A record file that is not owned by the process's user (or root)
// or that others may write is ignored, as if the service did not exist.
//
// Only the family's own programs can be registered: CreateService and
// ChangeServiceConfig refuse (5) a program that is not an absolute path to a
// regular, executable file, that others may write, or whose real path (links
// resolved) lies outside the machine's program-files folders ("Program Files"
// and "Program Files (x86)" of the system drive) and the build's bin folder.
// StartService checks the program again and runs the checked real path.
//
// Processes. StartService starts the program directly (posix_spawn) in a new
// session with stdin on /dev/null, stdout and stderr appended to
// run/services/<key>.out (never the starter's streams), its folder as working folder, the
// caller's environment without KC_SERVICE_*, LD_PRELOAD, LD_LIBRARY_PATH and
// LD_AUDIT, plus KC_MACHINE (this machine folder), KC_SERVICE_NAME and
// KC_SERVICE_LOCK_FD. Its command line is the program and the registered
// arguments; the arguments of StartService reach ServiceMain (after the
// service name), as on Windows. Dependencies are started first (and waited
// for). StartService returns once the program's dispatcher has connected:
// the state is then START_PENDING or later. The state follows the process:
// once it has gone, the service is SERVICE_STOPPED, with win32ExitCode 1067
// (ERROR_PROCESS_ABORTED) when it had not reported itself stopped.
//
// Waits. Waits for a dependency to start are polls on the scaled clock
// (plat::clock). Waits for the other process itself (its dispatcher to
// connect, its handler to answer a control) last at most 30 s of scaled time
// but never less than 5 s of real time, since the other process runs in real
// time. All waits are Boost interruption points.
//
// A program started outside the manager (a console mode) gets false and
// 1063 (ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) from
// StartServiceCtrlDispatcher, as on Windows, and runs its work without
// status reports or controls.
//
// Faults honoured (plat::test::FailNext): "svc.OpenSCManager",
// "svc.OpenService", "svc.CreateService", "svc.StartService",
// "svc.ControlService", "svc.QueryServiceStatus", "svc.EnumDependentServices",
// "svc.StartServiceCtrlDispatcher", "svc.SetServiceStatus" (the call fails
// with the armed code and does nothing else).

#include <cstdint>
#include <string>
#include <vector>

#include "platform/core/Guid.h"

namespace plat::svc {

// Handles of the manager side (0 = none).
using ScHandle = uintptr_t;
// The service side's status handle (0 = none).
using StatusHandle = uintptr_t;
// A device-notification registration (0 = none).
using DeviceNotifyHandle = uintptr_t;

// Access rights of the manager.
constexpr uint32_t SC_MANAGER_CONNECT = 0x0001;
constexpr uint32_t SC_MANAGER_CREATE_SERVICE = 0x0002;
constexpr uint32_t SC_MANAGER_ENUMERATE_SERVICE = 0x0004;
constexpr uint32_t SC_MANAGER_LOCK = 0x0008;
constexpr uint32_t SC_MANAGER_QUERY_LOCK_STATUS = 0x0010;
constexpr uint32_t SC_MANAGER_MODIFY_BOOT_CONFIG = 0x0020;
constexpr uint32_t SC_MANAGER_ALL_ACCESS = 0xF003F;

// Access rights of a service.
constexpr uint32_t SERVICE_QUERY_CONFIG = 0x0001;
constexpr uint32_t SERVICE_CHANGE_CONFIG = 0x0002;
constexpr uint32_t SERVICE_QUERY_STATUS = 0x0004;
constexpr uint32_t SERVICE_ENUMERATE_DEPENDENTS = 0x0008;
constexpr uint32_t SERVICE_START = 0x0010;
constexpr uint32_t SERVICE_STOP = 0x0020;
constexpr uint32_t SERVICE_PAUSE_CONTINUE = 0x0040;
constexpr uint32_t SERVICE_INTERROGATE = 0x0080;
constexpr uint32_t SERVICE_USER_DEFINED_CONTROL = 0x0100;
constexpr uint32_t DELETE = 0x00010000;
constexpr uint32_t READ_CONTROL = 0x00020000;
constexpr uint32_t SERVICE_ALL_ACCESS = 0xF01FF;

// Service types.
constexpr uint32_t SERVICE_WIN32_OWN_PROCESS = 0x10;
constexpr uint32_t SERVICE_WIN32_SHARE_PROCESS = 0x20;
constexpr uint32_t SERVICE_WIN32 = 0x30;
constexpr uint32_t SERVICE_INTERACTIVE_PROCESS = 0x100;

// Start types.
constexpr uint32_t SERVICE_BOOT_START = 0;
constexpr uint32_t SERVICE_SYSTEM_START = 1;
constexpr uint32_t SERVICE_AUTO_START = 2;
constexpr uint32_t SERVICE_DEMAND_START = 3;
constexpr uint32_t SERVICE_DISABLED = 4;
// ChangeServiceConfig: leave the value as it is.
constexpr uint32_t SERVICE_NO_CHANGE = 0xFFFFFFFF;

// Error control.
constexpr uint32_t SERVICE_ERROR_IGNORE = 0;
constexpr uint32_t SERVICE_ERROR_NORMAL = 1;

// States.
constexpr uint32_t SERVICE_STOPPED = 1;
constexpr uint32_t SERVICE_START_PENDING = 2;
constexpr uint32_t SERVICE_STOP_PENDING = 3;
constexpr uint32_t SERVICE_RUNNING = 4;
constexpr uint32_t SERVICE_CONTINUE_PENDING = 5;
constexpr uint32_t SERVICE_PAUSE_PENDING = 6;
constexpr uint32_t SERVICE_PAUSED = 7;

// Controls.
constexpr uint32_t SERVICE_CONTROL_STOP = 1;
constexpr uint32_t SERVICE_CONTROL_PAUSE = 2;
constexpr uint32_t SERVICE_CONTROL_CONTINUE = 3;
constexpr uint32_t SERVICE_CONTROL_INTERROGATE = 4;
constexpr uint32_t SERVICE_CONTROL_SHUTDOWN = 5;
constexpr uint32_t SERVICE_CONTROL_DEVICEEVENT = 11;

// Controls accepted.
constexpr uint32_t SERVICE_ACCEPT_STOP = 0x01;
constexpr uint32_t SERVICE_ACCEPT_PAUSE_CONTINUE = 0x02;
constexpr uint32_t SERVICE_ACCEPT_SHUTDOWN = 0x04;

// EnumDependentServices state filter.
constexpr uint32_t SERVICE_ACTIVE = 1;
constexpr uint32_t SERVICE_INACTIVE = 2;
constexpr uint32_t SERVICE_STATE_ALL = 3;

// Device notifications.
constexpr uint32_t DEVICE_NOTIFY_WINDOW_HANDLE = 0;
constexpr uint32_t DEVICE_NOTIFY_SERVICE_HANDLE = 1;
constexpr uint32_t DEVICE_NOTIFY_ALL_INTERFACE_CLASSES = 4;
constexpr uint32_t DBT_DEVTYP_DEVICEINTERFACE = 5;
constexpr uint32_t DBT_DEVICEARRIVAL = 0x8000;
constexpr uint32_t DBT_DEVICEREMOVECOMPLETE = 0x8004;

// Error numbers of the manager beyond platform/core/Error.h.
namespace err {
constexpr uint32_t kInvalidName = 123;                // ERROR_INVALID_NAME
constexpr uint32_t kDependentServicesRunning = 1051;  // ERROR_DEPENDENT_SERVICES_RUNNING
constexpr uint32_t kInvalidServiceControl = 1052;     // ERROR_INVALID_SERVICE_CONTROL
constexpr uint32_t kServiceRequestTimeout = 1053;     // ERROR_SERVICE_REQUEST_TIMEOUT
constexpr uint32_t kServiceAlreadyRunning = 1056;     // ERROR_SERVICE_ALREADY_RUNNING
constexpr uint32_t kServiceDisabled = 1058;           // ERROR_SERVICE_DISABLED
constexpr uint32_t kCircularDependency = 1059;        // ERROR_CIRCULAR_DEPENDENCY
constexpr uint32_t kServiceDoesNotExist = 1060;       // ERROR_SERVICE_DOES_NOT_EXIST
constexpr uint32_t kServiceCannotAcceptCtrl = 1061;   // ERROR_SERVICE_CANNOT_ACCEPT_CTRL
constexpr uint32_t kServiceNotActive = 1062;          // ERROR_SERVICE_NOT_ACTIVE
constexpr uint32_t kFailedServiceControllerConnect = 1063;
constexpr uint32_t kProcessAborted = 1067;            // ERROR_PROCESS_ABORTED
constexpr uint32_t kServiceDependencyFail = 1068;     // ERROR_SERVICE_DEPENDENCY_FAIL
constexpr uint32_t kServiceMarkedForDelete = 1072;    // ERROR_SERVICE_MARKED_FOR_DELETE
constexpr uint32_t kServiceExists = 1073;             // ERROR_SERVICE_EXISTS
constexpr uint32_t kServiceDependencyDeleted = 1075;  // ERROR_SERVICE_DEPENDENCY_DELETED
constexpr uint32_t kDuplicateServiceName = 1078;      // ERROR_DUPLICATE_SERVICE_NAME
constexpr uint32_t kServiceNotInExe = 1083;           // ERROR_SERVICE_NOT_IN_EXE
}  // namespace err

// SERVICE_STATUS.
struct ServiceStatus {
  uint32_t serviceType = 0;
  uint32_t currentState = 0;
  uint32_t controlsAccepted = 0;
  uint32_t win32ExitCode = 0;
  uint32_t serviceSpecificExitCode = 0;
  uint32_t checkPoint = 0;
  uint32_t waitHint = 0;
};

// SERVICE_STATUS_PROCESS: the status and the service's process id (0 while
// it has none).
struct ServiceStatusProcess {
  ServiceStatus status;
  uint32_t processId = 0;
  uint32_t serviceFlags = 0;
};

// ENUM_SERVICE_STATUS.
struct EnumServiceStatus {
  std::wstring serviceName;
  std::wstring displayName;
  ServiceStatus status;
};

// A service's configuration (QUERY_SERVICE_CONFIG, with the program and its
// arguments apart instead of one command line).
struct ServiceConfig {
  std::wstring name;
  std::wstring displayName;  // empty: the name
  uint32_t serviceType = SERVICE_WIN32_OWN_PROCESS;
  uint32_t startType = SERVICE_DEMAND_START;
  uint32_t errorControl = SERVICE_ERROR_NORMAL;
  std::wstring program;                    // absolute path
  std::vector<std::wstring> arguments;     // the program's command-line arguments
  std::vector<std::wstring> dependencies;  // names of services started first
};

// What ChangeServiceConfig changes: each field that is set.
struct ServiceConfigChange {
  uint32_t serviceType = SERVICE_NO_CHANGE;
  uint32_t startType = SERVICE_NO_CHANGE;
  uint32_t errorControl = SERVICE_NO_CHANGE;
  bool changeProgram = false;  // program and arguments
  std::wstring program;
  std::vector<std::wstring> arguments;
  bool changeDependencies = false;
  std::vector<std::wstring> dependencies;
  bool changeDisplayName = false;
  std::wstring displayName;
};

// ---- manager side ----------------------------------------------------------
// Every call answers false (or 0) and leaves the error number as the thread's
// last error (plat::GetLastError) when it fails.

// Opens the manager of the local machine (`machine` empty; any other name
// answers 1722, RPC_S_SERVER_UNAVAILABLE).
ScHandle OpenSCManager(const std::wstring& machine, uint32_t access);
// Opens an installed service by name (any letter case). 1060 when there is
// none, 5 when the access asks for more than the caller may have.
ScHandle OpenService(ScHandle manager, const std::wstring& name, uint32_t access);
// Registers a service (the manager handle needs SC_MANAGER_CREATE_SERVICE):
// 1073 when the name is taken, 1078 when the display name is another's name
// or display name, 123 for an unusable name (empty, longer than 256
// characters, "/", "\" or a control character), 5 for a program that is not
// one of the family's (above), 1059 for a dependency cycle, 87 for an
// unknown service or start type.
ScHandle CreateService(ScHandle manager, const ServiceConfig& config, uint32_t access);
// The check CreateService makes of a program: 0 when `program` is one of the
// family's programs (above), else 87 (not an absolute path), 2 (missing) or
// 5. Other services of the family that run programs they are told of use it.
uint32_t CheckFamilyProgram(const std::wstring& program);
// Marks the service for deletion (DELETE); the record goes at once when the
// service is stopped, else when it has stopped. 1072 when already marked.
bool DeleteService(ScHandle service);
bool ChangeServiceConfig(ScHandle service, const ServiceConfigChange& change);
bool QueryServiceConfig(ScHandle service, ServiceConfig& config);
bool CloseServiceHandle(ScHandle handle);

// Starts the service (SERVICE_START) and its dependencies. 1056 when it runs
// already, 1058 when it is disabled, 1068 when a dependency does not start,
// 1075 when a dependency is not installed, 1053 when the program ends or
// does not connect its dispatcher in time, 1072 when marked for deletion.
bool StartService(ScHandle service, const std::vector<std::wstring>& args);
// Sends a control: STOP needs SERVICE_STOP, PAUSE and CONTINUE
// SERVICE_PAUSE_CONTINUE, INTERROGATE SERVICE_INTERROGATE, 128..255
// SERVICE_USER_DEFINED_CONTROL; other codes answer 87. 1062 when the service
// is not running, 1061 while it starts or stops, 1052 when it does not
// accept the control, 1051 when a STOP finds running dependents, 1053 when
// its handler does not answer in time; a non-zero answer of the handler is
// the error. `status` receives the status after the control whenever the
// service could be read.
bool ControlService(ScHandle service, uint32_t control, ServiceStatus& status);
bool QueryServiceStatus(ScHandle service, ServiceStatus& status);
bool QueryServiceStatusEx(ScHandle service, ServiceStatusProcess& status);
// The services that depend on this one, directly or not, whose state matches
// the filter (SERVICE_ACTIVE: not stopped), in the order in which they can be
// stopped (a dependent before what it depends on). As on Windows the caller
// gives a buffer size in bytes: when the entries do not fit, the call answers
// false with 234 (ERROR_MORE_DATA) and `bytesNeeded`; with no entries it
// succeeds whatever the size. An entry takes 36 bytes plus its two names as
// UTF-16 with their terminators.
bool EnumDependentServices(ScHandle service, uint32_t stateFilter, uint32_t bufferSize,
                           std::vector<EnumServiceStatus>& services, uint32_t& bytesNeeded);

// Sends a device-interface event (DBT_DEVICEARRIVAL, ...) to every running
// service that registered for device notifications of that class (or of
// all classes), as the PnP manager does through the service control
// manager. Answers how many services took it. The machine model's own
// device changes (plat::model) reach a registered service by themselves:
// while it has a registration, its dispatcher follows the model and hands
// each arrival (a node present or enabled) and removal (gone or disabled)
// of an interface of a wanted class to the handler, on the dispatcher's
// thread, with the interface's path as the name.
int BroadcastDeviceInterfaceEvent(uint32_t eventType, const Guid& classGuid,
                                  const std::wstring& deviceName);

// ---- service side ----------------------------------------------------------

// The service's main function: argv[0] is the service name, the arguments of
// StartService follow.
using ServiceMainFunction = void (*)(uint32_t argc, wchar_t** argv);
struct ServiceTableEntry {
  std::wstring serviceName;
  ServiceMainFunction serviceMain = nullptr;
};

// DEV_BROADCAST_DEVICEINTERFACE: the event data of a device-interface event
// (the handler's eventData points at one for the duration of the call).
struct DevBroadcastDeviceInterface {
  uint32_t size = 0;
  uint32_t deviceType = DBT_DEVTYP_DEVICEINTERFACE;
  uint32_t reserved = 0;
  Guid classGuid{};
  std::wstring name;
};

// The control handler: runs on the dispatcher's thread (the thread that
// called StartServiceCtrlDispatcher). Answers 0 (NO_ERROR) or an error
// number, which ControlService hands to its caller.
using HandlerEx = uint32_t (*)(uint32_t control, uint32_t eventType, void* eventData,
                               void* context);

// Connects the program to the manager and runs its service: starts the
// table's first entry's main function on a new thread (the program runs one
// own-process service) and dispatches controls on the calling thread until
// the service reports SERVICE_STOPPED (or its main function returns without
// registering a handler); then waits for the main function and answers
// true. False with 1063 when the program was not started by the manager,
// 87 for an empty table, 1056 when called a second time.
bool StartServiceCtrlDispatcher(const std::vector<ServiceTableEntry>& table);
// Registers the service's control handler; 1063 outside the dispatcher, 1083
// for a name that is neither the table's nor the service's.
StatusHandle RegisterServiceCtrlHandlerEx(const std::wstring& serviceName, HandlerEx handler,
                                          void* context);
// Reports the status (6 for an unknown handle, 87 for a state outside 1..7).
bool SetServiceStatus(StatusHandle handle, const ServiceStatus& status);
// Asks for device-interface events on the service's status handle: `flags`
// must hold DEVICE_NOTIFY_SERVICE_HANDLE (87 otherwise); with
// DEVICE_NOTIFY_ALL_INTERFACE_CLASSES every class, else only `classGuid`.
DeviceNotifyHandle RegisterDeviceNotification(StatusHandle recipient, const Guid& classGuid,
                                              uint32_t flags);
bool UnregisterDeviceNotification(DeviceNotifyHandle handle);

}  // namespace plat::svc

namespace plat::test {
// A Windows service without a program of the family (such as "Wlansvc"): it
// starts and stops at once when asked. Creates or replaces the record; needs
// no elevation (it sets the scene).
void SetSystemService(const std::wstring& name, const std::wstring& displayName, bool running);
// The services the manager started from this process whose processes have
// not been collected yet (for clean-up in tests).
std::vector<int> ServiceProcesses();
// The status reports (SetServiceStatus) of the service's latest run, oldest
// first; the newest 64 are kept.
std::vector<plat::svc::ServiceStatus> StatusReports(const std::wstring& name);
}  // namespace plat::test
