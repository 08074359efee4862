// The tray store, popup menus, message boxes and icons.

#include <cwchar>
#include <filesystem>

#include "platform/core/Error.h"
#include "platform/core/Fault.h"
#include "tests/platform/win/WinTestSupport.h"

namespace {

using namespace wintest;

class ShellTest : public kc::test::MachineTest {
 protected:
  // Tests compare absolute totals, such as 11 tray calls or one box plus the table's cases, so
  // records left by an earlier test would break them. The base SetUp runs first.
  void SetUp() override {
    kc::test::MachineTest::SetUp();
    plat::test::ClearTrayCalls();
    plat::test::ClearMessageBoxes();
  }
  Recorder rec{L"KCShellRecorder"};
};

// Fills the callback message and the icon handle whatever the flags say, so a test can show that a
// field not named in uFlags is ignored. The copy stops at kTipChars and writes no terminating
// zero: a tip of 200 characters fills the whole field, which is the unterminated case the tray has
// to cut.
NotifyIconData Icon(HWND w, UINT id, UINT flags, const std::wstring& tip = L"") {
  NotifyIconData d;
  d.cbSize = kNotifyIconDataSize;
  d.hWnd = w;
  d.uID = id;
  d.uFlags = flags;
  d.uCallbackMessage = 1250;
  d.hIcon = 0x77;
  for (size_t i = 0; i < tip.size() && i < kTipChars; ++i) d.szTip[i] = tip[i];
  return d;
}

TEST_F(ShellTest, TheTrayKeepsIconsPerWindowAndId) {
  HWND w = rec.Create();
  EXPECT_TRUE(NotifyIcon(NIM_ADD, Icon(w, 1249, NIF_MESSAGE | NIF_ICON | NIF_TIP, L"Pru")));
  // An icon's key is its window and id together. The same pair is refused and the first tip stays,
  // while id 7 on the same window makes a second icon.
  EXPECT_FALSE(NotifyIcon(NIM_ADD, Icon(w, 1249, NIF_TIP, L"again")));
  EXPECT_EQ(plat::GetLastError(), plat::err::kAlreadyExists);
  EXPECT_TRUE(NotifyIcon(NIM_ADD, Icon(w, 7, NIF_TIP, L"second")));
  auto icons = plat::test::TrayIcons();
  ASSERT_EQ(icons.size(), 2u);
  EXPECT_EQ(icons[0].window, w);
  EXPECT_EQ(icons[0].id, 1249u);
  EXPECT_EQ(icons[0].flags, NIF_MESSAGE | NIF_ICON | NIF_TIP);
  EXPECT_EQ(icons[0].callbackMessage, 1250u);
  EXPECT_EQ(icons[0].icon, 0x77u);
  EXPECT_EQ(icons[0].tip, L"Pru");
  EXPECT_EQ(icons[0].process, GetCurrentProcessId());
  EXPECT_EQ(icons[1].callbackMessage, 0u);  // only the named fields are taken
  EXPECT_EQ(icons[1].icon, 0u);

  // Modify changes only what the flags name; a full tip field without its
  // zero keeps 127 characters.
  NotifyIconData full = Icon(w, 7, NIF_TIP, std::wstring(200, L'x'));
  EXPECT_TRUE(NotifyIcon(NIM_MODIFY, full));
  EXPECT_EQ(plat::test::TrayIcons()[1].tip, std::wstring(127, L'x'));
  NotifyIconData info = Icon(w, 7, NIF_INFO);
  wcscpy(info.szInfo, L"Balloon text");
  wcscpy(info.szInfoTitle, L"Title with blanks");
  EXPECT_TRUE(NotifyIcon(NIM_MODIFY, info));
  icons = plat::test::TrayIcons();
  EXPECT_EQ(icons[1].info, L"Balloon text");
  EXPECT_EQ(icons[1].infoTitle, L"Title with blanks");
  // The structure sent with NIF_INFO had an empty tip, but without NIF_TIP the stored one must
  // survive.
  EXPECT_EQ(icons[1].tip, std::wstring(127, L'x'));

  // Deleting needs only the window and the id, so no flags are given.
  EXPECT_TRUE(NotifyIcon(NIM_DELETE, Icon(w, 7, 0)));
  EXPECT_FALSE(NotifyIcon(NIM_DELETE, Icon(w, 7, 0)));
  EXPECT_EQ(plat::GetLastError(), plat::err::kNotFound);
  EXPECT_FALSE(NotifyIcon(NIM_MODIFY, Icon(w, 7, NIF_TIP)));
  NotifyIconData badSize = Icon(w, 8, NIF_TIP);
  badSize.cbSize = 504;
  EXPECT_FALSE(NotifyIcon(NIM_ADD, badSize));
  EXPECT_EQ(plat::GetLastError(), plat::err::kInvalidParameter);
  EXPECT_FALSE(NotifyIcon(NIM_ADD, Icon(0x12345, 8, NIF_TIP)));
  EXPECT_EQ(plat::GetLastError(), kInvalidWindowHandle);
  plat::test::FailNext("win.NotifyIcon", plat::err::kTimeout);
  EXPECT_FALSE(NotifyIcon(NIM_ADD, Icon(w, 9, NIF_TIP)));
  // Only icon 1249 is left: 7 was deleted, and the adds of 8 and 9 were refused.
  EXPECT_EQ(plat::test::TrayIcons().size(), 1u);

  auto calls = plat::test::TrayCalls();
  // Refused calls are logged too: three adds, two modifies, two deletes and one modify after the
  // delete, then the wrong size, the unknown window and the injected fault make 11.
  ASSERT_EQ(calls.size(), 11u);
  EXPECT_EQ(calls[0].op, NIM_ADD);
  EXPECT_TRUE(calls[0].succeeded);
  EXPECT_FALSE(calls[1].succeeded);
  EXPECT_TRUE(std::filesystem::exists(Machine() + "/run/tray"));
  DestroyWindow(w);
}

TEST_F(ShellTest, ATaskbarRestartEmptiesTheTrayAndTellsTopLevelWindows) {
  HWND main = rec.Create(L"main");
  HWND child = rec.Create(L"child", WS_CHILD, main);
  HWND hidden = rec.Create(L"message-only", 0, HWND_MESSAGE);
  ASSERT_TRUE(NotifyIcon(NIM_ADD, Icon(main, 1249, NIF_MESSAGE | NIF_TIP, L"Pru")));
  rec.Clear();
  plat::test::RestartTaskbar();
  EXPECT_TRUE(plat::test::TrayIcons().empty());
  // Registering the same name again yields the same number, so this is the id the restart used for
  // its message.
  UINT created = RegisterWindowMessage(L"TaskbarCreated");
  Msg msg;
  while (PeekMessage(&msg, kNoWindow, 0, 0, PM_REMOVE)) DispatchMessage(msg);
  auto seen = rec.Seen({created});
  // One entry proves both halves: the top-level window was told once, and neither the child nor
  // the message-only window was told at all.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, main);
  (void)child;
  (void)hidden;
  DestroyWindow(main);
  DestroyWindow(hidden);
}

TEST_F(ShellTest, ClicksReachTheIconsWindowAsItsCallbackMessage) {
  HWND w = rec.Create();
  ASSERT_TRUE(NotifyIcon(NIM_ADD, Icon(w, 1249, NIF_MESSAGE | NIF_TIP, L"Pru")));
  ASSERT_TRUE(NotifyIcon(NIM_ADD, Icon(w, 5, NIF_TIP, L"no callback")));
  EXPECT_TRUE(plat::test::ClickTrayIcon(w, 1249, WM_RBUTTONUP));
  // Icon 5 did carry 1250 in its structure, but without NIF_MESSAGE the tray never took it, so
  // there is nothing to send.
  EXPECT_FALSE(plat::test::ClickTrayIcon(w, 5, WM_RBUTTONUP));
  EXPECT_FALSE(plat::test::ClickTrayIcon(w, 99, WM_RBUTTONUP));
  Msg msg;
  ASSERT_TRUE(PeekMessage(&msg, kNoWindow, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.hwnd, w);
  EXPECT_EQ(msg.message, 1250u);
  // The callback carries the icon's id in wParam and the mouse message in lParam.
  EXPECT_EQ(msg.wParam, 1249u);
  EXPECT_EQ(msg.lParam, static_cast<LPARAM>(WM_RBUTTONUP));
  // An empty queue shows that the two failed clicks posted nothing.
  EXPECT_FALSE(PeekMessage(&msg, kNoWindow, 0, 0, PM_REMOVE));
  DestroyWindow(w);
}

TEST_F(ShellTest, IconsOfAnEndedProcessLeaveTheTray) {
  Child child({"serve", "KCTrayChild", "--tray", "Child tip"});
  // Ready blocks until the child prints its handle. The tray is read straight after, so the
  // child's icon must be in place by then.
  HWND theirs = child.Ready();
  ASSERT_NE(theirs, kNoWindow);
  auto icons = plat::test::TrayIcons();
  ASSERT_EQ(icons.size(), 1u);
  EXPECT_EQ(icons[0].tip, L"Child tip");
  EXPECT_EQ(icons[0].process, static_cast<uint32_t>(child.Pid()));
  // The user clicks it: the callback reaches the other process.
  EXPECT_TRUE(plat::test::ClickTrayIcon(theirs, 1, WM_LBUTTONUP));
  std::string line;
  ASSERT_TRUE(child.ReadLine(line));
  // The fields are message, wParam and lParam: 1025 is WM_USER + 1, 1 is the icon's id and 514 is
  // WM_LBUTTONUP.
  EXPECT_EQ(line, "message 1025 1 514");
  child.Kill();
  // Kill only sends the signal. Waiting makes sure the process has ended before the tray is read.
  child.Wait();
  EXPECT_TRUE(plat::test::TrayIcons().empty());
}

MenuItemInfo Item(UINT id, const wchar_t* text, UINT state = 0) {
  MenuItemInfo mii;
  mii.cbSize = 48;
  mii.fMask = MIIM_ID | MIIM_STRING | MIIM_STATE;
  mii.wID = id;
  mii.fState = state;
  mii.dwTypeData = text;
  return mii;
}

TEST_F(ShellTest, MenusAnswerTheScriptedChoice) {
  HWND owner = rec.Create();
  HMENU menu = CreatePopupMenu();
  ASSERT_NE(menu, 0u);
  EXPECT_EQ(GetMenuItemCount(menu), 0);
  ASSERT_TRUE(InsertMenuItem(menu, 0, true, Item(1000, L"Pru", MFS_DEFAULT)));
  // Position 5 lies beyond the single item present, so the item goes to the end.
  ASSERT_TRUE(InsertMenuItem(menu, 5, true, Item(1005, L"Exit")));
  // With false the second argument is an item id, not a position: 1003 goes in before 1005, giving
  // 1000, 1003, 1005.
  ASSERT_TRUE(InsertMenuItem(menu, 1005, false, Item(1003, L"Off", MFS_GRAYED)));
  EXPECT_EQ(GetMenuItemCount(menu), 3);
  EXPECT_EQ(GetMenuItemID(menu, 1), 1003u);
  auto items = plat::test::MenuItems(menu);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].text, L"Pru");
  EXPECT_EQ(items[0].state, MFS_DEFAULT);
  EXPECT_EQ(items[2].text, L"Exit");

