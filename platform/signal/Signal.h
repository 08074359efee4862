#pragma once
// The stop signals of a program run by hand (SIGINT from a terminal's
// Ctrl-C, SIGTERM from `kill` or systemd's stop), taken as a request to stop
// cleanly instead of ending the process where it stands.
//
//   plat::signal::BlockStopSignals();      // first thing in main(), before any thread
//   ... start the work ...
//   int which = plat::signal::WaitForStopSignal();
//   ... stop the work ...
//
// BlockStopSignals blocks SIGINT and SIGTERM for the calling thread, and so
// for every thread it starts afterwards (they inherit the mask): the signals
// stay pending until WaitForStopSignal takes one. Programs started through
// plat::session get an empty mask. Call it before starting threads, or a
// thread started earlier may take the signal's default action (the end of
// the process).

namespace plat::signal {

// Blocks SIGINT and SIGTERM in the calling thread. False when that failed.
bool BlockStopSignals();

// Waits until SIGINT or SIGTERM arrives and answers its number (-1 on a
// failure). The signals must be blocked (BlockStopSignals).
int WaitForStopSignal();

}  // namespace plat::signal
