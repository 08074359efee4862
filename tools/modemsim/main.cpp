// modemsim: a simulated modem on a pseudo-terminal, for a person to talk to
// (or a program under test to drive) by hand.
//
//   modemsim [--port COM7] [--family NAME] [--description TEXT] [--cdrom] [--no-publish]
//            [--state FILE]
//
// --family plays a modem family as a whole (huawei, sonyericsson, option,
// novatel, zte, zte-ndis; see PlayFamily in ModemSim.h): its commands and
// the port names detection looks for.
// It prints "port: COMn" and "tty: /dev/pts/N", publishes the port in the
// machine model of $KC_MACHINE (unless --no-publish) and answers AT commands
// until SIGINT or SIGTERM. Talk to it with
//   socat - /dev/pts/N,raw,echo=0,crlf
// or picocom. After the "> " prompt of AT+CMGW / AT+CMGS, end the PDU with
// Ctrl-Z (in a terminal: Ctrl-V Ctrl-Z) or cancel with ESC.
//
// The state file holds "key = value" lines (see ApplyStateText in
// ModemSim.h), for example "sim = pin" or "scan = Other,Oth,26202,2,1".

#include <signal.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "platform/cp/CodePage.h"
#include "tools/modemsim/ModemSim.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: modemsim [--port COMn] [--family NAME] [--description TEXT] [--cdrom] "
               "[--no-publish] [--state FILE]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  kc::modemsim::Options options;
  std::string family = "generic";
  std::wstring description;
  std::string statePath;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (a == "--port" && hasValue) {
      options.portName = plat::cp::Wide(argv[++i]);
    } else if (a == "--family" && hasValue) {
      family = argv[++i];
    } else if (a == "--description" && hasValue) {
      description = plat::cp::Wide(argv[++i]);
    } else if (a == "--no-publish") {
      options.publish = false;
    } else if (a == "--cdrom") {
      options.cdrom = true;
    } else if (a == "--state" && hasValue) {
      statePath = argv[++i];
    } else {
      return Usage();
    }
  }

  // The family sets its state first; the state file and the description
  // given change it.
  if (!kc::modemsim::PlayFamily(family, options)) {
    std::fprintf(stderr, "modemsim: unknown family %s\n", family.c_str());
    return Usage();
  }
  if (!description.empty()) options.description = description;
  if (!statePath.empty()) {
    std::ifstream in(statePath, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "modemsim: cannot read %s\n", statePath.c_str());
      return 1;
    }
    std::ostringstream text;
    text << in.rdbuf();
    std::string error;
    if (!kc::modemsim::ApplyStateText(text.str(), options.state, &error)) {
      std::fprintf(stderr, "modemsim: %s: %s\n", statePath.c_str(), error.c_str());
      return 1;
    }
  }

  // The signals are taken by sigwait below; the answer thread inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  try {
    kc::modemsim::Modem modem(options);
    std::printf("port: %s\ntty: %s\n", plat::cp::Utf8(modem.PortName()).c_str(),
                modem.TtyPath().c_str());
    std::printf("talk to it: socat - %s,raw,echo=0,crlf\n", modem.TtyPath().c_str());
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stopSignals, &signal);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "modemsim: %s\n", e.what());
    return 1;
  }
  return 0;
}
