/*
 * Reads, writes, deletes and lists registry values, and tests or removes whole keys, through the
 * plat::reg layer. The value classes build on Entry, whose record holds root, path, name, type and
 * view; an operation opens the key from that record with the view's flag, works on it and lets
 * OpenedKey close it. EntryEnum differs: its key stays open between Open and Next, and Next writes
 * the name and type it finds into the Entry record, from which GetString builds a String. Key
 * joins its path and name and deletes through DeleteTree or, for view 2, its own recursion.
 */
#include "lib/Registry/Registry.h"

#include <vector>

#include "lib/Logging/Logger.h"
#include "lib/Logging/WindowsVersion.h"

#define KC_SOURCE_FILE L"..\\..\\Registry\\Registry"

namespace KC::Registry {

namespace Impl {

struct Entry {
  HKEY root;
  std::wstring path;
  std::wstring name;
  int type;
  int view;
};

// Holds the handle and position of a running enumeration. It is kept behind a shared pointer, so
// the destructor closes the key when the last EntryEnum using it goes.
struct EntryEnum {
  ~EntryEnum() { Close(); }
  void Close() {
    if (key != plat::reg::kNull) plat::reg::CloseKey(key);
    // Resetting the handle makes a second Close, by Open or by the destructor, do nothing.
    key = plat::reg::kNull;
  }
  HKEY key = plat::reg::kNull;
  uint32_t index = 0;
  int view = kViewNative;  // of the values it hands out
};

struct Key {
  HKEY root;
  std::wstring path;
  std::wstring name;
  int view;
};

}  // namespace Impl

namespace {

// Value names longer than this do not fit the enumeration's buffer.
constexpr size_t kMaxValueName = 1023;

// An open key that closes itself.
class OpenedKey {
 public:
  OpenedKey() = default;
  ~OpenedKey() {
    if (m_key != plat::reg::kNull) plat::reg::CloseKey(m_key);
  }
  // Copying is barred because two owners of one handle would close it twice.
  OpenedKey(const OpenedKey&) = delete;
  OpenedKey& operator=(const OpenedKey&) = delete;

  // Call Open or Create once per object: a second call would overwrite the handle without closing
  // the first. A null root is refused before the registry is touched.
  bool Open(HKEY root, const std::wstring& path, uint32_t access) {
    if (root == plat::reg::kNull) return false;
    return plat::reg::OpenKey(root, path, access, &m_key) == 0;
  }
  bool Create(HKEY root, const std::wstring& path, uint32_t access) {
    if (root == plat::reg::kNull) return false;
    return plat::reg::CreateKey(root, path, access, &m_key, nullptr) == 0;
  }
  HKEY Get() const { return m_key; }

