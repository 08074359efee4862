// The user interface's package on real files: zip packages written by
// python3's zipfile (an independent writer), folders with links, and the
// content types of a simulated registry.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/Package/Package.h"
#include "lib/Registry/Registry.h"
#include "platform/browser/Browser.h"
#include "platform/sys/SysInfo.h"
#include "tests/support/Support.h"

namespace {

using kc::test::W;

// Writes a zip package: entries given as name, text pairs; `stored` keeps
// them uncompressed.
void WriteZip(const std::string& path,
              const std::vector<std::pair<std::string, std::string>>& entries,
              bool stored = false) {
  std::vector<std::string> args{path, stored ? "stored" : "deflated"};
  for (const auto& [name, text] : entries) {
    args.push_back(name);
    args.push_back(text);
  }
  ASSERT_EQ(0, kc::test::RunPython(R"(
import sys, zipfile
path, mode, rest = sys.argv[1], sys.argv[2], sys.argv[3:]
kind = zipfile.ZIP_STORED if mode == 'stored' else zipfile.ZIP_DEFLATED
with zipfile.ZipFile(path, 'w', kind) as z:
    for name, text in zip(rest[0::2], rest[1::2]):
        info = zipfile.ZipInfo(name)
        info.compress_type = kind
        z.writestr(info, text.encode('utf-8'))
)",
                                   args));
}

void WriteFile(const std::string& path, const std::string& text) {
  kc::test::Run("mkdir -p " + kc::test::ShellQuote(path.substr(0, path.rfind('/'))));
  kc::test::WriteBytes(path, text);
}

class PackageTest : public kc::test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    exe = Machine() + "/Tarvel App";  // a folder name with a space
    ASSERT_EQ(0, ::mkdir(exe.c_str(), 0755));
  }
  Halvo::UiPackage Package(const std::string& brand = "acme") const {
    return Halvo::UiPackage(Halvo::PackageLocations::Find(W(exe), W(brand)));
  }
  // Serves a page URL; answers the status and the body.
  std::pair<int, std::string> Get(const Halvo::UiPackage& package, const std::wstring& url) const {
    plat::browser::Response response;
    package.Serve(Halvo::UiPackage::PathOfUrl(url), response);
    return {response.status, response.body};
  }
  std::string exe;
};

std::wstring Page(const std::wstring& path) {
  return plat::browser::InternalOrigin() + L"/" + path;
}

TEST_F(PackageTest, PlacesAreFoundBesideTheExecutable) {
  auto none = Halvo::PackageLocations::Find(W(exe), L"acme");
  EXPECT_EQ(W(exe + "/ui"), none.uiFolder);
  EXPECT_EQ(L"", none.brandUiFolder);
  EXPECT_EQ(L"", none.zipPackage);
  EXPECT_EQ(L"", none.brandZipPackage);

  WriteZip(exe + "/resources.dat", {{"a.html", "a"}});
  WriteZip(exe + "/resources_acme.dat", {{"a.html", "b"}});
  WriteFile(exe + "/ui_acme/a.html", "c");
  auto all = Halvo::PackageLocations::Find(W(exe), L"acme");
  EXPECT_EQ(W(exe + "/ui_acme"), all.brandUiFolder);
  EXPECT_EQ(W(exe + "/resources.dat"), all.zipPackage);
  EXPECT_EQ(W(exe + "/resources_acme.dat"), all.brandZipPackage);
}

