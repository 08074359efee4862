// The application with its page windows plugged in, as LoadCore runs it: the
// dialler and the alert window open from the package beside the program when
// the application starts, and go when it closes.

#include "core/Code/PageParts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/Code/ConnectionManager.h"
#include "platform/clock/Clock.h"
#include "tests/support/Support.h"

namespace {

namespace win = plat::win;

class PagePartsTest : public kc::test::MachineTest {};

TEST_F(PagePartsTest, TheApplicationOpensItsDiallerAndAlertWindowAndClosesThem) {
  kc::test::TempFolder install;
  kc::test::WriteBytes(install / "resources.dat",
                       kc::test::ReadBytes(std::string(KC_TEST_PROGRAM_DIR) + "/resources.dat"));
  plat::browser::Settings settings;
  settings.backend = plat::browser::Backend::Recording;
  ASSERT_TRUE(plat::browser::Start(settings));

  std::atomic<bool> done{false};
  std::thread ui([&] {
    auto pages = std::make_shared<Halvo::PageParts>();
    Halvo::ConnectionManagerOptions options;
    options.installFolder = kc::test::W(install.Path());
    options.parts = pages;
    {
      Halvo::ConnectionManager application(std::move(options));
      pages->Attach(&application);
      application.Run(0, 0, L"", win::SW_SHOWDEFAULT);
    }
    done = true;
  });
  win::HWND dialler = win::kNoWindow, alert = win::kNoWindow;
  EXPECT_TRUE(kc::test::WaitUntil([&] {
    dialler = win::FindWindow(L"HalvoConnectionManagerWindowClass", nullptr);
    alert = win::FindWindow(L"AlertWindowClass", nullptr);
    return dialler != win::kNoWindow && alert != win::kNoWindow;
  }));
  // (The browsers are made right after their windows.)
  EXPECT_TRUE(kc::test::WaitUntil([] { return plat::test::RecordedBrowsers().size() == 2; }));
  plat::test::WaitBrowserIdle();
  std::vector<std::wstring> urls;
  for (const auto& b : plat::test::RecordedBrowsers())
    urls.push_back(plat::test::GetRecordedState(*b).url);
  const std::wstring origin = plat::browser::InternalOrigin();
  EXPECT_EQ(urls, (std::vector<std::wstring>{origin + L"/alert.html", origin + L"/Dialler.html"}));
  // The pages are served from the package beside the program.
  plat::browser::Response response;
  ASSERT_FALSE(plat::test::RecordedBrowsers().empty());
  EXPECT_TRUE(plat::test::FetchResource(*plat::test::RecordedBrowsers().back(),
                                        origin + L"/Dialler.html", response));
  EXPECT_EQ(response.status, 200);

  // Closing the application closes its windows; the main window goes a
  // second later.
  win::PostMessage(win::FindWindow(Halvo::kMainWindowClass, nullptr), win::WM_CLOSE, 0, 0);
  EXPECT_TRUE(
      kc::test::WaitUntil([&] { return !win::IsWindow(dialler) && !win::IsWindow(alert); }));
  EXPECT_TRUE(kc::test::WaitUntil([&] { return done.load(); }));
  ui.join();
  plat::browser::Stop();
}

}  // namespace
