/*
 * Checks the KC::Registry classes for values, keys and enumeration against the platform's registry
 * store. The fixture's helpers write and read the store directly, so a value written through the
 * classes can be checked as raw bytes, and raw bytes can be read back through the classes.
 * Failures are injected one platform call at a time with FailNext, which has to be armed just
 * before the call it is meant for. Writing under HKLM needs an elevated profile, so those tests
 * call Elevated first. Two derived fixtures build on the helpers, one for the 32-bit and 64-bit
 * views and one for deleting whole trees.
 */
#include "lib/Registry/Registry.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cwchar>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "platform/core/Fault.h"
#include "platform/reg/Registry.h"
#include "platform/sys/SysInfo.h"
#include "tests/support/Support.h"

namespace {

using KC::Registry::HKCU;
using KC::Registry::HKLM;
using plat::reg::HKEY;

// The results of Open and Next of an enumeration: kOk when the key was opened or a value was read,
// kFail otherwise, the end of the list included.
constexpr long kOk = plat::hr::kOk;
constexpr long kFail = plat::hr::kFail;

class RegistryTest : public kc::test::MachineTest {
 protected:
  // The profile with HKLM writable (and WOW64 as given).
  static void Elevated(bool is64BitOs = true, bool is32BitProcess = true) {
    // The defaults describe a 32-bit process on 64-bit Windows, which is the WOW64 case; the view
    // tests change one or the other.
    plat::sys::Profile p;
    p.elevated = true;
    p.is64BitOs = is64BitOs;
    p.is32BitProcess = is32BitProcess;
    plat::test::SetProfile(p);
  }

  // Raw access to the store, past the classes under test.
  static void Put(HKEY root, const std::wstring& path, const std::wstring& name, uint32_t type,
                  const std::string& bytes, uint32_t view = 0) {
    HKEY key = plat::reg::kNull;
    // The view flag is joined to the access rights, as Windows expects it. A failed ASSERT leaves
    // only this helper, not the test that called it.
    ASSERT_EQ(plat::reg::CreateKey(root, path, plat::reg::kWrite | view, &key), 0);
    // Stores exactly the bytes given, so a test can create data that the classes would not write
    // themselves: text without its end, no data at all, or a size that does not fit the type.
    EXPECT_EQ(
        plat::reg::SetValue(key, name, type, bytes.data(), static_cast<uint32_t>(bytes.size())), 0);
    plat::reg::CloseKey(key);
  }
  // Missing levels of the path are created on the way, so naming the deepest key is enough to
  // build a whole branch.
  static void MakeKey(HKEY root, const std::wstring& path, uint32_t view = 0) {
    HKEY key = plat::reg::kNull;
    ASSERT_EQ(plat::reg::CreateKey(root, path, plat::reg::kWrite | view, &key), 0);
    plat::reg::CloseKey(key);
  }
  // Every failure to open counts as absent, not just a missing key, so an armed fault on opening
  // would also give false.
  static bool KeyExists(HKEY root, const std::wstring& path, uint32_t view = 0) {
    HKEY key = plat::reg::kNull;
    if (plat::reg::OpenKey(root, path, plat::reg::kRead | view, &key) != 0) return false;
    plat::reg::CloseKey(key);
    return true;
  }
  // Type and bytes of a value; false when it is missing.
  static bool Raw(HKEY root, const std::wstring& path, const std::wstring& name, uint32_t& type,
                  std::string& bytes, uint32_t view = 0) {
    HKEY key = plat::reg::kNull;
    if (plat::reg::OpenKey(root, path, plat::reg::kRead | view, &key) != 0) return false;
    uint32_t size = 0;
    // The first query has no buffer and only asks for the size; the second fetches the data. The
    // final resize follows the size which the second query reported.
    long rc = plat::reg::QueryValue(key, name, &type, nullptr, &size);
    if (rc == 0) {
      bytes.assign(size, '\0');
      rc = plat::reg::QueryValue(key, name, &type, bytes.data(), &size);
      bytes.resize(size);
    }
    plat::reg::CloseKey(key);
    return rc == 0;
  }
  // Lowest byte first, as the registry stores it: 0x12345678 becomes 78 56 34 12.
  static std::string Dword(uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
  }
  // UTF-16LE bytes of a text, without a terminating zero.
  static std::string Utf16(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text) {
      uint32_t u = static_cast<uint32_t>(c);
      auto unit = [&out](uint32_t x) {
        out.push_back(static_cast<char>(x & 0xFF));
        out.push_back(static_cast<char>(x >> 8));
      };
      // Characters above 0xFFFF become a surrogate pair. For U+1F600 the remainder is 0xF600; its
      // upper ten bits, 0x3D, give 0xD83D and its lower ten, 0x200, give 0xDE00. This branch needs
      // a wchar_t wider than 16 bits.
      if (u >= 0x10000) {
        u -= 0x10000;
        unit(0xD800 | (u >> 10));
        unit(0xDC00 | (u & 0x3FF));
      } else {
        unit(u);
      }
    }
    return out;
  }
  // The two zero bytes are one UTF-16 terminator, so Sz(L"1") is 4 bytes long and Sz(L"") is 2.
  static std::string Sz(const std::wstring& text) { return Utf16(text) + std::string(2, '\0'); }

  const std::wstring kPath = L"Software\\Tarvel\\Test";
};

