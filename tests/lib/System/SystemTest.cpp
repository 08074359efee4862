/*
 * Checks the KC::System queries for Windows version, edition, .NET, process type, environment and
 * application id against a simulated machine. A test describes the machine first, through a
 * Profile, registry keys, environment variables or a call that is made to fail, and then compares
 * what the query returns. Where failures matter it also opens a LogCapture before the query and
 * checks which entries were written. Tests that set no profile rely on the default one, which is
 * Windows 7 SP1 with a 32-bit process on 64-bit Windows.
 */
#include "lib/System/System.h"

#include <sys/stat.h>
#include <cstdlib>
#include <string>

#include "lib/Registry/Registry.h"
#include "platform/core/Fault.h"
#include "platform/core/Machine.h"
#include "platform/cp/CodePage.h"
#include "platform/env/Env.h"
#include "platform/reg/Registry.h"
#include "platform/shell/AppUserModel.h"
#include "platform/sys/SysInfo.h"
#include "tests/support/Support.h"

namespace {

using KC::Logging::Severity;
using plat::sys::Profile;

// Clears the application id before and after each test, so an id set by one test is not seen by
// the next. The base fixture is set up first and taken down last, so this step runs while the base
// set-up is in place.
class SystemTest : public kc::test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    plat::test::ClearAppUserModelID();
  }
  void TearDown() override {
    plat::test::ClearAppUserModelID();
    MachineTest::TearDown();
  }

  // A profile of the given version; WOW64 and the rest as by default.
  static Profile Version(uint32_t platform, uint32_t major, uint32_t minor, uint32_t build = 0,
                         uint8_t productType = plat::sys::kNtWorkstation, uint16_t suite = 0) {
    // Just these six version fields are set. The rest keeps its default, including WOW64 and the
    // service pack, so a case that needs a 32-bit Windows must clear is64BitOs itself.
    Profile p;
    p.version.platformId = platform;
    p.version.majorVersion = major;
    p.version.minorVersion = minor;
    p.version.buildNumber = build;
    p.version.productType = productType;
    p.version.suiteMask = suite;
    return p;
  }
};

constexpr uint32_t kNt = plat::sys::kPlatformNt;
constexpr uint32_t k9x = plat::sys::kPlatformWin32Windows;
constexpr uint8_t kWorkstation = plat::sys::kNtWorkstation;
constexpr uint8_t kServer = plat::sys::kNtServer;
constexpr uint8_t kDomainController = plat::sys::kNtDomainController;