 private:
  HKEY m_key = plat::reg::kNull;
};

// Leaves out the backslash when either side is empty, so no path starts or ends with a stray one:
// "A" and "B" give "A\B", "A" and "" give "A".
std::wstring Join(const std::wstring& path, const std::wstring& name) {
  if (path.empty()) return name;
  if (name.empty()) return path;
  return path + L"\\" + name;
}

}  // namespace

uint32_t ViewFlag(int view) {
  switch (view) {
    case kView32:
      return plat::reg::kWow64_32Key;
    case kView64:
      return plat::reg::kWow64_64Key;
    case kView64UnderWow64:
      // The one view whose flag is settled at run time; views 1 and 2 add theirs regardless of the
      // process.
      return KC::System::Is64Process() ? plat::reg::kWow64_64Key : 0;
    default:
      // An unknown view number is treated like the native view.
      return 0;
  }
}

// Entry

Entry::Entry(HKEY root, const std::wstring& path, const std::wstring& name, int type, int view)
    : m_impl(std::make_shared<Impl::Entry>(Impl::Entry{root, path, name, type, view})) {}

// Copies the record, not the pointer: a shared record would let EntryEnum::Next rename entries
// copied from it earlier. A copied EntryEnum therefore has its own name and type but shares the
// open key and the position.
Entry::Entry(const Entry& other) : m_impl(std::make_shared<Impl::Entry>(*other.m_impl)) {}

Entry& Entry::operator=(const Entry& other) {
  if (this != &other) m_impl = std::make_shared<Impl::Entry>(*other.m_impl);
  return *this;
}

Entry::~Entry() = default;

bool Entry::Exists() const {
  OpenedKey key;
  if (!key.Open(m_impl->root, m_impl->path, plat::reg::kRead | ViewFlag(m_impl->view)))
    return false;
  uint32_t type = 0, size = 0;
  // Asks for the size without a buffer. An answer of "more data" also proves that the value is
  // there.
  long rc = plat::reg::QueryValue(key.Get(), m_impl->name, &type, nullptr, &size);
  return rc == 0 || rc == static_cast<long>(plat::err::kMoreData);
}

bool Entry::Delete() const {
  OpenedKey key;
  // Uses Open, not Create, so that deleting a value does not bring a missing key into being.
  if (!key.Open(m_impl->root, m_impl->path, plat::reg::kWrite | ViewFlag(m_impl->view)))
    return false;
  long rc = plat::reg::DeleteValue(key.Get(), m_impl->name);
  return rc == 0 || rc == static_cast<long>(plat::err::kFileNotFound);
}

std::wstring Entry::GetName() const {
  return m_impl->name;
}
std::wstring Entry::GetPath() const {
  return m_impl->path;
}
HKEY Entry::GetRoot() const {
  return m_impl->root;
}
int Entry::GetType() const {
  return m_impl->type;
}
int Entry::GetView() const {
  return m_impl->view;
}

// String

String::String(HKEY root, const std::wstring& path, const std::wstring& name)
    : Entry(root, path, name, kTypeString, kViewNative) {}

String::String(HKEY root, const std::wstring& path, const std::wstring& name, int view)
    : Entry(root, path, name, kTypeString, view) {}

std::wstring String::Get() const {
  OpenedKey key;
  if (!key.Open(m_impl->root, m_impl->path, plat::reg::kRead | ViewFlag(m_impl->view)))
    return std::wstring();
  uint32_t type = 0, size = 0;
  if (plat::reg::QueryValue(key.Get(), m_impl->name, &type, nullptr, &size) != 0)
    return std::wstring();
  // The value may grow between the two reads; read again with the new size.
  std::vector<unsigned char> data;
  // Each round sizes the buffer from the last answer: when a value grew from 10 to 20 bytes, the
  // first read reports "more data" and sets size to 20, and the next round has room. Eight rounds
  // bound the loop if the value keeps changing.
  for (int attempt = 0; attempt < 8; ++attempt) {
    data.assign(size, 0);
    long rc = plat::reg::QueryValue(key.Get(), m_impl->name, &type, data.data(), &size);
    if (rc == 0) {
      // Keeps the decoder inside the buffer whatever size the call reported.
      if (size > data.size()) size = static_cast<uint32_t>(data.size());
      return plat::reg::DecodeString(data.data(), size);
    }
    if (rc != static_cast<long>(plat::err::kMoreData)) break;
  }
  return std::wstring();
}

bool String::Set(const std::wstring& text) const {
  OpenedKey key;
  if (!key.Create(m_impl->root, m_impl->path, plat::reg::kWrite | ViewFlag(m_impl->view)))
    return false;
  const std::string data = plat::reg::EncodeString(text);
  return plat::reg::SetValue(key.Get(), m_impl->name, plat::reg::kSz, data.data(),
                             static_cast<uint32_t>(data.size())) == 0;
}

// DWORD

DWORD::DWORD(HKEY root, const std::wstring& path, const std::wstring& name, int view)
    : Entry(root, path, name, kTypeDWORD, view) {}

uint32_t DWORD::Get() const {
  OpenedKey key;
  if (!key.Open(m_impl->root, m_impl->path, plat::reg::kRead | ViewFlag(m_impl->view))) return 0;
  unsigned char data[4] = {};
  uint32_t type = 0, size = sizeof data;
  if (plat::reg::QueryValue(key.Get(), m_impl->name, &type, data, &size) != 0) return 0;
  // Fewer than four bytes or another type reads as 0, so 0 can mean a stored zero or no usable
  // value; Exists separates a missing value from a stored one.
  if (type != plat::reg::kDword || size != sizeof data) return 0;
  // Puts the bytes together lowest first, independent of the machine's byte order: 01 02 00 00
  // gives 513. The casts come before the shifts because shifting a promoted int by 24 could reach
  // its sign bit.
  return static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
         static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
}

bool DWORD::Set(uint32_t value) const {
  OpenedKey key;
  if (!key.Create(m_impl->root, m_impl->path, plat::reg::kWrite | ViewFlag(m_impl->view)))
    return false;
  const unsigned char data[4] = {
      static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
      static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
  return plat::reg::SetValue(key.Get(), m_impl->name, plat::reg::kDword, data, sizeof data) == 0;
}

// EntryEnum

EntryEnum::EntryEnum(HKEY root, const std::wstring& path)
    : Entry(root, path, std::wstring(), kTypeUnknown, kViewNative),
      m_enum(std::make_shared<Impl::EntryEnum>()) {}

long EntryEnum::Open() {
  // Closing the old key and resetting the index lets Open be called again to restart from the
  // first value.
  m_enum->Close();
  m_enum->index = 0;
  if (m_impl->root == plat::reg::kNull) return plat::hr::kFail;
  HKEY key = plat::reg::kNull;
  if (plat::reg::OpenKey(m_impl->root, m_impl->path, plat::reg::kRead | ViewFlag(m_impl->view),
                         &key) != 0)
    return plat::hr::kFail;
  m_enum->key = key;
  return plat::hr::kOk;
}

long EntryEnum::Next() {
  // The index moves on even when the call fails, so a further call after a failure looks at the
  // following value.
  const uint32_t index = m_enum->index++;
  if (m_enum->key == plat::reg::kNull) return plat::hr::kFail;
  std::wstring name;
  uint32_t type = 0;
  if (plat::reg::EnumValue(m_enum->key, index, &name, &type) != 0) return plat::hr::kFail;
  // The name is checked before the record changes, so an overlong name leaves the previous name
  // and type in place.
  if (name.size() > kMaxValueName) return plat::hr::kFail;
  m_impl->name = name;
  switch (type) {
    case plat::reg::kSz:
      m_impl->type = kTypeString;
      break;
    case plat::reg::kDword:
      m_impl->type = kTypeDWORD;
      break;
    case plat::reg::kBinary:
      m_impl->type = kTypeBinary;
      break;
    default:
      break;
  }
  return plat::hr::kOk;
}

String EntryEnum::GetString() const {
  return String(m_impl->root, m_impl->path, m_impl->name, m_enum->view);
}

// Key

Key::Key(HKEY root, const std::wstring& path, const std::wstring& name, int view)
    : m_impl(std::make_shared<Impl::Key>(Impl::Key{root, path, name, view})) {}

bool Key::Exists() const {
  OpenedKey key;
  return key.Open(m_impl->root, Join(m_impl->path, m_impl->name),
                  plat::reg::kRead | ViewFlag(m_impl->view));
}

bool Key::Remove() const {
  // With an empty name the joined path is the key path itself, so Remove then deletes that key and
  // not a child of it.
  const std::wstring path = Join(m_impl->path, m_impl->name);
  if (m_impl->view == kView64) {
    long rc = SHDeleteKey64Bit(m_impl->root, path);
    if (rc != 0) {
      KC::Logging::Logger().TraceCoreWarning(
          KC_HERE(L"KC::Registry::Key::Remove"),
          KC::Logging::FailedCall(L"KC::Utils::SHDeleteKey64Bit()", L"Return", rc));
      return false;
    }
    return true;
  }
  // The deletion runs in the view the key is addressed in, so that it
  // removes the same key that Exists tests.
  long rc = plat::reg::DeleteTree(m_impl->root, path, ViewFlag(m_impl->view));
  if (rc != 0) {
    KC::Logging::Logger().TraceCoreWarning(
        KC_HERE(L"KC::Registry::Key::Remove"),
        KC::Logging::FailedCall(L"KC::Utils::SHDeleteKeyW()", L"Return", rc));
    return false;
  }
  return true;
}

std::wstring Key::GetPath() const {
  return m_impl->path;
}
std::wstring Key::GetName() const {
  return m_impl->name;
}
void Key::SetName(const std::wstring& name) {
  m_impl->name = name;
}
int Key::GetView() const {
  return m_impl->view;
}

// Deletes depth first: a key goes once its sub-keys are gone. Each level opens its sub-key
// relative to the parent's handle and repeats the 64-bit flag. A failure stops the work and comes
// back up through the levels; what was deleted before it stays deleted.
long Key::SHDeleteKey64Bit(HKEY root, const std::wstring& path) {
  if (!KC::System::Is64Process()) return plat::err::kAccessDenied;
  // An empty path would address the root itself, and the loop below would then empty it.
  if (path.empty()) return plat::err::kBadKey;

  HKEY key = plat::reg::kNull;
  if (plat::reg::OpenKey(
          root, path, plat::reg::kDelete | plat::reg::kEnumerateSubKeys | plat::reg::kWow64_64Key,
          &key) != 0)
    return plat::reg::DeleteKeyEx(root, path, plat::reg::kWow64_64Key);

  long rc = 0;
  for (;;) {
    std::wstring sub;
    // Index 0 is right every time, because deleting a sub-key moves the next one to the front.
    // Counting up would skip keys.
    long e = plat::reg::EnumKey(key, 0, &sub);
    if (e == static_cast<long>(plat::err::kNoMoreItems)) {
      rc = plat::reg::DeleteKeyEx(root, path, plat::reg::kWow64_64Key);
      break;
    }
    if (e != 0) {
      rc = e;
      break;
    }
    rc = SHDeleteKey64Bit(key, sub);
    // Without this stop, a sub-key that cannot be deleted would stay at index 0 and the loop would
    // not end.
    if (rc != 0) break;
  }
  plat::reg::CloseKey(key);
  return rc;
}

}  // namespace KC::Registry
