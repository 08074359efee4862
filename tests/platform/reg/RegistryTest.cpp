// The registry store within one process: values, names, codes, views,
// rights, deletion, handles and faults.

#include <functional>
#include <thread>
#include <vector>

#include "platform/core/Error.h"
#include "platform/core/Fault.h"
#include "platform/core/Machine.h"
#include "tests/platform/reg/RegTestSupport.h"

namespace {

namespace reg = plat::reg;
using regtest::Dword;
using regtest::Key;

// Exercises the registry store through the plain functions of plat::reg, comparing the returned
// codes, types and bytes with what callers may rely on. Scene sets up the simulated machine: the
// first two arguments give the bitness of the system and of the process, and the third decides
// whether machine-wide writes are allowed. The helpers Put, Get, PutDword, GetDword and KeyExists
// go from a root and a path, while direct calls through Key are used where the handle itself is
// under test. Later tests change the profile, the machine folder or the next fault midway, so the
// order of statements within a test matters.
class RegistryStore : public regtest::RegistryTest {};

// Fixture for tests of values, names and paths. They write only below the current user, so the
// scene is a 32-bit process on a 64-bit system without elevation.
class RegistryValues : public regtest::RegistryTest {
 protected:
  // The base SetUp runs first because Scene works on the state it prepares.
  void SetUp() override {
    RegistryTest::SetUp();
    Scene(true, true, false);
  }
};

// The store must hand back type code and bytes exactly as given, without checking that they fit
// together. A dword of 8 bytes, an unknown type code and text without a terminator therefore all
// have to survive.
TEST_F(RegistryValues, EveryTypeKeepsItsCodeAndBytes) {
  struct Case {
    const char* what;
    uint32_t type;
    // A std::string with explicit lengths serves as a byte buffer, so zero bytes inside the data
    // count as content.
    std::string bytes;
  };
  // EncodeString ends its result with a two-byte zero, and the list needs one more after the last
  // string. Here that makes 8 + 10 + 2 = 20 bytes.
  std::string multi = reg::EncodeString(L"one") + reg::EncodeString(L"zwei") + std::string(2, '\0');
  const Case cases[] = {
      {"sz", reg::kSz, reg::EncodeString(L"Grüße aus Tarvel")},
      {"expand_sz", reg::kExpandSz, reg::EncodeString(L"%TEMP%\\x")},
      {"multi_sz", reg::kMultiSz, multi},
      {"dword", reg::kDword, Dword(0xDEADBEEF)},
      {"qword", reg::kQword, std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8)},
      {"binary with zero bytes", reg::kBinary, std::string("\x00\xff\x00\x7f\x80", 5)},
      {"empty binary", reg::kBinary, std::string()},
      {"none", reg::kNone, std::string()},
      {"dword of 8 bytes", reg::kDword, std::string(8, '\x11')},
      {"dword stored as text", reg::kSz, reg::EncodeString(L"5")},
      {"unknown type code", 0x12345678u, std::string("raw")},
      {"sz without its zero", reg::kSz, std::string("A\0B\0", 4)},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh name for each case, v0 to v11, so that no case reads what another one wrote.
    std::wstring name = L"v" + std::to_wstring(i++);
    ASSERT_EQ(Put(reg::kCurrentUser, L"Software\\Tarvel\\Types", name, c.type, c.bytes), 0);
    uint32_t type = 0;
    // Filled beforehand so that the empty cases prove Get really sets the buffer to empty, not
    // merely that it left it alone.
    std::string bytes = "garbage";
    ASSERT_EQ(Get(reg::kCurrentUser, L"Software\\Tarvel\\Types", name, &type, &bytes), 0);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(bytes, c.bytes);
  }
}

TEST_F(RegistryValues, OverwriteReplacesTypeAndData) {
  // The first value takes 20 bytes and its replacement 4, so a leftover tail or the old type would
  // show in the comparison.
  ASSERT_EQ(Put(reg::kCurrentUser, L"Software\\X", L"v", reg::kSz, reg::EncodeString(L"long text")),
            0);
  ASSERT_EQ(PutDword(reg::kCurrentUser, L"Software\\X", L"v", 7), 0);
  uint32_t type;
  std::string bytes;
  ASSERT_EQ(Get(reg::kCurrentUser, L"Software\\X", L"v", &type, &bytes), 0);
  EXPECT_EQ(type, reg::kDword);
  EXPECT_EQ(bytes, Dword(7));
}