// Each value is read three ways. As text the type does not matter: the bytes are taken as UTF-16
// up to the first zero unit. As a number the type must be DWORD and the size exactly 4 bytes,
// otherwise the result is 0. Exists asks only whether the value is there.
TEST_F(RegistryTest, ReadsAsTable) {
  const std::wstring long3000(3000, L'a');
  Put(HKCU, kPath, L"long", plat::reg::kSz, Sz(long3000));
  Put(HKCU, kPath, L"plain", plat::reg::kSz, Sz(L"Hello"));
  Put(HKCU, kPath, L"unterminated", plat::reg::kSz, Utf16(L"abc"));
  Put(HKCU, kPath, L"inner zero", plat::reg::kSz,
      Utf16(L"ab") + std::string(2, '\0') + Utf16(L"cd") + std::string(2, '\0'));
  Put(HKCU, kPath, L"empty", plat::reg::kSz, Sz(L""));
  Put(HKCU, kPath, L"no data", plat::reg::kSz, std::string());
  Put(HKCU, kPath, L"wide", plat::reg::kSz, Sz(L"Väla \U0001F600 x"));
  // The empty name is the key's default value, an ordinary value to these classes.
  Put(HKCU, kPath, L"", plat::reg::kSz, Sz(L"default value"));
  Put(HKCU, kPath, L"dword", plat::reg::kDword, Dword(0x12345678));
  Put(HKCU, kPath, L"max", plat::reg::kDword, Dword(0xFFFFFFFF));
  // As long as a DWORD but of text type, so it must not be read as a number.
  Put(HKCU, kPath, L"dword as short text", plat::reg::kSz, Sz(L"1"));  // 4 bytes
  Put(HKCU, kPath, L"dword as text", plat::reg::kSz, Sz(L"1234"));
  Put(HKCU, kPath, L"qword", plat::reg::kQword, Dword(7) + Dword(0));
  // The type is right but the size is not. This entry and the 2-byte one below show that a DWORD
  // is neither cut down nor filled up to 4 bytes.
  Put(HKCU, kPath, L"8 bytes", plat::reg::kDword, Dword(7) + Dword(0));
  Put(HKCU, kPath, L"2 bytes", plat::reg::kDword, std::string("\x07\x00", 2));
  // Four bytes, but binary: a fitting size alone does not make a number.
  Put(HKCU, kPath, L"binary 4", plat::reg::kBinary, Dword(9));

  // What String::Get, DWORD::Get and Entry::Exists must give for the name. Empty text and 0 are
  // also the answers for a missing value, so only exists tells the two apart.
  struct Case {
    const wchar_t* name;
    std::wstring text;
    uint32_t number;
    bool exists;
  };
  const Case cases[] = {
      {L"long", long3000, 0, true},
      {L"plain", L"Hello", 0, true},
      {L"PLAIN", L"Hello", 0, true},  // names ignore case
      {L"unterminated", L"abc", 0, true},
      {L"inner zero", L"ab", 0, true},
      {L"empty", L"", 0, true},
      {L"no data", L"", 0, true},
      {L"wide", L"Väla \U0001F600 x", 0, true},
      {L"", L"default value", 0, true},
      {L"dword", std::wstring(L"\x5678\x1234"), 0x12345678, true},
      {L"max", std::wstring(L"\xFFFF\xFFFF"), 0xFFFFFFFF, true},
      {L"dword as short text", L"1", 0, true},
      {L"dword as text", L"1234", 0, true},
      {L"qword", L"\x7", 0, true},
      {L"8 bytes", L"\x7", 0, true},
      {L"2 bytes", L"\x7", 0, true},
      {L"binary 4", L"\x9", 0, true},
      {L"missing", L"", 0, false},
  };
  for (const auto& c : cases) {
    // Copying wide characters one by one into a narrow string is enough here, because the names in
    // the table are plain ASCII.
    SCOPED_TRACE(testing::Message() << "value " << std::string(c.name, c.name + wcslen(c.name)));
    EXPECT_EQ(KC::Registry::String(HKCU, kPath, c.name).Get(), c.text);
    EXPECT_EQ(KC::Registry::DWORD(HKCU, kPath, c.name).Get(), c.number);
    EXPECT_EQ(KC::Registry::Entry(HKCU, kPath, c.name).Exists(), c.exists);
  }
  // A missing key, and no root at all.
  EXPECT_EQ(KC::Registry::String(HKCU, L"Software\\Tarvel\\Missing", L"plain").Get(), L"");
  EXPECT_EQ(KC::Registry::DWORD(HKCU, L"Software\\Tarvel\\Missing", L"dword").Get(), 0u);
  EXPECT_FALSE(KC::Registry::Entry(HKCU, L"Software\\Tarvel\\Missing", L"plain").Exists());
  EXPECT_EQ(KC::Registry::String(plat::reg::kNull, kPath, L"plain").Get(), L"");
  EXPECT_EQ(KC::Registry::DWORD(plat::reg::kNull, kPath, L"dword").Get(), 0u);
}

