// The Windows version profile in the machine folder: defaults, the file
// format, changes seen by every process, and the run-time looked-up calls.

#include "platform/sys/SysInfo.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/core/Error.h"
#include "platform/core/Fault.h"
#include "tests/support/Support.h"

namespace {

namespace sys = plat::sys;

class SysInfoTest : public kc::test::MachineTest {
 protected:
  // Tests use this path to inspect the stored profile or to write one without going through
  // SetProfile, so it must name the same file that the platform reads.
  std::string IniPath() const { return Machine() + "/system.ini"; }
};

// No profile is set first, so each value here is a default. The later tests rely on these: they
// choose values that differ from them, or expect a bad entry to fall back to them.
TEST_F(SysInfoTest, WithoutAFileTheMachineIsWindows7Sp1On64Bit) {
  sys::OsVersionInfoEx v;
  ASSERT_TRUE(sys::GetVersionEx(v));
  EXPECT_EQ(v.majorVersion, 6u);
  EXPECT_EQ(v.minorVersion, 1u);
  EXPECT_EQ(v.buildNumber, 7601u);
  EXPECT_EQ(v.platformId, sys::kPlatformNt);
  EXPECT_EQ(v.csdVersion, L"Service Pack 1");
  EXPECT_EQ(v.servicePackMajor, 1);
  EXPECT_EQ(v.servicePackMinor, 0);
  EXPECT_EQ(v.suiteMask & sys::kSuitePersonal, 0);
  EXPECT_EQ(v.productType, sys::kNtWorkstation);
  uint32_t type = 0;
  ASSERT_TRUE(sys::GetProductInfo(6, 1, 1, 0, &type));
  EXPECT_EQ(type, 1u);
  bool wow = false;
  ASSERT_TRUE(sys::IsWow64Process(&wow));
  EXPECT_TRUE(wow);
  EXPECT_TRUE(sys::HasIsWow64Process());
  // Follows from two defaults together: a 64-bit system and a 32-bit process.
  EXPECT_TRUE(sys::RunsUnderWow64());
  EXPECT_TRUE(sys::Is64BitOs());
  EXPECT_FALSE(sys::IsElevated());
  EXPECT_EQ(sys::GetUserName(), L"user");
  EXPECT_EQ(sys::GetComputerName(), L"PC");
  EXPECT_EQ(plat::test::GetProfile().ansiCodePage, 1252u);
  // Reading made no file.
  struct stat st {};
  EXPECT_NE(::stat(IniPath().c_str(), &st), 0);
}

// Each field gets a value other than its default, so one that is dropped while writing or reading
// comes back as the default and fails its check. A new profile field needs a line in both halves.
TEST_F(SysInfoTest, EveryFieldSurvivesTheFile) {
  sys::Profile p;
  p.version.majorVersion = 5;
  p.version.minorVersion = 2;
  p.version.buildNumber = 3790;
  p.version.platformId = sys::kPlatformWin32Windows;
  p.version.csdVersion = L"Service Pack 2";
  p.version.servicePackMajor = 2;
  // The largest 16-bit value must pass the range check; productType below does the same with the
  // largest 32-bit value.
  p.version.servicePackMinor = 65535;
  p.version.suiteMask = sys::kSuitePersonal | 0x12;
  p.version.productType = sys::kNtServer;
  p.hasGetProductInfo = false;
  p.productType = 0xFFFFFFFF;
  p.hasIsWow64Process = false;
  p.isWow64ProcessFails = true;
  p.is64BitOs = false;
  p.is32BitProcess = false;
  p.elevated = true;
  // Holds what a file of key=value lines could easily lose: blanks at both ends, a backslash,
  // quotes, an equals sign, line breaks and a non-ASCII letter. Written raw, the newline would cut
  // the value in two and leave "zwei" on a line of its own.
  p.userName = L"  Jörg \\ \"Admin\"=x\nzwei\r ";
  p.computerName = L"\"";
  p.ansiCodePage = 1251;
  plat::test::SetProfile(p);

  sys::Profile q = plat::test::GetProfile();
  EXPECT_EQ(q.version.majorVersion, 5u);
  EXPECT_EQ(q.version.minorVersion, 2u);
  EXPECT_EQ(q.version.buildNumber, 3790u);
  EXPECT_EQ(q.version.platformId, sys::kPlatformWin32Windows);
  EXPECT_EQ(q.version.csdVersion, L"Service Pack 2");
  EXPECT_EQ(q.version.servicePackMajor, 2);
  EXPECT_EQ(q.version.servicePackMinor, 65535);
  EXPECT_EQ(q.version.suiteMask, sys::kSuitePersonal | 0x12);
  EXPECT_EQ(q.version.productType, sys::kNtServer);
  EXPECT_FALSE(q.hasGetProductInfo);
  EXPECT_EQ(q.productType, 0xFFFFFFFFu);
  EXPECT_FALSE(q.hasIsWow64Process);
  EXPECT_TRUE(q.isWow64ProcessFails);
  EXPECT_FALSE(q.is64BitOs);
  EXPECT_FALSE(q.is32BitProcess);
  EXPECT_TRUE(q.elevated);
  EXPECT_EQ(q.userName, p.userName);
  EXPECT_EQ(q.computerName, L"\"");
  EXPECT_EQ(q.ansiCodePage, 1251u);
  EXPECT_EQ(sys::GetUserName(), p.userName);

  struct stat st {};
  ASSERT_EQ(::stat(IniPath().c_str(), &st), 0);
  // Only the owner may read or write the file, whatever else the mode bits say about its type.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SysInfoTest, AFileWrittenByHandIsRead) {
  // Written by an independent writer, with comments, blanks, unknown keys and
  // values that do not parse (those keep the default).
  std::string script =
      "import sys\n"
      "open(sys.argv[1], 'w', encoding='utf-8').write(\n"
      "  '; Windows XP Home\\n'\n"
      "  '# another comment\\n'\n"
      "  'version.major = 5\\n'\n"
      "  'version.minor=1\\r\\n'\n"
      "  'version.build=2600\\n'\n"
      "  'version.csdVersion=Service Pack 3\\n'\n"
      "  'version.suiteMask=0x0200\\n'\n"
      "  'version.servicePackMinor=-1\\n'\n"
      "  'version.productType=300\\n'\n"
      "  'productType=99999999999\\n'\n"
      "  'hasGetProductInfo=0\\n'\n"
      "  'is64BitOs=false\\n'\n"
      "  'elevated=yes\\n'\n"
      "  'is32BitProcess=maybe\\n'\n"
      "  'userName=Jörg=admin\\n'\n"
      "  'favouriteColour=blue\\n'\n"
      "  'a line without an equals sign\\n')\n";
  // The script writes the file directly, so the reader is tested apart from the platform's own
  // writer and must cope with forms that writer need not produce.
  ASSERT_EQ(kc::test::RunPython(script, {IniPath()}), 0);

  sys::OsVersionInfoEx v;
  ASSERT_TRUE(sys::GetVersionEx(v));
  // The blanks around the equals sign are ignored here, and so is the carriage return that ends
  // the minor version's line.
  EXPECT_EQ(v.majorVersion, 5u);
  EXPECT_EQ(v.minorVersion, 1u);
  EXPECT_EQ(v.buildNumber, 2600u);
  EXPECT_EQ(v.csdVersion, L"Service Pack 3");
  // The file gives this number in hexadecimal, 0x0200, so the reader has to accept that form
  // beside decimal.
  EXPECT_EQ(v.suiteMask, sys::kSuitePersonal);
  EXPECT_EQ(v.servicePackMinor, 0);               // -1: default
  EXPECT_EQ(v.productType, sys::kNtWorkstation);  // 300 does not fit a byte: default
  sys::Profile p = plat::test::GetProfile();
  EXPECT_EQ(p.productType, 1u);   // too large: default
  EXPECT_TRUE(p.is32BitProcess);  // "maybe": default
  EXPECT_FALSE(sys::Is64BitOs());
  EXPECT_TRUE(sys::IsElevated());
  // The process still counts as 32-bit because "maybe" was rejected, but without a 64-bit system
  // that is not enough.
  EXPECT_FALSE(sys::RunsUnderWow64());
  // Only the first equals sign separates key from value; the second belongs to the name.
  EXPECT_EQ(sys::GetUserName(), L"Jörg=admin");
  // The 7 is a marker: a call that fails because the function is missing must leave the caller's
  // variable alone and set error 127, procedure not found.
  uint32_t type = 7;
  plat::SetLastError(0);
  EXPECT_FALSE(sys::GetProductInfo(5, 1, 3, 0, &type));
  EXPECT_EQ(plat::GetLastError(), 127u);
  EXPECT_EQ(type, 7u);
}

TEST_F(SysInfoTest, ChangesAreSeenAtOnceHereAndInOtherProcesses) {
  sys::Profile p;
  for (int i = 0; i < 20; ++i) {  // no stale answer, however fast the changes come
    // The flag flips in every round, so an answer left over from the round before is caught each
    // time. The name changes between two values of equal length, so comparing file size or a
    // timestamp in whole seconds would not reveal the change.
    p.elevated = i % 2 == 0;
    p.userName = i % 3 == 0 ? L"ab" : L"cd";  // same size, same second
    plat::test::SetProfile(p);
    ASSERT_EQ(sys::IsElevated(), p.elevated) << i;
    ASSERT_EQ(sys::GetUserName(), p.userName) << i;
  }
  p.elevated = true;
  p.userName = L"service";
  plat::test::SetProfile(p);
  pid_t pid = ::fork();
  // The child reports through its exit status because a failed expectation recorded in its memory
  // would not reach the parent. _exit also keeps it from running the exit handlers and buffered
  // output it inherited.
  if (pid == 0) ::_exit(sys::IsElevated() && sys::GetUserName() == L"service" ? 0 : 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The exit status means something only if the child ended normally, not by a signal, so this is
  // asserted first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(SysInfoTest, IsWow64ProcessByProfile) {
  struct Case {
    const char* what;
    bool has, fails, os64, process32;
    // The first is the call's return value, the second what it stores in the caller's flag; a
    // successful call can still answer false, as on 32-bit Windows.
    bool result, wow;
    uint32_t lastError;
  };
  // Error 127 stands for a function that cannot be looked up, 5 for one that exists but refuses.
  // Both rows keep a 64-bit system and a 32-bit process, so the false flag comes from the failure
  // and not from the machine.
  const Case cases[] = {
      {"32-bit process on 64-bit Windows", true, false, true, true, true, true, 0},
      {"64-bit process on 64-bit Windows", true, false, true, false, true, false, 0},
      {"32-bit Windows", true, false, false, true, true, false, 0},
      {"function missing", false, false, true, true, false, false, 127},
      {"function fails", true, true, true, true, false, false, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sys::Profile p;
    p.hasIsWow64Process = c.has;
    p.isWow64ProcessFails = c.fails;
    p.is64BitOs = c.os64;
    p.is32BitProcess = c.process32;
    plat::test::SetProfile(p);
    // Cleared so that the zero expected in the successful rows shows that the call set no error.
    plat::SetLastError(0);
    bool wow = false;
    EXPECT_EQ(sys::IsWow64Process(&wow), c.result);
    EXPECT_EQ(wow, c.wow);
    EXPECT_EQ(plat::GetLastError(), c.lastError);
    EXPECT_EQ(sys::HasIsWow64Process(), c.has);
    // Depends on system and process alone. In the last two rows IsWow64Process fails, yet this
    // still answers true.
    EXPECT_EQ(sys::RunsUnderWow64(), c.os64 && c.process32);
  }
}

// An injected fault hits one call and is then used up, so the same call succeeds when repeated.
// Each function gets its own code, 1234 to 1236, so an error left from an earlier step cannot pass
// for the expected one.
TEST_F(SysInfoTest, CallsHonourTheirFaults) {
  sys::OsVersionInfoEx v;
  uint32_t type;
  bool wow;
  plat::test::FailNext("sys.GetVersionEx", 1234);
  EXPECT_FALSE(sys::GetVersionEx(v));
  EXPECT_EQ(plat::GetLastError(), 1234u);
  EXPECT_TRUE(sys::GetVersionEx(v));
  plat::test::FailNext("sys.GetProductInfo", 1235);
  EXPECT_FALSE(sys::GetProductInfo(6, 1, 1, 0, &type));
  EXPECT_EQ(plat::GetLastError(), 1235u);
  EXPECT_TRUE(sys::GetProductInfo(6, 1, 1, 0, &type));
  plat::test::FailNext("sys.IsWow64Process", 1236);
  EXPECT_FALSE(sys::IsWow64Process(&wow));
  EXPECT_EQ(plat::GetLastError(), 1236u);
  EXPECT_TRUE(sys::IsWow64Process(&wow));
}

}  // namespace