// Covers the two-step reading that callers use: ask for the size, then fetch with a buffer of that
// size.
TEST_F(RegistryValues, QueryAnswersSizeMoreDataAndMissing) {
  std::string text = reg::EncodeString(std::wstring(3000, L'x'));  // 6002 bytes
  ASSERT_EQ(Put(reg::kCurrentUser, L"Software\\Q", L"Text", reg::kSz, text), 0);
  Key k;
  ASSERT_EQ(reg::OpenKey(reg::kCurrentUser, L"Software\\Q", reg::kRead, &k.h), 0);

  // Type and size without data; presence alone.
  uint32_t type = 0, size = 0;
  EXPECT_EQ(reg::QueryValue(k.h, L"Text", &type, nullptr, &size), 0);
  EXPECT_EQ(type, reg::kSz);
  EXPECT_EQ(size, 6002u);
  EXPECT_EQ(reg::QueryValue(k.h, L"Text", nullptr, nullptr, nullptr), 0);

  // Too small: 234, the needed size and the type; the buffer is not written past.
  std::string small(100, '#');
  // The size goes both ways: the capacity of the buffer on entry, the length of the value on
  // return. It must be set again before a call that passes a buffer.
  size = 100;
  // Cleared so that the check below proves the failing call still reports the type.
  type = 0;
  EXPECT_EQ(reg::QueryValue(k.h, L"Text", &type, &small[0], &size), 234);
  EXPECT_EQ(size, 6002u);
  EXPECT_EQ(type, reg::kSz);

  // Exactly large enough.
  std::string exact(6002, '#');
  // A capacity equal to the length must pass; this is the boundary between 234 and success.
  size = 6002;
  EXPECT_EQ(reg::QueryValue(k.h, L"Text", &type, &exact[0], &size), 0);
  EXPECT_EQ(exact, text);
  // 6002 bytes are 3001 units, and decoding drops the terminator, which leaves the 3000 letters.
  EXPECT_EQ(reg::DecodeString(exact.data(), size).size(), 3000u);

  // Missing value, missing key, data without a size.
  EXPECT_EQ(reg::QueryValue(k.h, L"Nope", &type, nullptr, &size), 2);
  Key missing;
  // Only the last part of the path is missing here; a failed open must leave the null handle in
  // the output.
  EXPECT_EQ(reg::OpenKey(reg::kCurrentUser, L"Software\\Q\\Nope", reg::kRead, &missing.h), 2);
  EXPECT_EQ(missing.h, reg::kNull);
  // With a data buffer but no size the capacity is unknown, so the call is rejected although the
  // value exists.
  EXPECT_EQ(reg::QueryValue(k.h, L"Text", &type, &exact[0], nullptr), 87);

  // The default value (empty name) is a value like any other.
  EXPECT_EQ(reg::QueryValue(k.h, L"", &type, nullptr, &size), 2);
  ASSERT_EQ(Put(reg::kCurrentUser, L"Software\\Q", L"", reg::kSz, reg::EncodeString(L"d")), 0);
  EXPECT_EQ(reg::QueryValue(k.h, L"", &type, nullptr, &size), 0);
}

TEST_F(RegistryValues, NamesIgnoreCaseAndKeepTheirCase) {
  bool created = false;
  Key k;
  // The parent Software\\Tarvel is not made separately: CreateKey adds the missing keys along the
  // path.
  ASSERT_EQ(reg::CreateKey(reg::kCurrentUser, L"Software\\Tarvel\\MixedCase", reg::kAllAccess, &k.h,
                           &created),
            0);
  EXPECT_TRUE(created);
  Key again;
  // The flag is still true from the first call, so the false below shows that opening an existing
  // key writes it as well.
  ASSERT_EQ(reg::CreateKey(reg::kCurrentUser, L"SOFTWARE\\tarvel\\MIXEDCASE", reg::kAllAccess,
                           &again.h, &created),
            0);
  EXPECT_FALSE(created);
  ASSERT_EQ(reg::SetValue(k.h, L"Port", reg::kDword, Dword(1).data(), 4), 0);
  ASSERT_EQ(reg::SetValue(again.h, L"PORT", reg::kDword, Dword(2).data(), 4), 0);  // same value

  std::wstring name;
  uint32_t type;
  EXPECT_EQ(reg::EnumValue(k.h, 0, &name, &type), 0);
  EXPECT_EQ(name, L"Port");  // the first spelling stays
  // Index 1 is already past the end, which proves that Port and PORT are a single value.
  EXPECT_EQ(reg::EnumValue(k.h, 1, &name, &type), 259);
  EXPECT_EQ(GetDword(reg::kCurrentUser, L"software\\TARVEL\\mixedcase", L"port"), 2u);

  Key parent;
  ASSERT_EQ(reg::OpenKey(reg::kCurrentUser, L"Software\\Tarvel", reg::kRead, &parent.h), 0);
  // The key also keeps the spelling it was created with, despite the second call in capitals.
  EXPECT_EQ(reg::EnumKey(parent.h, 0, &name), 0);
  EXPECT_EQ(name, L"MixedCase");
  EXPECT_EQ(reg::EnumKey(parent.h, 1, &name), 259);

  // Letters beyond ASCII fold too.
  const std::pair<std::wstring, std::wstring> pairs[] = {
      {L"ÄRGER", L"ärger"}, {L"ПРИВЕТ", L"привет"}, {L"ΣΟΦΊΑ", L"σοφία"}, {L"ŁÓDŹ", L"łódź"}};
  // Each word is both key name and value name, written in one spelling and read in the other, so
  // folding is checked for keys and values alike.
  for (const auto& p : pairs) {
    ASSERT_EQ(PutDword(reg::kCurrentUser, L"Software\\Intl\\" + p.first, p.first, 9), 0);
    long rc;
    EXPECT_EQ(GetDword(reg::kCurrentUser, L"Software\\Intl\\" + p.second, p.second, 0, &rc), 9u)
        << rc;
  }
  Key intl;
  ASSERT_EQ(reg::OpenKey(reg::kCurrentUser, L"Software\\Intl", reg::kRead, &intl.h), 0);
  EXPECT_EQ(reg::EnumKey(intl.h, 4, &name), 259);  // four keys, not eight
  // Different letters stay different.
  EXPECT_FALSE(KeyExists(reg::kCurrentUser, L"Software\\Intl\\ARGER"));
}

