/*
 * Blocks SIGINT and SIGTERM and collects them with sigwait, using one shared set so that the
 * signals waited for are those blocked.
 */
#include "platform/signal/Signal.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>

namespace plat::signal {

namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

bool BlockStopSignals() {
  sigset_t set = StopSignals();
  return ::pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}

int WaitForStopSignal() {
  sigset_t set = StopSignals();
  for (;;) {
    int which = 0;
    int e = ::sigwait(&set, &which);
    if (e == 0) return which;
    // sigwait returns its error instead of setting errno; an interrupted wait starts over.
    if (e != EINTR) return -1;
  }
}

}  // namespace plat::signal
