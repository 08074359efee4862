/*
 * Answers questions about the machine, namely the Windows edition, the newest .NET Framework and
 * environment variables, and sets the program's application ID. The functions do not call each
 * other's results into play and cache nothing here. GetOSVersion supplies the version for the
 * edition fallback and for the gate in SetAppUserModelID. Missing information comes back as 0 or
 * as an empty or unchanged text, and only GetEnvVariable calls the logger for it.
 */
#include "lib/System/System.h"

#include <boost/format.hpp>

#include "lib/Logging/Logger.h"
#include "lib/Registry/Registry.h"
#include "platform/core/Error.h"
#include "platform/env/Env.h"
#include "platform/shell/AppUserModel.h"
#include "platform/sys/SysInfo.h"

#define KC_SOURCE_FILE L"..\\..\\System\\System"

namespace KC::System {

namespace {

// The .NET Framework setup keys, newest first.
const wchar_t* const kNdpPath = L"SOFTWARE\\Microsoft\\NET Framework Setup\\NDP";

// Edition names by the product type GetProductInfo answers (0 to 25).
const wchar_t* const kEditions[] = {
    L"An unknown product",                                   // 0
    L"Ultimate Edition",                                     // 1
    L"Home Basic Edition",                                   // 2
    L"Home Premium Edition",                                 // 3
    L"Enterprise Edition",                                   // 4
    L"Home Basic Edition",                                   // 5
    L"Business Edition",                                     // 6
    L"Server Standard Edition",                              // 7
    L"Server Datacenter Edition",                            // 8
    L"Small Business Server ",                               // 9
    L"Server Enterprise Edition",                            // 10
    L"Starter Edition ",                                     // 11
    L"Server Datacenter Edition",                            // 12
    L"Server Standard Edition",                              // 13
    L"Server Enterprise Edition",                            // 14
    L"Server Enterprise Edition for Itanium-based Systems",  // 15
    L"Business Edition(N)",                                  // 16
    L"Web Server Edition",                                   // 17
    L"Cluster Server Edition",                               // 18
    L"Home Server Edition",                                  // 19
    L"Storage Server Express Edition",                       // 20
    L"Storage Server Standard Edition",                      // 21
    L"Storage Server Workgroup Edition",                     // 22
    L"Storage Server Enterprise Edition ",                   // 23
    L"Server for Small Business Edition ",                   // 24
    L"Small Business Server Premium Edition ",               // 25
};

bool NdpKeyExists(const wchar_t* version) {
  return KC::Registry::Key(KC::Registry::HKLM, kNdpPath, version).Exists();
}

uint32_t NdpServicePack(const wchar_t* version) {
  return KC::Registry::DWORD(KC::Registry::HKLM, std::wstring(kNdpPath) + L"\\" + version, L"SP")
      .Get();
}

}  // namespace

int GetOSEdition(std::wstring& edition) {
  plat::sys::OsVersionInfoEx info;
  // GetProductInfo needs the version numbers, so they are read first.
  plat::sys::GetVersionEx(info);
  uint32_t type = 0;
  if (plat::sys::GetProductInfo(info.majorVersion, info.minorVersion, info.servicePackMajor,
                                info.servicePackMinor, &type)) {
    const size_t count = sizeof kEditions / sizeof kEditions[0];
    // A type of 26 or more is named "Unknown", yet its number is still returned: 48 gives
    // "Unknown" and 48.
    edition = type < count ? kEditions[type] : L"Unknown";
    return static_cast<int>(type);
  }
  // Systems before Vista have no product types.
  switch (GetOSVersion()) {
    case WindowsXP:
      edition = L"Pro";
      break;
    case WindowsXPHome:
      edition = L"Home";
      break;
    // Any other version leaves edition as the caller passed it.
    default:
      break;
  }
  // 0 is also the number of the unknown product type, so only the name can tell the two cases
  // apart.
  return 0;
}

// Returns a rank that rises with the version, from 1 to 13, or 0 when none of the keys exists.
// Versions can be installed side by side, so the tests run from the newest down and the first hit
// decides; a new version must go in its place in this order.
int GetDotNetVersion() {
  if (NdpKeyExists(L"v4.5")) return 13;
  if (NdpKeyExists(L"v4.0")) return 12;
  if (NdpKeyExists(L"v3.5")) return 11;
  if (NdpKeyExists(L"v3.0")) return NdpServicePack(L"v3.0") == 1 ? 10 : 9;
  if (NdpKeyExists(L"v2.0.50727")) return NdpServicePack(L"v2.0.50727") == 1 ? 8 : 7;
  if (NdpKeyExists(L"v1.1.4322")) return NdpServicePack(L"v1.1.4322") == 1 ? 6 : 5;
  if (NdpKeyExists(L"v1.0.3705")) {
    const uint32_t sp = NdpServicePack(L"v1.0.3705");
    // Service packs 1 to 3 give ranks 2 to 4 and any other value gives 1: sp 2 returns 3.
    return sp >= 1 && sp <= 3 ? static_cast<int>(sp) + 1 : 1;
  }
  return 0;
}

std::wstring GetEnvVariable(const std::wstring& name) {
  std::wstring value;
  if (!plat::env::Get(name, value)) {
    // The runtime's size query succeeds (0) and reports no value.
    KC::Logging::Logger().TraceCoreWarning(
        KC_HERE(L"KC::System::GetEnvVariable"),
        (boost::wformat(L"Variable does not exist. Error: %1%") % 0).str());
    return std::wstring();
  }
  return value;
}

void SetAppUserModelID(const std::wstring& id) {
  // The test relies on the version constants being in ascending order; for WindowsServer2008R2 and
  // lower values the ID is dropped without a log entry.
  if (GetOSVersion() > WindowsServer2008R2) plat::shell::SetAppUserModelID(id);
}

}  // namespace KC::System
