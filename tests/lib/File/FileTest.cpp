/*
 * Checks the file helpers of KC::File against real files in a temporary machine folder: path
 * tests, decoding of text files, replacing a file's content, program and system folders, and
 * directories shared by all users. Each test writes its input below Folder(), calls the helper,
 * and compares the result, the bytes on disk and often the exact log entry. Failures that are hard
 * to provoke are armed with FailNext right before the call that should meet them. The helpers
 * report failure by false or empty text, and the log carries the error number.
 */
#include "lib/File/File.h"

#include <sys/stat.h>

#include <filesystem>
#include <mutex>

#include "platform/core/Error.h"
#include "platform/core/Fault.h"
#include "platform/cp/CodePage.h"
#include "platform/debug/Debug.h"
#include "platform/shell/Folders.h"
#include "tests/platform/fs/AsUser.h"
#include "tests/support/Support.h"

namespace stdfs = std::filesystem;
using KC::Logging::Severity;
using kc::test::ReadBytes;
using kc::test::WriteBytes;

namespace {

// Gives each test a "files" folder below the machine's root. P() turns a short name into a path
// there, as UTF-8; the helpers take wide text, so the tests pass it through kc::test::W.
class FileTest : public kc::test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    stdfs::create_directory(Folder());
  }
  std::string Folder() const { return Machine() + "/files"; }
  std::string P(const std::string& name) const { return Folder() + "/" + name; }
};

TEST_F(FileTest, ExistsAndIsDirectory) {
  WriteBytes(P("file"), "");
  // The link exists but its target does not. Exists must follow the link and answer false.
  stdfs::create_symlink(P("nowhere"), P("dangling"));
  struct Case {
    std::string path;
    bool exists, folder;
  } cases[] = {
      {P("file"), true, false},      {Folder(), true, true},      {P("missing"), false, false},
      {P("dangling"), false, false}, {P("file/x"), false, false}, {"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(KC::File::Exists(kc::test::W(c.path)), c.exists);
    EXPECT_EQ(KC::File::IsDirectory(kc::test::W(c.path)), c.folder);
  }
}

// The same text in every encoding the reader knows, written by python3.
TEST_F(FileTest, ReadFileTextDecodesEveryEncodingToTheSameText) {
  // Chosen to strain each encoding: letters of two and three bytes in UTF-8, a character beyond
  // U+FFFF that needs a surrogate pair in UTF-16, and a CR LF that must come through unchanged.
  const std::wstring text = L"Gr\u00fc\u00dfe | \u65e5\u672c \U0001F600\r\nline two";
  // Being a raw string, it leaves escapes such as \xff for Python to interpret. newline='' keeps
  // Python from turning CR LF into LF on reading, which would change the text before it is
  // encoded.
  const std::string script = R"(
import sys
text = open(sys.argv[1], encoding='utf-8', newline='').read()
folder = sys.argv[2]
open(folder + '/utf8', 'wb').write(text.encode('utf-8'))
open(folder + '/utf8bom', 'wb').write(text.encode('utf-8-sig'))
open(folder + '/utf16le', 'wb').write(b'\xff\xfe' + text.encode('utf-16-le'))
open(folder + '/utf16be', 'wb').write(b'\xfe\xff' + text.encode('utf-16-be'))
)";
  std::string utf8 = plat::cp::Utf8(text);
  WriteBytes(P("source"), utf8);
  ASSERT_EQ(kc::test::RunPython(script, {P("source"), Folder()}), 0);
  for (const char* name : {"utf8", "utf8bom", "utf16le", "utf16be"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(KC::File::ReadFileText(kc::test::W(P(name))), text);
  }
}

// Marks count only at the very start; the same bytes inside a text are
// content and are kept.
TEST_F(FileTest, ReadFileTextLooksForTheMarkOnlyAtTheStart) {
  // Writes each UTF-16 unit low byte first, whatever the byte order of the host: "h" becomes 68
  // 00. It adds no mark, so the cases put FF FE in front themselves.
  auto le = [](const std::u16string& s) {
    std::string b;
    for (char16_t u : s) {
      b.push_back(static_cast<char>(u & 0xFF));
      b.push_back(static_cast<char>(u >> 8));
    }
    return b;
  };
  struct Case {
    const char* name;
    // Inputs with zero bytes give their length explicitly, because a plain literal would end at
    // the first zero. The big-endian case is FE FF 00 68 00 69 4E 2D, 8 bytes. The odd case is FF
    // FE 68 00 69, 5 bytes, whose last byte makes no full unit and is dropped, leaving "h".
    std::string bytes;
    std::wstring text;
  } cases[] = {
      // U+FEFF inside a UTF-16 text: the bytes FF FE in the middle.
      {"utf16 with U+FEFF inside", "\xFF\xFE" + le(u"a\uFEFFb"), L"a\uFEFFb"},
      // U+FFE5 then U+30FE: the bytes E5 FF FE 30 hold FF FE across two characters.
      {"utf16 with FF FE across characters", "\xFF\xFE" + le(u"\uFFE5\u30FEz"), L"\uFFE5\u30FEz"},
      // U+BBEF then U+00BF: the bytes EF BB BF 00 look like a UTF-8 mark.
      {"utf16 holding EF BB BF", "\xFF\xFE" + le(u"\uBBEF\u00BFq"), L"\uBBEF\u00BFq"},
      // A UTF-8 text with a zero-width no-break space in the middle.
      {"utf8 with EF BB BF inside", "x\xEF\xBB\xBFy", L"x\uFEFFy"},
      {"utf8 mark then utf8 with EF BB BF inside", "\xEF\xBB\xBFx\xEF\xBB\xBFy", L"x\uFEFFy"},
      // A UTF-8 text holding FE FF or FF FE as stray bytes is still UTF-8.
      {"utf8 with FF FE inside", "ab\xFF\xFE", L"ab\uFFFD\uFFFD"},
      {"big-endian", std::string("\xFE\xFF\x00h\x00i\x4E\x2D", 8), L"hi\u4E2D"},
      {"utf16 stops at its first zero", "\xFF\xFE" + le(std::u16string(u"ab\0cd", 5)), L"ab"},
      {"utf16 odd last byte dropped", std::string("\xFF\xFEh\x00i", 5), L"h"},
      {"utf16 surrogate pair", "\xFF\xFE" + le(u"\U0001F600"), L"\U0001F600"},
      {"mark only", "\xFF\xFE", L""},
      {"empty", "", L""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(P("t"), c.bytes);
    EXPECT_EQ(KC::File::ReadFileText(kc::test::W(P("t"))), c.text);
  }
}

// Opening and reading fail with different messages, and both give empty text. An empty result
// alone therefore does not tell an empty file from an unreadable one; only the log does.
TEST_F(FileTest, ReadFileTextOfAMissingFileIsEmptyWithOneWarning) {
  kc::test::LogCapture log;
  EXPECT_EQ(KC::File::ReadFileText(kc::test::W(P("missing.xml"))), L"");
  auto entries = log.Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].severity, Severity::Warning);
  EXPECT_EQ(entries[0].type, KC::Logging::Type::Trace);
  EXPECT_EQ(entries[0].module, L"Core");
  EXPECT_EQ(entries[0].description,
            L"Could not open file: " + kc::test::W(P("missing.xml")) + L". Error: 2");
  EXPECT_EQ(entries[0].location.Function, L"KC::File::ReadFileText");
  EXPECT_EQ(entries[0].location.Filename, L"..\\..\\File\\File");

  // The file exists this time, so the open succeeds and the armed fault hits the read.
  plat::test::FailNext("fs.Read", plat::err::kReadFault);
  WriteBytes(P("t"), "text");
  EXPECT_EQ(KC::File::ReadFileText(kc::test::W(P("t"))), L"");
  EXPECT_EQ(log.Count(L"Could not read file: " + kc::test::W(P("t")) + L". Error: 30"), 1u);
}

