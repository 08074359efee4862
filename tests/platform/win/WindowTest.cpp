// Windows of one process: classes, creation and destruction, state,
// geometry, z-order, properties, finding.

#include "platform/core/Error.h"
#include "platform/core/Fault.h"
#include "tests/platform/win/WinTestSupport.h"

namespace {

using namespace wintest;

// The recorder's text is the class name of the windows it makes, which the finding test relies on.
// Its log grows through a test, so tests call Clear just before the step whose messages they
// count.
class WindowTest : public kc::test::MachineTest {
 protected:
  Recorder rec{L"KCRecorder"};
};

// Class names are compared without regard to case, but the spelling first registered is the one
// kept. A refused call is told by its zero or false result plus the last error, so each error is
// read straight after the call that set it.
TEST_F(WindowTest, ClassesAreRegisteredOncePerNameWhateverTheCase) {
  WndClassEx wc;
  wc.lpfnWndProc = DefWindowProc;
  wc.lpszClassName = L"KCClassTable";
  ATOM atom = RegisterClassEx(wc);
  // Atoms of registered strings start at 0xC000, so this also rules out 0, the answer of a failed
  // registration.
  EXPECT_GE(atom, 0xC000);
  wc.lpszClassName = L"kcclasstable";
  EXPECT_EQ(RegisterClassEx(wc), 0);
  EXPECT_EQ(plat::GetLastError(), kClassAlreadyExists);

  WndClassEx read;
  // A third spelling still finds the entry, and the name comes back as first registered, so the
  // refused lower-case registration did not overwrite it.
  ASSERT_TRUE(GetClassInfoEx(0, L"KCCLASSTABLE", &read));
  EXPECT_EQ(std::wstring(read.lpszClassName), L"KCClassTable");
  EXPECT_EQ(read.lpfnWndProc, &DefWindowProc);

  HWND w = CreateWindowEx(0, L"kcClassTable", L"", 0, 0, 0, 10, 10, kNoWindow, 0, 0, nullptr);
  ASSERT_NE(w, kNoWindow);
  EXPECT_EQ(GetClassName(w), L"KCClassTable");
  // A class with a live window cannot be unregistered. Once the window is destroyed the same call
  // succeeds, and a repeat then fails with a different error because the class is gone.
  EXPECT_FALSE(UnregisterClass(L"KCClassTable", 0));
  EXPECT_EQ(plat::GetLastError(), kClassHasWindows);
  EXPECT_TRUE(DestroyWindow(w));
  EXPECT_TRUE(UnregisterClass(L"KCClassTable", 0));
  EXPECT_FALSE(UnregisterClass(L"KCClassTable", 0));
  EXPECT_EQ(plat::GetLastError(), kClassDoesNotExist);

  // Without a name or a procedure, nothing is registered.
  WndClassEx bad;
  bad.lpszClassName = L"KCNoProc";
  EXPECT_EQ(RegisterClassEx(bad), 0);
  EXPECT_EQ(plat::GetLastError(), plat::err::kInvalidParameter);
  // Creating a window of that name shows that the refused registration left no class behind.
  EXPECT_EQ(CreateWindowEx(0, L"KCNoProc", L"", 0, 0, 0, 1, 1, kNoWindow, 0, 0, nullptr),
            kNoWindow);
  EXPECT_EQ(plat::GetLastError(), kCannotFindClass);
}

// CreateWindowEx sends both messages before it returns, so the behaviour copies what it sees into
// locals and the checks follow once the handle is known.
TEST_F(WindowTest, CreationSendsNcCreateThenCreateWithTheParameter) {
  int param = 0;
  bool existedInNcCreate = false;
  void* seenParam = nullptr;
  std::wstring seenTitle;
  rec.SetBehaviour([&](HWND h, UINT m, WPARAM, LPARAM l) -> std::optional<LRESULT> {
    if (m == WM_NCCREATE) {
      // The handle is already valid inside WM_NCCREATE, although the caller does not have it yet.
      existedInNcCreate = IsWindow(h);
      const auto* cs = reinterpret_cast<const CreateStruct*>(l);
      seenParam = cs->lpCreateParams;
      seenTitle = cs->lpszName;
      // The test passes no position or size, so 300 and 20 must match what Recorder::Create fills
      // in by itself.
      EXPECT_EQ(cs->cx, 300);
      EXPECT_EQ(cs->y, 20);
    }
    // An empty answer leaves the message to the recorder's normal handling; a value would become
    // the result of the message, which is how the next test refuses a creation.
    return std::nullopt;
  });
  HWND w = rec.Create(L"Main", WS_OVERLAPPEDWINDOW, kNoWindow, &param);
  ASSERT_NE(w, kNoWindow);
  EXPECT_TRUE(existedInNcCreate);
  EXPECT_EQ(seenParam, &param);
  EXPECT_EQ(seenTitle, L"Main");
  auto seen = rec.Seen({WM_NCCREATE, WM_CREATE});
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], std::make_pair(w, WM_NCCREATE));
  EXPECT_EQ(seen[1], std::make_pair(w, WM_CREATE));
  EXPECT_EQ(GetWindowText(w), L"Main");
  EXPECT_FALSE(IsWindowVisible(w));  // only WS_VISIBLE shows a window
  DWORD pid = 0;
  EXPECT_EQ(GetWindowThreadProcessId(w, &pid), GetCurrentThreadId());
  EXPECT_EQ(pid, GetCurrentProcessId());
  DestroyWindow(w);
}

