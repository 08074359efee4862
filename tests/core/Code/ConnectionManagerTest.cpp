// The application object on a clean simulated machine, in this process: its
// start (settings in order, connection objects, extensions), its main
// window's tray icon and menu, and the three ways it stops.

#include "core/Code/ConnectionManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "lib/Config/Config.h"
#include "lib/File/File.h"
#include "lib/Registry/Registry.h"
#include "platform/clock/Clock.h"
#include "platform/core/Fault.h"
#include "platform/cp/CodePage.h"
#include "platform/model/Model.h"
#include "platform/shell/Folders.h"
#include "platform/sys/SysInfo.h"
#include "platform/win/Shell.h"
#include "tests/core/Code/Fakes.h"
#include "tests/support/Support.h"

namespace {

namespace win = plat::win;
using Halvo::ConnectionManager;
using kc::test::W;

// The threads that wait on the clock while the application is idle: the UI
// thread, the two watchers and the machine model's change subscription of
// the address watcher.
constexpr size_t kIdleWaiters = 4;
constexpr const wchar_t* kRegistryPath = L"Software\\Tarvel\\Connection Manager";

std::string SettingsXml(const std::vector<std::pair<std::string, std::string>>& values) {
  std::string xml = "<?xml version=\"1.0\"?>\r\n<Config>\r\n\t<Vars>\r\n";
  for (const auto& [key, value] : values)
    xml += "\t\t<Var id=\"" + key + "\">" + value + "</Var>\r\n";
  return xml + "\t</Vars>\r\n</Config>\r\n";
}

// Runs the application on a UI thread of its own: constructs it, runs it and
// destroys it there, as LoadCore does.
class AppThread {
 public:
  explicit AppThread(Halvo::ConnectionManagerOptions options) {
    m_thread = std::thread([this, options]() mutable {
      try {
        ConnectionManager app(std::move(options));
        {
          std::lock_guard<std::mutex> lock(m_lock);
          m_language = app.GetLanguage();
          m_dataFolder = app.GetDataFolder();
          m_app = &app;
        }
        m_result = app.Run(0, 0, L"", win::SW_SHOWDEFAULT);
        m_ranAt = plat::clock::Ticks();
        std::lock_guard<std::mutex> lock(m_lock);
        m_app = nullptr;
      } catch (const Halvo::ApplicationRunningException&) {
        m_secondInstance = true;
      }
      m_done = true;
    });
  }
  ~AppThread() {
    if (!m_done) {
      if (win::HWND w = MainWindow()) win::PostMessage(w, win::WM_CLOSE, 0, 0);
    }
    m_thread.join();
  }
  // The main window once it exists and its tray icon is there.
  win::HWND MainWindow() {
    win::HWND found = win::kNoWindow;
    kc::test::WaitUntil(
        [&] {
          found = win::FindWindow(Halvo::kMainWindowClass, nullptr);
          return (found != win::kNoWindow && !plat::test::TrayIcons().empty()) || m_done;
        },
        "the main window");
    return found;
  }
  // Calls `f` with the application while it runs.
  template <typename F>
  void With(F f) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_app) f(*m_app);
  }
  bool WaitDone() {
    return kc::test::WaitUntil([&] { return m_done.load(); }, "the run's end");
  }
  bool Done() const { return m_done; }
  int Result() const { return m_result; }
  uint64_t RanAt() const { return m_ranAt; }
  std::wstring Language() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_language;
  }
  std::wstring DataFolder() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_dataFolder;
  }

 private:
  std::mutex m_lock;
  ConnectionManager* m_app = nullptr;
  std::wstring m_language, m_dataFolder;
  std::atomic<bool> m_done{false};
  std::atomic<int> m_result{-99};
  std::atomic<uint64_t> m_ranAt{0};
  std::atomic<bool> m_secondInstance{false};
  std::thread m_thread;
};