TEST_F(RegistryTest, ReadFailuresGiveEmptyResults) {
  Put(HKCU, kPath, L"plain", plat::reg::kSz, Sz(L"Hello"));
  Put(HKCU, kPath, L"dword", plat::reg::kDword, Dword(42));
  kc::test::LogCapture log;
  // Each fault hits one platform call and is then used up. Opening the key and querying the value
  // are failed in turn, and either gives the default result.
  plat::test::FailNext("reg.OpenKey", 5);
  EXPECT_EQ(KC::Registry::String(HKCU, kPath, L"plain").Get(), L"");
  plat::test::FailNext("reg.QueryValue", 5);
  EXPECT_EQ(KC::Registry::String(HKCU, kPath, L"plain").Get(), L"");
  plat::test::FailNext("reg.QueryValue", 5);
  EXPECT_EQ(KC::Registry::DWORD(HKCU, kPath, L"dword").Get(), 0u);
  plat::test::FailNext("reg.QueryValue", 5);
  EXPECT_FALSE(KC::Registry::Entry(HKCU, kPath, L"dword").Exists());
  // The same value reads correctly once no fault is pending, so the zeros above came from the
  // faults and a failed read does no lasting harm.
  EXPECT_EQ(KC::Registry::DWORD(HKCU, kPath, L"dword").Get(), 42u);
  EXPECT_EQ(log.Entries().size(), 0u);  // reads never log
}

TEST_F(RegistryTest, WritesInTheStoredForm) {
  EXPECT_TRUE(KC::Registry::String(HKCU, kPath, L"Text").Set(L"Grüße \U0001F600"));
  EXPECT_TRUE(KC::Registry::DWORD(HKCU, kPath, L"Number").Set(0xA1B2C3D4));
  uint32_t type = 0;
  std::string bytes;
  ASSERT_TRUE(Raw(HKCU, kPath, L"Text", type, bytes));
  EXPECT_EQ(type, plat::reg::kSz);
  EXPECT_EQ(bytes, Sz(L"Grüße \U0001F600"));  // with its terminating zero
  ASSERT_TRUE(Raw(HKCU, kPath, L"Number", type, bytes));
  EXPECT_EQ(type, plat::reg::kDword);
  EXPECT_EQ(bytes, Dword(0xA1B2C3D4));  // four bytes, little-endian
  // Written as Text and Number, read as text and number: the case of a name does not matter here
  // either.
  EXPECT_EQ(KC::Registry::String(HKCU, kPath, L"text").Get(), L"Grüße \U0001F600");
  EXPECT_EQ(KC::Registry::DWORD(HKCU, kPath, L"number").Get(), 0xA1B2C3D4u);

  // Overwriting changes the type as well.
  EXPECT_TRUE(KC::Registry::DWORD(HKCU, kPath, L"Text").Set(3));
  // DWORD::Get gives 0 for a value of text type, so 3 proves that the type was replaced along with
  // the data.
  EXPECT_EQ(KC::Registry::DWORD(HKCU, kPath, L"Text").Get(), 3u);
  // Empty text is stored as a value of its own, which Exists reports, even though Get returns the
  // same as for a missing one.
  EXPECT_TRUE(KC::Registry::String(HKCU, kPath, L"Empty").Set(L""));
  EXPECT_TRUE(KC::Registry::Entry(HKCU, kPath, L"Empty").Exists());
  EXPECT_EQ(KC::Registry::String(HKCU, kPath, L"Empty").Get(), L"");
}

TEST_F(RegistryTest, WriteFailuresAreReported) {
  kc::test::LogCapture log;
  // HKLM needs an elevated process.
  EXPECT_FALSE(KC::Registry::DWORD(HKLM, L"SOFTWARE\\Tarvel\\ModemSvc", L"Port").Set(4000));
  EXPECT_FALSE(KC::Registry::String(HKLM, L"SOFTWARE\\Tarvel\\ModemSvc", L"X").Set(L"y"));
  // The refused write left nothing behind, so the number reads as the default 0.
  EXPECT_EQ(KC::Registry::DWORD(HKLM, L"SOFTWARE\\Tarvel\\ModemSvc", L"Port").Get(), 0u);

  // The two steps of a write fail in turn, first creating the key and then storing the value. Set
  // must report either one, and no value may exist afterwards.
  plat::test::FailNext("reg.CreateKey", 5);
  EXPECT_FALSE(KC::Registry::DWORD(HKCU, kPath, L"Number").Set(1));
  plat::test::FailNext("reg.SetValue", 112);
  EXPECT_FALSE(KC::Registry::DWORD(HKCU, kPath, L"Number").Set(1));
  EXPECT_FALSE(KC::Registry::Entry(HKCU, kPath, L"Number").Exists());
  plat::test::FailNext("reg.SetValue", 112);
  EXPECT_FALSE(KC::Registry::String(HKCU, kPath, L"Text").Set(L"t"));
  EXPECT_FALSE(KC::Registry::Entry(HKCU, kPath, L"Text").Exists());
  EXPECT_FALSE(KC::Registry::DWORD(plat::reg::kNull, kPath, L"Number").Set(1));
  EXPECT_EQ(log.Entries().size(), 0u);  // failures give false without a log

  // The write refused at the top of the test now succeeds, so the missing elevation was the only
  // obstacle.
  Elevated();
  EXPECT_TRUE(KC::Registry::DWORD(HKLM, L"SOFTWARE\\Tarvel\\ModemSvc", L"Port").Set(4000));
  EXPECT_EQ(KC::Registry::DWORD(HKLM, L"SOFTWARE\\Tarvel\\ModemSvc", L"Port").Get(), 4000u);
}

