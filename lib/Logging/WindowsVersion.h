#pragma once
// The Windows version and the WOW64 question: the machine facts that every
// log file's header names. They are part of KC::System's interface
// (lib/System/System.h offers them) and live here, below System, because
// the logger needs them and they log through it.

#include <string>

namespace KC::System {

// Windows version codes.
enum OSVersion {
  Unknown = 0,
  Windows98 = 1,
  Windows98SE = 2,
  WindowsME = 3,
  Windows2000 = 4,
  WindowsXPHome = 5,
  WindowsXP = 6,
  Windows2003 = 7,
  WindowsVista = 8,
  WindowsServer2008 = 9,
  WindowsServer2008R2 = 10,
  Windows7 = 11,
  Windows8 = 12,
  WindowsServerLater = 13,
};

OSVersion GetOSVersion();
std::wstring GetOSName(OSVersion version);
int GetServicePackMajor();
// True when the process is a 32-bit process running under WOW64.
bool Is64Process();

}  // namespace KC::System
