#pragma once
// Facts about the machine: the Windows version and edition, .NET, WOW64,
// environment variables, the application user model id.

#include <string>

#include "lib/Logging/TimeStamp.h"
#include "lib/Logging/WindowsVersion.h"

namespace KC::System {

// The edition's product type; fills `edition` with its name.
int GetOSEdition(std::wstring& edition);
int GetDotNetVersion();
std::wstring GetEnvVariable(const std::wstring& name);
void SetAppUserModelID(const std::wstring& id);

}  // namespace KC::System