// The two messages refuse in different ways: WM_NCCREATE with 0, WM_CREATE with -1. A window
// refused at WM_NCCREATE never got WM_CREATE, so it gets no WM_DESTROY either, just the final
// WM_NCDESTROY.
TEST_F(WindowTest, ARefusedCreationLeavesNoWindow) {
  struct Case {
    UINT refuse;
    LRESULT answer;
    std::vector<UINT> after;  // the messages the window got
  };
  const Case cases[] = {
      {WM_NCCREATE, 0, {WM_NCCREATE, WM_NCDESTROY}},
      {WM_CREATE, -1, {WM_NCCREATE, WM_CREATE, WM_DESTROY, WM_NCDESTROY}},
  };
  for (const auto& c : cases) {
    rec.Clear();
    HWND seen = kNoWindow;
    rec.SetBehaviour([&](HWND h, UINT m, WPARAM, LPARAM) -> std::optional<LRESULT> {
      // Create answers kNoWindow here, so the handle has to be caught from the messages to check
      // that it died.
      seen = h;
      if (m == c.refuse) return c.answer;
      return std::nullopt;
    });
    EXPECT_EQ(rec.Create(), kNoWindow);
    EXPECT_FALSE(IsWindow(seen));
    std::vector<UINT> got;
    for (const auto& r : rec.Log())
      if (r.message == WM_NCCREATE || r.message == WM_CREATE || r.message == WM_DESTROY ||
          r.message == WM_NCDESTROY)
        got.push_back(r.message);
    EXPECT_EQ(got, c.after) << "refusing " << c.refuse;
  }
}

// Owned windows go first and completely. Then WM_DESTROY runs down the tree, parents before
// children, and WM_NCDESTROY runs back up, children before parents.
TEST_F(WindowTest, DestroyEndsOwnedWindowsFirstThenTheTreeInOrder) {
  HWND main = rec.Create(L"main");
  HWND child1 = rec.Create(L"c1", WS_CHILD | WS_VISIBLE, main);
  HWND child2 = rec.Create(L"c2", WS_CHILD, main);
  HWND grandChild = rec.Create(L"g", WS_CHILD, child1);
  // A popup cannot be owned by a child window, so the owner becomes the top-level window above the
  // one passed: child2 leads to main.
  HWND owned = rec.Create(L"owned", WS_POPUP, child2);  // owned by main, the top-level
  ASSERT_TRUE(main && child1 && child2 && grandChild && owned);
  EXPECT_EQ(GetWindow(owned, GW_OWNER), main);
  // GetParent answers the owner for a popup and the parent for a child; a top-level window without
  // an owner has neither.
  EXPECT_EQ(GetParent(owned), main);
  EXPECT_EQ(GetParent(child1), main);
  EXPECT_EQ(GetParent(main), kNoWindow);
  EXPECT_EQ(GetWindow(main, GW_CHILD), child2);  // the newest child is on top
  EXPECT_EQ(GetWindow(child2, GW_HWNDNEXT), child1);

  // Messages still queued for the windows are dropped, owned ones freed.
  static int released;
  // The counter is static so that the capture-free release function can reach it. It would keep
  // its value if the test ran again in the same process, hence the reset.
  released = 0;
  // The message goes to the deepest window, which dies as part of main's tree and not by a call of
  // its own. Its release function must still run exactly once.
  EXPECT_TRUE(PostOwnedMessage(grandChild, WM_USER, 0, 5, [](LPARAM) { ++released; }));
  EXPECT_TRUE(PostMessage(main, WM_USER, 0, 0));
  rec.Clear();
  EXPECT_TRUE(DestroyWindow(main));
  auto seen = rec.Seen({WM_DESTROY, WM_NCDESTROY});
  // Siblings are visited from the top of the z-order, so child2 comes before child1. On the way
  // back grandChild ends before its parent child1, and main ends last.
  std::vector<std::pair<HWND, UINT>> expected = {{owned, WM_DESTROY},    {owned, WM_NCDESTROY},
                                                 {main, WM_DESTROY},     {child2, WM_DESTROY},
                                                 {child1, WM_DESTROY},   {grandChild, WM_DESTROY},
                                                 {child2, WM_NCDESTROY}, {grandChild, WM_NCDESTROY},
                                                 {child1, WM_NCDESTROY}, {main, WM_NCDESTROY}};
  EXPECT_EQ(seen, expected);
  for (HWND h : {main, child1, child2, grandChild, owned}) EXPECT_FALSE(IsWindow(h));
  EXPECT_EQ(released, 1);
  Msg msg;
  // An empty queue shows that the message posted to main was dropped along with its window.
  EXPECT_FALSE(PeekMessage(&msg, kNoWindow, 0, 0, PM_REMOVE));
  EXPECT_FALSE(DestroyWindow(main));
  EXPECT_EQ(plat::GetLastError(), kInvalidWindowHandle);
}

