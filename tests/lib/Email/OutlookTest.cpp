#include "lib/Email/Outlook.h"

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "lib/Registry/Registry.h"
#include "platform/cp/CodePage.h"
#include "platform/sys/SysInfo.h"
#include "tests/support/Support.h"

namespace {

using KC::Logging::Severity;

const std::wstring kHkcuMissing =
    L"No key found: HKEY_CURRENT_USER\\SOFTWARE\\Microsoft\\Office\\%version%\\Outlook\\"
    L"InstallRoot -> Path";
const std::wstring kHklmMissing =
    L"No key found: HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Office\\%version%\\Outlook\\"
    L"InstallRoot -> Path";

class OutlookTest : public kc::test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    plat::sys::Profile profile = plat::test::GetProfile();
    profile.elevated = true;  // the fixture writes under HKLM
    plat::test::SetProfile(profile);
  }

  static std::wstring Key(const std::wstring& version) {
    return L"SOFTWARE\\Microsoft\\Office\\" + version + L"\\Outlook\\InstallRoot";
  }
  static void SetPath(KC::Registry::HKEY root, const std::wstring& version,
                      const std::wstring& path) {
    ASSERT_TRUE(KC::Registry::String(root, Key(version), L"Path").Set(path));
  }
  // A folder in the machine's drive, with or without "Outlook.exe" in it;
  // answers its path with a trailing "/".
  std::wstring Folder(const std::string& name, bool withProgram) {
    std::string folder = Machine() + "/drive/Program Files/Microsoft Office/" + name;
    std::filesystem::create_directories(folder);
    if (withProgram) kc::test::WriteBytes(folder + "/Outlook.exe", "MZ");
    return plat::cp::Wide(folder + "/");
  }
};

// Registration and files of the three versions -> codes found.
TEST_F(OutlookTest, InstalledVersionsFromRegistryAndFiles) {
  struct Case {
    const char* name;
    // per version: 0 not registered, 1 user, 2 machine, 3 both (user wins)
    std::map<std::wstring, int> where;
    std::map<std::wstring, bool> program;  // Outlook.exe present
    std::vector<int32_t> expected;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, {}, {}},
      {"2010 and 2003", {{L"14.0", 1}, {L"11.0", 2}}, {{L"14.0", true}, {L"11.0", true}}, {2, 0}},
      {"all three",
       {{L"14.0", 2}, {L"12.0", 1}, {L"11.0", 3}},
       {{L"14.0", true}, {L"12.0", true}, {L"11.0", true}},
       {2, 1, 0}},
      {"registered, program missing", {{L"12.0", 1}}, {{L"12.0", false}}, {}},
      {"user entry wins over machine", {{L"12.0", 3}}, {{L"12.0", true}}, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto root : {KC::Registry::HKCU, KC::Registry::HKLM}) {
      KC::Registry::Key(root, L"SOFTWARE\\Microsoft", L"Office").Remove();
    }
    for (const auto& [version, where] : c.where) {
      const std::string v = plat::cp::Utf8(version);
      const bool program = c.program.count(version) && c.program.at(version);
      if (where & 1)
        SetPath(KC::Registry::HKCU, version, Folder(std::string(c.name) + "/user" + v, program));
      // The machine entry points at an empty folder when the user's exists.
      if (where & 2) {
        SetPath(KC::Registry::HKLM, version,
                Folder(std::string(c.name) + "/machine" + v, program && where == 2));
      }
    }
    std::vector<int32_t> versions;
    KC::Email::OutlookMgr outlook;
    EXPECT_EQ(outlook.GetInstalledVersions(versions), !c.expected.empty());
    EXPECT_EQ(versions, c.expected);
  }
}

TEST_F(OutlookTest, ListIsAppendedToNotCleared) {
  std::vector<int32_t> versions = {7};
  KC::Email::OutlookMgr outlook;
  EXPECT_TRUE(outlook.GetInstalledVersions(versions));  // nothing installed, list not empty
  EXPECT_EQ(versions, std::vector<int32_t>{7});

  SetPath(KC::Registry::HKLM, L"11.0", Folder("Office11", true));
  EXPECT_TRUE(outlook.GetInstalledVersions(versions));
  EXPECT_EQ(versions, (std::vector<int32_t>{7, 0}));
}

// How the "Path" value becomes the tested file name.
TEST_F(OutlookTest, PathValueIsUnquotedAndGluedToOutlookExe) {
  const std::wstring folder = Folder("Office14", true);  // ends with "/"
  std::wstring bare = folder.substr(0, folder.size() - 1);
  struct Case {
    std::wstring value;
    bool installed;
    std::wstring tested;  // the file name in the "does not exist" entry
  };
  const std::vector<Case> cases = {
      {folder, true, L""},
      {L"\"" + folder + L"\"", true, L""},
      {L"\"" + bare + L"\"/", true, L""},
      // Without a final separator the name is glued to the folder's.
      {bare, false, bare + L"Outlook.exe"},
      {L"\"" + bare + L"\"", false, bare + L"Outlook.exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(plat::cp::Utf8(c.value));
    SetPath(KC::Registry::HKCU, L"14.0", c.value);
    kc::test::LogCapture log;
    KC::Email::OutlookMgr outlook;
    EXPECT_EQ(outlook.CheckInstalledByVersion(L"14.0"), c.installed);
    if (c.installed) {
      EXPECT_EQ(log.Count(L"Outlook 14.0 is installed"), 1u);
    } else {
      EXPECT_EQ(log.Count(L"Path " + c.tested + L" does not exist"), 1u);
    }
  }
}

TEST_F(OutlookTest, LogEntriesOfEachOutcome) {
  SetPath(KC::Registry::HKLM, L"12.0", Folder("Office12", true));
  kc::test::LogCapture log;
  KC::Email::OutlookMgr outlook;

  // Not registered anywhere: both lookups are logged, with "%version%" kept.
  EXPECT_FALSE(outlook.CheckInstalledByVersion(L"14.0"));
  auto entries = log.Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].description, kHkcuMissing);
  EXPECT_EQ(entries[1].description, kHklmMissing);
  for (const auto& e : entries) {
    EXPECT_EQ(e.location.Filename, L"..\\..\\Email\\Outlook");
    EXPECT_EQ(e.location.Function, L"KC::Email::OutlookMgr::CheckInstalledByVersion");
    EXPECT_EQ(e.type, KC::Logging::Type::Trace);
    EXPECT_EQ(e.severity, Severity::Info);
    EXPECT_EQ(e.module, L"Core");
  }

  // Registered for the machine only: the user's lookup is logged, then found.
  EXPECT_TRUE(outlook.CheckInstalledByVersion(L"12.0"));
  entries = log.Entries();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[2].description, kHkcuMissing);
  EXPECT_EQ(entries[3].description, L"Outlook 12.0 is installed");

  // Registered for the user: the machine key is never consulted.
  SetPath(KC::Registry::HKCU, L"11.0", Folder("Office11", true));
  SetPath(KC::Registry::HKLM, L"11.0", Folder("Office11-machine", false));
  EXPECT_TRUE(outlook.CheckInstalledByVersion(L"11.0"));
  entries = log.Entries();
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[4].description, L"Outlook 11.0 is installed");
  EXPECT_EQ(log.Count(Severity::Warning) + log.Count(Severity::Error), 0u);
}

}  // namespace