TEST_F(RegistryTest, DeleteRemovesTheValue) {
  Put(HKCU, kPath, L"gone", plat::reg::kSz, Sz(L"x"));
  Put(HKCU, kPath, L"stays", plat::reg::kSz, Sz(L"y"));
  kc::test::LogCapture log;
  // The object holds only the place of the value, not its data, so it stays usable after the
  // deletion and answers from the current state of the store.
  KC::Registry::Entry gone(HKCU, kPath, L"gone");
  EXPECT_TRUE(gone.Delete());
  EXPECT_FALSE(gone.Exists());
  EXPECT_TRUE(KC::Registry::Entry(HKCU, kPath, L"stays").Exists());
  // RemoveValue does the same as Delete.
  EXPECT_TRUE(KC::Registry::Entry(HKCU, kPath, L"stays").RemoveValue());
  EXPECT_FALSE(KC::Registry::Entry(HKCU, kPath, L"stays").Exists());
  // Already absent: nothing left to do.
  EXPECT_TRUE(gone.Delete());
  // The key does not open.
  EXPECT_FALSE(KC::Registry::Entry(HKCU, L"Software\\Tarvel\\Missing", L"gone").Delete());
  // The deletion itself fails.
  Put(HKCU, kPath, L"locked", plat::reg::kSz, Sz(L"z"));
  plat::test::FailNext("reg.DeleteValue", 5);
  EXPECT_FALSE(KC::Registry::Entry(HKCU, kPath, L"locked").Delete());
  // A deletion that fails must leave the value where it was.
  EXPECT_TRUE(KC::Registry::Entry(HKCU, kPath, L"locked").Exists());
  EXPECT_EQ(log.Entries().size(), 0u);
}

TEST_F(RegistryTest, DeleteUnderHklmNeedsElevation) {
  Elevated();
  ASSERT_TRUE(KC::Registry::DWORD(HKLM, L"SOFTWARE\\Tarvel\\ModemSvc", L"Port").Set(4000));
  // The value has to be written while elevated, and the rights dropped only afterwards. Without
  // them the deletion is refused, yet reading still works and finds 4000.
  plat::test::SetProfile(plat::sys::Profile());  // not elevated
  EXPECT_FALSE(KC::Registry::DWORD(HKLM, L"SOFTWARE\\Tarvel\\ModemSvc", L"Port").Delete());
  EXPECT_EQ(KC::Registry::DWORD(HKLM, L"SOFTWARE\\Tarvel\\ModemSvc", L"Port").Get(), 4000u);
}

TEST_F(RegistryTest, CopiesHaveRecordsOfTheirOwn) {
  KC::Registry::String a(HKCU, kPath, L"a", KC::Registry::kView64);
  // Copied from a String into a plain Entry, the type and the view come along with root, path and
  // name.
  KC::Registry::Entry copy = a;
  EXPECT_EQ(copy.GetName(), L"a");
  EXPECT_EQ(copy.GetPath(), kPath);
  EXPECT_EQ(copy.GetRoot(), HKCU);
  EXPECT_EQ(copy.GetType(), KC::Registry::kTypeString);
  EXPECT_EQ(copy.GetView(), KC::Registry::kView64);

  Put(HKCU, kPath, L"first", plat::reg::kSz, Sz(L"1"));
  Put(HKCU, kPath, L"second", plat::reg::kDword, Dword(2));
  KC::Registry::EntryEnum e(HKCU, kPath);
  ASSERT_EQ(e.Open(), kOk);
  ASSERT_EQ(e.Next(), kOk);
  // Taken in the middle of an enumeration, the copy keeps the value current at that moment. With a
  // shared record the Next below would turn its name into second. Key behaves the other way: its
  // copies do share their record.
  KC::Registry::Entry snapshot = e;
  ASSERT_EQ(e.Next(), kOk);
  EXPECT_EQ(snapshot.GetName(), L"first");
  EXPECT_EQ(e.GetName(), L"second");
}

// The 32-bit and 64-bit views of HKLM\SOFTWARE.
class RegistryViewTest : public RegistryTest {
 protected:
  const std::wstring kViewPath = L"SOFTWARE\\Tarvel\\Views";
  // Reads the same value name through the view asked for, so the number that comes back tells
  // which side answered.
  uint32_t Read(int view) { return KC::Registry::DWORD(HKLM, kViewPath, L"v", view).Get(); }
};

TEST_F(RegistryViewTest, UnderWow64) {
  Elevated(true, true);
  // Each side stores its own bitness as the number, which makes a read from the wrong view visible
  // at once.
  ASSERT_TRUE(KC::Registry::DWORD(HKLM, kViewPath, L"v", KC::Registry::kView32).Set(32));
  ASSERT_TRUE(KC::Registry::DWORD(HKLM, kViewPath, L"v", KC::Registry::kView64).Set(64));
  EXPECT_EQ(Read(KC::Registry::kViewNative), 32u);  // a 32-bit process sees the 32-bit view
  EXPECT_EQ(Read(KC::Registry::kView32), 32u);
  EXPECT_EQ(Read(KC::Registry::kView64), 64u);
  EXPECT_EQ(Read(KC::Registry::kView64UnderWow64), 64u);
  // The 32-bit view is the redirected key, seen from the 64-bit side.
  uint32_t type = 0;
  std::string bytes;
  ASSERT_TRUE(Raw(HKLM, L"SOFTWARE\\WOW6432Node\\Tarvel\\Views", L"v", type, bytes,
                  plat::reg::kWow64_64Key));
  EXPECT_EQ(bytes, Dword(32));

  // Written through the view meant for WOW64, the text lands on the 64-bit side: reading with
  // kView64 finds it, while the native view of a 32-bit process gives empty text.
  EXPECT_TRUE(
      KC::Registry::String(HKLM, kViewPath, L"s", KC::Registry::kView64UnderWow64).Set(L"64-bit"));
  EXPECT_EQ(KC::Registry::String(HKLM, kViewPath, L"s", KC::Registry::kView64).Get(), L"64-bit");
  EXPECT_EQ(KC::Registry::String(HKLM, kViewPath, L"s").Get(), L"");
  EXPECT_TRUE(KC::Registry::Entry(HKLM, kViewPath, L"s", 0, KC::Registry::kView64).Exists());
  EXPECT_FALSE(KC::Registry::Entry(HKLM, kViewPath, L"s", 0, KC::Registry::kView32).Exists());
}