// Enumeration goes by name without regard to case, not by order of creation. Callers can walk from
// index 0 until the first non-zero code.
TEST_F(RegistryValues, EnumerationIsInNameOrderAndEnds) {
  Key k;
  ASSERT_EQ(reg::CreateKey(reg::kCurrentUser, L"Software\\Enum", reg::kAllAccess, &k.h), 0);
  std::wstring name;
  uint32_t type = 0;
  EXPECT_EQ(reg::EnumValue(k.h, 0, &name, &type), 259);  // an empty key
  EXPECT_EQ(reg::EnumKey(k.h, 0, &name), 259);

  // Created out of order and in mixed case on purpose: sorting by character code would put Delta
  // before bravo, and creation order would put charlie first.
  for (const wchar_t* n : {L"charlie", L"Alpha", L"bravo"})
    ASSERT_EQ(reg::SetValue(k.h, n, reg::kBinary, "x", 1), 0);
  ASSERT_EQ(reg::SetValue(k.h, L"Delta", reg::kDword, Dword(1).data(), 4), 0);
  // The same trap for keys: by character code Zulu would come before yankee.
  for (const wchar_t* n : {L"Zulu", L"yankee", L"Xray"}) {
    Key sub;
    ASSERT_EQ(reg::CreateKey(k.h, n, reg::kRead, &sub.h), 0);
  }
  std::vector<std::wstring> values, keys;
  uint32_t i = 0;
  while (reg::EnumValue(k.h, i, &name, &type) == 0) {
    values.push_back(name);
    ++i;
  }
  // The loop leaves i at 4, the number of values, and asking again at that index gives the same
  // answer.
  EXPECT_EQ(reg::EnumValue(k.h, i, &name, &type), 259);
  // The calls that answered 259 must not touch the type, otherwise it would no longer be the one
  // read with Delta.
  EXPECT_EQ(type, reg::kDword);  // the last one read was Delta
  for (i = 0; reg::EnumKey(k.h, i, &name) == 0; ++i) keys.push_back(name);
  EXPECT_EQ(values, (std::vector<std::wstring>{L"Alpha", L"bravo", L"charlie", L"Delta"}));
  EXPECT_EQ(keys, (std::vector<std::wstring>{L"Xray", L"yankee", L"Zulu"}));
}

TEST_F(RegistryValues, PathsAndHandlesThatAreWrong) {
  Key k;
  // Empty path parts are refused, whether they come from a leading or a doubled backslash. A
  // single trailing backslash is the exception and names the same key as without it.
  EXPECT_EQ(reg::CreateKey(reg::kCurrentUser, L"\\Software\\Lead", reg::kWrite, &k.h), 161);
  EXPECT_EQ(reg::CreateKey(reg::kCurrentUser, L"Software\\\\Double", reg::kWrite, &k.h), 161);
  EXPECT_EQ(reg::OpenKey(reg::kCurrentUser, L"\\", reg::kRead, &k.h), 161);
  ASSERT_EQ(reg::CreateKey(reg::kCurrentUser, L"Software\\Trailing\\", reg::kWrite, &k.h), 0);
  EXPECT_TRUE(KeyExists(reg::kCurrentUser, L"Software\\Trailing"));
  // Without a place for the handle the open cannot deliver anything, so it answers 87 even though
  // the key exists.
  EXPECT_EQ(reg::OpenKey(reg::kCurrentUser, L"Software", reg::kRead, nullptr), 87);

  // A handle that was never handed out, or was closed.
  std::wstring name;
  EXPECT_EQ(reg::EnumKey(0x7777, 0, &name), 6);
  // A bare handle instead of Key, because the test closes it by hand and goes on using the stale
  // number.
  reg::HKEY h;
  ASSERT_EQ(reg::OpenKey(reg::kCurrentUser, L"Software", reg::kRead, &h), 0);
  reg::CloseKey(h);
  EXPECT_EQ(reg::EnumKey(h, 0, &name), 6);
  reg::CloseKey(h);                   // twice: harmless
  reg::CloseKey(reg::kLocalMachine);  // a root: left alone
  // Root handles are constants shared by every caller, so closing one must not make it unusable.
  EXPECT_EQ(reg::EnumKey(reg::kLocalMachine, 0, &name), 0);
}

// Registry text is UTF-16 whatever the width of wchar_t, so both helpers convert rather than copy
// memory.
TEST_F(RegistryValues, StringHelpersUseUtf16LittleEndian) {
  // "Aé€" and a character outside the BMP (a surrogate pair in UTF-16).
  std::string enc = reg::EncodeString(L"A\u00e9\u20ac\U0001F600");
  // The last character becomes the pair D83D DE00, stored as 3d d8 00 de. Three plain characters,
  // one pair and the terminator give 6 + 4 + 2 = 12 bytes.
  EXPECT_EQ(enc, std::string("A\0\xe9\0\xac\x20\x3d\xd8\x00\xde\0\0", 12));
  EXPECT_EQ(reg::DecodeString(enc.data(), 12), L"A\u00e9\u20ac\U0001F600");
  EXPECT_EQ(reg::DecodeString("A\0B\0\0\0C\0", 8), L"AB");  // up to the first zero
  EXPECT_EQ(reg::DecodeString("A\0B\0", 4), L"AB");         // no zero: whole
  EXPECT_EQ(reg::DecodeString("A\0B", 3), L"A");            // an odd byte is dropped
  // A null pointer yields empty text even with a length that is not zero.
  EXPECT_EQ(reg::DecodeString(nullptr, 4), L"");
  // Even empty text is stored with its terminator, so it takes two bytes, not none.
  EXPECT_EQ(reg::EncodeString(L""), std::string(2, '\0'));
}

// ------------------------------------------------------------------ views

struct ViewCase {
  const char* what;
  bool os64;
  // Decides the view only when the flag is 0 and the system is 64-bit.
  bool process32;
  uint32_t flag;      // the view flag of the write
  // False for every row with a 32-bit system, since there is only one SOFTWARE there.
  bool landsInWow64;  // the value ends up below SOFTWARE\WOW6432Node
};

// GoogleTest finds this by argument lookup, so it must stay in the namespace of ViewCase. Without
// it a failing case would be printed as raw bytes.
void PrintTo(const ViewCase& c, std::ostream* os) {
  *os << c.what;
}

// Adds GetParam to the shared fixture. The scene is not set in SetUp because it depends on the
// parameter.
class RegistryViews : public regtest::RegistryTest,
                      public ::testing::WithParamInterface<ViewCase> {};