TEST_F(FileTest, WriteDataToFileReplacesTheWholeFile) {
  // 13 bytes: the mark (3), "<a>" (3), a zero, CR LF (2) and "</a>" (4). They must land on disk as
  // they are, without a stop at the zero or a changed line end.
  std::string bytes("\xEF\xBB\xBF<a>\0\r\n</a>", 13);
  EXPECT_TRUE(KC::File::WriteDataToFile(kc::test::W(P("settings.xml")), bytes));
  EXPECT_EQ(ReadBytes(P("settings.xml")), bytes);
  // Shorter than the content before it, so any leftover of the old 13 bytes would show. The empty
  // write after it must leave an empty file rather than be skipped.
  EXPECT_TRUE(KC::File::WriteDataToFile(kc::test::W(P("settings.xml")), "short"));
  EXPECT_EQ(ReadBytes(P("settings.xml")), "short");
  EXPECT_TRUE(KC::File::WriteDataToFile(kc::test::W(P("settings.xml")), ""));
  EXPECT_EQ(ReadBytes(P("settings.xml")), "");
}

TEST_F(FileTest, WriteDataToFileThatStopsHalfWayKeepsTheOldFile) {
  WriteBytes(P("settings.xml"), "old settings");
  kc::test::LogCapture log;
  std::vector<std::wstring> debug;
  // The hook refers to the local `debug`, so it is taken out again below before that vector goes
  // out of scope.
  plat::test::SetDebugOutputHook([&](const std::wstring& t) { debug.push_back(t); });
  plat::test::FailNext("fs.Write", plat::err::kDiskFull);
  EXPECT_FALSE(KC::File::WriteDataToFile(kc::test::W(P("settings.xml")), std::string(50000, 'n')));
  plat::test::SetDebugOutputHook({});
  EXPECT_EQ(ReadBytes(P("settings.xml")), "old settings");
  // Counts the entries of the folder: only settings.xml may remain, so a failed write must not
  // leave a partial or temporary file behind.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(Folder()), stdfs::directory_iterator()), 1);
  ASSERT_EQ(log.Entries().size(), 1u);
  EXPECT_EQ(log.Entries()[0].severity, Severity::Error);
  EXPECT_EQ(log.Entries()[0].description, L"Could not write data to file. Error = 112");
  // The debug output names the file, while the log entry gives only the error number.
  EXPECT_EQ(debug, (std::vector<std::wstring>{L"Could not write data to file: " +
                                              kc::test::W(P("settings.xml")) + L" (112)"}));
}