// The 7 is written without a view and seen through all four. Then 8 is written through a 64-bit
// view and seen natively, so writes ignore the flags just as reads do.
TEST_F(RegistryViewTest, WithoutWow64) {
  // 32-bit Windows: there is one view, whatever the flags say.
  Elevated(false, true);
  ASSERT_TRUE(KC::Registry::DWORD(HKLM, kViewPath, L"v").Set(7));
  EXPECT_EQ(Read(KC::Registry::kViewNative), 7u);
  EXPECT_EQ(Read(KC::Registry::kView32), 7u);
  EXPECT_EQ(Read(KC::Registry::kView64), 7u);
  EXPECT_EQ(Read(KC::Registry::kView64UnderWow64), 7u);
  ASSERT_TRUE(KC::Registry::DWORD(HKLM, kViewPath, L"v", KC::Registry::kView64UnderWow64).Set(8));
  EXPECT_EQ(Read(KC::Registry::kViewNative), 8u);
}

TEST_F(RegistryViewTest, View64UnderWow64IsNativeForA64BitProcess) {
  Elevated(true, false);
  ASSERT_TRUE(KC::Registry::DWORD(HKLM, kViewPath, L"v", KC::Registry::kView32).Set(32));
  ASSERT_TRUE(KC::Registry::DWORD(HKLM, kViewPath, L"v", KC::Registry::kView64).Set(64));
  // Compared with the native view instead of a number: outside WOW64 this view asks for no
  // redirection and must lead wherever the process goes by itself.
  EXPECT_EQ(Read(KC::Registry::kView64UnderWow64), Read(KC::Registry::kViewNative));
  EXPECT_EQ(Read(KC::Registry::kView32), 32u);
  EXPECT_EQ(Read(KC::Registry::kView64), 64u);
}

TEST_F(RegistryViewTest, KeysInViews) {
  Elevated();
  // The key is made on the 64-bit side only, so both 64-bit views find it, while the native and
  // the 32-bit view of this 32-bit process do not.
  MakeKey(HKLM, L"SOFTWARE\\Tarvel\\Only64\\Sub", plat::reg::kWow64_64Key);
  EXPECT_TRUE(
      KC::Registry::Key(HKLM, L"SOFTWARE\\Tarvel\\Only64", L"Sub", KC::Registry::kView64).Exists());
  EXPECT_TRUE(
      KC::Registry::Key(HKLM, L"SOFTWARE\\Tarvel\\Only64", L"Sub", KC::Registry::kView64UnderWow64)
          .Exists());
  EXPECT_FALSE(KC::Registry::Key(HKLM, L"SOFTWARE\\Tarvel\\Only64", L"Sub").Exists());
  EXPECT_FALSE(
      KC::Registry::Key(HKLM, L"SOFTWARE\\Tarvel\\Only64", L"Sub", KC::Registry::kView32).Exists());
}

