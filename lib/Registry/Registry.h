#pragma once
// Registry values and keys by root, key path and name, in one of four views:
//   0  native: no view flag (a 32-bit process under WOW64 sees the 32-bit view)
//   1  the 32-bit view (KEY_WOW64_32KEY)
//   2  the 64-bit view (KEY_WOW64_64KEY)
//   3  the 64-bit view when the process runs under WOW64, else native
// Reads never fail loudly: a missing key or value reads as an empty text, 0
// or false. Only key removal logs. Nothing throws. Objects are not shared
// between threads; every call opens and closes its own key handle.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/core/Error.h"
#include "platform/reg/Registry.h"

namespace KC::Registry {

using HKEY = plat::reg::HKEY;

// The predefined roots.
constexpr HKEY HKCR = plat::reg::kClassesRoot;
constexpr HKEY HKCU = plat::reg::kCurrentUser;
constexpr HKEY HKLM = plat::reg::kLocalMachine;
constexpr HKEY HKU = plat::reg::kUsers;

// Views.
constexpr int kViewNative = 0;
constexpr int kView32 = 1;
constexpr int kView64 = 2;
constexpr int kView64UnderWow64 = 3;

// Value types of an entry.
constexpr int kTypeUnknown = 0;
constexpr int kTypeString = 1;
constexpr int kTypeDWORD = 2;
constexpr int kTypeBinary = 3;

// The access flag a view adds to every open or create.
uint32_t ViewFlag(int view);

namespace Impl {
struct Entry;
struct EntryEnum;
struct Key;
}  // namespace Impl

// One registry value: root, key path (no leading backslash), value name
// (empty: the key's default value), type and view.
class Entry {
 public:
  Entry(HKEY root, const std::wstring& path, const std::wstring& name, int type = kTypeUnknown,
        int view = kViewNative);
  // A copy has a record of its own.
  Entry(const Entry& other);
  Entry& operator=(const Entry& other);
  virtual ~Entry();

  // True when the value exists (its data is not read).
  bool Exists() const;
  // Deletes the value. True when it is gone: deleted now or already absent
  // from a key that opens for writing; false when the key does not open or
  // the deletion fails. Nothing is logged.
  bool Delete() const;
  bool RemoveValue() const { return Delete(); }

  std::wstring GetName() const;
  std::wstring GetPath() const;
  HKEY GetRoot() const;
  int GetType() const;
  int GetView() const;

 protected:
  std::shared_ptr<Impl::Entry> m_impl;
};

// A text value (REG_SZ).
class String : public Entry {
 public:
  String(HKEY root, const std::wstring& path, const std::wstring& name);
  String(HKEY root, const std::wstring& path, const std::wstring& name, int view);

  // The text up to its first zero character (a value stored without one is
  // taken whole); empty when the key or value is missing.
  std::wstring Get() const;
  // Creates the key when needed and writes the text as REG_SZ with its
  // terminating zero. True when both succeed; failures are not logged.
  bool Set(const std::wstring& data) const;
};

// A 32-bit number (REG_DWORD).
class DWORD : public Entry {
 public:
  DWORD(HKEY root, const std::wstring& path, const std::wstring& name, int view = kViewNative);

  // The value; 0 when the key or value is missing or the value is not a
  // REG_DWORD of four bytes.
  uint32_t Get() const;
  // Creates the key when needed and writes the value as REG_DWORD. True when
  // both succeed; failures are not logged.
  bool Set(uint32_t value) const;
};

// The values of one key, one after the other:
//   EntryEnum e(root, path);
//   if (e.Open() == plat::hr::kOk)
//     while (e.Next() == plat::hr::kOk) { e.GetName(); e.GetType(); ... }
// Copies share the open key; the last one closes it.
class EntryEnum : public Entry {
 public:
  EntryEnum(HKEY root, const std::wstring& path);

  // Opens the key for reading and starts at the first value: S_OK
  // (plat::hr::kOk) or E_FAIL (plat::hr::kFail).
  long Open();
  // Moves to the next value: its name and type become the entry's
  // (REG_SZ string, REG_DWORD DWORD, REG_BINARY binary; other types keep the
  // type as it was). E_FAIL at the end or when the read fails.
  long Next();
  // The current value as a text entry.
  String GetString() const;

 private:
  std::shared_ptr<Impl::EntryEnum> m_enum;
};

// A sub-key: the key path and the sub-key name joined by a backslash, in a
// view (native unless given). Copies share one record, so a copy sees a name
// set through another: one object can test or delete several siblings.
class Key {
 public:
  Key(HKEY root, const std::wstring& path, const std::wstring& name, int view = kViewNative);

  // True when the key opens for reading.
  bool Exists() const;
  // Deletes the key with all its sub-keys and values in the key's view
  // (view 2 through SHDeleteKey64Bit); a failure is logged and gives false.
  bool Remove() const;

  std::wstring GetPath() const;
  std::wstring GetName() const;
  void SetName(const std::wstring& name);
  int GetView() const;

  // Deletes a key with everything below it in the 64-bit view. Answers a
  // Windows error number: 5 when the process does not run under WOW64, 1010
  // for an empty path.
  static long SHDeleteKey64Bit(HKEY root, const std::wstring& path);

 private:
  std::shared_ptr<Impl::Key> m_impl;
};

}  // namespace KC::Registry