// Writes one value under the flag of the case and then looks for it in three ways: at its physical
// place, through the same view, and through the 32-bit view.
TEST_P(RegistryViews, SoftwareIsRedirectedOnlyIn32BitView) {
  const ViewCase& c = GetParam();
  Scene(c.os64, c.process32, true);
  ASSERT_EQ(PutDword(reg::kLocalMachine, L"SOFTWARE\\Tarvel\\ModemSvc", L"Port", 4455, c.flag), 0);
  // Where it is, seen through the 64-bit view (the physical layout).
  EXPECT_EQ(
      KeyExists(reg::kLocalMachine, L"SOFTWARE\\WOW6432Node\\Tarvel\\ModemSvc", reg::kWow64_64Key),
      c.landsInWow64);
  // The opposite check matters as much: the value must be in one place only, not in both.
  EXPECT_EQ(KeyExists(reg::kLocalMachine, L"SOFTWARE\\Tarvel\\ModemSvc", reg::kWow64_64Key),
            !c.landsInWow64);
  // The same view finds it again.
  EXPECT_EQ(GetDword(reg::kLocalMachine, L"SOFTWARE\\Tarvel\\ModemSvc", L"Port", c.flag), 4455u);
  // The 32-bit view sees it where a 32-bit program expects it.
  EXPECT_EQ(GetDword(reg::kLocalMachine, L"SOFTWARE\\Tarvel\\ModemSvc", L"Port", reg::kWow64_32Key),
            c.landsInWow64 || !c.os64 ? 4455u : 0u);
}

// An explicit flag wins over the bitness of the process, and a 32-bit system ignores both. The
// cases are named by index, 0 to 7, because GoogleTest test names may not hold the spaces and
// commas of the descriptions.
INSTANTIATE_TEST_SUITE_P(
    Table, RegistryViews,
    ::testing::Values(
        ViewCase{"64-bit OS, 32-bit process, no flag", true, true, 0, true},
        ViewCase{"64-bit OS, 32-bit process, 64-bit view", true, true, reg::kWow64_64Key, false},
        ViewCase{"64-bit OS, 32-bit process, 32-bit view", true, true, reg::kWow64_32Key, true},
        ViewCase{"64-bit OS, 64-bit process, no flag", true, false, 0, false},
        ViewCase{"64-bit OS, 64-bit process, 32-bit view", true, false, reg::kWow64_32Key, true},
        ViewCase{"32-bit OS, no flag", false, true, 0, false},
        ViewCase{"32-bit OS, 32-bit view flag ignored", false, true, reg::kWow64_32Key, false},
        ViewCase{"32-bit OS, 64-bit view flag ignored", false, true, reg::kWow64_64Key, false}),
    [](const ::testing::TestParamInfo<ViewCase>& info) { return std::to_string(info.index); });

TEST_F(RegistryStore, ViewDetails) {
  Scene(true, true, true);
  // The same path is written twice, first in the process's own 32-bit view. The numbers 32 and 64
  // then tell which of the two copies a read has reached.
  ASSERT_EQ(PutDword(reg::kLocalMachine, L"SOFTWARE\\Tarvel\\A", L"v", 32), 0);
  ASSERT_EQ(PutDword(reg::kLocalMachine, L"SOFTWARE\\Tarvel\\A", L"v", 64, reg::kWow64_64Key), 0);

  // A handle keeps the view it was opened with for what is opened through it.
  Key machine32, machine64;
  // An empty path opens the root itself; the result differs from the predefined root only in the
  // view it carries.
  ASSERT_EQ(reg::OpenKey(reg::kLocalMachine, L"", reg::kRead | reg::kWow64_32Key, &machine32.h), 0);
  ASSERT_EQ(reg::OpenKey(reg::kLocalMachine, L"", reg::kRead | reg::kWow64_64Key, &machine64.h), 0);
  EXPECT_EQ(GetDword(machine32.h, L"SOFTWARE\\Tarvel\\A", L"v"), 32u);
  EXPECT_EQ(GetDword(machine64.h, L"SOFTWARE\\Tarvel\\A", L"v"), 64u);
  // ... unless the open through it names a view itself.
  EXPECT_EQ(GetDword(machine32.h, L"SOFTWARE\\Tarvel\\A", L"v", reg::kWow64_64Key), 64u);

  // A handle to SOFTWARE in the 32-bit view is the WOW6432Node key.
  Key software32;
  ASSERT_EQ(reg::OpenKey(reg::kLocalMachine, L"SOFTWARE", reg::kRead, &software32.h), 0);
  // The rest of the path no longer names SOFTWARE, so redirection must have happened when the
  // handle was opened.
  EXPECT_EQ(GetDword(software32.h, L"Tarvel\\A", L"v"), 32u);
  std::wstring name;
  EXPECT_EQ(reg::EnumKey(software32.h, 0, &name), 0);  // Classes (seeded)
  EXPECT_EQ(name, L"Classes");
  EXPECT_EQ(reg::EnumKey(software32.h, 1, &name), 0);
  EXPECT_EQ(name, L"Tarvel");
  // Two entries and no more: the physical SOFTWARE would list WOW6432Node as well.
  EXPECT_EQ(reg::EnumKey(software32.h, 2, &name), 259);

  // WOW6432Node named in the path is not redirected twice.
  EXPECT_EQ(GetDword(reg::kLocalMachine, L"SOFTWARE\\WOW6432Node\\Tarvel\\A", L"v"), 32u);
  // Both flags at once.
  Key both;
  EXPECT_EQ(reg::OpenKey(reg::kLocalMachine, L"SOFTWARE",
                         reg::kRead | reg::kWow64_32Key | reg::kWow64_64Key, &both.h),
            87);
  // HKCU and other HKLM keys are not redirected.
  ASSERT_EQ(PutDword(reg::kCurrentUser, L"Software\\Tarvel", L"u", 1, reg::kWow64_32Key), 0);
  EXPECT_EQ(GetDword(reg::kCurrentUser, L"Software\\Tarvel", L"u", reg::kWow64_64Key), 1u);
  ASSERT_EQ(PutDword(reg::kLocalMachine, L"SYSTEM\\Tarvel", L"s", 1, reg::kWow64_32Key), 0);
  EXPECT_EQ(GetDword(reg::kLocalMachine, L"SYSTEM\\Tarvel", L"s", reg::kWow64_64Key), 1u);

  // HKCR is HKLM\SOFTWARE\Classes, in the view of the call.
  ASSERT_EQ(PutDword(reg::kClassesRoot, L".kmdb", L"c", 5, reg::kWow64_64Key), 0);
  EXPECT_EQ(GetDword(reg::kLocalMachine, L"SOFTWARE\\Classes\\.kmdb", L"c", reg::kWow64_64Key), 5u);
  // The value went into the 64-bit copy of Classes, so an open without a flag looks in the other
  // copy and must not see it.
  EXPECT_FALSE(KeyExists(reg::kClassesRoot, L".kmdb"));  // this process's own view is 32-bit
}

