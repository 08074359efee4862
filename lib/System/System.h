#pragma once
// Facts about the machine: the Windows version and edition, .NET, WOW64,
// environment variables, the application user model id.

#include <string>

#include "lib/System/TimeStamp.h"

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
// The edition's product type; fills `edition` with its name.
int GetOSEdition(std::wstring& edition);
int GetDotNetVersion();
// True when the process is a 32-bit process running under WOW64.
bool Is64Process();
std::wstring GetEnvVariable(const std::wstring& name);
void SetAppUserModelID(const std::wstring& id);

}  // namespace KC::System
