// The services beside the file system: security descriptors, debugger
// output, the window stub and the special folders.
#include <filesystem>
#include <mutex>
#include <vector>

#include "platform/core/Error.h"
#include "platform/core/Fault.h"
#include "platform/cp/CodePage.h"
#include "platform/debug/Debug.h"
#include "platform/sec/Security.h"
#include "platform/shell/Folders.h"
#include "platform/sys/SysInfo.h"
#include "platform/win/Window.h"
#include "tests/support/Support.h"

namespace stdfs = std::filesystem;

namespace {

// Checks four platform services against the simulated machine that the MachineTest fixture sets
// up. Tables of cases feed each service, and hooks in plat::test take the part of the outside
// world: they collect debug text, register a window, change the machine's profile or arm a named
// call to fail. Results come back through the return value and an out parameter, with the cause of
// a failure in GetLastError or an HRESULT.
class ServicesTest : public kc::test::MachineTest {};

// A mode grants others read and execute, never write. The entry GRGWGX for BU gives 0755 and 0644,
// so its write right is dropped. Without a read right, as in GWGX for WD, or with a deny entry,
// only the owner's 0700 and 0600 remain.
TEST_F(ServicesTest, SddlTextsBecomeModesWithoutWriteForOthers) {
  struct Case {
    const wchar_t* sddl;
    bool ok;
    uint32_t folder, file;
  } cases[] = {
      {plat::sec::kCommonUserSddl, true, 0755, 0644},
      {L"D:(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)", true, 0700, 0600},
      {L"D:P(A;OICI;GRGWGX;;;BU)", true, 0755, 0644},
      {L"D:(A;OICI;GWGX;;;WD)", true, 0700, 0600},  // write alone is never handed out
      {L"D:(D;OICI;GA;;;WD)", true, 0700, 0600},
      {L"O:BAG:SY", false, 0, 0},
      {L"D:(A;OICI;GA;;SY)", false, 0, 0},
      {L"D:(A;OICI;GA;;;SY", false, 0, 0},
      {L"", false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(plat::cp::Utf8(c.sddl));
    plat::sec::Acl acl;
    // The refused texts have no D: part, five fields where an entry needs six, no closing bracket,
    // or nothing at all.
    ASSERT_EQ(plat::sec::ConvertStringSecurityDescriptor(c.sddl, acl), c.ok);
    if (!c.ok) {
      EXPECT_EQ(plat::GetLastError(), 1336u);
      continue;
    }
    EXPECT_EQ(acl.folderMode, c.folder);
    EXPECT_EQ(acl.fileMode, c.file);
    EXPECT_EQ(acl.sddl, c.sddl);
  }
  plat::sec::Acl common = plat::sec::CommonUserAcl();
  EXPECT_EQ(common.folderMode, 0755u);
  EXPECT_EQ(common.fileMode, 0644u);
  // Arms a single failure. The text is the one that the first row converted, so the error can only
  // come from the armed code.
  plat::test::FailNext("sec.ConvertStringSecurityDescriptor", plat::err::kProcNotFound);
  plat::sec::Acl acl;
  EXPECT_FALSE(plat::sec::ConvertStringSecurityDescriptor(plat::sec::kCommonUserSddl, acl));
  EXPECT_EQ(plat::GetLastError(), plat::err::kProcNotFound);
}

TEST_F(ServicesTest, DebugOutputReachesTheHookAndStandardErrorWhenEnabled) {
  std::vector<std::wstring> seen;
  // The hook holds a reference to the local vector, so it has to be taken off before the test
  // returns.
  plat::test::SetDebugOutputHook([&](const std::wstring& t) { seen.push_back(t); });
  ::unsetenv(plat::debug::kEnvVariable);
  testing::internal::CaptureStderr();
  plat::debug::Output(L"quiet\r\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ::setenv(plat::debug::kEnvVariable, "1", 1);
  testing::internal::CaptureStderr();
  plat::debug::Output(L"shown \u00e4\r\n");
  // U+00E4 arrives as the two UTF-8 bytes C3 A4, and the line end passes through unchanged.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "shown \xC3\xA4\r\n");
  ::unsetenv(plat::debug::kEnvVariable);
  plat::test::SetDebugOutputHook({});
  plat::debug::Output(L"after");
  // The hook got the first text although standard error stayed empty, and it missed the one sent
  // after its removal.
  EXPECT_EQ(seen, (std::vector<std::wstring>{L"quiet\r\n", L"shown \u00e4\r\n"}));
}

TEST_F(ServicesTest, WindowsAreFoundOnlyWhenATestPutsThemThere) {
  using namespace plat::win;
  EXPECT_EQ(FindWindow(L"KDbgTool2", nullptr), kNoWindow);
  EXPECT_EQ(SendCopyData(0x1234, kNoWindow, 101, "x", 1), 0);
  EXPECT_EQ(plat::GetLastError(), kInvalidWindowHandle);

  std::vector<std::vector<uint8_t>> received;
  // The callback's result of 1 is what SendCopyData returns to the sender further down.
  HWND viewer = plat::test::RegisterTestWindow(
      L"KDbgTool2", L"Viewer", [&](HWND from, uintptr_t dwData, const std::vector<uint8_t>& d) {
        EXPECT_EQ(from, kNoWindow);
        EXPECT_EQ(dwData, 101u);
        received.push_back(d);
        return LRESULT{1};
      });
  // Class names match without regard to case, and a null title accepts any title.
  EXPECT_EQ(FindWindow(L"kdbgtool2", nullptr), viewer);
  std::wstring title = L"Viewer";
  EXPECT_EQ(FindWindow(L"KDbgTool2", &title), viewer);
  title = L"Other";
  EXPECT_EQ(FindWindow(L"KDbgTool2", &title), kNoWindow);
  // The zero bytes show that the data travels by its length of 4 and is not cut off like a string.
  const uint8_t bytes[] = {'a', 0, 0, 0};
  EXPECT_EQ(SendCopyData(viewer, kNoWindow, 101, bytes, sizeof bytes), 1);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0], std::vector<uint8_t>(bytes, bytes + 4));
  plat::test::UnregisterTestWindow(viewer);
  EXPECT_EQ(FindWindow(L"KDbgTool2", nullptr), kNoWindow);
}

TEST_F(ServicesTest, SpecialFoldersLiveInTheMachinesDrive) {
  // Changing a copy of the current profile keeps its other fields as they were.
  plat::sys::Profile profile = plat::test::GetProfile();
  profile.userName = L"alice";
  plat::test::SetProfile(profile);
  const std::string drive = Machine() + "/drive";
  const std::string user = drive + "/Users/alice";
  using namespace plat::shell;
  struct Case {
    int csidl;
    std::string path;
  } cases[] = {
      {CSIDL_DESKTOP, user + "/Desktop"},
      {CSIDL_DESKTOPDIRECTORY, user + "/Desktop"},
      {CSIDL_APPDATA, user + "/AppData/Roaming"},
      {CSIDL_LOCAL_APPDATA | CSIDL_FLAG_CREATE, user + "/AppData/Local"},
      {CSIDL_PROFILE, user},
      {CSIDL_PERSONAL, user + "/Documents"},
      {CSIDL_COMMON_APPDATA, drive + "/ProgramData"},
      {CSIDL_COMMON_PROGRAMS, drive + "/ProgramData/Microsoft/Windows/Start Menu/Programs"},
      {CSIDL_WINDOWS, drive + "/Windows"},
      {CSIDL_SYSTEM, drive + "/Windows/System32"},
      {CSIDL_SYSTEMX86, drive + "/Windows/SysWOW64"},
      {CSIDL_PROGRAM_FILES, drive + "/Program Files (x86)"},  // a 32-bit program on WOW64
      {CSIDL_PROGRAM_FILESX86, drive + "/Program Files (x86)"},
      {CSIDL_PROGRAM_FILES_COMMON, drive + "/Program Files (x86)/Common Files"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.csidl);
    // The old text must be replaced by the call, not appended to or left in place.
    std::wstring path = L"stale";
    ASSERT_EQ(GetFolderPath(c.csidl, path), 0);
    EXPECT_EQ(plat::cp::Utf8(path), c.path);
    // The folder has to exist on disk after the call, also in the rows without CSIDL_FLAG_CREATE.
    EXPECT_TRUE(stdfs::is_directory(c.path));
  }
  EXPECT_EQ(plat::cp::Utf8(GetWindowsDirectory()), drive + "/Windows");
  EXPECT_EQ(plat::cp::Utf8(GetTempPath()), user + "/AppData/Local/Temp/");
  EXPECT_TRUE(stdfs::is_directory(user + "/AppData/Local/Temp"));

  // A 32-bit Windows has one program files folder.
  profile.is64BitOs = false;
  profile.is32BitProcess = true;
  plat::test::SetProfile(profile);
  std::wstring path;
  ASSERT_EQ(GetFolderPath(CSIDL_PROGRAM_FILES, path), 0);
  EXPECT_EQ(plat::cp::Utf8(path), drive + "/Program Files");
  ASSERT_EQ(GetFolderPath(CSIDL_PROGRAM_FILESX86, path), 0);
  EXPECT_EQ(plat::cp::Utf8(path), drive + "/Program Files");
  ASSERT_EQ(GetFolderPath(CSIDL_SYSTEMX86, path), 0);
  EXPECT_EQ(plat::cp::Utf8(path), drive + "/Windows/System32");

  path = L"stale";
  EXPECT_EQ(GetFolderPath(0x3F, path), plat::hr::kInvalidArg);
  // A failed call empties the path, so a caller cannot go on with an old one.
  EXPECT_EQ(path, L"");
  // A Win32 code comes back wrapped as an HRESULT, while a code that already is one, as in the
  // next case, comes back unchanged.
  plat::test::FailNext("shell.GetFolderPath", plat::err::kAccessDenied);
  EXPECT_EQ(GetFolderPath(CSIDL_APPDATA, path), plat::hr::FromWin32(plat::err::kAccessDenied));
  plat::test::FailNext("shell.GetFolderPath", static_cast<uint32_t>(plat::hr::kFail));
  EXPECT_EQ(GetFolderPath(CSIDL_APPDATA, path), plat::hr::kFail);
  // A file in a folder's place cannot be made a folder.
  stdfs::create_directories(user);
  kc::test::WriteBytes(user + "/Documents", "x");
  // The table above left Documents as a folder, which must go before a file can take its name.
  stdfs::remove_all(user + "/Documents");
  kc::test::WriteBytes(user + "/Documents", "x");
  EXPECT_LT(GetFolderPath(CSIDL_PERSONAL, path), 0);
}

}  // namespace
