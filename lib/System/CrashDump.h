#pragma once
// Crash dumps of the family's programs: when a program dies of a fault, of an
// abort or of an exception that nothing catches, it leaves a dump of the
// crashing thread in the user's temporary folder, named by the program's base
// name followed by ".dmp" ("Halvo.dmp" for the core). Each crash overwrites
// the dump of the one before. The dump's format and what it holds are those
// of plat::crash (platform/crash/Crash.h).
//
// The path is fixed when the handler is installed: the folder named by the
// environment variable "TEMP", then the base name and ".dmp". Without a
// "TEMP" value the dump goes to the root of the system drive (the folder
// above the Windows folder).
//
// Writing a dump never shows or logs anything: the logger may be what
// crashed.

#include <string>

namespace KC::CrashDump {

// The process-wide base name of the dump file; "Halvo" until a program sets
// its own.
std::wstring GetBaseName();
void SetBaseName(const std::wstring& name);

// Installs the process-wide handler that writes the dump under the base
// name. The handlers that were there before are not kept.
void Install();
// Sets the base name, then installs the handler.
void Install(const std::wstring& name);

// The dump file the installed handler writes; empty before Install.
std::wstring GetDumpPath();

}  // namespace KC::CrashDump