  // TPM_RETURNCMD turns the return value into the chosen id, with 0 for no choice.
  const UINT flags =
      TPM_RETURNCMD | TPM_NONOTIFY | TPM_BOTTOMALIGN | TPM_RIGHTALIGN | TPM_RIGHTBUTTON;
  struct Case {
    bool scripted;
    UINT choice;
    UINT answer;
  };
  const Case cases[] = {
      {true, 1005, 1005}, {true, 0, 0},     // a choice and a dismissal
      {false, 0, 0},                        // nobody there: dismissed
      {true, 1003, 0},    {true, 4242, 0},  // a grayed item, an item not in the menu
  };
  for (const auto& c : cases) {
    if (c.scripted) plat::test::SetMenuChoice(c.choice);
    EXPECT_EQ(TrackPopupMenuEx(menu, flags, 1800, 1060, owner, nullptr), c.answer) << c.choice;
  }
  auto last = plat::test::LastTrackedMenu();
  EXPECT_EQ(last.menu, menu);
  EXPECT_EQ(last.owner, owner);
  EXPECT_EQ(last.flags, flags);
  EXPECT_EQ(last.x, 1800);
  EXPECT_EQ(last.items.size(), 3u);
  // Without TPM_RETURNCMD the choice is posted to the owner.
  plat::test::SetMenuChoice(1000);
  // The 1 here reports success and is not an item id; the choice, 1000, arrives in wParam of
  // WM_COMMAND.
  EXPECT_EQ(TrackPopupMenuEx(menu, 0, 0, 0, owner, nullptr), 1u);
  Msg msg;
  ASSERT_TRUE(PeekMessage(&msg, kNoWindow, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.message, WM_COMMAND);
  EXPECT_EQ(msg.wParam, 1000u);

  EXPECT_TRUE(RemoveMenu(menu, 1003, MF_BYCOMMAND));
  // With 1003 gone the menu holds 1000 and 1005, so position 0 removes 1000 and one item remains.
  EXPECT_TRUE(RemoveMenu(menu, 0, MF_BYPOSITION));
  EXPECT_FALSE(RemoveMenu(menu, 5, MF_BYPOSITION));
  EXPECT_EQ(GetMenuItemCount(menu), 1);
  EXPECT_TRUE(DestroyMenu(menu));
  // A destroyed menu counts -1, which keeps it apart from an empty one, which counts 0.
  EXPECT_EQ(GetMenuItemCount(menu), -1);
  EXPECT_EQ(plat::GetLastError(), kInvalidMenuHandle);
  EXPECT_EQ(TrackPopupMenuEx(menu, flags, 0, 0, owner, nullptr), 0u);
  DestroyWindow(owner);
}

TEST_F(ShellTest, MessageBoxesTakeTheScriptOrTheDefaultButton) {
  // A pushed answer beats the default button, which would be Yes here, and serves one box only:
  // the boxes below fall back to their defaults.
  plat::test::PushMessageBoxAnswer(IDNO);
  EXPECT_EQ(MessageBox(kNoWindow, L"Disconnect first?", L"Pru", MB_YESNO | MB_ICONQUESTION), IDNO);
  struct Case {
    UINT type;
    int answer;
  };
  // Without a script the default button answers. MB_DEFBUTTON2 on Yes/No picks the second button,
  // No; MB_DEFBUTTON3 on a box with only OK names a button that does not exist, so OK answers.
  const Case cases[] = {
      {MB_OK | MB_ICONWARNING, IDOK},
      {MB_OKCANCEL, IDOK},
      {MB_YESNO | MB_DEFBUTTON2, IDNO},
      {MB_YESNOCANCEL | MB_DEFBUTTON3, IDCANCEL},
      {MB_ABORTRETRYIGNORE | MB_DEFBUTTON2, IDRETRY},
      {MB_RETRYCANCEL, IDRETRY},
      {MB_CANCELTRYCONTINUE | MB_DEFBUTTON3, IDCONTINUE},
      {MB_OK | MB_DEFBUTTON3, IDOK},
  };
  for (const auto& c : cases) {
    // Each capture must be closed by GetCapturedStderr before the next one starts, so both stay
    // inside the loop.
    testing::internal::CaptureStderr();
    EXPECT_EQ(MessageBox(kNoWindow, L"Unable to load core library (-1)", L"Error", c.type),
              c.answer)
        << c.type;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: Unable to load core library (-1)\n");
  }
  auto boxes = plat::test::MessageBoxes();
  ASSERT_EQ(boxes.size(), 1u + std::size(cases));
  EXPECT_EQ(boxes[0].text, L"Disconnect first?");
  EXPECT_EQ(boxes[0].caption, L"Pru");
  EXPECT_EQ(boxes[0].type, MB_YESNO | MB_ICONQUESTION);
  EXPECT_EQ(boxes[0].answer, IDNO);
}

TEST_F(ShellTest, IconsAreLoadedFromFilesAndResources) {
  kc::test::TempFolder folder;
  // One 48 x 48 image in an icon directory.
  std::string ico("\0\0\1\0\1\0", 6);
  // The explicit lengths matter: the literals contain zero bytes, and a string built without a
  // length would stop at the first one.
  ico += std::string("\x30\x30\0\0\1\0\x20\0", 8) + std::string("\x10\0\0\0\x16\0\0\0", 8);
  ico += std::string(16, '\0');
  kc::test::WriteBytes(folder / "app.ico", ico);
  kc::test::WriteBytes(folder / "text.ico", "not an icon at all, no, not at all");
  const std::wstring path = plat::cp::Wide(folder / "app.ico");

  const size_t before = plat::test::LiveIconCount();
  // The three loads differ only in how the size is chosen: zero with LR_DEFAULTSIZE gives the
  // default 32, an explicit 16 wins over that flag, and zero without the flag keeps the image's
  // own 48.
  HICON large = LoadImage(0, path, IMAGE_ICON, 0, 0, LR_DEFAULTSIZE | LR_LOADFROMFILE);
  HICON small = LoadImage(0, path, IMAGE_ICON, 16, 16, LR_DEFAULTSIZE | LR_LOADFROMFILE);
  HICON natural = LoadImage(0, path, IMAGE_ICON, 0, 0, LR_LOADFROMFILE);
  ASSERT_TRUE(large && small && natural);
  EXPECT_EQ(plat::test::IconInfo(large).cx, 32);
  EXPECT_EQ(plat::test::IconInfo(small).cx, 16);
  EXPECT_EQ(plat::test::IconInfo(natural).cx, 48);
  EXPECT_EQ(plat::test::IconInfo(large).source, path);
  HICON resource = LoadImage(0x400000, 10500, IMAGE_ICON, 0, 0, LR_DEFAULTSIZE);
  // An icon loaded by number reports its source as # and the number, where a file icon reports its
  // path.
  EXPECT_EQ(plat::test::IconInfo(resource).source, L"#10500");
  EXPECT_EQ(plat::test::IconInfo(resource).instance, 0x400000u);
  EXPECT_EQ(plat::test::LiveIconCount(), before + 4);

  EXPECT_EQ(LoadImage(0, plat::cp::Wide(folder / "missing.ico"), IMAGE_ICON, 0, 0, LR_LOADFROMFILE),
            0u);
  EXPECT_EQ(plat::GetLastError(), plat::err::kFileNotFound);
  EXPECT_EQ(LoadImage(0, plat::cp::Wide(folder / "text.ico"), IMAGE_ICON, 0, 0, LR_LOADFROMFILE),
            0u);
  // A file that exists but holds no icon gives a different error from a missing one.
  EXPECT_EQ(plat::GetLastError(), plat::err::kInvalidData);
  EXPECT_EQ(LoadImage(0, path, IMAGE_CURSOR, 0, 0, LR_LOADFROMFILE), 0u);  // not a cursor file
  plat::test::FailNext("win.LoadImage", kResourceNameNotFound);
  EXPECT_EQ(LoadImage(0, 10500, IMAGE_ICON, 0, 0, 0), 0u);

  // Shared handles are the same handle and survive DestroyIcon.
  HICON a = LoadIcon(0x400000, 10500);
  EXPECT_EQ(LoadIcon(0x400000, 10500), a);
  EXPECT_TRUE(DestroyIcon(a));
  EXPECT_TRUE(plat::test::IconInfo(a).live);
  EXPECT_NE(LoadIcon(0, IDI_APPLICATION), 0u);
  EXPECT_NE(LoadCursor(0, IDC_ARROW), 0u);

  for (HICON h : {large, small, natural, resource}) EXPECT_TRUE(DestroyIcon(h));
  // The loop above already destroyed this handle, so a second destroy must fail.
  EXPECT_FALSE(DestroyIcon(large));
  EXPECT_EQ(plat::GetLastError(), kInvalidIconHandle);
  // The count returns to its start although the shared icon is still live, so shared handles are
  // not part of it.
  EXPECT_EQ(plat::test::LiveIconCount(), before);

  Point p;
  ASSERT_TRUE(GetCursorPos(&p));
  EXPECT_GT(p.x, 0);
  SetCursorPos(5, 6);
  GetCursorPos(&p);
  EXPECT_EQ(p.x, 5);
  EXPECT_EQ(p.y, 6);
}

}  // namespace
