// EnableModemService: starts the modem service when it does not run.
//
// The connection manager starts this program elevated and waits for it; it
// then connects to the service again and so learns the outcome. The program
// reads no arguments and always ends with 0: a service that is not installed
// or does not start is left to the service wrapper's log. Only a missing
// elevation is told on standard error, since nothing else could have been
// tried without it.

#include <cstdio>

#include "lib/Service/ServiceMgr.h"
#include "platform/sys/SysInfo.h"

namespace {

constexpr const wchar_t* kServiceName = L"TarvelModemSvc";

}  // namespace

int main() {
  if (!plat::sys::IsElevated()) {
    std::fprintf(stderr,
                 "EnableModemService: administrator rights are needed to start the modem service "
                 "(TarvelModemSvc); start this program elevated. Nothing was started.\n");
    return 0;
  }
  KC::ServiceMgr::Service service(kServiceName, KC::ServiceMgr::SERVICE_ALL_ACCESS);
  if (!service.IsEnabled()) service.Enable();
  return 0;
}