// A key with the same name in both views; removing it in one view leaves the
// other alone.
TEST_F(RegistryViewTest, RemoveDeletesInTheKeysView) {
  Elevated();
  const std::wstring parent = L"SOFTWARE\\Classes\\AppID";
  const std::wstring name = L"{5ABD22FB-BD78-4A93-9D0E-85C9E6EC9F76}";
  struct Case {
    const char* what;
    int view;
    // Whether the key in the 32-bit and in the 64-bit view is expected to survive the removal.
    bool left32, left64;
  };
  const Case cases[] = {
      {"view 3 under WOW64: the 64-bit key", KC::Registry::kView64UnderWow64, true, false},
      {"view 2: the 64-bit key", KC::Registry::kView64, true, false},
      {"view 1: the 32-bit key", KC::Registry::kView32, false, true},
      {"native: the 32-bit key", KC::Registry::kViewNative, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The Inner key below means that the key is not empty, so Remove has to take the subkeys with
    // it.
    MakeKey(HKLM, parent + L"\\" + name + L"\\Inner", plat::reg::kWow64_32Key);
    MakeKey(HKLM, parent + L"\\" + name + L"\\Inner", plat::reg::kWow64_64Key);
    KC::Registry::Key key(HKLM, parent, name, c.view);
    EXPECT_EQ(key.GetView(), c.view);
    // Exists and Remove look in the same view, so the answer turns to false although the key on
    // the other side is still there.
    EXPECT_TRUE(key.Exists());
    EXPECT_TRUE(key.Remove());
    EXPECT_FALSE(key.Exists());
    EXPECT_EQ(KeyExists(HKLM, parent + L"\\" + name, plat::reg::kWow64_32Key), c.left32);
    EXPECT_EQ(KeyExists(HKLM, parent + L"\\" + name, plat::reg::kWow64_64Key), c.left64);
    // One side survives each case. Both are cleared so that the next case starts with nothing left
    // over.
    plat::reg::DeleteTree(HKLM, parent, plat::reg::kWow64_32Key);
    plat::reg::DeleteTree(HKLM, parent, plat::reg::kWow64_64Key);
  }
}

// Three levels below the key, with values and a sibling that stays.
class RegistryRemoveTest : public RegistryTest {
 protected:
  // Victim is the tree to delete, with one deep and one short branch and values at several levels.
  // Sibling, with a child and a value, must outlive it. A path with several levels creates the
  // keys between as well.
  void Build(HKEY root, const std::wstring& base, uint32_t view = 0) {
    for (const wchar_t* path : {L"\\Victim\\L1a\\L2\\L3", L"\\Victim\\L1b", L"\\Sibling\\Child"}) {
      MakeKey(root, base + path, view);
    }
    Put(root, base + L"\\Victim", L"top", plat::reg::kSz, Sz(L"t"), view);
    Put(root, base + L"\\Victim\\L1a\\L2", L"mid", plat::reg::kDword, Dword(1), view);
    Put(root, base + L"\\Victim\\L1a\\L2\\L3", L"deep", plat::reg::kSz, Sz(L"d"), view);
    Put(root, base + L"\\Sibling", L"keep", plat::reg::kSz, Sz(L"k"), view);
  }
  // Beyond the missing tree this checks for damage around it: the parent key, the sibling's child
  // and the sibling's value must all still be there.
  void ExpectRemoved(HKEY root, const std::wstring& base, uint32_t view = 0) {
    EXPECT_FALSE(KeyExists(root, base + L"\\Victim", view));
    EXPECT_FALSE(KeyExists(root, base + L"\\Victim\\L1a\\L2\\L3", view));
    EXPECT_TRUE(KeyExists(root, base, view));
    EXPECT_TRUE(KeyExists(root, base + L"\\Sibling\\Child", view));
    uint32_t type = 0;
    std::string bytes;
    EXPECT_TRUE(Raw(root, base + L"\\Sibling", L"keep", type, bytes, view));
  }
};

TEST_F(RegistryRemoveTest, ThreeLevelsNative) {
  const std::wstring base = L"Software\\Pru\\Connection Manager";
  Build(HKCU, base);
  kc::test::LogCapture log;
  KC::Registry::Key key(HKCU, base, L"Victim");
  EXPECT_TRUE(key.Exists());
  EXPECT_TRUE(key.Remove());
  ExpectRemoved(HKCU, base);
  // A successful removal writes nothing to the log.
  EXPECT_EQ(log.Entries().size(), 0u);
}

TEST_F(RegistryRemoveTest, ThreeLevelsIn64BitViewUnderWow64) {
  Elevated();
  const std::wstring base = L"SOFTWARE\\Tarvel\\Remove";
  Build(HKLM, base, plat::reg::kWow64_64Key);
  // The same tree stands in both views, so a deletion that strayed into the other one would show
  // up in the check on the 32-bit side.
  Build(HKLM, base, plat::reg::kWow64_32Key);
  kc::test::LogCapture log;
  EXPECT_TRUE(KC::Registry::Key(HKLM, base, L"Victim", KC::Registry::kView64).Remove());
  ExpectRemoved(HKLM, base, plat::reg::kWow64_64Key);
  EXPECT_TRUE(KeyExists(HKLM, base + L"\\Victim\\L1a\\L2\\L3", plat::reg::kWow64_32Key));
  EXPECT_EQ(log.Entries().size(), 0u);
}

// Windows does not delete a key that still has subkeys through RegDeleteKeyEx, so the tree has to
// be taken apart from the bottom up, and the first error ends the work and is returned.
TEST_F(RegistryRemoveTest, SHDeleteKey64BitDeepestFirst) {
  Elevated();
  const std::wstring base = L"SOFTWARE\\Tarvel\\Remove";
  Build(HKLM, base, plat::reg::kWow64_64Key);
  // The first deletion is the deepest key; when it fails nothing is lost.
  plat::test::FailNext("reg.DeleteKey", 5);
  EXPECT_EQ(KC::Registry::Key::SHDeleteKey64Bit(HKLM, base + L"\\Victim"), 5);
  EXPECT_TRUE(KeyExists(HKLM, base + L"\\Victim\\L1a\\L2\\L3", plat::reg::kWow64_64Key));
  EXPECT_TRUE(KeyExists(HKLM, base + L"\\Victim\\L1b", plat::reg::kWow64_64Key));
  // The fault is used up and the tree is still whole, so a plain second call finishes the job. A
  // caller can simply retry.
  EXPECT_EQ(KC::Registry::Key::SHDeleteKey64Bit(HKLM, base + L"\\Victim"), 0);
  ExpectRemoved(HKLM, base, plat::reg::kWow64_64Key);
  // An empty path and a missing key.
  EXPECT_EQ(KC::Registry::Key::SHDeleteKey64Bit(HKLM, L""), 1010);
  // The tree is gone by now, so the result is 2, the code for something not found, rather than
  // success. Deleting a value that is absent is different: it counts as done.
  EXPECT_EQ(KC::Registry::Key::SHDeleteKey64Bit(HKLM, base + L"\\Victim"), 2);
}

TEST_F(RegistryRemoveTest, View64OutsideWow64FailsWithCode5) {
  plat::sys::Profile p;
  p.elevated = true;
  // A 32-bit Windows has no 64-bit view to delete in. The 5 below therefore comes without any
  // armed fault, and the tree stays complete.
  p.is64BitOs = false;
  plat::test::SetProfile(p);
  const std::wstring base = L"SOFTWARE\\Tarvel\\Remove";
  Build(HKLM, base);
  kc::test::LogCapture log;
  EXPECT_EQ(KC::Registry::Key::SHDeleteKey64Bit(HKLM, base + L"\\Victim"), 5);
  EXPECT_FALSE(KC::Registry::Key(HKLM, base, L"Victim", KC::Registry::kView64).Remove());
  EXPECT_TRUE(KeyExists(HKLM, base + L"\\Victim\\L1a\\L2\\L3"));
  const auto entries = log.Entries();
  // One entry for two failed calls: SHDeleteKey64Bit only returns its code, and Remove is the one
  // that logs it. The recorded function name confirms this.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].description, L"KC::Utils::SHDeleteKey64Bit() failed. Return = 5");
  EXPECT_EQ(entries[0].type, KC::Logging::Type::Trace);
  EXPECT_EQ(entries[0].severity, KC::Logging::Severity::Warning);
  EXPECT_EQ(entries[0].module, L"Core");
  EXPECT_EQ(entries[0].location.Function, L"KC::Registry::Key::Remove");
  EXPECT_EQ(entries[0].location.Filename, L"..\\..\\Registry\\Registry");
}

TEST_F(RegistryRemoveTest, FailuresAreLogged) {
  const std::wstring base = L"Software\\Tarvel\\Remove";
  Build(HKCU, base);
  kc::test::LogCapture log;
  // With the native view the removal goes through SHDeleteKeyW, which the log text names. Other
  // than with a value, removing a key that does not exist is a failure, here with code 2, and is
  // logged as well.
  KC::Registry::Key key(HKCU, base, L"Missing");
  EXPECT_FALSE(key.Remove());
  plat::test::FailNext("reg.DeleteTree", 5);
  // SetName points the same object at another key. The fault was armed after the first Remove, so
  // it hits the deletion of Victim.
  key.SetName(L"Victim");
  EXPECT_FALSE(key.Remove());
  EXPECT_TRUE(key.Exists());
  const auto entries = log.Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].description, L"KC::Utils::SHDeleteKeyW() failed. Return = 2");
  EXPECT_EQ(entries[1].description, L"KC::Utils::SHDeleteKeyW() failed. Return = 5");
  EXPECT_EQ(entries[1].severity, KC::Logging::Severity::Warning);
  // The failed attempt left both the key and the object usable, so the third Remove succeeds.
  EXPECT_TRUE(key.Remove());
  ExpectRemoved(HKCU, base);
}