TEST_F(FileTest, WriteDataToFileIntoAReadOnlyFolderFails) {
  WriteBytes(P("settings.xml"), "old settings");
  ::chmod(Machine().c_str(), 0755);
  // Folder and file are handed over so that the unprivileged child owns both. What stops the write
  // is then the folder's mode 0555, not a foreign owner.
  kc::test::HandToNobody(Folder());
  kc::test::HandToNobody(P("settings.xml"));
  ::chmod(Folder().c_str(), 0555);
  // Root is not bound by permission bits, so the write has to be tried without privileges. The
  // checks inside return a number instead of using EXPECT: 0 means all held, 1 to 4 tell which one
  // failed.
  int child = kc::test::RunUnprivileged([&] {
    kc::test::LogCapture log;
    std::vector<std::wstring> debug;
    plat::test::SetDebugOutputHook([&](const std::wstring& t) { debug.push_back(t); });
    if (KC::File::WriteDataToFile(kc::test::W(P("settings.xml")), "new settings")) return 1;
    if (log.Count(L"Could not write data to file. Error = 5") != 1) return 2;
    if (log.Count(Severity::Error) != 1) return 3;
    if (debug.size() != 1 ||
        debug[0] != L"Could not write data to file: " + kc::test::W(P("settings.xml")) + L" (5)")
      return 4;
    return 0;
  });
  EXPECT_EQ(child, 0);
  EXPECT_EQ(ReadBytes(P("settings.xml")), "old settings");
}

TEST_F(FileTest, ExecutablePathAndFolderOfThisProgram) {
  std::string exe = stdfs::read_symlink("/proc/self/exe").string();
  EXPECT_EQ(KC::File::GetExecutablePath(), kc::test::W(exe));
  // Ties the test to the name of its own executable; renaming the build target means changing this
  // line too.
  EXPECT_EQ(stdfs::path(exe).filename(), "lib_File_test");
  std::wstring folder = KC::File::GetExecutableDirectory();
  EXPECT_EQ(folder, kc::test::W(stdfs::path(exe).parent_path().string()));
  EXPECT_NE(folder.back(), L'/');

  kc::test::LogCapture log;
  // Two failures, one for each of the two calls below. The total of two errors shows that each
  // call logs once, so the directory lookup does not also log the message for the path.
  plat::test::FailNext("fs.GetModuleFileName", plat::err::kInsufficientBuffer, 2);
  EXPECT_EQ(KC::File::GetExecutablePath(), L"");
  EXPECT_EQ(KC::File::GetExecutableDirectory(), L"");
  EXPECT_EQ(log.Count(L"Could not retrieve executable path. GetLastError: 122"), 1u);
  EXPECT_EQ(log.Count(L"Could not retrieve executable directory. GetLastError: 122"), 1u);
  EXPECT_EQ(log.Count(Severity::Error), 2u);
}

TEST_F(FileTest, SystemFoldersComeFromTheMachine) {
  EXPECT_EQ(KC::File::GetSystemFolder(plat::shell::CSIDL_COMMON_APPDATA),
            kc::test::W(Machine() + "/drive/ProgramData"));
  EXPECT_TRUE(KC::File::IsDirectory(kc::test::W(Machine() + "/drive/ProgramData")));
  EXPECT_EQ(KC::File::GetSystemFolder(plat::shell::CSIDL_PROGRAM_FILES_COMMON),
            kc::test::W(Machine() + "/drive/Program Files (x86)/Common Files"));

  kc::test::LogCapture log;
  EXPECT_EQ(KC::File::GetSystemFolder(0x7F), L"");
  // Folder errors are logged as signed decimal HRESULTs. The -2147024891 further down is
  // 0x80070005, which carries the armed kAccessDenied (5) in its low 16 bits.
  EXPECT_EQ(log.Count(L"Could not get folder path. Error: -2147024809"), 1u);
  plat::test::FailNext("shell.GetFolderPath", plat::err::kAccessDenied);
  EXPECT_EQ(KC::File::GetSystemFolder(plat::shell::CSIDL_APPDATA), L"");
  EXPECT_EQ(log.Count(L"Could not get folder path. Error: -2147024891"), 1u);
}

