/*
 * Maps the system's version numbers to the OSVersion codes and their log names, and answers the
 * WOW64 question that one of those mappings needs. Failed queries give Unknown, 0 or false instead
 * of an error. Is64Process may write a log entry, so neither it nor GetOSVersion may be called
 * while the logger's m_lock is held: WriteEntry takes that same non-recursive lock.
 */
#include "lib/Logging/WindowsVersion.h"

#include <boost/format.hpp>

#include "lib/Logging/Logger.h"
#include "platform/core/Error.h"
#include "platform/sys/SysInfo.h"

// Entries name the file as they did when this code was part of System.cpp.
#define KC_SOURCE_FILE L"..\\..\\System\\System"

namespace KC::System {

OSVersion GetOSVersion() {
  plat::sys::OsVersionInfoEx info;
  if (!plat::sys::GetVersionEx(info)) return Unknown;

  const uint32_t major = info.majorVersion;
  const uint32_t minor = info.minorVersion;
  if (info.platformId != plat::sys::kPlatformNt) {
    if (major > 3) {
      // On this Windows family the high word of the build number repeats the version, so it is
      // masked off: 0x040A07CE gives 0x07CE, which is 1998.
      if (minor == 10) return (info.buildNumber & 0xFFFF) == 1998 ? Windows98 : Windows98SE;
      if (minor == 90) return WindowsME;
    }
    return Unknown;
  }

  const bool workstation = info.productType == plat::sys::kNtWorkstation;
  if (major == 5) {
    switch (minor) {
      case 0:
        return Windows2000;
      case 1:
        return (info.suiteMask & plat::sys::kSuitePersonal) ? WindowsXPHome : WindowsXP;
      case 2:
        // Version 5.2 is shared by two products, and the WOW64 answer decides between them.
        return Is64Process() ? WindowsXP : Windows2003;
      default:
        return Unknown;
    }
  }
  if (major == 6 && minor == 0) return workstation ? WindowsVista : WindowsServer2008;
  if (major == 6 && minor == 1) return workstation ? Windows7 : WindowsServer2008R2;
  // Takes 6.2 and later as well as higher major versions: 10.0 gives Windows8 on a workstation and
  // WindowsServerLater otherwise.
  if (major >= 6) return workstation ? Windows8 : WindowsServerLater;
  return Unknown;
}

std::wstring GetOSName(OSVersion version) {
  switch (version) {
    case Windows98:
    case Windows98SE:
      return L"Windows98";
    case WindowsME:
      return L"WindowsME";
    case Windows2000:
      return L"Windows2000";
    case WindowsXPHome:
    case WindowsXP:
      return L"WindowsXP";
    case Windows2003:
      return L"Windows2003";
    case WindowsVista:
      return L"WindowsVista";
    case WindowsServer2008:
      return L"WindowsServer2008";
    case WindowsServer2008R2:
      return L"WindowsServer2008R2";
    case Windows7:
      return L"Windows7";
    case Windows8:
      return L"Windows8";
    // WindowsServerLater has no name of its own and lands here together with Unknown.
    default:
      return L"Unknown";
  }
}

// 0 means either no service pack or a failed query.
int GetServicePackMajor() {
  plat::sys::OsVersionInfoEx info;
  if (!plat::sys::GetVersionEx(info)) return 0;
  return info.servicePackMajor;
}

bool Is64Process() {
  // Asked first because old Windows versions lack the function; its absence is an ordinary false
  // and is not logged.
  if (!plat::sys::HasIsWow64Process()) return false;
  bool wow64 = false;
  if (!plat::sys::IsWow64Process(&wow64)) {
    KC::Logging::Logger().TraceCoreError(
        KC_HERE(L"KC::System::Is64Process"),
        (boost::wformat(L"fnIsWow64Process() failed. GetLastError: %1%") % plat::GetLastError())
            .str());
    return false;
  }
  return wow64;
}

}  // namespace KC::System
