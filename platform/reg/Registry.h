#pragma once
// The registry: a store that every process of the family shares, kept in
// the machine folder ("registry.db", SQLite, one transaction per call).
//
// Key and value names compare without regard to case and keep their case.
// Values keep any type code and raw bytes. HKEY_CURRENT_USER is kept per
// user. With a 64-bit profile, the 32-bit view of HKLM\SOFTWARE is
// redirected to SOFTWARE\WOW6432Node, as WOW64 does for the family's 32-bit
// programs; without a view flag a process sees its own (32-bit) view.
// Writes under HKEY_LOCAL_MACHINE need an elevated process (see
// plat::sys), else they fail with 5.
//
// Every call answers a Windows error number (0 on success): 2 missing key or
// value, 5 access denied, 6 unknown handle, 87 bad parameter, 161 bad path
// (a leading or doubled "\"), 234 more data, 259 no more items, 1010 bad
// key, 1018 the key of the handle was deleted (by any process), 170 the
// store stayed busy, 1015/1016 the store file is unusable.
//
// Paths use "\", no leading backslash; one trailing backslash is ignored;
// an empty path names the key itself. HKEY_CLASSES_ROOT is
// HKLM\SOFTWARE\Classes, HKEY_CURRENT_USER is HKEY_USERS\<user name of the
// profile>. A fresh store has HKLM\HARDWARE, SOFTWARE, SOFTWARE\Classes and
// SYSTEM (and SOFTWARE\WOW6432Node\Classes on a 64-bit OS); keys directly
// below HKLM or HKEY_USERS (other than the user's own) cannot be made, and
// those and the roots cannot be deleted (5).
//
// Views: on a 64-bit OS, KEY_WOW64_32KEY sends HKLM\SOFTWARE\... to
// HKLM\SOFTWARE\WOW6432Node\..., KEY_WOW64_64KEY does not; without either a
// call from a predefined root uses the process's view (32-bit when the profile
// says is32BitProcess), a call through an opened handle the view that handle
// was opened with. Both flags at once: 87. A 32-bit OS ignores the flags.
//
// Access: handles keep the rights they were opened with (generic rights and
// MAXIMUM_ALLOWED mapped as Windows does). Reading values needs
// kQueryValue, enumerating sub-keys kEnumerateSubKeys, writing or deleting a
// value kSetValue, making a sub-key through a handle kCreateSubKey; else 5.
// Opening with write rights where the process may not write answers 5, as
// does any write there: HKLM and other users' keys need an elevated process,
// the user's own keys are always writable.
//
// Faults honoured (plat::test::FailNext): "reg.OpenKey", "reg.CreateKey",
// "reg.QueryValue", "reg.SetValue", "reg.EnumValue", "reg.EnumKey",
// "reg.DeleteKey", "reg.DeleteTree", "reg.DeleteValue".

#include <cstdint>
#include <string>

namespace plat::reg {

// A key handle. Predefined roots are small constants; opened keys are
// handles that CloseKey releases.
using HKEY = uintptr_t;
constexpr HKEY kNull = 0;
constexpr HKEY kClassesRoot = 0x80000000u;
constexpr HKEY kCurrentUser = 0x80000001u;
constexpr HKEY kLocalMachine = 0x80000002u;
constexpr HKEY kUsers = 0x80000003u;

// Access rights and view flags, with their Windows values.
constexpr uint32_t kDelete = 0x00010000;
constexpr uint32_t kQueryValue = 0x0001;
constexpr uint32_t kSetValue = 0x0002;
constexpr uint32_t kCreateSubKey = 0x0004;
constexpr uint32_t kEnumerateSubKeys = 0x0008;
constexpr uint32_t kRead = 0x20019;       // KEY_READ
constexpr uint32_t kWrite = 0x20006;      // KEY_WRITE
constexpr uint32_t kAllAccess = 0xF003F;  // KEY_ALL_ACCESS
constexpr uint32_t kWow64_64Key = 0x0100;
constexpr uint32_t kWow64_32Key = 0x0200;

// Value types.
constexpr uint32_t kNone = 0;
constexpr uint32_t kSz = 1;
constexpr uint32_t kExpandSz = 2;
constexpr uint32_t kBinary = 3;
constexpr uint32_t kDword = 4;
constexpr uint32_t kMultiSz = 7;
constexpr uint32_t kQword = 11;

long OpenKey(HKEY root, const std::wstring& path, uint32_t access, HKEY* out);
long CreateKey(HKEY root, const std::wstring& path, uint32_t access, HKEY* out,
               bool* created = nullptr);
// Type and size first (data null), then the data; 234 with the needed size
// when the buffer is too small. String data is stored as UTF-16LE bytes with
// its terminating zero, as Windows keeps it.
long QueryValue(HKEY key, const std::wstring& name, uint32_t* type, void* data, uint32_t* size);
long SetValue(HKEY key, const std::wstring& name, uint32_t type, const void* data, uint32_t size);
// The value or sub-key at `index` in name order (compared without regard to
// case, so a walk by index is stable while nothing changes); 259 past the end.
long EnumValue(HKEY key, uint32_t index, std::wstring* name, uint32_t* type);
long EnumKey(HKEY key, uint32_t index, std::wstring* name);
// Deletes a sub-key that has no sub-keys of its own (5 otherwise); an empty
// `sub` deletes the handle's own key.
long DeleteKeyEx(HKEY key, const std::wstring& sub, uint32_t viewFlag);
// Deletes a key with everything below it (one transaction: all or nothing).
long DeleteTree(HKEY root, const std::wstring& path, uint32_t viewFlag);
long DeleteValue(HKEY key, const std::wstring& name);
// Frees an opened key's handle; predefined roots are left alone.
void CloseKey(HKEY key);

// Helpers for string values in the stored form.
std::string EncodeString(const std::wstring& text);          // UTF-16LE + terminating zero
std::wstring DecodeString(const void* data, uint32_t size);  // up to the first zero

}  // namespace plat::reg