// Also fixes what a new machine contains. The 32-bit view flag is passed on purpose, since it must
// neither redirect nor create the node.
TEST_F(RegistryStore, Fresh32BitMachineHasNoWow64Node) {
  Scene(false, true, false);
  Key software;
  ASSERT_EQ(
      reg::OpenKey(reg::kLocalMachine, L"SOFTWARE", reg::kRead | reg::kWow64_32Key, &software.h),
      0);
  std::wstring name;
  std::vector<std::wstring> names;
  for (uint32_t i = 0; reg::EnumKey(software.h, i, &name) == 0; ++i) names.push_back(name);
  EXPECT_EQ(names, std::vector<std::wstring>{L"Classes"});
  std::vector<std::wstring> roots;
  for (uint32_t i = 0; reg::EnumKey(reg::kLocalMachine, i, &name) == 0; ++i) roots.push_back(name);
  // The keys directly below HKLM are there from the start, and like other keys they are listed in
  // name order.
  EXPECT_EQ(roots, (std::vector<std::wstring>{L"HARDWARE", L"SOFTWARE", L"SYSTEM"}));
}

// ------------------------------------------------------------------ rights

TEST_F(RegistryStore, MachineWritesNeedElevation) {
  Scene(true, true, true);
  ASSERT_EQ(PutDword(reg::kLocalMachine, L"SOFTWARE\\Tarvel\\ModemSvc", L"Port", 1), 0);
  // It holds kAllAccess, so when writes through it are refused below, the reason can only be the
  // missing elevation, not the rights of the handle.
  Key readable;  // opened for reading while elevated
  ASSERT_EQ(
      reg::OpenKey(reg::kLocalMachine, L"SOFTWARE\\Tarvel\\ModemSvc", reg::kAllAccess, &readable.h),
      0);
  Elevate(false);

  Key k;
  EXPECT_EQ(reg::CreateKey(reg::kLocalMachine, L"SOFTWARE\\Tarvel\\New", reg::kWrite, &k.h), 5);
  // The key exists already, so nothing would be created; asking for write access is enough to be
  // refused.
  EXPECT_EQ(reg::CreateKey(reg::kLocalMachine, L"SOFTWARE\\Tarvel\\ModemSvc", reg::kWrite, &k.h),
            5);
  EXPECT_EQ(reg::OpenKey(reg::kLocalMachine, L"SOFTWARE\\Tarvel\\ModemSvc", reg::kWrite, &k.h), 5);
  EXPECT_EQ(reg::OpenKey(reg::kLocalMachine, L"SOFTWARE\\Tarvel\\ModemSvc", 0x10000000, &k.h), 5);
  // Writes are checked when they happen, not only when the key was opened.
  EXPECT_EQ(reg::SetValue(readable.h, L"Port", reg::kDword, Dword(2).data(), 4), 5);
  EXPECT_EQ(reg::DeleteValue(readable.h, L"Port"), 5);
  EXPECT_EQ(reg::DeleteTree(reg::kLocalMachine, L"SOFTWARE\\Tarvel", 0), 5);
  EXPECT_EQ(reg::DeleteKeyEx(reg::kLocalMachine, L"SOFTWARE\\Tarvel\\ModemSvc", 0), 5);
  // Classes lie below HKLM, so going through the other root does not get round the check.
  EXPECT_EQ(reg::CreateKey(reg::kClassesRoot, L".kmdb", reg::kWrite, &k.h), 5);
  // Reading is allowed; MAXIMUM_ALLOWED gives what may be had.
  EXPECT_EQ(GetDword(reg::kLocalMachine, L"SOFTWARE\\Tarvel\\ModemSvc", L"Port"), 1u);
  Key most;
  // The open succeeds without elevation, but the handle gets reading only: the query works and the
  // write is refused.
  ASSERT_EQ(reg::OpenKey(reg::kLocalMachine, L"SOFTWARE\\Tarvel\\ModemSvc", 0x02000000, &most.h),
            0);
  uint32_t size;
  EXPECT_EQ(reg::QueryValue(most.h, L"Port", nullptr, nullptr, &size), 0);
  EXPECT_EQ(reg::SetValue(most.h, L"Port", reg::kDword, Dword(2).data(), 4), 5);

  // The user's own keys are always writable; other users' are not.
  EXPECT_EQ(PutDword(reg::kCurrentUser, L"Software\\Tarvel", L"x", 1), 0);
  // Taken from the profile so that the path leads to the current user's own keys, seen from
  // HKEY_USERS.
  std::wstring user = plat::sys::GetUserName();
  EXPECT_EQ(PutDword(reg::kUsers, user + L"\\Software\\Tarvel", L"y", 1), 0);
  EXPECT_EQ(PutDword(reg::kUsers, L".DEFAULT\\Software", L"z", 1), 5);

  // Nothing above changed the machine's values.
  Elevate(true);
  EXPECT_EQ(GetDword(reg::kLocalMachine, L"SOFTWARE\\Tarvel\\ModemSvc", L"Port"), 1u);
  EXPECT_FALSE(KeyExists(reg::kLocalMachine, L"SOFTWARE\\Tarvel\\New"));
}