// A window belongs to the thread that created it. The refused call from the test thread must leave
// it intact, so that the owner thread can still destroy it.
TEST_F(WindowTest, OnlyTheOwnerThreadDestroysAWindow) {
  UiThread ui;
  HWND w = ui.Call([&] { return rec.Create(); });
  EXPECT_FALSE(DestroyWindow(w));
  EXPECT_EQ(plat::GetLastError(), plat::err::kAccessDenied);
  EXPECT_TRUE(IsWindow(w));
  EXPECT_TRUE(ui.Call([&] { return DestroyWindow(w); }));
  EXPECT_FALSE(IsWindow(w));
}

// ShowWindow answers whether the window was visible before, not whether the call worked.
// EnableWindow answers whether it was disabled before, so its results read the other way round.
TEST_F(WindowTest, ShowAndEnableAnswerTheFormerStateAndTellTheWindowOfChanges) {
  HWND main = rec.Create();
  HWND child = rec.Create(L"", WS_CHILD | WS_VISIBLE, main);
  // Visibility needs the whole chain of parents. The child has WS_VISIBLE from the start and
  // appears as soon as main is shown, without a call of its own.
  EXPECT_FALSE(IsWindowVisible(child));  // its parent is hidden
  rec.Clear();
  EXPECT_FALSE(ShowWindow(main, SW_SHOW));
  EXPECT_TRUE(IsWindowVisible(child));
  EXPECT_EQ(GetForegroundWindow(), main);
  EXPECT_TRUE(ShowWindow(main, SW_SHOWNOACTIVATE));  // no change, no message
  EXPECT_TRUE(ShowWindow(main, SW_HIDE));
  EXPECT_FALSE(IsWindowVisible(main));
  auto shows = rec.Seen({WM_SHOWWINDOW});
  ASSERT_EQ(shows.size(), 2u);
  auto log = rec.Log();
  std::vector<WPARAM> flags;
  for (const auto& r : log)
    if (r.message == WM_SHOWWINDOW) flags.push_back(r.wParam);
  // Three calls gave two messages: wParam 1 for the show and 0 for the hide. SW_SHOWNOACTIVATE
  // found the window already visible and sent nothing.
  EXPECT_EQ(flags, (std::vector<WPARAM>{1, 0}));

  // The answer is false because the window was hidden by the SW_HIDE above. Minimizing sets a
  // style bit, which SW_RESTORE clears again.
  EXPECT_TRUE(ShowWindow(main, SW_SHOWMINIMIZED) == false);
  EXPECT_TRUE(GetWindowLongPtr(main, GWL_STYLE) & WS_MINIMIZE);
  ShowWindow(main, SW_RESTORE);
  EXPECT_FALSE(GetWindowLongPtr(main, GWL_STYLE) & WS_MINIMIZE);

  EXPECT_TRUE(IsWindowEnabled(main));
  EXPECT_FALSE(EnableWindow(main, false));  // was enabled
  EXPECT_FALSE(IsWindowEnabled(main));
  EXPECT_TRUE(EnableWindow(main, true));  // was disabled
  EXPECT_EQ(rec.Count(WM_ENABLE), 2u);
  EXPECT_FALSE(ShowWindow(0x1234, SW_SHOW));
  EXPECT_EQ(plat::GetLastError(), kInvalidWindowHandle);
  DestroyWindow(main);
}