// On the manual clock: once `waiters` threads wait on it (the UI thread has
// handled what it had), moves it to the next deadline (at most 100 ms at a
// time), until `done` holds or `limitMs` have passed.
void AdvanceUntil(const std::function<bool()>& done, size_t waiters, uint64_t limitMs) {
  for (uint64_t moved = 0; moved <= limitMs;) {
    kc::test::WaitUntil([&] { return done() || plat::test::ClockWaiters() >= waiters; });
    if (done()) return;
    const uint64_t now = plat::clock::Ticks();
    const uint64_t next = plat::test::NextClockDeadline();
    const uint64_t step = std::min<uint64_t>(next > now ? next - now : 1, 100);
    plat::test::AdvanceClock(step);
    moved += step;
  }
}

class ConnectionManagerTest : public kc::test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    m_install = std::make_unique<kc::test::TempFolder>();
    m_parts = std::make_shared<kc::test::RecordingParts>(m_fakes.journal);
  }
  void TearDown() override {
    m_install.reset();
    MachineTest::TearDown();
  }
  Halvo::ConnectionManagerOptions Options(const std::wstring& commandLine) {
    Halvo::ConnectionManagerOptions options;
    options.commandLine = commandLine;
    options.installFolder = W(m_install->Path());
    options.connections = m_fakes.Factory();
    options.parts = m_parts;
    return options;
  }
  void WriteInstallFile(const std::string& name, const std::string& text) {
    kc::test::Run("mkdir -p " + kc::test::ShellQuote(*m_install / name) + " && rmdir " +
                  kc::test::ShellQuote(*m_install / name));
    kc::test::WriteBytes(*m_install / name, text);
  }
  static void SetMachineValue(const std::wstring& name, uint32_t value) {
    auto profile = plat::test::GetProfile();
    profile.elevated = true;
    plat::test::SetProfile(profile);
    KC::Registry::DWORD(KC::Registry::HKLM, kRegistryPath, name).Set(value);
    profile.elevated = false;
    plat::test::SetProfile(profile);
  }
  std::wstring CommonData() const {
    return KC::File::GetSystemFolder(plat::shell::CSIDL_COMMON_APPDATA);
  }

  kc::test::FakeConnections m_fakes;
  std::shared_ptr<kc::test::RecordingParts> m_parts;
  std::unique_ptr<kc::test::TempFolder> m_install;
};

// --- Start ---------------------------------------------------------------------------------

TEST_F(ConnectionManagerTest, StartReadsConfigIniImportsSettingsAndCreatesTheDataFolder) {
  WriteInstallFile("config.ini", "[Settings]\r\nCommonAppDataPath=Acme\\\\CM\\2.0\r\n");
  WriteInstallFile("ui/settings.xml",
                   SettingsXml({{"General.ProductTitle", "Acme CM"}, {"General.Language", "DE"}}));
  KC::Registry::String(KC::Registry::HKCU, std::wstring(kRegistryPath) + L"\\ImportSettings",
                       L"General.Language")
      .Set(L"SE");
  KC::Registry::String(KC::Registry::HKCU, std::wstring(kRegistryPath) + L"\\ImportSettings",
                       L"Mobile.APN")
      .Set(L"internet.example");
  {
    AppThread app(Options(L"-autorun"));
    ASSERT_NE(app.MainWindow(), win::kNoWindow);
    // The empty piece of "Acme\\CM" is skipped; each level was made.
    EXPECT_EQ(app.DataFolder(), CommonData() + L"/Acme/CM/2.0");
    EXPECT_TRUE(KC::File::IsDirectory(app.DataFolder()));
    // The import went into the user's file and wins over the defaults.
    EXPECT_EQ(app.Language(), L"SE");
    Halvo::Config saved;
    saved.SetFile(app.DataFolder() + L"/settings.xml");
    ASSERT_TRUE(saved.Load());
    EXPECT_EQ(saved.GetString(L"General.Language"), L"SE");
    EXPECT_EQ(saved.GetString(L"Mobile.APN"), L"internet.example");
    EXPECT_FALSE(saved.Exists(L"General.ProductTitle", false));  // a default, never saved
    EXPECT_FALSE(KC::Registry::Key(KC::Registry::HKCU, kRegistryPath, L"ImportSettings").Exists());
    // The tray icon carries the packaged title.
    auto icons = plat::test::TrayIcons();
    ASSERT_EQ(icons.size(), 1u);
    EXPECT_EQ(icons[0].tip, L"Acme CM");
    EXPECT_EQ(icons[0].id, Halvo::Ids::kTrayIconId);
    EXPECT_EQ(icons[0].callbackMessage, Halvo::Ids::kTrayCallback);
  }
  EXPECT_TRUE(plat::test::TrayIcons().empty());
}