// Everything lies below the current user, who may write there, so each refusal comes from the
// access the handle was opened with.
TEST_F(RegistryStore, HandlesKeepTheRightsTheyWereOpenedWith) {
  Scene(true, true, false);
  ASSERT_EQ(PutDword(reg::kCurrentUser, L"Software\\R", L"v", 1), 0);
  Key read, write, none;
  ASSERT_EQ(reg::OpenKey(reg::kCurrentUser, L"Software\\R", reg::kRead, &read.h), 0);
  ASSERT_EQ(reg::OpenKey(reg::kCurrentUser, L"Software\\R", reg::kWrite, &write.h), 0);
  // An open that asks for no rights succeeds, yet its handle can neither list keys nor values.
  ASSERT_EQ(reg::OpenKey(reg::kCurrentUser, L"Software\\R", 0, &none.h), 0);
  uint32_t size;
  std::wstring name;
  EXPECT_EQ(reg::SetValue(read.h, L"v", reg::kDword, Dword(2).data(), 4), 5);
  EXPECT_EQ(reg::DeleteValue(read.h, L"v"), 5);
  Key sub;
  // Creating a sub-key needs write access on the parent handle, even if only reading is asked for
  // the new key.
  EXPECT_EQ(reg::CreateKey(read.h, L"Sub", reg::kRead, &sub.h), 5);
  // Write access does not include reading.
  EXPECT_EQ(reg::QueryValue(write.h, L"v", nullptr, nullptr, &size), 5);
  EXPECT_EQ(reg::EnumKey(none.h, 0, &name), 5);
  EXPECT_EQ(reg::EnumValue(none.h, 0, &name, nullptr), 5);
  EXPECT_EQ(reg::SetValue(write.h, L"v", reg::kDword, Dword(3).data(), 4), 0);
  EXPECT_EQ(reg::CreateKey(write.h, L"Sub", reg::kRead, &sub.h), 0);
  EXPECT_EQ(reg::QueryValue(read.h, L"v", nullptr, nullptr, &size), 0);
}

// Changes the user name in the profile between calls; HKCU must follow it at once, without a
// restart of the store.
TEST_F(RegistryStore, CurrentUserIsKeptPerUser) {
  plat::sys::Profile p = plat::test::GetProfile();
  p.userName = L"alice";
  plat::test::SetProfile(p);
  ASSERT_EQ(PutDword(reg::kCurrentUser, L"Software\\Pru\\Connection Manager", L"closeui", 1), 0);
  p.userName = L"bob";
  plat::test::SetProfile(p);
  // Alice's key must be invisible to Bob, although both use the same path.
  EXPECT_FALSE(KeyExists(reg::kCurrentUser, L"Software\\Pru"));
  ASSERT_EQ(PutDword(reg::kCurrentUser, L"Software\\Pru\\Connection Manager", L"closeui", 2), 0);
  p.userName = L"ALICE";  // user names compare like key names
  plat::test::SetProfile(p);
  // The answer is 1, Alice's value, so ALICE did not get an empty set of keys of its own.
  EXPECT_EQ(GetDword(reg::kCurrentUser, L"Software\\Pru\\Connection Manager", L"closeui"), 1u);
  // Both are visible below HKEY_USERS.
  EXPECT_EQ(GetDword(reg::kUsers, L"bob\\Software\\Pru\\Connection Manager", L"closeui"), 2u);
  // A user name is one key, whatever it holds.
  p.userName = L"DOMAIN\\carol";
  plat::test::SetProfile(p);
  ASSERT_EQ(PutDword(reg::kCurrentUser, L"Software", L"c", 3), 0);
  // If the backslash in the name were taken as a separator, a key DOMAIN with a sub-key carol
  // would appear here.
  EXPECT_FALSE(KeyExists(reg::kUsers, L"DOMAIN"));
}

// ------------------------------------------------------------------ deletion

TEST_F(RegistryStore, DeleteTreeRemovesThreeLevelsAndNothingElse) {
  Scene(true, true, true);
  const std::wstring base = L"SOFTWARE\\Tarvel\\KSUS";
  for (const wchar_t* k : {L"\\Status", L"\\Status\\Jobs", L"\\Status\\Jobs\\1",
                           L"\\Status\\Jobs\\2", L"\\Status\\Other"})
    ASSERT_EQ(PutDword(reg::kLocalMachine, base + k, L"v", 1), 0);
  ASSERT_EQ(PutDword(reg::kLocalMachine, base + L"\\Sibling", L"v", 2), 0);
  ASSERT_EQ(PutDword(reg::kLocalMachine, base, L"port", 3), 0);

  // A key with sub-keys cannot be deleted alone.
  EXPECT_EQ(reg::DeleteKeyEx(reg::kLocalMachine, base + L"\\Status\\Jobs", 0), 5);
  EXPECT_EQ(reg::DeleteKeyEx(reg::kLocalMachine, base + L"\\Status\\Jobs\\2", 0), 0);
  // Deleting the same leaf again answers 2, as for any missing key.
  EXPECT_EQ(reg::DeleteKeyEx(reg::kLocalMachine, base + L"\\Status\\Jobs\\2", 0), 2);

  // Given in capitals: deletion finds names without regard to case too.
  EXPECT_EQ(reg::DeleteTree(reg::kLocalMachine, base + L"\\STATUS", 0), 0);
  EXPECT_FALSE(KeyExists(reg::kLocalMachine, base + L"\\Status"));
  EXPECT_FALSE(KeyExists(reg::kLocalMachine, base + L"\\Status\\Jobs\\1"));
  EXPECT_EQ(GetDword(reg::kLocalMachine, base + L"\\Sibling", L"v"), 2u);
  EXPECT_EQ(GetDword(reg::kLocalMachine, base, L"port"), 3u);
  EXPECT_EQ(reg::DeleteTree(reg::kLocalMachine, base + L"\\Status", 0), 2);

  // No value or key is left without its key (checked by an independent reader).
  std::string out;
  // The store file is an SQLite database, so the command line tool can count orphans without going
  // through the code under test. A parent of 0 marks a key at the top and is therefore left out of
  // the second count.
  ASSERT_EQ(kc::test::Run("sqlite3 " + kc::test::ShellQuote(StorePath()) +
                              " 'SELECT count(*) FROM value WHERE key NOT IN (SELECT id FROM key);"
                              " SELECT count(*) FROM key WHERE parent <> 0 AND parent NOT IN"
                              " (SELECT id FROM key);'",
                          &out),
            0);
  EXPECT_EQ(out, "0\n0\n");
}