TEST_F(WindowTest, GeometryKeepsTheFrameAroundTheClientArea) {
  // A client area of 300 x 200 at (10, 10) in an overlapped window.
  Rect r{10, 10, 310, 210};
  ASSERT_TRUE(AdjustWindowRectEx(&r, WS_OVERLAPPEDWINDOW, false, 0));
  // The frame is 8 wide on the left, right and bottom and 31 high at the top with the caption: 10
  // - 8 = 2, 10 - 31 = -21, 310 + 8 = 318, 210 + 8 = 218.
  EXPECT_EQ(r.left, 2);
  EXPECT_EQ(r.top, -21);
  EXPECT_EQ(r.right, 318);
  EXPECT_EQ(r.bottom, 218);
  HWND w = rec.Create();
  rec.Clear();
  ASSERT_TRUE(
      SetWindowPos(w, HWND_TOP, r.left, r.top, r.right - r.left, r.bottom - r.top, SWP_NOZORDER));
  Rect client, window;
  ASSERT_TRUE(GetClientRect(w, &client));
  ASSERT_TRUE(GetWindowRect(w, &window));
  // The window is 316 x 239, so taking off the frame gives 316 - 16 = 300 and 239 - 31 - 8 = 200,
  // the area asked for at the start.
  EXPECT_EQ(client.right, 300);
  EXPECT_EQ(client.bottom, 200);
  EXPECT_EQ(window.left, 2);
  EXPECT_EQ(window.top, -21);
  // WM_WINDOWPOSCHANGING, then CHANGED, whose default handling tells the
  // client's position and size.
  auto seen = rec.Seen({WM_WINDOWPOSCHANGING, WM_WINDOWPOSCHANGED, WM_MOVE, WM_SIZE});
  // The count matters for the loop below, which would check nothing if WM_MOVE or WM_SIZE had not
  // come.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].second, WM_WINDOWPOSCHANGING);
  EXPECT_EQ(seen[1].second, WM_WINDOWPOSCHANGED);
  for (const auto& m : rec.Log()) {
    if (m.message == WM_MOVE) {
      // The low word holds x and the high word y. They give the client area's corner (10, 10), not
      // the window's corner (2, -21).
      EXPECT_EQ(m.lParam, (10 << 16) | 10);
    }
    if (m.message == WM_SIZE) {
      EXPECT_EQ(m.lParam, (200 << 16) | 300);
    }
  }

  // The window may change the new position while it is asked.
  rec.SetBehaviour([](HWND, UINT m, WPARAM, LPARAM l) -> std::optional<LRESULT> {
    // The handler writes into the caller's proposal and returns no answer, so the changed position
    // is what gets applied: (5, 6) becomes (77, 6). The zero size is ignored because of
    // SWP_NOSIZE, and the width stays 316.
    if (m == WM_WINDOWPOSCHANGING) reinterpret_cast<WindowPos*>(l)->x = 77;
    return std::nullopt;
  });
  SetWindowPos(w, HWND_TOP, 5, 6, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
  GetWindowRect(w, &window);
  EXPECT_EQ(window.left, 77);
  EXPECT_EQ(window.top, 6);
  EXPECT_EQ(window.right - window.left, 316);

  // A child's rectangle is in its parent's client coordinates.
  HWND child = CreateWindowEx(0, rec.Class(), L"", WS_CHILD, 4, 5, 50, 60, w, 0, 0, nullptr);
  GetWindowRect(child, &r);
  // On the screen the child starts at the parent's corner plus the frame plus its own offset: 77 +
  // 8 + 4 = 89 across and 6 + 31 + 5 = 42 down.
  EXPECT_EQ(r.left, 77 + 8 + 4);
  EXPECT_EQ(r.top, 6 + 31 + 5);
  GetClientRect(child, &r);
  EXPECT_EQ(r.right, 50);
  DestroyWindow(w);
}

TEST_F(WindowTest, ZOrderFollowsSetWindowPosAndTopmost) {
  HWND a = rec.Create(L"a"), b = rec.Create(L"b"), c = rec.Create(L"c");
  // Lists the three windows from top to bottom and skips any other top-level window. The walk
  // starts from a, so GW_HWNDFIRST must reach a topmost window even from a plain one.
  auto order = [&] {
    std::vector<HWND> out;
    for (HWND h = GetWindow(a, GW_HWNDFIRST); h; h = GetWindow(h, GW_HWNDNEXT))
      if (h == a || h == b || h == c) out.push_back(h);
    return out;
  };
  EXPECT_EQ(order(), (std::vector<HWND>{c, b, a}));
  SetWindowPos(a, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
  EXPECT_EQ(order(), (std::vector<HWND>{a, c, b}));
  SetWindowPos(a, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
  EXPECT_EQ(order(), (std::vector<HWND>{c, b, a}));
  SetWindowPos(b, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
  // HWND_TOP raises a plain window to the top of the plain ones and no further, so a lands below
  // the topmost b.
  SetWindowPos(a, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
  EXPECT_EQ(order(), (std::vector<HWND>{b, a, c}));  // topmost stays above
  EXPECT_TRUE(GetWindowLongPtr(b, GWL_EXSTYLE) & WS_EX_TOPMOST);
  // The second argument names the window to be placed below. c already lies right under a, so
  // nothing moves.
  SetWindowPos(c, a, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
  EXPECT_EQ(order(), (std::vector<HWND>{b, a, c}));
  SetWindowPos(b, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
  // Once b is no longer topmost it can be placed under a plain window: directly below c gives a,
  // c, b.
  SetWindowPos(b, c, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
  EXPECT_EQ(order(), (std::vector<HWND>{a, c, b}));
  EXPECT_TRUE(SetForegroundWindow(b));
  EXPECT_EQ(GetForegroundWindow(), b);
  // Becoming the foreground window also raises b to the top.
  EXPECT_EQ(order(), (std::vector<HWND>{b, a, c}));
  for (HWND h : {a, b, c}) DestroyWindow(h);
  EXPECT_EQ(GetForegroundWindow(), kNoWindow);
}

TEST_F(WindowTest, PropertiesLongsAndSubclassing) {
  HWND w = rec.Create();
  int value = 0;
  EXPECT_TRUE(SetProp(w, L"KCWindow2Handler", &value));
  // Property names ignore case like class names do. A missing name gives null, and removing one
  // hands back the stored pointer.
  EXPECT_EQ(GetProp(w, L"kcwindow2handler"), &value);
  EXPECT_EQ(GetProp(w, L"Other"), nullptr);
  EXPECT_EQ(RemoveProp(w, L"KCWINDOW2HANDLER"), &value);
  EXPECT_EQ(GetProp(w, L"KCWindow2Handler"), nullptr);

  EXPECT_EQ(SetWindowLongPtr(w, GWLP_USERDATA, 42), 0);
  EXPECT_EQ(GetWindowLongPtr(w, GWLP_USERDATA), 42);
  // Offsets from 0 up address the class's extra bytes. A result of 0 could also be a stored value,
  // so the last error tells the failure apart.
  EXPECT_EQ(GetWindowLongPtr(w, 8), 0);
  EXPECT_EQ(plat::GetLastError(), 1413u);  // no extra bytes

  // A subclass sees the messages first and passes the rest on.
  static WNDPROC former;
  // Both variables are static because the new procedure has to be a plain function, which the
  // unary plus makes of a lambda without captures.
  static int subclassed;
  subclassed = 0;
  former = reinterpret_cast<WNDPROC>(SetWindowLongPtr(
      w, GWLP_WNDPROC, reinterpret_cast<intptr_t>(+[](HWND h, UINT m, WPARAM wp, LPARAM lp) {
        // This message is answered here with the raised count, 1 on the first send. The rest go
        // through CallWindowProc to the former procedure, which is how the recorder comes to log
        // WM_USER + 8.
        if (m == WM_USER + 7) return LRESULT{++subclassed};
        return CallWindowProc(former, h, m, wp, lp);
      })));
  EXPECT_EQ(SendMessage(w, WM_USER + 7, 0, 0), 1);
  rec.Clear();
  SendMessage(w, WM_USER + 8, 0, 0);
  EXPECT_EQ(rec.Count(WM_USER + 8), 1u);
  EXPECT_EQ(rec.Count(WM_USER + 7), 0u);
  DestroyWindow(w);
  EXPECT_FALSE(SetProp(w, L"x", &value));
}

TEST_F(WindowTest, TitlesAndFindingWindowsOfThisProcess) {
  HWND main = rec.Create(L"Connection Manager");
  HWND child = rec.Create(L"Child", WS_CHILD, main);
  HWND message = rec.Create(L"Hidden", 0, HWND_MESSAGE);
  ASSERT_TRUE(main && child && message);

  std::wstring title = L"connection manager";
  // A null title matches any title; a given title must match as a whole, ignoring case. The search
  // covers top-level windows, which is why neither the child nor the message-only window of the
  // same class is found.
  EXPECT_EQ(FindWindow(L"kcrecorder", nullptr), main);
  EXPECT_EQ(FindWindow(L"KCRecorder", &title), main);
  std::wstring other = L"Other";
  EXPECT_EQ(FindWindow(L"KCRecorder", &other), kNoWindow);
  std::wstring childTitle = L"Child";
  EXPECT_EQ(FindWindow(L"KCRecorder", &childTitle), kNoWindow);  // not top-level
  std::wstring hidden = L"Hidden";
  EXPECT_EQ(FindWindow(L"KCRecorder", &hidden), kNoWindow);  // message-only
  // Message-only windows have to be asked for by HWND_MESSAGE as the parent. With a real window as
  // parent the search covers its children.
  EXPECT_EQ(FindWindowEx(HWND_MESSAGE, kNoWindow, nullptr, &hidden), message);
  EXPECT_EQ(FindWindowEx(main, kNoWindow, nullptr, nullptr), child);
  EXPECT_EQ(FindWindow(L"KCNoSuchClass", nullptr), kNoWindow);

  // A message-only window is never shown and has no z-order.
  ShowWindow(message, SW_SHOW);
  EXPECT_FALSE(IsWindowVisible(message));
  EXPECT_EQ(GetWindow(message, GW_HWNDNEXT), kNoWindow);

  EXPECT_TRUE(SetWindowText(main, L"Renamed"));
  EXPECT_EQ(GetWindowText(main), L"Renamed");
  wchar_t buffer[4];
  // The size of 4 includes the closing null, so three letters are copied and 3 is returned.
  // WM_GETTEXTLENGTH counts all 7 letters without the null.
  EXPECT_EQ(SendMessage(main, WM_GETTEXT, 4, reinterpret_cast<LPARAM>(buffer)), 3);
  EXPECT_EQ(std::wstring(buffer), L"Ren");
  EXPECT_EQ(SendMessage(main, WM_GETTEXTLENGTH, 0, 0), 7);
  std::wstring renamed = L"RENAMED";
  EXPECT_EQ(FindWindow(L"KCRecorder", &renamed), main);

  // WM_CLOSE's default handling destroys the window.
  SendMessage(main, WM_CLOSE, 0, 0);
  // SendMessage returns once the message is handled, so the window and its child are already gone
  // here.
  EXPECT_FALSE(IsWindow(main));
  EXPECT_FALSE(IsWindow(child));
  EXPECT_EQ(FindWindow(L"KCRecorder", nullptr), kNoWindow);
  // This window is not in main's tree and outlived it, so it needs its own call.
  DestroyWindow(message);
}

TEST_F(WindowTest, FaultsFailCreationAndRegistration) {
  plat::test::FailNext("win.CreateWindowEx", plat::err::kNotEnoughMemory);
  EXPECT_EQ(rec.Create(), kNoWindow);
  EXPECT_EQ(plat::GetLastError(), plat::err::kNotEnoughMemory);
  // The injected failure strikes before any message is sent, so the window procedure never hears
  // of the attempt.
  EXPECT_EQ(rec.Count(WM_NCCREATE), 0u);
  plat::test::FailNext("win.RegisterClass", plat::err::kAccessDenied);
  WndClassEx wc;
  wc.lpfnWndProc = DefWindowProc;
  wc.lpszClassName = L"KCFaulted";
  EXPECT_EQ(RegisterClassEx(wc), 0);
  // A fault is used up by one call. The same registration now succeeds, which also shows that the
  // failed one did not take the name.
  EXPECT_NE(RegisterClassEx(wc), 0);
}

}  // namespace