TEST_F(RegistryRemoveTest, OneKeyObjectForSiblings) {
  const std::wstring base = L"Software\\Tarvel\\Siblings";
  for (const wchar_t* name : {L"A", L"B", L"C"}) MakeKey(HKCU, base + L"\\" + name);
  KC::Registry::Key key(HKCU, base, L"A");
  KC::Registry::Key shared = key;  // copies share the record
  EXPECT_EQ(key.GetPath(), base);
  // The name is changed through one object and checked through the other. D was never created, so
  // Exists must follow the new name and not repeat an earlier answer.
  for (const wchar_t* name : {L"A", L"B", L"C", L"D"}) {
    key.SetName(name);
    EXPECT_EQ(shared.GetName(), name);
    EXPECT_EQ(shared.Exists(), std::wstring(name) != L"D") << name;
  }
  // Lower case on purpose: key names ignore case as value names do, so this removes B and leaves
  // its neighbours.
  key.SetName(L"b");
  EXPECT_TRUE(key.Remove());
  EXPECT_TRUE(KeyExists(HKCU, base + L"\\A"));
  EXPECT_FALSE(KeyExists(HKCU, base + L"\\B"));
  EXPECT_TRUE(KeyExists(HKCU, base + L"\\C"));
}

// The names start with a to f and are stored in that order, so the expected list is the same
// whether values come sorted by name or as written.
TEST_F(RegistryTest, EnumeratesMixedTypes) {
  Put(HKCU, kPath, L"a text", plat::reg::kSz, Sz(L"first"));
  Put(HKCU, kPath, L"b number", plat::reg::kDword, Dword(5));
  Put(HKCU, kPath, L"c binary", plat::reg::kBinary, std::string("\x01\x02\x00\x00", 4));
  Put(HKCU, kPath, L"d qword", plat::reg::kQword, Dword(1) + Dword(2));
  Put(HKCU, kPath, L"e text", plat::reg::kSz, Sz(L"last"));
  Put(HKCU, kPath, L"f multi", plat::reg::kMultiSz, Sz(L"x") + std::string(2, '\0'));
  MakeKey(HKCU, kPath + L"\\sub key");  // not a value

  KC::Registry::EntryEnum e(HKCU, kPath);
  // Next needs a successful Open first; without one it fails instead of opening the key itself.
  EXPECT_EQ(e.Next(), kFail);  // not open yet
  ASSERT_EQ(e.Open(), kOk);
  struct Seen {
    std::wstring name;
    int type;
    std::wstring text;
  };
  std::vector<Seen> seen;
  while (e.Next() == kOk) seen.push_back({e.GetName(), e.GetType(), e.GetString().Get()});
  // The bytes 01 02 00 00 make the unit 0x0201 and then the end of the text. A QWORD has no type
  // of its own here and keeps the type of the value before it, so moving it behind a text entry
  // would change what is expected. The multi-string counts as text and gives only its first part.
  const std::vector<std::tuple<std::wstring, int, std::wstring>> expected = {
      {L"a text", KC::Registry::kTypeString, L"first"},
      {L"b number", KC::Registry::kTypeDWORD, L"\x5"},
      {L"c binary", KC::Registry::kTypeBinary, L"\x201"},
      {L"d qword", KC::Registry::kTypeBinary, L"\x1"},  // the type stays as it was
      {L"e text", KC::Registry::kTypeString, L"last"},
      {L"f multi", KC::Registry::kTypeString, L"x"},
  };
  // Has to be an ASSERT, since the loop below indexes expected with the positions of seen.
  ASSERT_EQ(seen.size(), expected.size());
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].name, std::get<0>(expected[i])) << i;
    EXPECT_EQ(seen[i].type, std::get<1>(expected[i])) << i;
    EXPECT_EQ(seen[i].text, std::get<2>(expected[i])) << i;
  }
  EXPECT_EQ(e.Next(), kFail);  // stays at the end
  // The String made from the enumeration carries its path and view, so it can be read on its own.
  KC::Registry::String s = e.GetString();
  EXPECT_EQ(s.GetPath(), kPath);
  EXPECT_EQ(s.GetView(), KC::Registry::kViewNative);
  // Open again starts over.
  ASSERT_EQ(e.Open(), kOk);
  ASSERT_EQ(e.Next(), kOk);
  EXPECT_EQ(e.GetName(), L"a text");
}

