// modemctl: asks the running modem service, as the family's programs do
// (enciphered frames with the family key of $KC_MACHINE).
//
//   modemctl [--port N] REQUEST [ARG...]   sends one request, prints the reply XML
//   modemctl [--port N] events              registers an event port and prints
//                                          every "Event" call until Ctrl-C
//
// The port is the service's "Port" value (HKLM\SOFTWARE\Tarvel\ModemSvc)
// unless --port names one. Arguments are strings, except "true" and
// "false" (booleans), "n:<integer>" (a number), "a:<n>,<n>,..." (an array of
// numbers) and "s:<text>" (a string that would otherwise read as one of
// those). Examples:
//
//   modemctl GetGlobalInfo
//   modemctl EnterPin 1234
//   modemctl ChangeTechnologyPreference n:2
//   modemctl Connect internet user password true true
//   modemctl SendSms +4917012345678 "Hello"
//   modemctl DeleteSmsByIndicies a:1,3
//
// Exit status: 0 with a reply, 1 when the service cannot be reached, 2 for a
// usage error.

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/IPC/IPCSocket.h"
#include "lib/Registry/Registry.h"
#include "lib/System/Exception.h"
#include "lib/XML/Flash.h"
#include "platform/cp/CodePage.h"
#include "platform/signal/Signal.h"

namespace {

constexpr const wchar_t* kServiceKey = L"SOFTWARE\\Tarvel\\ModemSvc";

int Usage() {
  std::fprintf(stderr,
               "usage: modemctl [--port N] REQUEST [ARG...]\n"
               "       modemctl [--port N] events\n"
               "ARG: text, true, false, n:<integer>, a:<n>,<n>,..., s:<text>\n");
  return 2;
}

bool ParseInt(const std::string& text, int32_t& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (*end != '\0' || errno != 0 || v < INT32_MIN || v > INT32_MAX) return false;
  out = static_cast<int32_t>(v);
  return true;
}

bool ParseArgument(const std::string& text, KC::CFlashValue& value) {
  if (text == "true" || text == "false") {
    value = KC::CFlashValue(text == "true");
  } else if (text.rfind("n:", 0) == 0) {
    int32_t n = 0;
    if (!ParseInt(text.substr(2), n)) return false;
    value = KC::CFlashValue(n);
  } else if (text.rfind("a:", 0) == 0) {
    value = KC::CFlashValue(KC::CFlashValue::Array);
    std::string rest = text.substr(2);
    size_t pos = 0;
    while (!rest.empty() && pos <= rest.size()) {
      size_t comma = rest.find(',', pos);
      if (comma == std::string::npos) comma = rest.size();
      int32_t n = 0;
      if (!ParseInt(rest.substr(pos, comma - pos), n)) return false;
      value.AddArrayItem(KC::CFlashValue(n));
      pos = comma + 1;
    }
  } else if (text.rfind("s:", 0) == 0) {
    value = KC::CFlashValue(plat::cp::Wide(text.substr(2)));
  } else {
    value = KC::CFlashValue(plat::cp::Wide(text));
  }
  return true;
}

std::string Send(uint16_t port, const KC::CFlashCall& call) {
  KC::IPC::Socket::Client client(port);
  std::string reply = client.PerformCommand(plat::cp::Utf8(call.GetXML()), true);
  return reply.substr(0, reply.find('\0'));
}

// The event port: prints each call it receives and answers it.
class EventPrinter : public KC::IPC::Socket::Server {
 public:
  EventPrinter() : Server(0) {}
  ~EventPrinter() override { TerminateWaitConnections(); }

  bool HandleRequest(const std::string& request, std::string& reply) override {
    {
      std::lock_guard<std::mutex> lock(m_lock);
      const std::string text = request.substr(0, request.find('\0'));
      std::fwrite(text.data(), 1, text.size(), stdout);
      std::fputc('\n', stdout);
      std::fflush(stdout);
    }
    reply = "<true/>";
    return true;
  }

 private:
  std::mutex m_lock;
};

int Events(uint16_t port) {
  EventPrinter printer;
  if (!printer.StartServer()) {
    std::fprintf(stderr, "modemctl: no event port could be opened\n");
    return 1;
  }
  std::thread loop([&] { printer.WaitConnections(); });
  KC::CFlashCall registration(L"EventRegister");
  registration.AddArgument(KC::CFlashValue(static_cast<int32_t>(printer.GetPort())));
  int status = 0;
  try {
    const std::string reply = Send(port, registration);
    std::fprintf(stderr, "modemctl: event port %u registered: %s (Ctrl-C ends)\n",
                 printer.GetPort(), reply.c_str());
    plat::signal::WaitForStopSignal();
    KC::CFlashCall deregistration(L"EventDeregister");
    deregistration.AddArgument(KC::CFlashValue(static_cast<int32_t>(printer.GetPort())));
    Send(port, deregistration);
  } catch (const KC::Exception&) {
    std::fprintf(stderr, "modemctl: the modem service does not answer on port %u\n", port);
    status = 1;
  }
  printer.TerminateWaitConnections();
  loop.join();
  printer.StopServer();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread: the event mode waits for Ctrl-C itself.
  plat::signal::BlockStopSignals();
  int i = 1;
  uint32_t port = 0;
  if (i + 1 < argc && std::string(argv[i]) == "--port") {
    int32_t n = 0;
    if (!ParseInt(argv[i + 1], n) || n <= 0 || n > 65535) return Usage();
    port = static_cast<uint32_t>(n);
    i += 2;
  }
  if (i >= argc) return Usage();
  if (port == 0) port = KC::Registry::DWORD(KC::Registry::HKLM, kServiceKey, L"Port").Get();
  if (port == 0 || port > 65535) {
    std::fprintf(stderr, "modemctl: the modem service has published no port (is it running?)\n");
    return 1;
  }
  const std::string request = argv[i++];
  if (request == "events") return Events(static_cast<uint16_t>(port));

  KC::CFlashCall call(plat::cp::Wide(request));
  for (; i < argc; ++i) {
    KC::CFlashValue value;
    if (!ParseArgument(argv[i], value)) return Usage();
    call.AddArgument(value);
  }
  try {
    const std::string reply = Send(static_cast<uint16_t>(port), call);
    std::printf("%s\n", reply.c_str());
  } catch (const KC::Exception&) {
    std::fprintf(stderr, "modemctl: the modem service does not answer on port %u\n", port);
    return 1;
  }
  return 0;
}