// Where each page comes from, in the lookup order, with the names as the
// browser asks for them.
TEST_F(PackageTest, PagesComeFromTheFirstPlaceThatHasThem) {
  WriteZip(exe + "/resources_acme.dat", {{"Dialler.html", "brand zip"}});
  WriteZip(exe + "/resources.dat", {{"Dialler.html", "zip"},
                                    {"js\\cefRegistrationMobile.js", "zip js"},
                                    {"Empty.html", ""},
                                    {"Only Zip.html", "spaced"}});
  WriteFile(exe + "/ui_acme/Brand.css", "brand folder");
  WriteFile(exe + "/ui_acme/Folder.html", "brand folder page");
  WriteFile(exe + "/ui/Folder.html", "ui folder page");
  WriteFile(exe + "/ui/img/Logo.PNG", "ui folder image");
  WriteFile(exe + "/ui/My File.html", "spaced on disk");
  const auto package = Package();

  const struct {
    std::wstring path;
    int status;
    std::string body;
  } cases[] = {
      {L"Dialler.html", 200, "brand zip"},              // the brand zip wins
      {L"DIALLER.HTML?x=1#top", 200, "brand zip"},      // case, query, fragment
      {L"js/cefRegistrationMobile.js", 200, "zip js"},  // "\" stored, "/" asked
      {L"Empty.html", 200, ""},                         // an empty entry counts
      {L"brand.css", 200, "brand folder"},              // the brand folder
      {L"folder.html", 200, "brand folder page"},       // brand folder before ui
      {L"img/logo.png", 200, "ui folder image"},        // ui folder, any case
      {L"My%20File.html", 200, "spaced on disk"},       // decoded on the disk only
      {L"Only%20Zip.html", 404, "Not found"},           // not decoded in a zip
      {L"missing.html", 404, "Not found"},
      {L"", 404, "Not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path.begin(), c.path.end()));
    const auto [status, body] = Get(package, Page(c.path));
    EXPECT_EQ(c.status, status);
    EXPECT_EQ(c.body, body);
  }
  // A URL of another origin names no package path.
  EXPECT_EQ(L"", Halvo::UiPackage::PathOfUrl(L"https://example.com/Dialler.html"));
  EXPECT_EQ(404, Get(package, L"https://example.com/Dialler.html").first);
}

TEST_F(PackageTest, PathsThatClimbOutAreRefused) {
  WriteFile(Machine() + "/secret.txt", "secret");
  WriteFile(exe + "/ui/page.html", "page");
  ASSERT_EQ(0, ::mkdir((exe + "/ui/sub").c_str(), 0755));
  ASSERT_EQ(0, ::symlink((Machine() + "/secret.txt").c_str(), (exe + "/ui/link.txt").c_str()));
  ASSERT_EQ(0, ::symlink(Machine().c_str(), (exe + "/ui/out").c_str()));
  ASSERT_EQ(0, ::symlink((exe + "/ui/page.html").c_str(), (exe + "/ui/inside.html").c_str()));
  const auto package = Package();

  for (const std::wstring path :
       {L"../secret.txt", L"sub/../../secret.txt", L"%2e%2e/secret.txt", L"./page.html",
        L"sub//page.html", L"link.txt", L"out/secret.txt", L"sub", L"/etc/passwd"}) {
    SCOPED_TRACE(std::string(path.begin(), path.end()));
    EXPECT_EQ(404, Get(package, Page(path)).first);
    std::wstring text;
    EXPECT_FALSE(package.ReadText(path, text));
  }
  // A link that stays inside the folder is followed.
  EXPECT_EQ(200, Get(package, Page(L"inside.html")).first);
  EXPECT_EQ(L"", Halvo::ResolveInFolder(W(exe + "/ui"), L"..\\secret.txt"));
}

TEST_F(PackageTest, TextsFollowTheirOwnRules) {
  WriteZip(exe + "/resources.dat", {{"settings\\default.ini", "\xEF\xBB\xBFkey=zip \xC3\xA9"}});
  WriteFile(exe + "/ui_acme/empty.txt", "");
  WriteFile(exe + "/ui/empty.txt", "from ui");
  WriteFile(exe + "/ui/only.txt", "only ui");
  const auto package = Package();
  std::wstring text;
  EXPECT_TRUE(package.ReadText(L"settings/default.ini", text));
  EXPECT_EQ(L"key=zip \u00e9", text);  // byte-order mark dropped, UTF-8 read
  // An empty file of the brand folder does not count for a text.
  EXPECT_TRUE(package.ReadText(L"empty.txt", text));
  EXPECT_EQ(L"from ui", text);
  EXPECT_TRUE(package.ReadText(L"only.txt", text));
  EXPECT_FALSE(package.ReadText(L"none.txt", text));
  EXPECT_EQ(L"", text);
}

TEST_F(PackageTest, ContentTypeComesFromTheRegistry) {
  // The machine registers the common types, as Windows does.
  WriteFile(exe + "/ui/a.HTML", "<p>a</p>");
  const auto package = Package();
  plat::browser::Response response;
  ASSERT_TRUE(package.Serve(L"a.html", response));
  EXPECT_EQ(L"text/html", response.mimeType);
  EXPECT_EQ(200, response.status);
  EXPECT_EQ(L"text/javascript", Halvo::UiPackage::ContentType(L"js/app.js"));

  // An administrator's types (HKLM\SOFTWARE\Classes) count; an extension
  // without "Content Type" is served as bytes.
  plat::sys::Profile profile = plat::test::GetProfile();
  profile.elevated = true;
  plat::test::SetProfile(profile);
  ASSERT_TRUE(
      KC::Registry::String(KC::Registry::HKCR, L".css", L"Content Type").Set(L"text/x-own"));
  ASSERT_TRUE(KC::Registry::String(KC::Registry::HKCR, L".kmdb", L"PerceivedType").Set(L"data"));
  profile.elevated = false;
  plat::test::SetProfile(profile);
  EXPECT_EQ(L"text/x-own", Halvo::UiPackage::ContentType(L"style/site.css"));
  EXPECT_EQ(L"application/octet-stream", Halvo::UiPackage::ContentType(L"notes.kmdb"));
  EXPECT_EQ(L"application/octet-stream", Halvo::UiPackage::ContentType(L"archive.unknown"));
  EXPECT_EQ(L"application/octet-stream", Halvo::UiPackage::ContentType(L"folder.d/README"));
}

TEST_F(PackageTest, ADamagedPackageEndsTheReadAndTheNextPlaceServes) {
  const std::string zip = exe + "/resources.dat";
  WriteZip(zip, {{"page.html", std::string(20000, 'x')}}, true);
  // Spoil the stored bytes: the entry's check sum no longer matches.
  std::string bytes = kc::test::ReadBytes(zip);
  bytes[bytes.find("xxxx") + 100] = 'y';
  kc::test::WriteBytes(zip, bytes);
  WriteFile(exe + "/ui/page.html", "from the folder");
  kc::test::LogCapture log;
  std::string out = "kept";
  EXPECT_FALSE(Halvo::ReadZipEntry(W(zip), L"page.html", out));
  EXPECT_EQ("kept", out);
  EXPECT_EQ(1u, log.Count(L"Reading page.html from"));
  EXPECT_EQ(std::make_pair(200, std::string("from the folder")),
            Get(Package(), Page(L"page.html")));

  // Not a zip at all, and a package cut short: no entry, no hang.
  kc::test::WriteBytes(zip, "not a zip");
  EXPECT_FALSE(Halvo::ReadZipEntry(W(zip), L"page.html", out));
  WriteZip(zip, {{"page.html", std::string(5000, 'z')}});
  bytes = kc::test::ReadBytes(zip);
  kc::test::WriteBytes(zip, bytes.substr(0, bytes.size() / 2));
  EXPECT_FALSE(Halvo::ReadZipEntry(W(zip), L"page.html", out));
  EXPECT_EQ("kept", out);
}

}  // namespace