TEST_F(RegistryStore, DeleteThroughHandlesAndViews) {
  Scene(true, true, true);
  ASSERT_EQ(PutDword(reg::kLocalMachine, L"SOFTWARE\\Tarvel\\T\\Leaf", L"v", 1), 0);  // 32-bit
  ASSERT_EQ(PutDword(reg::kLocalMachine, L"SOFTWARE\\Tarvel\\T\\Leaf", L"v", 1, reg::kWow64_64Key),
            0);
  // The view flag picks which copy goes.
  EXPECT_EQ(reg::DeleteTree(reg::kLocalMachine, L"SOFTWARE\\Tarvel\\T", reg::kWow64_64Key), 0);
  EXPECT_FALSE(KeyExists(reg::kLocalMachine, L"SOFTWARE\\Tarvel\\T", reg::kWow64_64Key));
  // The 32-bit copy must survive, because the two trees share nothing but their path.
  EXPECT_TRUE(KeyExists(reg::kLocalMachine, L"SOFTWARE\\Tarvel\\T", reg::kWow64_32Key));
  // Relative to a handle; an empty name deletes the handle's own key.
  Key t;
  // Opened for reading only, yet both deletions through it succeed: deleting a key does not depend
  // on the rights of the handle it starts from.
  ASSERT_EQ(reg::OpenKey(reg::kLocalMachine, L"SOFTWARE\\Tarvel\\T", reg::kRead, &t.h), 0);
  EXPECT_EQ(reg::DeleteKeyEx(t.h, L"leaf", 0), 0);
  // Works only because the leaf went first; a key with sub-keys would be refused.
  EXPECT_EQ(reg::DeleteKeyEx(t.h, L"", 0), 0);
  EXPECT_FALSE(KeyExists(reg::kLocalMachine, L"SOFTWARE\\Tarvel\\T"));
  EXPECT_TRUE(KeyExists(reg::kLocalMachine, L"SOFTWARE\\Tarvel"));
  // Values.
  Key tarvel;
  ASSERT_EQ(reg::OpenKey(reg::kLocalMachine, L"SOFTWARE\\Tarvel", reg::kAllAccess, &tarvel.h), 0);
  // The literal's own closing zero is the fourth byte, which makes this the letter a and a
  // terminator in UTF-16.
  ASSERT_EQ(reg::SetValue(tarvel.h, L"Gone", reg::kSz, "a\0\0", 4), 0);
  EXPECT_EQ(reg::DeleteValue(tarvel.h, L"GONE"), 0);
  EXPECT_EQ(reg::DeleteValue(tarvel.h, L"Gone"), 2);
}

// The scene is elevated, so each 5 here protects the fixed structure and is not a matter of
// rights.
TEST_F(RegistryStore, RootsAndHivesStay) {
  Scene(true, false, true);
  Key k;
  EXPECT_EQ(reg::CreateKey(reg::kLocalMachine, L"NEWHIVE", reg::kWrite, &k.h), 5);
  // Keys for a user cannot be made by naming an unknown one below HKEY_USERS, whereas the current
  // user's name is accepted there.
  EXPECT_EQ(reg::CreateKey(reg::kUsers, L"someone\\Software", reg::kWrite, &k.h), 5);
  EXPECT_EQ(reg::DeleteTree(reg::kLocalMachine, L"SOFTWARE", 0), 5);
  EXPECT_EQ(reg::DeleteTree(reg::kLocalMachine, L"", 0), 5);
  EXPECT_EQ(reg::DeleteTree(reg::kCurrentUser, L"", 0), 5);
  EXPECT_EQ(reg::DeleteKeyEx(reg::kLocalMachine, L"SYSTEM", 0), 5);
  // The refused deletes must not have removed part of the tree first.
  EXPECT_TRUE(KeyExists(reg::kLocalMachine, L"SOFTWARE\\Classes"));
  // Below them, anything goes.
  ASSERT_EQ(reg::CreateKey(reg::kLocalMachine, L"SOFTWARE\\Classes\\.kmdb", reg::kWrite, &k.h), 0);
  // Created through HKLM and deleted through HKCR. Both reach the same key because a 64-bit
  // process is not redirected.
  EXPECT_EQ(reg::DeleteTree(reg::kClassesRoot, L".kmdb", 0), 0);
}

// A handle belongs to the key itself, not to its path. The key is therefore made again before the
// old handles are tried: a lookup by path would find the new one and succeed.
TEST_F(RegistryStore, HandleOfADeletedKeyAnswersKeyDeleted) {
  Scene(true, true, false);
  ASSERT_EQ(PutDword(reg::kCurrentUser, L"Software\\D\\Inner", L"v", 1), 0);
  Key k, inner;
  ASSERT_EQ(reg::OpenKey(reg::kCurrentUser, L"Software\\D", reg::kAllAccess, &k.h), 0);
  ASSERT_EQ(reg::OpenKey(k.h, L"Inner", reg::kAllAccess, &inner.h), 0);
  ASSERT_EQ(reg::DeleteTree(reg::kCurrentUser, L"Software\\D", 0), 0);
  // A key of the same name made again is a different key.
  ASSERT_EQ(PutDword(reg::kCurrentUser, L"Software\\D\\Inner", L"v", 2), 0);

  uint32_t size;
  std::wstring name;
  Key sub;
  EXPECT_EQ(reg::QueryValue(inner.h, L"v", nullptr, nullptr, &size), 1018);
  EXPECT_EQ(reg::SetValue(inner.h, L"v", reg::kDword, Dword(3).data(), 4), 1018);
  EXPECT_EQ(reg::EnumKey(k.h, 0, &name), 1018);
  EXPECT_EQ(reg::EnumValue(k.h, 0, &name, nullptr), 1018);
  EXPECT_EQ(reg::OpenKey(k.h, L"Inner", reg::kRead, &sub.h), 1018);
  EXPECT_EQ(reg::CreateKey(k.h, L"Other", reg::kRead, &sub.h), 1018);
  EXPECT_EQ(reg::DeleteValue(inner.h, L"v"), 1018);
  EXPECT_EQ(reg::DeleteKeyEx(k.h, L"Inner", 0), 1018);
  // Still 2, so neither the write of 3 nor the deletes through the old handles reached the new
  // key.
  EXPECT_EQ(GetDword(reg::kCurrentUser, L"Software\\D\\Inner", L"v"), 2u);
}

