#pragma once
// The simulated Windows machine's version profile and the facts of the
// running process (WOW64, elevation, user), kept in the machine folder
// ("system.ini"). The default profile is Windows 7 SP1 (6.1.7601),
// workstation, 64-bit, with the family's programs as 32-bit processes under
// WOW64, not elevated, product type 1 (Ultimate).
//
// "system.ini" is UTF-8 text of "key=value" lines (see SysInfo.cpp for the
// keys); keys it lacks keep their default. Every call reads the file afresh,
// so a change made by another process is seen at once.
//
// Faults honoured (plat::test::FailNext): "sys.GetVersionEx",
// "sys.GetProductInfo", "sys.IsWow64Process" (the call answers false and
// leaves the code as the last error).

#include <cstdint>
#include <string>

namespace plat::sys {

constexpr uint32_t kPlatformWin32Windows = 1;  // VER_PLATFORM_WIN32_WINDOWS
constexpr uint32_t kPlatformNt = 2;            // VER_PLATFORM_WIN32_NT
constexpr uint16_t kSuitePersonal = 0x0200;    // VER_SUITE_PERSONAL
constexpr uint8_t kNtWorkstation = 1;
constexpr uint8_t kNtDomainController = 2;
constexpr uint8_t kNtServer = 3;

struct OsVersionInfoEx {
  uint32_t majorVersion = 0;
  uint32_t minorVersion = 0;
  uint32_t buildNumber = 0;
  uint32_t platformId = 0;
  std::wstring csdVersion;  // "Service Pack 1"
  uint16_t servicePackMajor = 0;
  uint16_t servicePackMinor = 0;
  uint16_t suiteMask = 0;
  uint8_t productType = 0;
};

// The whole profile as tests set it. A default-constructed Profile carries
// an all-zero version; start from plat::test::GetProfile() (the default
// profile while no file exists) to change only some fields.
struct Profile {
  OsVersionInfoEx version;
  bool hasGetProductInfo = true;  // GetProductInfo exists (Vista and later)
  uint32_t productType = 1;       // what GetProductInfo answers
  bool hasIsWow64Process = true;  // IsWow64Process exists
  bool isWow64ProcessFails = false;
  bool is64BitOs = true;
  bool is32BitProcess = true;  // the family's programs are 32-bit
  bool elevated = false;
  std::wstring userName = L"user";
  std::wstring computerName = L"PC";
  uint32_t ansiCodePage = 1252;
};

// The profile as the machine folder holds it now.
Profile LoadProfile();

bool GetVersionEx(OsVersionInfoEx& info);
// False when the profile says the function does not exist (Windows XP); the
// last error is then 127.
bool GetProductInfo(uint32_t major, uint32_t minor, uint32_t spMajor, uint32_t spMinor,
                    uint32_t* type);
// False (and the last error set) when the function is missing (127) or
// fails (5, or the injected code).
bool IsWow64Process(bool* wow64);
bool HasIsWow64Process();
// The process runs as a 32-bit process on 64-bit Windows.
bool RunsUnderWow64();
bool Is64BitOs();
bool IsElevated();
std::wstring GetUserName();
std::wstring GetComputerName();

}  // namespace plat::sys

namespace plat::test {
// Writes the profile into the machine folder (seen by every process).
void SetProfile(const plat::sys::Profile& profile);
plat::sys::Profile GetProfile();
}  // namespace plat::test
