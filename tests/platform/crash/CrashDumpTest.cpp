/*
 * Tests where KC::CrashDump puts its dump: how the path follows from TEMP and the base name, and
 * what happens when the folder is missing or an older dump is in the way. Install is called only
 * in children, which then crash on purpose, while the parent compares the path they report and
 * reads the file. TEMP is changed in the parent before the fork, so that the child starts with it,
 * and is cleared again afterwards.
 */
#include "lib/System/CrashDump.h"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "platform/cp/CodePage.h"
#include "platform/crash/Crash.h"
#include "platform/env/Env.h"
#include "platform/shell/Folders.h"
#include "tests/platform/crash/CrashChild.h"
#include "tests/support/Support.h"

namespace {

using kc::test::crash::Dump;
using kc::test::crash::ReadDump;
using kc::test::crash::RunChild;

std::string U(const std::wstring& s) {
  return plat::cp::Utf8(s);
}

// The sanitizers are off for this function so that the store reaches the processor and raises a
// real SIGSEGV instead of a sanitizer report.
__attribute__((noinline, no_sanitize_address, no_sanitize_undefined)) void WriteNull() {
  volatile int* volatile p = nullptr;
  *p = 7;
}

class CrashDumpTest : public kc::test::MachineTest {
 protected:
  // The system drive's root: the folder above the Windows folder.
  std::string DriveRoot() const {
    return std::filesystem::path(U(plat::shell::GetWindowsDirectory())).parent_path().string();
  }
  std::string MachineTemp() const {
    std::string temp = U(plat::shell::GetTempPath());
    // The path ends with a separator, which is cut off because the expected paths add their own.
    return temp.substr(0, temp.size() - 1);
  }
};

// Where a test's dumps may go.
struct Places {
  std::string machine;  // the machine folder
  std::string temp;     // the machine's temporary folder
  std::string root;     // the system drive's root
};

// For each case the scene runs first, in the parent. The child then installs the handler, and its
// dump has to be at the expected path.
struct PathCase {
  const char* name;
  std::function<void(const Places&)> scene;  // sets TEMP
  const wchar_t* baseName;                   // nullptr: Install()
  std::function<std::string(const Places&)> expected;
};

TEST_F(CrashDumpTest, BaseNameIsHalvoUntilAProgramSetsItsOwn) {
  // This holds because no test installs the handler in the parent process; a call there would
  // change both values for the tests after it.
  EXPECT_EQ(KC::CrashDump::GetBaseName(), L"Halvo");
  EXPECT_EQ(KC::CrashDump::GetDumpPath(), L"");
}

TEST_F(CrashDumpTest, TheDumpLiesInTempUnderTheBaseName) {
  // The places are worked out before any scene changes TEMP, so temp stays the same folder for all
  // cases.
  const Places places{Machine(), MachineTemp(), DriveRoot()};
  const PathCase cases[] = {
      {"MachineTempAndDefaultName", [](const Places&) {}, nullptr,
       [](const Places& p) { return p.temp + "/Halvo.dmp"; }},
      {"OwnTempAndOwnName",
       [](const Places& p) {
         std::filesystem::create_directories(p.machine + "/my temp");
         plat::test::SetEnvVariable(L"TEMP", plat::cp::Wide(p.machine + "/my temp"));
       },
       L"Setup", [](const Places& p) { return p.machine + "/my temp/Setup.dmp"; }},
      {"NonAsciiNames",
       [](const Places& p) {
         // The folder is made under its UTF-8 name, while TEMP and the base name are wide text.
         // Both must come out as UTF-8 in the dump's path: U+00E4 becomes C3 A4.
         std::filesystem::create_directories(p.machine + "/T\xC3\xABmp");
         plat::test::SetEnvVariable(L"TEMP", plat::cp::Wide(p.machine + "/T\xC3\xABmp"));
       },
       L"H\u00E4lvo", [](const Places& p) { return p.machine + "/T\xC3\xABmp/H\xC3\xA4lvo.dmp"; }},
      // Without a TEMP value the path begins with a backslash: the root of
      // the current drive, here the machine's system drive.
      {"NoTemp", [](const Places&) { plat::test::UnsetEnvVariable(L"TEMP"); }, nullptr,
       [](const Places& p) { return p.root + "/Halvo.dmp"; }},
      {"EmptyTemp", [](const Places&) { plat::test::SetEnvVariable(L"TEMP", L""); }, L"Core",
       [](const Places& p) { return p.root + "/Core.dmp"; }},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, a TEMP set by the case before would still hold, and the scene of the first
    // case sets none.
    plat::test::ClearEnvVariables();
    c.scene(places);
    const std::string expected = c.expected(places);
    // An old file at this place could pass for the child's dump.
    std::filesystem::remove(expected);

    const wchar_t* baseName = c.baseName;
    auto outcome = RunChild([baseName](int report) {
      if (baseName)
        KC::CrashDump::Install(baseName);
      else
        KC::CrashDump::Install();
      // The path has to be reported first, since nothing after WriteNull runs.
      kc::test::crash::Report(report, U(KC::CrashDump::GetDumpPath()));
      WriteNull();
    });
    ASSERT_TRUE(outcome.finished);
    ASSERT_TRUE(outcome.signaled) << "exit code " << outcome.exitCode;
    EXPECT_EQ(outcome.signal, SIGSEGV);
    EXPECT_EQ(outcome.output, expected);

    Dump dump = ReadDump(expected);
    ASSERT_TRUE(dump.exists);
    EXPECT_EQ(dump.mode, 0600u);
    EXPECT_EQ(dump.magic, plat::crash::kMagic);
    EXPECT_EQ(dump.Number("signal"), SIGSEGV);
    // The process id ties the file to this very child.
    EXPECT_EQ(dump.Number("pid"), outcome.pid);
    EXPECT_FALSE(dump.frames.empty());
    EXPECT_TRUE(dump.complete);
  }
  plat::test::ClearEnvVariables();
}

TEST_F(CrashDumpTest, TempThatDoesNotExistLeavesNoDumpAndTheCrashGoesOn) {
  const std::string missing = Machine() + "/no such folder";
  plat::test::SetEnvVariable(L"TEMP", plat::cp::Wide(missing));
  auto outcome = RunChild([](int) {
    KC::CrashDump::Install(L"Halvo");
    ::abort();
  });
  plat::test::ClearEnvVariables();
  ASSERT_TRUE(outcome.finished);
  ASSERT_TRUE(outcome.signaled);
  EXPECT_EQ(outcome.signal, SIGABRT);
  // Neither Install nor the handler may create the folder.
  EXPECT_FALSE(std::filesystem::exists(missing));
  // Nor does the dump fall back to the drive's root, where it goes when TEMP is empty.
  EXPECT_FALSE(std::filesystem::exists(DriveRoot() + "/Halvo.dmp"));
}

TEST_F(CrashDumpTest, TwoCrashesInARowLeaveOnlyTheSecondDump) {
  const std::string path = MachineTemp() + "/Halvo.dmp";
  auto first = RunChild([](int) {
    KC::CrashDump::Install();
    WriteNull();
  });
  ASSERT_TRUE(first.signaled);
  auto second = RunChild([](int) {
    KC::CrashDump::Install();
    ::abort();
  });
  ASSERT_TRUE(second.signaled);
  // Both children write to the same path. The process id and signal must be those of the second,
  // and no trace of the first one's SIGSEGV may be left in the text.
  Dump dump = ReadDump(path);
  ASSERT_TRUE(dump.exists);
  EXPECT_EQ(dump.Number("pid"), second.pid);
  EXPECT_EQ(dump.Number("signal"), SIGABRT);
  EXPECT_EQ(dump.text.find("SIGSEGV"), std::string::npos);
}

}  // namespace
