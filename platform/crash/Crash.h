#pragma once
// Crash dumps: when the process dies of a fault (SIGSEGV, SIGBUS, SIGILL,
// SIGFPE), of abort() (SIGABRT) or of a C++ exception that nothing catches,
// a small dump of the crashing thread is written to a file, and the signal
// then takes its default course (the process ends as it would have).
//
// The dump is a text file of our own ("key value" lines):
//
//   KCDUMP1                      the magic line
//   signal 11 SIGSEGV            number and name
//   code 1                       si_code
//   address 0x0000000000000000   the faulting address (faults raised by the
//                                processor only)
//   sender 4242                  the sending process (signals sent by
//                                kill/raise/abort, in place of address)
//   pid 4242                     process id
//   tid 4243                     the crashing thread's kernel id
//   thread worker                the crashing thread's name
//   time 1700000000              seconds since 1970 (UTC)
//   exception <mangled type>     after an uncaught C++ exception only
//   what <text>                  its what() when it is a std::exception
//                                (cut at 200 bytes, line breaks as spaces)
//   register rip 0x...           the crashing thread's registers, one a
//   ...                          line (x86_64, i386 and aarch64)
//   frames 7                     the backtrace, innermost (the crash site)
//   frame 0 0x...                first
//   ...
//   symbols                      the same frames as the C library names them,
//   ...                          one a line ("module(function+0x12)[0x...]")
//   end                          the dump is complete
//
// The handler uses async-signal-safe calls only: the path is fixed by
// Install, the file is created with open/write/close, numbers are formatted
// by hand, and backtrace() is called once by Install so that its unwinder is
// loaded before a crash.
//
// Each crash replaces the file: it is truncated, or created with mode 0600
// (an existing file is brought back to 0600), and never followed through a
// symbolic link. The dump can hold secrets that were on the crashing thread's
// stack or in its registers (a PIN, a password); it is readable by the user
// alone, and belongs in the user's own temporary folder.
//
// The handler runs on an alternate signal stack in every thread that called
// Install (so that a stack overflow still leaves a dump); other threads run it
// on their own stack unless they call Install as well (which keeps the path
// of the last call). A thread that already has an alternate signal stack
// keeps it.
//
// Install replaces whatever handled these signals and std::terminate before;
// the previous handlers are not kept and not called. Only the first crash of
// the process writes a dump; a thread that crashes while it is written ends
// the process.

#include <string>

namespace plat::crash {

// The first line of every dump.
constexpr const char* kMagic = "KCDUMP1";

// Installs the crash handler for the whole process, writing to `dumpPath`
// (a native path). False (and nothing installed) when the path is empty or
// longer than the system allows, or when a handler cannot be set.
bool Install(const std::string& dumpPath);

// The path the handler writes to; empty before Install.
std::string DumpPath();

}  // namespace plat::crash
