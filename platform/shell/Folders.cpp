/*
 * Composes the special folders' paths as text from the machine's drive, the user name and the
 * bitness of process and system, then creates the folder before handing the path out. Nothing is
 * cached, so each call follows the machine folder and user of that moment. GetFolderPath reports a
 * failed creation and leaves its output empty, while GetWindowsDirectory and GetTempPath return
 * their path either way.
 */
#include "platform/shell/Folders.h"

#include "platform/core/Error.h"
#include "platform/core/Fault.h"
#include "platform/core/Machine.h"
#include "platform/cp/CodePage.h"
#include "platform/fs/FileSystem.h"
#include "platform/sys/SysInfo.h"

namespace plat::shell {

namespace {

std::wstring Drive() {
  return plat::cp::Wide(plat::machine::Path("drive"));
}

// The fallback name keeps a profile from landing directly in "/Users/" when the system gives no
// user name.
std::wstring UserName() {
  std::wstring name = plat::sys::GetUserName();
  return name.empty() ? std::wstring(L"user") : name;
}

std::wstring Profile() {
  return Drive() + L"/Users/" + UserName();
}
std::wstring Windows() {
  return Drive() + L"/Windows";
}

// "Program Files" as the running process sees it, and the 32-bit one.
std::wstring ProgramFiles() {
  return Drive() + (plat::sys::RunsUnderWow64() ? L"/Program Files (x86)" : L"/Program Files");
}
// Depends on the system, not on the process: on a 64-bit system a 64-bit process gets the (x86)
// folder here but the plain one from ProgramFiles.
std::wstring ProgramFilesX86() {
  return Drive() + (plat::sys::Is64BitOs() ? L"/Program Files (x86)" : L"/Program Files");
}

// The folder of a CSIDL value, empty for an unknown one.
std::wstring FolderOf(int csidl) {
  const std::wstring startMenu = L"/Microsoft/Windows/Start Menu";
  switch (csidl) {
    case CSIDL_DESKTOP:
    case CSIDL_DESKTOPDIRECTORY:
      return Profile() + L"/Desktop";
    case CSIDL_PERSONAL:
      return Profile() + L"/Documents";
    case CSIDL_APPDATA:
      return Profile() + L"/AppData/Roaming";
    case CSIDL_LOCAL_APPDATA:
      return Profile() + L"/AppData/Local";
    case CSIDL_STARTMENU:
      return Profile() + L"/AppData/Roaming" + startMenu;
    case CSIDL_PROGRAMS:
      return Profile() + L"/AppData/Roaming" + startMenu + L"/Programs";
    case CSIDL_STARTUP:
      return Profile() + L"/AppData/Roaming" + startMenu + L"/Programs/Startup";
    case CSIDL_PROFILE:
      return Profile();
    case CSIDL_COMMON_APPDATA:
      return Drive() + L"/ProgramData";
    case CSIDL_COMMON_STARTMENU:
      return Drive() + L"/ProgramData" + startMenu;
    case CSIDL_COMMON_PROGRAMS:
      return Drive() + L"/ProgramData" + startMenu + L"/Programs";
    case CSIDL_COMMON_STARTUP:
      return Drive() + L"/ProgramData" + startMenu + L"/Programs/Startup";
    case CSIDL_COMMON_DESKTOPDIRECTORY:
      return Drive() + L"/Users/Public/Desktop";
    case CSIDL_COMMON_DOCUMENTS:
      return Drive() + L"/Users/Public/Documents";
    case CSIDL_WINDOWS:
      return Windows();
    case CSIDL_SYSTEM:
      return Windows() + L"/System32";
    case CSIDL_SYSTEMX86:
      // A 32-bit system has a single system folder, so both CSIDL values lead to System32 there.
      return Windows() + (plat::sys::Is64BitOs() ? L"/SysWOW64" : L"/System32");
    case CSIDL_FONTS:
      return Windows() + L"/Fonts";
    case CSIDL_PROGRAM_FILES:
      return ProgramFiles();
    case CSIDL_PROGRAM_FILESX86:
      return ProgramFilesX86();
    case CSIDL_PROGRAM_FILES_COMMON:
      return ProgramFiles() + L"/Common Files";
    case CSIDL_PROGRAM_FILES_COMMONX86:
      return ProgramFilesX86() + L"/Common Files";
    default:
      // Every known value gives a non-empty path, so GetFolderPath can take an empty one as
      // "unknown".
      return std::wstring();
  }
}

// Creates the folder when missing; 0 or the error number.
uint32_t Ensure(const std::wstring& path) {
  int result = plat::fs::CreateDirectoryTree(path, nullptr);
  if (result == 0) return 0;
  // Something already at the path counts as success only if it is a directory; a plain file there
  // keeps the error.
  if (result == static_cast<int>(err::kAlreadyExists) &&
      plat::fs::GetFileAttributes(path) == plat::fs::kAttributeDirectory)
    return 0;
  return static_cast<uint32_t>(result);
}

}  // namespace

long GetFolderPath(int csidl, std::wstring& out) {
  out.clear();
  uint32_t code = 0;
  if (plat::fault::Take("shell.GetFolderPath", code)) {
    // A code with the top bit set is already an HRESULT and passes unchanged; going through
    // int32_t keeps it negative where long has 64 bits. Other codes, such as 5, are wrapped.
    return (code & 0x80000000u) ? static_cast<long>(static_cast<int32_t>(code))
                                : static_cast<long>(hr::FromWin32(code));
  }
  // Drops the flag bits: 0x801a (CSIDL_FLAG_CREATE with CSIDL_APPDATA) becomes 0x001a.
  std::wstring path = FolderOf(csidl & ~CSIDL_FLAG_MASK);
  if (path.empty()) return hr::kInvalidArg;
  if (uint32_t failed = Ensure(path)) return hr::FromWin32(failed);
  out = path;
  return hr::kOk;
}

std::wstring GetWindowsDirectory() {
  std::wstring path = Windows();
  Ensure(path);
  return path;
}

std::wstring GetTempPath() {
  std::wstring path = Profile() + L"/AppData/Local/Temp";
  Ensure(path);
  // The slash is added only after Ensure has worked on the plain folder path.
  return path + L"/";
}

}  // namespace plat::shell