TEST_F(ConnectionManagerTest, LanguageComesFromTheOptionTheSettingsOrEnglish) {
  struct Case {
    std::wstring commandLine;
    std::string userLanguage;     // in the user's file before start ("": none)
    std::string defaultLanguage;  // in the packaged defaults ("": none)
    std::wstring expected;
    std::wstring saved;  // in the user's file after start
  } cases[] = {
      {L"-autorun -language FI", "SE", "DE", L"FI", L"FI"},
      {L"-autorun -language", "SE", "", L"EN", L"EN"},
      {L"-autorun", "SE", "DE", L"SE", L"SE"},
      {L"-autorun", "", "DE", L"DE", L""},
      {L"-autorun", "", "", L"EN", L"EN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(plat::cp::Utf8(c.commandLine) + " user=" + c.userLanguage +
                 " defaults=" + c.defaultLanguage);
    const std::string data = plat::cp::Utf8(CommonData()) + "/Tarvel/Connection Manager/1.0";
    kc::test::Run("rm -rf " + kc::test::ShellQuote(data) + " " +
                  kc::test::ShellQuote(m_install->Path() + "/ui"));
    if (!c.userLanguage.empty()) {
      kc::test::Run("mkdir -p " + kc::test::ShellQuote(data));
      kc::test::WriteBytes(data + "/settings.xml",
                           SettingsXml({{"General.Language", c.userLanguage}}));
    }
    if (!c.defaultLanguage.empty())
      WriteInstallFile("ui/settings.xml", SettingsXml({{"General.Language", c.defaultLanguage}}));
    AppThread app(Options(c.commandLine));
    ASSERT_NE(app.MainWindow(), win::kNoWindow);
    EXPECT_EQ(app.Language(), c.expected);
    Halvo::Config saved;
    saved.SetFile(W(data) + L"/settings.xml");
    saved.Load();
    EXPECT_EQ(saved.GetString(L"General.Language"), c.saved);
  }
}

TEST_F(ConnectionManagerTest, ConnectionObjectsAreMadeHandedTheSharedObjectsAndRegistered) {
  m_parts->scripts = {{L"js/cefRegistrationApplication.js", L"app"},
                      {L"js/cefRegistrationMobile.js", L"mob"},
                      {L"js/cefRegistrationEthernet.js", L"eth"}};
  AppThread app(Options(L"-autorun -cAFND"));
  ASSERT_NE(app.MainWindow(), win::kNoWindow);
  const std::string data = plat::cp::Utf8(CommonData()) + "/Tarvel/Connection Manager/1.0";
  const std::vector<std::string> expected = {
      "new mobile",
      "new ethernet",
      "new wireless",
      "new messages",
      "new fixitnow",
      "pending mobile 1",
      "smsdb " + data + "/sms.kmdb",
      "usagedb " + data + "/usage.kmdb",
      "usage General.ApplicationStarted",
      "config mobile",
      "sms mobile",
      "config ethernet",
      "config wireless",
      "config fixitnow",
      "config messages",
      "sms messages",
      // Only the scripts that were found register their extension.
      "init application app",
      "init ethernet eth",
      "init mobile mob",
      "register with the update service",
      "alert window",
  };
  // The alert window is made on the UI thread once the start is done.
  ASSERT_TRUE(kc::test::WaitUntil([&] { return m_fakes.journal->Count("alert window") > 0; },
                                  "the alert window"));
  // (Refreshes after an address change may come in between.)
  std::vector<std::string> entries;
  for (const auto& e : m_fakes.journal->Entries())
    if (e.rfind("update ", 0) != 0) entries.push_back(e);
  entries.resize(std::min(entries.size(), expected.size()));
  EXPECT_EQ(entries, expected);
}

