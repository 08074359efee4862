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
// value, 5 access denied, 234 more data, 259 no more items, 1010 bad key.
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
// The value or sub-key at `index` in name order; 259 past the end.
long EnumValue(HKEY key, uint32_t index, std::wstring* name, uint32_t* type);
long EnumKey(HKEY key, uint32_t index, std::wstring* name);
// Deletes a sub-key that has no sub-keys of its own (5 otherwise).
long DeleteKeyEx(HKEY key, const std::wstring& sub, uint32_t viewFlag);
// Deletes a key with everything below it.
long DeleteTree(HKEY root, const std::wstring& path, uint32_t viewFlag);
long DeleteValue(HKEY key, const std::wstring& name);
void CloseKey(HKEY key);

// Helpers for string values in the stored form.
std::string EncodeString(const std::wstring& text);   // UTF-16LE + terminating zero
std::wstring DecodeString(const void* data, uint32_t size);  // up to the first zero

}  // namespace plat::reg
