#pragma once
// Helpers for tests over the simulated dial-up service: the Windows releases
// whose RAS structures differ, as version profiles, and a phone-book entry
// on a dial-up device.

#include <string>

#include "platform/ras/Ras.h"
#include "platform/sys/SysInfo.h"

namespace rastest {

// A version profile by the Windows version code the family's code derives
// from it (1 Windows 98, 2 98 SE, 3 ME, 4 2000, 5 XP Home, 6 XP,
// 7 Server 2003, 8 Vista, 9 Server 2008, 10 Server 2008 R2, 11 Windows 7,
// 12 Windows 8, 13 a later server).
inline void UseWindows(int code) {
  plat::sys::Profile p = plat::test::GetProfile();
  auto& v = p.version;
  v.platformId = plat::sys::kPlatformNt;
  v.productType = plat::sys::kNtWorkstation;
  v.suiteMask = 0;
  v.buildNumber = 0;
  p.is64BitOs = false;
  p.is32BitProcess = true;
  auto set = [&v](uint32_t major, uint32_t minor) {
    v.majorVersion = major;
    v.minorVersion = minor;
  };
  switch (code) {
    case 1:
    case 2:
      v.platformId = plat::sys::kPlatformWin32Windows;
      set(4, 10);
      v.buildNumber = code == 1 ? 1998 : 2222;
      break;
    case 3:
      v.platformId = plat::sys::kPlatformWin32Windows;
      set(4, 90);
      v.buildNumber = 3000;
      break;
    case 4:
      set(5, 0);
      break;
    case 5:
      set(5, 1);
      v.suiteMask = plat::sys::kSuitePersonal;
      break;
    case 6:
      set(5, 1);
      break;
    case 7:
      set(5, 2);
      v.productType = plat::sys::kNtServer;
      break;
    case 8:
    case 9:
      set(6, 0);
      if (code == 9) v.productType = plat::sys::kNtServer;
      break;
    case 10:
    case 11:
      set(6, 1);
      if (code == 10) v.productType = plat::sys::kNtServer;
      p.is64BitOs = true;
      break;
    case 12:
    case 13:
      set(6, 2);
      if (code == 13) v.productType = plat::sys::kNtServer;
      p.is64BitOs = true;
      break;
    default:
      set(3, 51);
      break;
  }
  plat::test::SetProfile(p);
}

// Writes an entry of the release's size on `device` into `phonebook`
// (empty: the default book); the service's answer.
inline uint32_t WriteEntry(const std::wstring& phonebook, const std::wstring& name,
                           const std::wstring& device, const std::wstring& number = L"*99#") {
  plat::ras::Entry e;
  e.size = plat::ras::ExpectedSizes().entry;
  e.deviceName = device;
  e.deviceType = L"modem";
  e.localPhoneNumber = number;
  return plat::ras::SetEntryProperties(phonebook, name, e, e.size);
}

}  // namespace rastest