TEST_F(ConnectionManagerTest, SecondInstanceBringsTheFirstForwardUnlessAskedNotTo) {
  AppThread first(Options(L"-autorun"));
  ASSERT_NE(first.MainWindow(), win::kNoWindow);
  for (const auto& [commandLine, opens] :
       std::vector<std::pair<std::wstring, size_t>>{{L"-BHOFF", 0}, {L"", 1}}) {
    SCOPED_TRACE(plat::cp::Utf8(commandLine));
    EXPECT_THROW(ConnectionManager second(Options(commandLine)),
                 Halvo::ApplicationRunningException);
    if (opens) {
      kc::test::WaitUntil(
          [&] { return m_fakes.journal->Count("open ConnectionManager") == opens; });
    }
    EXPECT_EQ(m_fakes.journal->Count("open ConnectionManager"), opens);
  }
  EXPECT_FALSE(first.Done());
}

// --- The tray icon ------------------------------------------------------------------------

TEST_F(ConnectionManagerTest, TaskbarRestartAddsTheIconAgain) {
  AppThread app(Options(L"-autorun"));
  const win::HWND main = app.MainWindow();
  ASSERT_EQ(plat::test::TrayIcons().size(), 1u);
  plat::test::RestartTaskbar();
  ASSERT_TRUE(kc::test::WaitUntil([] { return plat::test::TrayIcons().size() == 1; }));
  EXPECT_EQ(plat::test::TrayIcons()[0].window, main);
}

TEST_F(ConnectionManagerTest, TrayClicksOpenTheDiallerOnce) {
  AppThread app(Options(L"-autorun"));
  const win::HWND main = app.MainWindow();
  // A double click opens at once; a single click after the double-click time.
  ASSERT_TRUE(plat::test::ClickTrayIcon(main, Halvo::Ids::kTrayIconId, win::WM_LBUTTONDBLCLK));
  ASSERT_TRUE(
      kc::test::WaitUntil([&] { return m_fakes.journal->Count("open ConnectionManager") == 1; }));
  ASSERT_TRUE(plat::test::ClickTrayIcon(main, Halvo::Ids::kTrayIconId, win::WM_LBUTTONDOWN));
  ASSERT_TRUE(plat::test::ClickTrayIcon(main, Halvo::Ids::kTrayIconId, win::WM_LBUTTONUP));
  ASSERT_TRUE(
      kc::test::WaitUntil([&] { return m_fakes.journal->Count("open ConnectionManager") == 2; }));
  // The menu's first item opens the dialler too.
  plat::test::SetMenuChoice(Halvo::Ids::kMenuOpen);
  ASSERT_TRUE(plat::test::ClickTrayIcon(main, Halvo::Ids::kTrayIconId, win::WM_RBUTTONUP));
  ASSERT_TRUE(
      kc::test::WaitUntil([&] { return m_fakes.journal->Count("open ConnectionManager") == 3; }));
  const auto menu = plat::test::LastTrackedMenu();
  ASSERT_EQ(menu.items.size(), 2u);
  EXPECT_EQ(menu.items[0].id, Halvo::Ids::kMenuOpen);
  EXPECT_EQ(menu.items[1].id, Halvo::Ids::kMenuExit);
  EXPECT_EQ(menu.items[1].text, L"Exit");
  EXPECT_TRUE(plat::test::MenuItems(menu.menu).empty());  // removed after use
}