// Codes are finer than names: 1 and 2 are both "Windows98", 5 and 6 both "WindowsXP". The product
// type separates workstation from server for the 6.x and 10.0 rows, and a domain controller counts
// as a server. The server rows from 6.2 up get code 13, which has no name of its own.
TEST_F(SystemTest, VersionCodeAndNameForEveryRow) {
  struct Case {
    const char* what;
    Profile profile;
    int code;
    const wchar_t* name;
  };
  // Version 5.2 is shared by XP x64 and Server 2003, and WOW64 decides between them, not the
  // product type. The workstation profile gives 6 under WOW64, but 7 once IsWow64Process is
  // missing.
  Profile server2003 = Version(kNt, 5, 2, 3790, kServer);
  server2003.is64BitOs = false;                           // not under WOW64
  Profile xp64 = Version(kNt, 5, 2, 3790, kWorkstation);  // under WOW64 (default)
  Profile xp64Without = xp64;
  xp64Without.hasIsWow64Process = false;
  // In the second row the build number 0x040A07CE carries 4.10 in its high word and 0x07CE, which
  // is 1998, in its low word. It must give the same code as the plain 1998.
  const Case cases[] = {
      {"98", Version(k9x, 4, 10, 1998), 1, L"Windows98"},
      {"98, build in the low word", Version(k9x, 4, 10, 0x040A07CE), 1, L"Windows98"},
      {"98 SE", Version(k9x, 4, 10, 2222), 2, L"Windows98"},
      {"ME", Version(k9x, 4, 90, 3000), 3, L"WindowsME"},
      {"95", Version(k9x, 4, 0, 950), 0, L"Unknown"},
      {"9x major 3", Version(k9x, 3, 10, 1998), 0, L"Unknown"},
      {"2000", Version(kNt, 5, 0, 2195), 4, L"Windows2000"},
      {"XP Home", Version(kNt, 5, 1, 2600, kWorkstation, plat::sys::kSuitePersonal), 5,
       L"WindowsXP"},
      {"XP Professional", Version(kNt, 5, 1, 2600), 6, L"WindowsXP"},
      {"5.2 under WOW64", xp64, 6, L"WindowsXP"},
      {"5.2 without IsWow64Process", xp64Without, 7, L"Windows2003"},
      {"Server 2003", server2003, 7, L"Windows2003"},
      {"Vista", Version(kNt, 6, 0, 6002), 8, L"WindowsVista"},
      {"Server 2008", Version(kNt, 6, 0, 6002, kServer), 9, L"WindowsServer2008"},
      {"Server 2008 DC", Version(kNt, 6, 0, 6002, kDomainController), 9, L"WindowsServer2008"},
      {"Server 2008 R2", Version(kNt, 6, 1, 7601, kServer), 10, L"WindowsServer2008R2"},
      {"7", Version(kNt, 6, 1, 7601), 11, L"Windows7"},
      {"8", Version(kNt, 6, 2, 9200), 12, L"Windows8"},
      {"8.1", Version(kNt, 6, 3, 9600), 12, L"Windows8"},
      {"10", Version(kNt, 10, 0, 19045), 12, L"Windows8"},
      {"Server 2012", Version(kNt, 6, 2, 9200, kServer), 13, L"Unknown"},
      {"Server 2019", Version(kNt, 10, 0, 17763, kServer), 13, L"Unknown"},
      {"NT 4", Version(kNt, 4, 0, 1381), 0, L"Unknown"},
      {"NT 5.3", Version(kNt, 5, 3, 1), 0, L"Unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    plat::test::SetProfile(c.profile);
    const auto code = KC::System::GetOSVersion();
    EXPECT_EQ(static_cast<int>(code), c.code);
    EXPECT_EQ(KC::System::GetOSName(code), c.name);
  }
}

// Sets no profile on purpose. Other tests here build on this default, so changing it would change
// what they check.
TEST_F(SystemTest, DefaultProfileIsWindows7Sp1) {
  EXPECT_EQ(KC::System::GetOSVersion(), KC::System::Windows7);
  EXPECT_EQ(KC::System::GetServicePackMajor(), 1);
}

// A failed version query gives Unknown and service pack 0, although the default profile has
// service pack 1. A caller can't tell this 0 from a system without a service pack.
TEST_F(SystemTest, VersionUnknownWhenVersionInfoFails) {
  plat::test::FailNext("sys.GetVersionEx", 5, 2);
  EXPECT_EQ(KC::System::GetOSVersion(), KC::System::Unknown);
  EXPECT_EQ(KC::System::GetServicePackMajor(), 0);
}

// Goes past the codes that GetOSVersion returns in the tests above: 14 and 15 must give "Unknown"
// as well. The cast lets the table use plain numbers.
TEST_F(SystemTest, NamesOfEveryCode) {
  const std::pair<int, const wchar_t*> names[] = {
      {0, L"Unknown"},
      {1, L"Windows98"},
      {2, L"Windows98"},
      {3, L"WindowsME"},
      {4, L"Windows2000"},
      {5, L"WindowsXP"},
      {6, L"WindowsXP"},
      {7, L"Windows2003"},
      {8, L"WindowsVista"},
      {9, L"WindowsServer2008"},
      {10, L"WindowsServer2008R2"},
      {11, L"Windows7"},
      {12, L"Windows8"},
      {13, L"Unknown"},
      {14, L"Unknown"},
      {15, L"Unknown"},
  };
  for (const auto& [code, name] : names)
    EXPECT_EQ(KC::System::GetOSName(static_cast<KC::System::OSVersion>(code)), name) << code;
}

TEST_F(SystemTest, ServicePackMajorFromProfile) {
  Profile p = Version(kNt, 5, 1, 2600);
  p.version.servicePackMajor = 3;
  plat::test::SetProfile(p);
  EXPECT_EQ(KC::System::GetServicePackMajor(), 3);
}

TEST_F(SystemTest, EditionNamesByProductType) {
  // The index is the product type, so the order of the entries matters. The texts are compared
  // exactly, and some end in a blank that belongs to them. Different types may share a text: 2 and
  // 5 are both "Home Basic Edition".
  const wchar_t* const names[] = {
      L"An unknown product",
      L"Ultimate Edition",
      L"Home Basic Edition",
      L"Home Premium Edition",
      L"Enterprise Edition",
      L"Home Basic Edition",
      L"Business Edition",
      L"Server Standard Edition",
      L"Server Datacenter Edition",
      L"Small Business Server ",
      L"Server Enterprise Edition",
      L"Starter Edition ",
      L"Server Datacenter Edition",
      L"Server Standard Edition",
      L"Server Enterprise Edition",
      L"Server Enterprise Edition for Itanium-based Systems",
      L"Business Edition(N)",
      L"Web Server Edition",
      L"Cluster Server Edition",
      L"Home Server Edition",
      L"Storage Server Express Edition",
      L"Storage Server Standard Edition",
      L"Storage Server Workgroup Edition",
      L"Storage Server Enterprise Edition ",
      L"Server for Small Business Edition ",
      L"Small Business Server Premium Edition ",
  };
  Profile p;
  for (uint32_t type = 0; type < 26; ++type) {
    p.productType = type;
    plat::test::SetProfile(p);
    // Filled beforehand to show that the text is replaced, not appended to.
    std::wstring edition = L"before";
    EXPECT_EQ(KC::System::GetOSEdition(edition), static_cast<int>(type));
    EXPECT_EQ(edition, names[type]) << type;
  }
  // Types from 26 up have no name, but their number still comes back. 0xABCDABCD does not fit a
  // positive int, so the result is cast back to unsigned before it is compared.
  for (uint32_t type : {26u, 27u, 0xABCDABCDu}) {
    p.productType = type;
    plat::test::SetProfile(p);
    std::wstring edition;
    EXPECT_EQ(static_cast<uint32_t>(KC::System::GetOSEdition(edition)), type);
    EXPECT_EQ(edition, L"Unknown") << type;
  }
}

// Without GetProductInfo the edition comes from the version code: 5 gives "Home" and 6 gives
// "Pro", which includes XP x64. For other codes the caller's text stays as it was, so callers
// should set it beforehand. The result is 0 in each case.
TEST_F(SystemTest, EditionWithoutGetProductInfo) {
  struct Case {
    const char* what;
    Profile profile;
    const wchar_t* edition;
  };
  Profile xp = Version(kNt, 5, 1, 2600);
  Profile xpHome = Version(kNt, 5, 1, 2600, kWorkstation, plat::sys::kSuitePersonal);
  Profile xp64 = Version(kNt, 5, 2, 3790);  // under WOW64: code 6
  Profile win2000 = Version(kNt, 5, 0, 2195);
  Profile server2003 = Version(kNt, 5, 2, 3790, kServer);
  server2003.is64BitOs = false;
  const Case cases[] = {
      {"XP Professional", xp, L"Pro"},
      {"XP Home", xpHome, L"Home"},
      {"XP x64", xp64, L"Pro"},
      {"2000 keeps the text", win2000, L"kept"},
      {"2003 keeps the text", server2003, L"kept"},
  };
  // Takes a copy, because the profile is changed below while the table is const.
  for (auto c : cases) {
    SCOPED_TRACE(c.what);
    c.profile.hasGetProductInfo = false;
    // If it were asked, type 4 would return 4 and "Enterprise Edition", so a wrong query would
    // show.
    c.profile.productType = 4;  // not asked
    plat::test::SetProfile(c.profile);
    std::wstring edition = L"kept";
    EXPECT_EQ(KC::System::GetOSEdition(edition), 0);
    EXPECT_EQ(edition, c.edition);
  }
}

// Seeds the .NET setup keys in the view the process reads by default.
class DotNetTest : public SystemTest {
 protected:
  void SetUp() override {
    SystemTest::SetUp();
    // Apart from elevation the profile keeps its defaults. ReadsTheProcessView needs this, since
    // it expects a 32-bit process under WOW64.
    Profile p;
    p.elevated = true;  // HKLM is written
    plat::test::SetProfile(p);
  }
  // Creates the key without any value, as the bare key is enough for a version to count as
  // installed. A failed ASSERT_EQ leaves just this helper; the calling test goes on to its own
  // checks.
  void Install(const std::wstring& version) {
    plat::reg::HKEY key = plat::reg::kNull;
    ASSERT_EQ(
        plat::reg::CreateKey(plat::reg::kLocalMachine, kNdp + version, plat::reg::kWrite, &key), 0);
    plat::reg::CloseKey(key);
  }
  // Writes "SP" as a number of four bytes or, for another type, as the encoded text of the same
  // number. The text form lets a test check that the value's type matters and not just its
  // content.
  void InstallWithSp(const std::wstring& version, uint32_t sp, uint32_t type = plat::reg::kDword) {
    plat::reg::HKEY key = plat::reg::kNull;
    ASSERT_EQ(
        plat::reg::CreateKey(plat::reg::kLocalMachine, kNdp + version, plat::reg::kWrite, &key), 0);
    if (type == plat::reg::kDword) {
      ASSERT_EQ(plat::reg::SetValue(key, L"SP", type, &sp, 4), 0);
    } else {
      std::string text = plat::reg::EncodeString(std::to_wstring(sp));
      ASSERT_EQ(
          plat::reg::SetValue(key, L"SP", type, text.data(), static_cast<uint32_t>(text.size())),
          0);
    }
    plat::reg::CloseKey(key);
  }
  // Ends in a backslash so that a version name can be appended directly.
  const std::wstring kNdp = L"SOFTWARE\\Microsoft\\NET Framework Setup\\NDP\\";
};

TEST_F(DotNetTest, NothingInstalled) {
  EXPECT_EQ(KC::System::GetDotNetVersion(), 0);
}

// The keys add up, since nothing is removed between the steps. Each newer version must win over
// the older ones still there: 7, then 11, 12 and 13.
TEST_F(DotNetTest, Net20Sp2Alone) {
  InstallWithSp(L"v2.0.50727", 2);
  EXPECT_EQ(KC::System::GetDotNetVersion(), 7);
  Install(L"v3.5");
  EXPECT_EQ(KC::System::GetDotNetVersion(), 11);
  Install(L"v4.0");
  EXPECT_EQ(KC::System::GetDotNetVersion(), 12);
  Install(L"v4.5");
  EXPECT_EQ(KC::System::GetDotNetVersion(), 13);
}

// Codes do not rise with the service pack. For v3.0, SP 1 gives 10, while SP 2 and a missing value
// both give 9. For v1.0, SP 1 to 3 give 2 to 4, but SP 4 falls back to 1, the code without a
// service pack. So a service pack must match exactly, not be at least some number.
TEST_F(DotNetTest, ServicePackRules) {
  struct Case {
    const wchar_t* version;
    int sp;  // -1: no "SP" value
    int code;
  };
  const Case cases[] = {
      {L"v3.0", 1, 10},      {L"v3.0", 2, 9},      {L"v3.0", -1, 9},      {L"v2.0.50727", 1, 8},
      {L"v2.0.50727", 0, 7}, {L"v1.1.4322", 1, 6}, {L"v1.1.4322", -1, 5}, {L"v1.0.3705", -1, 1},
      {L"v1.0.3705", 1, 2},  {L"v1.0.3705", 2, 3}, {L"v1.0.3705", 3, 4},  {L"v1.0.3705", 4, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << plat::cp::Utf8(c.version) << " SP " << c.sp);
    // Each row must stand alone. Without this, v3.0 from the first rows would stay installed and
    // hide the older versions that follow.
    plat::reg::DeleteTree(plat::reg::kLocalMachine, L"SOFTWARE\\Microsoft\\NET Framework Setup", 0);
    if (c.sp < 0)
      Install(c.version);
    else
      InstallWithSp(c.version, static_cast<uint32_t>(c.sp));
    EXPECT_EQ(KC::System::GetDotNetVersion(), c.code);
  }
}

// The text "1" is not read as a number: the code is 9, as without a service pack, and not 10.
TEST_F(DotNetTest, ServicePackStoredAsTextCountsAsNone) {
  InstallWithSp(L"v3.0", 1, plat::reg::kSz);
  EXPECT_EQ(KC::System::GetDotNetVersion(), 9);
}

TEST_F(DotNetTest, ReadsTheProcessView) {
  // Installed only in the 64-bit view: a 32-bit process under WOW64 does
  // not see it in its own view.
  plat::reg::HKEY key = plat::reg::kNull;
  // The flag puts the key into the 64-bit view, so the query still finds nothing.
  ASSERT_EQ(plat::reg::CreateKey(plat::reg::kLocalMachine, kNdp + L"v4.0",
                                 plat::reg::kWrite | plat::reg::kWow64_64Key, &key),
            0);
  plat::reg::CloseKey(key);
  EXPECT_EQ(KC::System::GetDotNetVersion(), 0);
  // Written without the flag, v3.5 lands in the view of the process. The code is then 11 and not
  // 12, which shows that v4.0 stays hidden.
  Install(L"v3.5");
  EXPECT_EQ(KC::System::GetDotNetVersion(), 11);
}

// Despite its name, the query is true just for a 32-bit process on 64-bit Windows; a 64-bit
// process gives false. A missing IsWow64Process also gives false and logs nothing, while a failing
// one logs one entry.
TEST_F(SystemTest, Is64ProcessFollowsTheProfile) {
  struct Case {
    const char* what;
    bool is64BitOs, is32BitProcess, hasIsWow64Process, fails;
    bool expected;
    size_t entries;
  };
  const Case cases[] = {
      {"32-bit process on 64-bit Windows", true, true, true, false, true, 0},
      {"32-bit Windows", false, true, true, false, false, 0},
      {"64-bit process", true, false, true, false, false, 0},
      {"IsWow64Process missing", true, true, false, false, false, 0},
      {"IsWow64Process fails", true, true, true, true, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Profile p;
    p.is64BitOs = c.is64BitOs;
    p.is32BitProcess = c.is32BitProcess;
    p.hasIsWow64Process = c.hasIsWow64Process;
    p.isWow64ProcessFails = c.fails;
    plat::test::SetProfile(p);
    kc::test::LogCapture log;
    EXPECT_EQ(KC::System::Is64Process(), c.expected);
    EXPECT_EQ(log.Entries().size(), c.entries);
  }
}

TEST_F(SystemTest, Is64ProcessLogsAFailedCall) {
  // The error code given here has to come back at the end of the logged text. The fault applies to
  // one call, so the second query below gives true again under the default profile.
  plat::test::FailNext("sys.IsWow64Process", 6);
  kc::test::LogCapture log;
  EXPECT_FALSE(KC::System::Is64Process());
  const auto entries = log.Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].description, L"fnIsWow64Process() failed. GetLastError: 6");
  EXPECT_EQ(entries[0].type, KC::Logging::Type::Trace);
  EXPECT_EQ(entries[0].severity, Severity::Error);
  EXPECT_EQ(entries[0].module, L"Core");
  EXPECT_EQ(entries[0].location.Function, L"KC::System::Is64Process");
  EXPECT_EQ(entries[0].location.Filename, L"..\\..\\System\\System");
  // The next call succeeds again.
  EXPECT_TRUE(KC::System::Is64Process());
}