// A handle number is valid only for the store that gave it out. After the switch it must answer 6
// and not refer to some key of the new store.
TEST_F(RegistryStore, StoreOfAnotherMachineFolderRefusesOldHandles) {
  Key k;
  ASSERT_EQ(reg::CreateKey(reg::kCurrentUser, L"Software\\Old", reg::kAllAccess, &k.h), 0);
  kc::test::TempFolder other;
  plat::test::UseMachineFolder(other.Path());
  std::wstring name;
  EXPECT_EQ(reg::EnumKey(k.h, 0, &name), 6);
  EXPECT_FALSE(KeyExists(reg::kCurrentUser, L"Software\\Old"));
  // Back to the fixture's folder while the temporary one still exists, so that nothing later runs
  // against a removed folder.
  plat::test::UseMachineFolder(Machine());
}

// ------------------------------------------------------------------ faults

TEST_F(RegistryStore, EveryOperationHonoursItsFault) {
  Scene(true, true, false);
  ASSERT_EQ(PutDword(reg::kCurrentUser, L"Software\\F\\Sub", L"v", 1), 0);
  Key k;
  ASSERT_EQ(reg::OpenKey(reg::kCurrentUser, L"Software\\F", reg::kAllAccess, &k.h), 0);
  std::wstring name;
  uint32_t size;
  const std::pair<const char*, std::function<long()>> ops[] = {
      {"reg.OpenKey",
       [&] {
         Key o;
         return reg::OpenKey(k.h, L"Sub", reg::kRead, &o.h);
       }},
      {"reg.CreateKey",
       [&] {
         Key o;
         return reg::CreateKey(k.h, L"New", reg::kRead, &o.h);
       }},
      {"reg.SetValue", [&] { return reg::SetValue(k.h, L"x", reg::kBinary, "1", 1); }},
      {"reg.QueryValue", [&] { return reg::QueryValue(k.h, L"x", nullptr, nullptr, &size); }},
      {"reg.EnumValue", [&] { return reg::EnumValue(k.h, 0, &name, nullptr); }},
      {"reg.EnumKey", [&] { return reg::EnumKey(k.h, 0, &name); }},
      {"reg.DeleteValue", [&] { return reg::DeleteValue(k.h, L"x"); }},
      {"reg.DeleteKey", [&] { return reg::DeleteKeyEx(k.h, L"New", 0); }},
      {"reg.DeleteTree", [&] { return reg::DeleteTree(k.h, L"Sub", 0); }},
  };
  // If a faulty delete had removed its target before failing, the second call would find nothing
  // and answer 2 instead of 0.
  for (const auto& op : ops) {
    SCOPED_TRACE(op.first);
    plat::test::FailNext(op.first, 1016);
    EXPECT_EQ(op.second(), 1016);
    EXPECT_EQ(op.second(), 0);  // used up: the call works again
  }
  // A failed write leaves the store as it was.
  plat::test::FailNext("reg.SetValue", 112, 2);
  EXPECT_EQ(reg::SetValue(k.h, L"y", reg::kBinary, "1", 1), 112);
  EXPECT_EQ(reg::SetValue(k.h, L"y", reg::kBinary, "1", 1), 112);
  // The fault is set for writing only; the query runs normally and shows that y was never stored.
  EXPECT_EQ(reg::QueryValue(k.h, L"y", nullptr, nullptr, &size), 2);
}

// ------------------------------------------------------------------ threads

TEST_F(RegistryStore, ThreadsShareTheStoreAndTheHandleTable) {
  Scene(true, true, false);
  constexpr int kThreads = 6, kEach = 40;
  std::vector<std::thread> threads;
  // One slot per thread, allocated before the threads start, so counting needs no lock.
  std::vector<long> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is copied because the loop variable moves on while the thread runs; the
    // vector outlives the threads and is shared by reference.
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < kEach; ++i) {
        Key k;
        std::wstring path = L"Software\\Threads\\T" + std::to_wstring(t);
        // The key is opened anew for each value, which keeps the handle table busy. If that fails
        // the write is skipped and the round counts as one failure.
        if (reg::CreateKey(reg::kCurrentUser, path, reg::kAllAccess, &k.h) != 0 ||
            reg::SetValue(k.h, L"v" + std::to_wstring(i), reg::kDword, Dword(i).data(), 4) != 0)
          ++failures[t];
      }
    });
  }
  // The counters may be read only after every thread has finished.
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(failures[t], 0);
    Key k;
    ASSERT_EQ(reg::OpenKey(reg::kCurrentUser, L"Software\\Threads\\T" + std::to_wstring(t),
                           reg::kRead, &k.h),
              0);
    std::wstring name;
    // An entry at index 39 and none at 40 mean exactly 40 values, so no write was lost. Which name
    // stands at 39 does not matter, since v10 and v9 sort as text.
    EXPECT_EQ(reg::EnumValue(k.h, kEach - 1, &name, nullptr), 0);
    EXPECT_EQ(reg::EnumValue(k.h, kEach, &name, nullptr), 259);
  }
}

}  // namespace