TEST_F(ConnectionManagerTest, ExitWhileConnectedAsksFirst) {
  AppThread app(Options(L"-autorun"));
  const win::HWND main = app.MainWindow();
  m_fakes.mobile->connected = true;
  plat::test::SetMenuChoice(Halvo::Ids::kMenuExit);
  ASSERT_TRUE(plat::test::ClickTrayIcon(main, Halvo::Ids::kTrayIconId, win::WM_RBUTTONUP));
  ASSERT_TRUE(kc::test::WaitUntil(
      [&] { return m_fakes.journal->Count("open AppExitCloseConnectionWindow") == 1; }));
  EXPECT_FALSE(app.Done());
  m_fakes.mobile->connected = false;
}

// --- Stopping -----------------------------------------------------------------------------

// The three ways to stop: each stops the components in order, destroys the
// windows, removes the tray icon, joins the watchers and ends the run within
// two seconds of the platform clock (a poll period and the destroy delay).
TEST_F(ConnectionManagerTest, TrayExitPostedCloseAndCloseUiStopEverythingInOrder) {
  enum class Way { kTrayExit, kPostedClose, kCloseUi };
  for (Way way : {Way::kTrayExit, Way::kPostedClose, Way::kCloseUi}) {
    SCOPED_TRACE(static_cast<int>(way));
    KC::Registry::DWORD(KC::Registry::HKLM, kRegistryPath, L"closeui").Delete();
    SetMachineValue(L"closeui", 0);
    m_fakes.journal = std::make_shared<kc::test::Journal>();
    m_parts = std::make_shared<kc::test::RecordingParts>(m_fakes.journal);
    AppThread app(Options(L"-autorun"));
    const win::HWND main = app.MainWindow();
    ASSERT_NE(main, win::kNoWindow);
    plat::test::UseManualClock();
    ASSERT_TRUE(kc::test::WaitForClockWaiters(kIdleWaiters));
    const uint64_t start = plat::clock::Ticks();
    switch (way) {
      case Way::kTrayExit:
        plat::test::SetMenuChoice(Halvo::Ids::kMenuExit);
        ASSERT_TRUE(plat::test::ClickTrayIcon(main, Halvo::Ids::kTrayIconId, win::WM_RBUTTONUP));
        break;
      case Way::kPostedClose:
        ASSERT_TRUE(win::PostMessage(main, win::WM_CLOSE, 0, 0));
        break;
      case Way::kCloseUi:
        SetMachineValue(L"closeui", 1);
        break;
    }
    AdvanceUntil([&] { return app.RanAt() != 0; }, kIdleWaiters, 5000);
    ASSERT_NE(app.RanAt(), 0u);
    EXPECT_LE(app.RanAt() - start, 2000u);
    plat::test::UseScaledClock();
    ASSERT_TRUE(app.WaitDone());
    EXPECT_EQ(app.Result(), 0);
    EXPECT_EQ(m_fakes.journal->With("stop "),
              (std::vector<std::string>{"stop application", "stop messages", "stop ethernet",
                                        "stop wireless", "stop mobile", "stop fixitnow"}));
    EXPECT_EQ(m_fakes.journal->Count("close windows"), 1u);
    EXPECT_EQ(m_fakes.journal->Count("usage General.ApplicationExit.Tray"),
              way == Way::kTrayExit ? 1u : 0u);
    EXPECT_FALSE(win::IsWindow(main));
    EXPECT_TRUE(plat::test::TrayIcons().empty());
  }
}

TEST_F(ConnectionManagerTest, CloseUiClosesOnceWhileTheValueStaysOne) {
  SetMachineValue(L"closeui", 1);
  AppThread app(Options(L"-autorun"));
  ASSERT_TRUE(app.WaitDone());
  EXPECT_EQ(app.Result(), 0);
  EXPECT_EQ(m_fakes.journal->Count("close windows"), 1u);
  EXPECT_EQ(m_fakes.journal->Count("stop mobile"), 1u);
}

