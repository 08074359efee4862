#pragma once
// The modem service's worker: the one thread that owns the modem.
//
// In an endless loop of passes it looks for a modem while it has none
// (the first one detected becomes the active device), brings it up
// (identity, SIM, and with a ready SIM the network start-up), carries out
// what requests left in the manager's hand-off in a fixed order, re-reads
// whatever the modem's indications marked as stale, publishes the result to
// the snapshot and sends the events of the pass. It notices the loss of the
// modem and starts over.
//
// Guarantees:
//   - every wait runs on plat::clock and is an interruption point, and a
//     device command waits on the clock too, so the manager's StopWorker
//     ends the worker within one clock slice of whatever it was doing;
//   - a modem that disappears (DeviceNotFoundException) or whose port is
//     busy (DeviceInUseException) ends the pass in the device-loss
//     handling: the snapshot is reset, every queued message is answered
//     with a failed "SendResponse", "DeviceEvent" / "Removal" is sent;
//   - any other exception of a step (a malformed answer, a failing COM
//     call) is logged and contained: the step counts as failed, its flag is
//     cleared and the event that answers it is sent, so that a waiting
//     request gets its answer and the worker goes on;
//   - each queued message gets a "SendResponse" of its own with its own
//     result;
//   - a busy port at detection sends "Removal" once, not at every attempt;
//   - a "Connect" or "Disconnect" request that the worker has not taken yet
//     keeps the internet state it set (2 or 3) through a status refresh;
//   - no lock of the manager is held while the device is called.

#include <cstdint>
#include <functional>
#include <string>

namespace Mobile {

class Manager;

struct WorkerSettings {
  // Starts the program of "OnDeviceInsertRun" (`command`, as registered) in
  // the user's session with `arguments`. Empty: nothing is started.
  std::function<void(const std::wstring& command, const std::wstring& arguments)> launch;
};

// The worker's timing (scaled milliseconds) and bounds.
struct WorkerTiming {
  static constexpr uint64_t kIdentityRetryMs = 5000;
  static constexpr int kIdentityTries = 2;
  static constexpr uint64_t kRasWaitMs = 10;
  static constexpr uint64_t kPinLockSettleMs = 500;
  static constexpr uint64_t kTechnologySettleMs = 10000;
  static constexpr int kRegistrationTries = 60;
  static constexpr uint64_t kRegistrationRetryMs = 1000;
  static constexpr int kNetworkRefreshTries = 6;
  static constexpr uint64_t kNetworkRefreshRetryMs = 5000;
  static constexpr uint64_t kReleaseWaitMs = 2000;
  static constexpr uint64_t kRemovalWaitMs = 5000;
  static constexpr uint64_t kPaceMs = 500;
  static constexpr int kZteSignalPasses = 15;
};

// The argument the program of "OnDeviceInsertRun" is started with.
constexpr const wchar_t* kOnDeviceInsertArgument = L"-MobileServiceOnDeviceInsertRun";

// Runs the worker's passes on the calling thread until it is interrupted.
void RunWorker(Manager& manager, const WorkerSettings& settings);

// Starts the worker on the manager's worker thread.
void StartWorker(Manager& manager, WorkerSettings settings = WorkerSettings());

}  // namespace Mobile