TEST_F(RegistryTest, EnumeratesEmptyAndMissingKeys) {
  // The key has a subkey but no values. Subkeys do not count as entries, so opening works and the
  // first Next is already the end.
  MakeKey(HKCU, kPath + L"\\Empty\\Child");
  KC::Registry::EntryEnum empty(HKCU, kPath + L"\\Empty");
  ASSERT_EQ(empty.Open(), kOk);
  EXPECT_EQ(empty.Next(), kFail);
  // No value was read, so the name is still empty.
  EXPECT_EQ(empty.GetName(), L"");

  KC::Registry::EntryEnum missing(HKCU, kPath + L"\\Missing");
  EXPECT_EQ(missing.Open(), kFail);
  EXPECT_EQ(missing.Next(), kFail);

  Put(HKCU, kPath, L"one", plat::reg::kSz, Sz(L"1"));
  KC::Registry::EntryEnum failing(HKCU, kPath);
  plat::test::FailNext("reg.OpenKey", 5);
  EXPECT_EQ(failing.Open(), kFail);
  // A failed Open does not spoil the object; the same one opens on the next try.
  ASSERT_EQ(failing.Open(), kOk);
  plat::test::FailNext("reg.EnumValue", 5);
  EXPECT_EQ(failing.Next(), kFail);  // the failed read still moves on
  // The key holds one value. The failed read used up its position, so this call finds the end
  // rather than the value again. A single bad value therefore cannot hold up a loop, but Next
  // gives kFail for it just as at the end.
  EXPECT_EQ(failing.Next(), kFail);
}

TEST_F(RegistryTest, EnumerationCopiesShareTheOpenKey) {
  Put(HKCU, kPath, L"a", plat::reg::kSz, Sz(L"1"));
  Put(HKCU, kPath, L"b", plat::reg::kSz, Sz(L"2"));
  // Held by pointer so that it can be destroyed before its copy.
  auto outer = std::make_unique<KC::Registry::EntryEnum>(HKCU, kPath);
  ASSERT_EQ(outer->Open(), kOk);
  KC::Registry::EntryEnum copy = *outer;
  outer.reset();  // the copy keeps the key open
  // The first value comes through the copy alone, which proves that the key was not closed
  // together with the object that opened it.
  ASSERT_EQ(copy.Next(), kOk);
  EXPECT_EQ(copy.GetName(), L"a");
  ASSERT_EQ(copy.Next(), kOk);
  EXPECT_EQ(copy.GetName(), L"b");
}

// The modem service publishes its port; a client in another process reads it.
TEST_F(RegistryTest, AnotherProcessWritesThePort) {
  // Has to come before fork, because the child gets its profile as a copy of this process's memory
  // and needs the elevation to write.
  Elevated();
  const std::wstring path = L"SOFTWARE\\Tarvel\\ModemSvc";
  // Between 40000 and 59999, depending on the process id, so a number left by another run is
  // unlikely to pass for this one.
  const uint32_t port = 40000 + static_cast<uint32_t>(::getpid() % 20000);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child reports only through its exit status. _exit skips the exit handlers and the rest of
  // the test run, which belong to the parent.
  if (child == 0) {
    bool ok = KC::Registry::DWORD(HKLM, path, L"Port").Set(port);
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  // Waiting for the child makes the order certain: its write is complete before the parent reads.
  // WEXITSTATUS has a meaning only after a normal exit, hence the check in between.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(KC::Registry::DWORD(HKLM, path, L"Port").Get(), port);
  EXPECT_TRUE(KC::Registry::DWORD(HKLM, path, L"Port", KC::Registry::kViewNative).Exists());

  // And the other way round: the child reads what this process wrote.
  ASSERT_TRUE(KC::Registry::DWORD(HKLM, path, L"Port").Set(port + 1));
  // port + 1 differs from what the first child wrote, so the old value cannot make this child
  // succeed.
  child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::_exit(KC::Registry::DWORD(HKLM, path, L"Port").Get() == port + 1 ? 0 : 1);
  }
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
