#pragma once
// The Windows special folders, kept in the machine folder's system drive
// ("drive", which stands for "C:\"):
//
//   drive/Windows                       the Windows folder (System32, SysWOW64, Fonts)
//   drive/ProgramData                   common application data (and the common start menu)
//   drive/Program Files (x86)           program files of the family's 32-bit programs on a
//                                       64-bit profile ("drive/Program Files" otherwise)
//   drive/Users/<user>                  the user's profile: Desktop, Documents,
//                                       AppData/Roaming, AppData/Local, AppData/Local/Temp
//   drive/Users/Public                  the public profile (common desktop and documents)
//
// A folder is created (with its parents) when it is asked for and missing.
// Paths are native paths without a trailing "/", except GetTempPath's.
//
// Faults honoured: "shell.GetFolderPath" (the armed code is answered as an
// HRESULT: an error number is wrapped as HRESULT_FROM_WIN32).

#include <string>

namespace plat::shell {

// CSIDL values of the folders the family asks for.
constexpr int CSIDL_DESKTOP = 0x0000;
constexpr int CSIDL_PROGRAMS = 0x0002;
constexpr int CSIDL_PERSONAL = 0x0005;
constexpr int CSIDL_STARTUP = 0x0007;
constexpr int CSIDL_STARTMENU = 0x000b;
constexpr int CSIDL_DESKTOPDIRECTORY = 0x0010;
constexpr int CSIDL_FONTS = 0x0014;
constexpr int CSIDL_COMMON_STARTMENU = 0x0016;
constexpr int CSIDL_COMMON_PROGRAMS = 0x0017;
constexpr int CSIDL_COMMON_STARTUP = 0x0018;
constexpr int CSIDL_COMMON_DESKTOPDIRECTORY = 0x0019;
constexpr int CSIDL_APPDATA = 0x001a;
constexpr int CSIDL_LOCAL_APPDATA = 0x001c;
constexpr int CSIDL_COMMON_APPDATA = 0x0023;
constexpr int CSIDL_WINDOWS = 0x0024;
constexpr int CSIDL_SYSTEM = 0x0025;
constexpr int CSIDL_PROGRAM_FILES = 0x0026;
constexpr int CSIDL_PROFILE = 0x0028;
constexpr int CSIDL_SYSTEMX86 = 0x0029;
constexpr int CSIDL_PROGRAM_FILESX86 = 0x002a;
constexpr int CSIDL_PROGRAM_FILES_COMMON = 0x002b;
constexpr int CSIDL_PROGRAM_FILES_COMMONX86 = 0x002c;
constexpr int CSIDL_COMMON_DOCUMENTS = 0x002e;
// Flags that may be or-ed into a CSIDL value; they change nothing here.
constexpr int CSIDL_FLAG_CREATE = 0x8000;
constexpr int CSIDL_FLAG_MASK = 0xFF00;

// The special folder's path. Answers S_OK (0), E_INVALIDARG for a CSIDL
// value it does not know, or the failure (as an HRESULT) of creating it.
long GetFolderPath(int csidl, std::wstring& out);

// The Windows folder ("drive/Windows"), created when missing.
std::wstring GetWindowsDirectory();

// The user's temporary folder with a trailing "/", as GetTempPathW gives it
// with its trailing backslash; created when missing.
std::wstring GetTempPath();

}  // namespace plat::shell
