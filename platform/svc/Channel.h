#pragma once
// The control channel between the manager and a running service (internal to
// platform/svc): a Unix stream socket per service in the run-time folder;
// one connection carries one control and its answer, each a message of
// "key=value" lines behind a 32-bit length.

#include <cstdint>
#include <string>

#include "platform/svc/Store.h"

namespace plat::svc::detail {

// How long the manager waits for the other process (its dispatcher to
// connect, its handler to answer): 30 s of scaled time, at least 5 s of real
// time. In real milliseconds.
uint64_t HandshakeLimitMs();
// Real monotonic milliseconds.
uint64_t RealNowMs();
// Sleeps `ms` real milliseconds; a Boost interruption point.
void RealSleep(uint64_t ms);

// The service side: a listening socket for `key` (an old socket file is
// replaced); -1 with the last error on failure.
int ListenControl(const std::string& key);
void RemoveControlSocket(const std::string& key);

// The manager side: a connection to the service's socket; -1 on failure.
int ConnectControl(const std::string& key);

// Sends or receives one message before the real deadline (RealNowMs()
// based); false on failure, time out or a message over 64 KiB. Waiting is a
// Boost interruption point.
bool SendMessage(int fd, const Lines& message, uint64_t deadline);
bool ReceiveMessage(int fd, Lines& message, uint64_t deadline, bool* timedOut = nullptr);

// Sends a control to the running service and waits for its handler's
// answer: 0 with `result` set, or kServiceCannotAcceptCtrl (no connection)
// or kServiceRequestTimeout (no answer in time).
uint32_t SendControl(const std::string& key, const Lines& request, uint32_t& result);

}  // namespace plat::svc::detail
