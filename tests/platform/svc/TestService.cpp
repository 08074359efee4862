// A small service program for the tests of the service manager. What it does
// is chosen by its registered arguments:
//
//   --log <file>          appends a line for every event ("main <argc> <argv>",
//                         "control <n> <name>", "device ...", "stopped <name>",
//                         "running") to the file
//   --scale <x>           runs its waits at this time scale
//   --checkpoints <n>     reports START_PENDING with check points 1..n, one
//   --interval <ms>       every <ms>, before RUNNING
//   --stuck-start         stays START_PENDING
//   --stop-delay <ms>     on STOP reports STOP_PENDING, and STOPPED <ms> later
//   --no-stop             on STOP reports STOP_PENDING and never stops
//   --exit-early          ends before connecting to the manager
//   --devices             asks for device events of every class
//   -run                  console mode: tells how the dispatcher answered
//                         ("dispatcher <result> <error>") and ends

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock/Clock.h"
#include "platform/core/Error.h"
#include "platform/cp/CodePage.h"
#include "platform/svc/Service.h"

namespace svc = plat::svc;

namespace {

struct Options {
  std::string log;
  int checkpoints = 0;
  int interval = 0;
  bool stuckStart = false;
  int stopDelay = -1;
  bool noStop = false;
  bool devices = false;
} g_options;

svc::StatusHandle g_status = 0;
std::string g_name;  // the service's name, as ServiceMain heard it
svc::ServiceStatus g_current;

void Log(const std::string& line) {
  if (g_options.log.empty()) return;
  int fd = ::open(g_options.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string text = line + "\n";
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

void Report(uint32_t state, uint32_t checkPoint = 0) {
  g_current.serviceType = svc::SERVICE_WIN32_OWN_PROCESS;
  g_current.currentState = state;
  g_current.checkPoint = checkPoint;
  g_current.controlsAccepted =
      state == svc::SERVICE_RUNNING ? svc::SERVICE_ACCEPT_STOP | svc::SERVICE_ACCEPT_SHUTDOWN : 0;
  svc::SetServiceStatus(g_status, g_current);
}

uint32_t Handler(uint32_t control, uint32_t eventType, void* eventData, void*) {
  switch (control) {
    case svc::SERVICE_CONTROL_STOP:
    case svc::SERVICE_CONTROL_SHUTDOWN:
      Log("control " + std::to_string(control) + " " + g_name);
      Report(svc::SERVICE_STOP_PENDING, 1);
      if (g_options.noStop) return 0;
      if (g_options.stopDelay >= 0) {
        std::thread([] {
          plat::clock::SleepFor(static_cast<uint64_t>(g_options.stopDelay));
          Log("stopped " + g_name);
          Report(svc::SERVICE_STOPPED);
        }).detach();
        return 0;
      }
      Log("stopped " + g_name);
      Report(svc::SERVICE_STOPPED);
      return 0;
    case svc::SERVICE_CONTROL_DEVICEEVENT: {
      auto* data = static_cast<svc::DevBroadcastDeviceInterface*>(eventData);
      char guid[64];
      std::snprintf(guid, sizeof guid, "%08X", data ? data->classGuid.Data1 : 0);
      Log("device " + std::to_string(eventType) + " " + guid + " " +
          (data ? plat::cp::Utf8(data->name) + " " + std::to_string(data->size) : "-"));
      return 0;
    }
    case svc::SERVICE_CONTROL_INTERROGATE:
      return 0;
    default:
      Log("control " + std::to_string(control) + " " + g_name);
      return 120;  // ERROR_CALL_NOT_IMPLEMENTED
  }
}

void ServiceMain(uint32_t argc, wchar_t** argv) {
  std::string line = "main " + std::to_string(argc);
  for (uint32_t i = 0; i < argc; ++i) line += " " + plat::cp::Utf8(argv[i]);
  Log(line);
  g_name = plat::cp::Utf8(argv[0]);
  g_status = svc::RegisterServiceCtrlHandlerEx(argv[0], Handler, nullptr);
  if (!g_status) {
    Log("register failed " + std::to_string(plat::GetLastError()));
    return;
  }
  Report(svc::SERVICE_START_PENDING);
  if (g_options.devices) {
    if (!svc::RegisterDeviceNotification(
            g_status, plat::Guid{},
            svc::DEVICE_NOTIFY_SERVICE_HANDLE | svc::DEVICE_NOTIFY_ALL_INTERFACE_CLASSES))
      Log("device registration failed " + std::to_string(plat::GetLastError()));
  }
  if (g_options.stuckStart) return;
  for (int i = 1; i <= g_options.checkpoints; ++i) {
    plat::clock::SleepFor(static_cast<uint64_t>(g_options.interval));
    Report(svc::SERVICE_START_PENDING, static_cast<uint32_t>(i));
  }
  Report(svc::SERVICE_RUNNING);
  Log("running");
}

}  // namespace

int main(int argc, char** argv) {
  bool console = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--log")
      g_options.log = next();
    else if (a == "--scale")
      plat::test::SetTimeScale(std::atof(next().c_str()));
    else if (a == "--checkpoints")
      g_options.checkpoints = std::atoi(next().c_str());
    else if (a == "--interval")
      g_options.interval = std::atoi(next().c_str());
    else if (a == "--stuck-start")
      g_options.stuckStart = true;
    else if (a == "--stop-delay")
      g_options.stopDelay = std::atoi(next().c_str());
    else if (a == "--no-stop")
      g_options.noStop = true;
    else if (a == "--devices")
      g_options.devices = true;
    else if (a == "--exit-early")
      return 3;
    else if (a == "-run")
      console = true;
  }
  std::vector<svc::ServiceTableEntry> table{{L"TestService", ServiceMain}};
  bool ok = svc::StartServiceCtrlDispatcher(table);
  if (console) {
    uint32_t e = plat::GetLastError();
    svc::StatusHandle h = svc::RegisterServiceCtrlHandlerEx(L"TestService", Handler, nullptr);
    std::printf("dispatcher %d %u handler %lu %u\n", ok ? 1 : 0, e, static_cast<unsigned long>(h),
                plat::GetLastError());
    return 0;
  }
  return ok ? 0 : 1;
}