TEST_F(ConnectionManagerTest, LanguageChangeEndsTheRunWithARestart) {
  AppThread app(Options(L"-autorun"));
  ASSERT_NE(app.MainWindow(), win::kNoWindow);
  app.With([](ConnectionManager& cm) { cm.RestartForLanguage(); });
  ASSERT_TRUE(app.WaitDone());
  EXPECT_EQ(app.Result(), 100);
  EXPECT_EQ(m_fakes.journal->Count("stop mobile"), 1u);
}

TEST_F(ConnectionManagerTest, AddressChangesRefreshThePagesInOrder) {
  ASSERT_EQ(plat::test::AddFixturePc(), 0u);
  std::vector<plat::model::Adapter> adapters;
  ASSERT_EQ(plat::model::ListAdapters(adapters), 0u);
  ASSERT_FALSE(adapters.empty());
  AppThread app(Options(L"-autorun"));
  ASSERT_NE(app.MainWindow(), win::kNoWindow);
  // The watcher registers, sleeps a second, then waits; a change in that
  // second counts as well. Change the addresses until the refresh shows.
  uint8_t last = 0;
  ASSERT_TRUE(kc::test::WaitUntil([&] {
    plat::model::Address address;
    address.address = L"10.0.0." + std::to_wstring(++last);
    address.mask = L"255.255.255.0";
    plat::model::SetAdapterAddresses(adapters[0].guid, {address}, {}, {});
    return m_fakes.journal->With("update ").size() >= 3;
  }));
  auto updates = m_fakes.journal->With("update ");
  updates.resize(3);
  EXPECT_EQ(updates,
            (std::vector<std::string>{"update ethernet", "update wireless", "update mobile"}));
}

}  // namespace

namespace {

// A run that fails before its main window exists still stops every
// component when the object goes.
TEST_F(ConnectionManagerTest, EarlyRunFailureStillStopsTheComponents) {
  const std::pair<const char*, int> cases[] = {{"win.RegisterClass", -1},
                                               {"win.CreateWindowEx", -2}};
  for (const auto& [fault, result] : cases) {
    SCOPED_TRACE(fault);
    m_fakes.journal = std::make_shared<kc::test::Journal>();
    m_parts = std::make_shared<kc::test::RecordingParts>(m_fakes.journal);
    plat::test::FailNext(fault, 8);
    AppThread app(Options(L"-autorun"));
    ASSERT_TRUE(app.WaitDone());
    EXPECT_EQ(app.Result(), result);
    EXPECT_EQ(m_fakes.journal->With("stop "),
              (std::vector<std::string>{"stop application", "stop messages", "stop ethernet",
                                        "stop wireless", "stop mobile", "stop fixitnow"}));
    EXPECT_EQ(m_fakes.journal->Count("close windows"), 1u);
  }
}

TEST_F(ConnectionManagerTest, ChangedSettingsFileIsReloaded) {
  AppThread app(Options(L"-autorun"));
  ASSERT_NE(app.MainWindow(), win::kNoWindow);
  std::shared_ptr<Halvo::Config> config;
  app.With([&](ConnectionManager& cm) { config = cm.GetConfig(); });
  ASSERT_TRUE(config);
  // Another program (the installer) rewrites the user's file.
  Halvo::Config other;
  other.SetFile(app.DataFolder() + L"/settings.xml");
  other.Load();
  other.SetString(L"Mobile.APN", L"changed.example");
  ASSERT_TRUE(other.Save());
  EXPECT_TRUE(kc::test::WaitUntil(
      [&] { return config->GetString(L"Mobile.APN") == L"changed.example"; }, "the reload"));
}

TEST_F(ConnectionManagerTest, SecurityProductOfferIsQueuedOnceWhenEnabled) {
  WriteInstallFile("ui/settings.xml", SettingsXml({{"Pru.ShowFSecureInstallAlert", "true"}}));
  AppThread app(Options(L"-autorun"));
  ASSERT_NE(app.MainWindow(), win::kNoWindow);
  // 30 seconds after start (30 ms at the tests' scale).
  ASSERT_TRUE(kc::test::WaitUntil(
      [&] { return m_fakes.journal->Count("alert InstallFSecure") == 1; }, "the offer"));
  // The shown flag is saved, so that the offer comes once per installation.
  EXPECT_TRUE(kc::test::WaitUntil([&] {
    Halvo::Config saved;
    saved.SetFile(app.DataFolder() + L"/settings.xml");
    return saved.Load() && saved.GetBool(L"Pru.FSecureInstallAlertShown");
  }));
  EXPECT_EQ(m_fakes.journal->Count("alert InstallFSecure"), 1u);
}

}  // namespace

