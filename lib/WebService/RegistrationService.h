#pragma once
// The client of the registration service KLAS: registers the installation
// once and answers the installation identifier that every later request to
// every service carries. Created with its endpoint for one registration,
// used on one thread, then destroyed.

#include <string>

#include "lib/Logging/Logger.h"
#include "lib/WebService/Proxies.h"

namespace KLAS {

class RegistrationService {
 public:
  // Sets the proxy up with the transport and points it at the endpoint.
  explicit RegistrationService(std::string endpoint);
  RegistrationService(const RegistrationService&) = delete;
  RegistrationService& operator=(const RegistrationService&) = delete;

  // One call of the proxy's Register. True exactly when the code (in
  // `error`: 0, 29 not sent, the SOAP Fault codes, an HTTP status) is 0; the
  // identifier is then response.RegisterResult (empty when the service left
  // it out). Logs "Register...", a warning with the code and the fault text
  // on failure, and "Register complete.". Throws only the thread's
  // interruption.
  bool Register(_KLAS__Register& request, _KLAS__RegisterResponse& response, int& error);

 private:
  KLASSoap12Proxy m_proxy;
  std::string m_endpoint;
  KC::Logging::Logger m_logger;
};

}  // namespace KLAS