// Covers a null pointer, success, and a failed conversion. After the failure the descriptor must
// stay empty, so that a caller testing it does not take it for a usable one.
TEST_F(FileTest, CommonUserDescriptor) {
  kc::test::LogCapture log;
  EXPECT_FALSE(KC::File::CreateCommonUserDACL(nullptr));
  EXPECT_EQ(log.Count(L"Pointer to security attribute is NULL"), 1u);

  KC::File::SecurityAttributes attributes;
  ASSERT_TRUE(KC::File::CreateCommonUserDACL(&attributes));
  ASSERT_TRUE(attributes.securityDescriptor);
  // Folders get the execute bits that are needed to enter them, files do not.
  // CreateCommonUserDirectory is expected to produce this same 0755.
  EXPECT_EQ(attributes.securityDescriptor->folderMode, 0755u);
  EXPECT_EQ(attributes.securityDescriptor->fileMode, 0644u);
  EXPECT_EQ(attributes.securityDescriptor->sddl,
            L"D:(A;OICI;GRGX;;;WD)(A;OICI;GA;;;SY)(A;OICI;GA;;;AU)(A;OICI;GRGWGX;;;BU)"
            L"(A;OICI;GA;;;BA)");

  plat::test::FailNext("sec.ConvertStringSecurityDescriptor", 1336);
  KC::File::SecurityAttributes failed;
  EXPECT_FALSE(KC::File::CreateCommonUserDACL(&failed));
  EXPECT_FALSE(failed.securityDescriptor);
  EXPECT_EQ(log.Count(L"ConvertStringSecurityDescriptorToSecurityDescriptor failed. "
                      L"GetLastError: 1336"),
            1u);
}

TEST_F(FileTest, CreateCommonUserDirectoryTwice) {
  // Sets a strict mask and restores the old one in the destructor, so even an ASSERT that leaves
  // the test early does not change the mask for later tests. Under 077 a plain mkdir with 0777
  // would give 0700, so the 0755 expected below cannot come from defaults.
  struct Umask {
    mode_t old = ::umask(077);
    ~Umask() { ::umask(old); }
  } mask;
  const std::string path = P("ProgramData/Tarvel/Data");
  kc::test::LogCapture log;
  EXPECT_TRUE(KC::File::CreateCommonUserDirectory(kc::test::W(path)));
  EXPECT_TRUE(KC::File::IsDirectory(kc::test::W(path)));
  // The parents that had to be created on the way need the same mode as the last folder, or other
  // users could not reach it.
  for (const char* f : {"ProgramData", "ProgramData/Tarvel", "ProgramData/Tarvel/Data"})
    EXPECT_EQ(kc::test::FileMode(P(f)), 0755u)
        << f;  // readable by all users, writable by none but us
  EXPECT_TRUE(log.Entries().empty());

  // A directory that already exists counts as failure, with error 183. Callers that only want it
  // to be there have to check for it first or accept the false and the logged error.
  EXPECT_FALSE(KC::File::CreateCommonUserDirectory(kc::test::W(path)));
  ASSERT_EQ(log.Entries().size(), 1u);
  EXPECT_EQ(log.Entries()[0].severity, Severity::Error);
  EXPECT_EQ(log.Entries()[0].description,
            L"Could not create directory. Returned: 183 GetLastError: 183");
  EXPECT_EQ(log.Entries()[0].location.Function, L"KC::File::CreateCommonUserDirectory");

  // Without the descriptor the folder is still made, with default security.
  plat::test::FailNext("sec.ConvertStringSecurityDescriptor", 1336);
  EXPECT_TRUE(KC::File::CreateCommonUserDirectory(kc::test::W(P("plain"))));
  // 0777 reduced by the mask 077, which shows that no descriptor was applied.
  EXPECT_EQ(kc::test::FileMode(P("plain")), 0700u);
  // Relative paths are refused. The log is searched by text here, since the entries from the
  // earlier failures are still in it.
  EXPECT_FALSE(KC::File::CreateCommonUserDirectory(L"relative"));
  EXPECT_EQ(log.Count(L"Could not create directory. Returned: 161 GetLastError: 161"), 1u);
}

}  // namespace