// The folders lie below the machine folder of the test, and names are matched without regard to
// case: "tmp" finds the same folder as "TEMP", and "SYSTEMROOT" the same as "SystemRoot".
TEST_F(SystemTest, EnvironmentOfTheMachine) {
  kc::test::LogCapture log;
  const std::wstring temp = KC::System::GetEnvVariable(L"TEMP");
  EXPECT_EQ(plat::cp::Utf8(temp), Machine() + "/drive/Users/user/AppData/Local/Temp");
  struct stat st {};
  // The temp folder must exist on disk and not just be named.
  EXPECT_EQ(::stat(plat::cp::Utf8(temp).c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(KC::System::GetEnvVariable(L"tmp"), temp);
  EXPECT_EQ(plat::cp::Utf8(KC::System::GetEnvVariable(L"SystemRoot")),
            Machine() + "/drive/Windows");
  EXPECT_EQ(KC::System::GetEnvVariable(L"windir"), KC::System::GetEnvVariable(L"SYSTEMROOT"));
  EXPECT_EQ(plat::cp::Utf8(KC::System::GetEnvVariable(L"APPDATA")),
            Machine() + "/drive/Users/user/AppData/Roaming");
  EXPECT_EQ(plat::cp::Utf8(KC::System::GetEnvVariable(L"ProgramData")),
            Machine() + "/drive/ProgramData");
  EXPECT_EQ(log.Entries().size(), 0u);

  // A new user name shows at the next read, both in USERNAME and in the profile path, so these
  // values follow the profile and are not fixed at set-up.
  Profile p;
  p.userName = L"Märta";
  plat::test::SetProfile(p);
  EXPECT_EQ(KC::System::GetEnvVariable(L"USERNAME"), L"Märta");
  EXPECT_EQ(plat::cp::Utf8(KC::System::GetEnvVariable(L"USERPROFILE")),
            Machine() + "/drive/Users/M\xc3\xa4rta");
}

TEST_F(SystemTest, EnvironmentOfTheProcess) {
  // Set in the real process environment as UTF-8 bytes, which must arrive as wide text, including
  // a character of four bytes.
  ASSERT_EQ(::setenv("KC_SYSTEM_TEST_VALUE", "caf\xc3\xa9 \xf0\x9f\x98\x80", 1), 0);
  ASSERT_EQ(::setenv("KC_SYSTEM_TEST_EMPTY", "", 1), 0);
  kc::test::LogCapture log;
  EXPECT_EQ(KC::System::GetEnvVariable(L"KC_SYSTEM_TEST_VALUE"), L"café \U0001F600");
  EXPECT_EQ(KC::System::GetEnvVariable(L"KC_SYSTEM_TEST_EMPTY"), L"");
  // An empty variable and a missing one both return an empty text. The log tells them apart: an
  // empty one writes nothing.
  EXPECT_EQ(log.Entries().size(), 0u);
  ::unsetenv("KC_SYSTEM_TEST_VALUE");
  ::unsetenv("KC_SYSTEM_TEST_EMPTY");
}

// A simulated variable wins over the machine's own value and over the process environment, again
// without regard to case.
TEST_F(SystemTest, SimulatedVariablesHideTheOthers) {
  plat::test::SetEnvVariable(L"Temp", L"/elsewhere");
  plat::test::SetEnvVariable(L"HOME", L"/simulated-home");
  EXPECT_EQ(KC::System::GetEnvVariable(L"TEMP"), L"/elsewhere");
  EXPECT_EQ(KC::System::GetEnvVariable(L"home"), L"/simulated-home");

  // Unsetting hides a variable instead of uncovering the value behind it. TEMP does not fall back
  // to the machine's folder, nor PATH to that of the process, and each read logs its own entry.
  plat::test::UnsetEnvVariable(L"TEMP");
  plat::test::UnsetEnvVariable(L"PATH");
  kc::test::LogCapture log;
  EXPECT_EQ(KC::System::GetEnvVariable(L"TEMP"), L"");
  EXPECT_EQ(KC::System::GetEnvVariable(L"PATH"), L"");
  EXPECT_EQ(log.Count(L"Variable does not exist."), 2u);
}

// Simulated variables are kept per machine folder. While another folder is in use they are not
// found, and on return they are there again with their value.
TEST_F(SystemTest, SimulatedVariablesBelongToTheirMachineFolder) {
  plat::test::SetEnvVariable(L"KC_SIMULATED", L"here");
  std::wstring value;
  EXPECT_TRUE(plat::env::Get(L"KC_SIMULATED", value));
  {
    kc::test::TempFolder other;
    plat::test::UseMachineFolder(other.Path());
    EXPECT_FALSE(plat::env::Get(L"KC_SIMULATED", value));
  }
  // Needed before the checks below: the other folder's object ended with the block, and the test's
  // own folder has to be in use again.
  plat::test::UseMachineFolder(Machine());
  EXPECT_TRUE(plat::env::Get(L"KC_SIMULATED", value));
  EXPECT_EQ(value, L"here");
  plat::test::ClearEnvVariables();
  EXPECT_FALSE(plat::env::Get(L"KC_SIMULATED", value));
}

// A missing variable counts as a warning and not an error, and the text ends in error code 0.
// Comparing the exact text, function and file name pins the format of the entry.
TEST_F(SystemTest, MissingVariableLogsOneWarning) {
  ::unsetenv("KC_NO_SUCH_VARIABLE");
  kc::test::LogCapture log;
  EXPECT_EQ(KC::System::GetEnvVariable(L"KC_NO_SUCH_VARIABLE"), L"");
  const auto entries = log.Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].description, L"Variable does not exist. Error: 0");
  EXPECT_EQ(entries[0].type, KC::Logging::Type::Trace);
  EXPECT_EQ(entries[0].severity, Severity::Warning);
  EXPECT_EQ(entries[0].module, L"Core");
  EXPECT_EQ(entries[0].location.Function, L"KC::System::GetEnvVariable");
  EXPECT_EQ(entries[0].location.Filename, L"..\\..\\System\\System");
}