namespace {

// A start that fails after the watchers started stops them and the
// components before the failure leaves the constructor.
TEST_F(ConnectionManagerTest, FailedStartLeavesNoThreadBehind) {
  struct ThrowingParts : kc::test::RecordingParts {
    using RecordingParts::RecordingParts;
    void RegisterWithUpdateService(Halvo::IConnectionManager*) override {
      throw std::runtime_error("no update service");
    }
  };
  auto options = Options(L"-autorun");
  options.parts = std::make_shared<ThrowingParts>(m_fakes.journal);
  EXPECT_THROW(ConnectionManager app(options), std::runtime_error);
  EXPECT_EQ(m_fakes.journal->Count("stop mobile"), 1u);
  // The instance lock went with the object: a new start succeeds.
  AppThread again(Options(L"-autorun"));
  EXPECT_NE(again.MainWindow(), win::kNoWindow);
}

}  // namespace

// --- Services ------------------------------------------------------------------------------

TEST_F(ConnectionManagerTest, SetLanguageSavesAndRestartsOnlyForANewCode) {
  struct Case {
    std::vector<std::wstring> codes;  // set in one go, the language being EN
    size_t counted;                   // "Settings.Language.<last>" counts
    size_t hidden;                    // dialler hides
    int result;                       // of the run (a Quit follows)
  } cases[] = {
      {{L"EN"}, 0, 0, 0},
      {{L"FI"}, 1, 1, 100},
      {{L"FI", L"FI"}, 1, 2, 100},  // the restart stays asked for
      {{L"en"}, 1, 1, 100},         // codes compare exactly
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(plat::cp::Utf8(c.codes.back()) + " x" + std::to_string(c.codes.size()));
    auto journal = m_fakes.journal;
    const size_t before = journal->Entries().size();
    std::wstring data;
    {
      AppThread app(Options(L"-autorun -language EN"));
      ASSERT_NE(app.MainWindow(), win::kNoWindow);
      data = app.DataFolder();
      app.With([&](ConnectionManager& cm) {
        for (const auto& code : c.codes) cm.SetLanguage(code);
        EXPECT_EQ(cm.GetLanguage(), c.codes.back());
        if (c.result == 0) cm.Quit();
      });
      ASSERT_TRUE(app.WaitDone());
      EXPECT_EQ(app.Result(), c.result);
    }
    std::vector<std::string> mine;
    auto all = journal->Entries();
    mine.assign(all.begin() + before, all.end());
    const std::string usage = "usage Settings.Language." + plat::cp::Utf8(c.codes.back());
    EXPECT_EQ(std::count(mine.begin(), mine.end(), usage), static_cast<long>(c.counted));
    EXPECT_EQ(std::count(mine.begin(), mine.end(), "show 0 ConnectionManager"),
              static_cast<long>(c.hidden));
    Halvo::Config saved;
    saved.SetFile(data + L"/settings.xml");
    ASSERT_TRUE(saved.Load());
    EXPECT_EQ(saved.GetString(L"General.Language"), c.codes.back());
  }
}