// The version code decides, not the version number. Server 2008 R2 and Windows 7 are both 6.1, but
// their codes are 10 and 11, and the id is set from 11 up.
TEST_F(SystemTest, AppUserModelIdOnWindows7AndLater) {
  struct Case {
    const char* what;
    Profile profile;
    bool set;
  };
  const Case cases[] = {
      {"XP", Version(kNt, 5, 1, 2600), false},
      {"Vista", Version(kNt, 6, 0, 6002), false},
      {"Server 2008 R2 (code 10)", Version(kNt, 6, 1, 7601, kServer), false},
      {"Windows 7 (code 11)", Version(kNt, 6, 1, 7601), true},
      {"Windows 8 (code 12)", Version(kNt, 6, 2, 9200), true},
      {"Server 2012 (code 13)", Version(kNt, 6, 2, 9200, kServer), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this, a row that sets no id could read the one left by the row before it.
    plat::test::ClearAppUserModelID();
    plat::test::SetProfile(c.profile);
    KC::System::SetAppUserModelID(L"Tarvel.Halvo.ConnectionManager");
    EXPECT_EQ(plat::shell::GetAppUserModelID(), c.set ? L"Tarvel.Halvo.ConnectionManager" : L"");
  }
}

// A failed call leaves the id empty and writes no log entry, so the caller gets no sign of it. The
// length limit is tested on both sides: 129 characters are refused and 128 are taken.
TEST_F(SystemTest, AppUserModelIdFailuresAreIgnored) {
  kc::test::LogCapture log;
  plat::test::FailNext("shell.SetAppUserModelID", 5);
  KC::System::SetAppUserModelID(L"Tarvel.First");
  EXPECT_EQ(plat::shell::GetAppUserModelID(), L"");
  KC::System::SetAppUserModelID(std::wstring(129, L'x'));  // longer than Windows allows
  EXPECT_EQ(plat::shell::GetAppUserModelID(), L"");
  KC::System::SetAppUserModelID(std::wstring(128, L'x'));
  EXPECT_EQ(plat::shell::GetAppUserModelID(), std::wstring(128, L'x'));
  EXPECT_EQ(log.Entries().size(), 0u);
}

}  // namespace
