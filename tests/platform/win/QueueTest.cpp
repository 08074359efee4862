// Message queues: posting and retrieval, sends across threads, time-outs,
// owned parameters, quitting, timers and threads that end.

#include <atomic>

#include "platform/clock/Clock.h"
#include "platform/core/Error.h"
#include "platform/core/Fault.h"
#include "platform/sync/Event.h"
#include "tests/platform/win/WinTestSupport.h"

namespace {

using namespace wintest;

class QueueTest : public kc::test::MachineTest {
 protected:
  Recorder rec{L"KCQueueRecorder"};
};

TEST_F(QueueTest, PostedMessagesComeInOrderThenQuit) {
  HWND a = rec.Create(), b = rec.Create();
  ASSERT_TRUE(PostMessage(a, WM_USER + 1, 1, 10));
  ASSERT_TRUE(PostMessage(b, WM_USER + 2, 2, 20));
  ASSERT_TRUE(PostMessage(kNoWindow, WM_USER + 3, 3, 30));  // to this thread
  PostQuitMessage(7);
  ASSERT_TRUE(PostMessage(a, WM_USER + 4, 4, 40));

  Msg msg;
  // Filters: by window, by range; PM_NOREMOVE leaves the message.
  ASSERT_TRUE(PeekMessage(&msg, b, 0, 0, PM_NOREMOVE));
  EXPECT_EQ(msg.message, WM_USER + 2u);
  ASSERT_TRUE(PeekMessage(&msg, kNoWindow, WM_USER + 3, WM_USER + 3, PM_REMOVE));
  EXPECT_EQ(msg.hwnd, kNoWindow);
  EXPECT_EQ(msg.lParam, 30);
  EXPECT_FALSE(PeekMessage(&msg, kNoWindow, WM_USER + 3, WM_USER + 3, PM_REMOVE));

  std::vector<UINT> order;
  int got;
  while ((got = GetMessage(&msg, kNoWindow, 0, 0)) > 0) {
    order.push_back(msg.message);
    EXPECT_EQ(msg.originProcess, GetCurrentProcessId());
    DispatchMessage(msg);
  }
  EXPECT_EQ(got, 0);
  EXPECT_EQ(msg.message, WM_QUIT);
  EXPECT_EQ(msg.wParam, 7u);  // after every posted message
  EXPECT_EQ(order, (std::vector<UINT>{WM_USER + 1, WM_USER + 2, WM_USER + 4}));
  EXPECT_EQ(rec.Count(WM_USER + 1), 1u);
  EXPECT_EQ(rec.Count(WM_USER + 4), 1u);
  EXPECT_FALSE(PeekMessage(&msg, kNoWindow, 0, 0, PM_REMOVE));

  EXPECT_FALSE(PostMessage(0x77, WM_USER, 0, 0));
  EXPECT_EQ(plat::GetLastError(), kInvalidWindowHandle);
  EXPECT_FALSE(PostThreadMessage(1, WM_USER, 0, 0));
  EXPECT_EQ(plat::GetLastError(), kInvalidThreadId);
  plat::test::FailNext("win.PostMessage", plat::err::kNotEnoughMemory);
  EXPECT_FALSE(PostMessage(a, WM_USER, 0, 0));
  EXPECT_EQ(GetMessage(&msg, 0x77, 0, 0), -1);
  DestroyWindow(a);
  DestroyWindow(b);
}

TEST_F(QueueTest, SendToAnotherThreadWaitsForItsAnswer) {
  UiThread ui;
  HWND w = ui.Call([&] { return rec.Create(); });
  std::vector<bool> inSend;
  rec.SetBehaviour([&](HWND, UINT m, WPARAM wp, LPARAM lp) -> std::optional<LRESULT> {
    if (m == WM_USER) {
      inSend.push_back(InSendMessage());
      return static_cast<LRESULT>(wp + lp);
    }
    return std::nullopt;
  });
  EXPECT_EQ(SendMessage(w, WM_USER, 40, 2), 42);
  auto log = rec.Log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().thread, ui.Id());  // handled on the window's thread
  EXPECT_EQ(log.back().origin, GetCurrentProcessId());
  EXPECT_FALSE(InSendMessage());
  // Sent to this thread's own window: a plain call.
  HWND mine = rec.Create();
  EXPECT_EQ(SendMessage(mine, WM_USER, 1, 1), 2);
  EXPECT_EQ(rec.Log().back().thread, GetCurrentThreadId());
  EXPECT_EQ(inSend, (std::vector<bool>{true, false}));  // from another thread only
  DestroyWindow(mine);
  ui.Call([&] { return DestroyWindow(w); });
}

TEST_F(QueueTest, AThreadWaitingInASendServesItsOwnWindows) {
  // A worker's window answers a send by sending back to a window of the
  // sending thread, which is blocked in its own send.
  UiThread ui;
  HWND mine = rec.Create(L"mine");
  HWND theirs = ui.Call([&] { return rec.Create(L"theirs"); });
  rec.SetBehaviour([&](HWND h, UINT m, WPARAM wp, LPARAM) -> std::optional<LRESULT> {
    if (m != WM_USER) return std::nullopt;
    if (h == theirs) return SendMessage(mine, WM_USER, wp + 1, 0) * 10;
    return static_cast<LRESULT>(wp + 1);
  });
  EXPECT_EQ(SendMessage(theirs, WM_USER, 1, 0), 30);
  // Two threads sending to each other at once.
  UiThread other;
  HWND third = other.Call([&] { return rec.Create(L"third"); });
  std::atomic<int> done{0};
  rec.SetBehaviour([&](HWND h, UINT m, WPARAM, LPARAM) -> std::optional<LRESULT> {
    if (m == WM_USER + 1) return SendMessage(h == theirs ? third : theirs, WM_USER + 2, 0, 0);
    if (m == WM_USER + 2) return 5;
    return std::nullopt;
  });
  ui.Post([&] { done += SendMessage(third, WM_USER + 1, 0, 0) == 5; });
  other.Post([&] { done += SendMessage(theirs, WM_USER + 1, 0, 0) == 5; });
  EXPECT_TRUE(WaitUntil([&] { return done == 2; }));
  ui.Call([&] { return DestroyWindow(theirs); });
  other.Call([&] { return DestroyWindow(third); });
  DestroyWindow(mine);
}

TEST_F(QueueTest, SendTimeOutsWithdrawWhatWasNotStarted) {
  plat::sync::Event release(true, L"");
  plat::sync::Event busy(true, L"");
  UiThread ui;
  HWND w = ui.Call([&] { return rec.Create(); });
  rec.SetBehaviour([&](HWND, UINT m, WPARAM, LPARAM) -> std::optional<LRESULT> {
    if (m == WM_USER + 1) return 7;
    if (m == WM_USER + 2) {
      plat::clock::SleepFor(5000);  // longer than the senders wait
      return 8;
    }
    return std::nullopt;
  });

  // The window's thread does not look at its queue: both kinds run out.
  ui.Post([&] {
    busy.Set();
    release.Wait(plat::sync::kInfinite);
  });
  ASSERT_TRUE(busy.Wait(plat::sync::kInfinite));
  uintptr_t result = 99;
  EXPECT_EQ(SendMessageTimeout(w, WM_USER + 1, 0, 0, SMTO_NORMAL, 1000, &result), 0);
  EXPECT_EQ(plat::GetLastError(), plat::err::kTimeout);
  EXPECT_EQ(result, 0u);
  EXPECT_EQ(SendMessageTimeout(w, WM_USER + 1, 0, 0, SMTO_ABORTIFHUNG, 1000, &result), 0);
  EXPECT_EQ(plat::GetLastError(), plat::err::kTimeout);
  release.Set();
  ui.Call([] { return 0; });
  EXPECT_EQ(rec.Count(WM_USER + 1), 0u);  // withdrawn, never handled

  // A thread that keeps its loop going is waited for when not hung, even
  // when its handling takes longer than the time-out.
  EXPECT_NE(SendMessageTimeout(w, WM_USER + 2, 0, 0, SMTO_ABORTIFHUNG, 1000, &result), 0);
  EXPECT_EQ(result, 8u);
  EXPECT_EQ(SendMessageTimeout(w, WM_USER + 2, 0, 0, SMTO_NORMAL, 1000, &result), 0);
  EXPECT_EQ(plat::GetLastError(), plat::err::kTimeout);
  ui.Call([&] { return DestroyWindow(w); });
}

TEST_F(QueueTest, OwnedParametersAreFreedWhenNeverHandled) {
  static std::atomic<int> freed;
  freed = 0;
  auto release = [](LPARAM l) {
    delete reinterpret_cast<int*>(l);
    ++freed;
  };
  HWND w = rec.Create();
  // Handled: the window procedure owns it (the test frees it there).
  rec.SetBehaviour([](HWND, UINT m, WPARAM, LPARAM l) -> std::optional<LRESULT> {
    if (m == WM_USER) {
      delete reinterpret_cast<int*>(l);
      return 0;
    }
    return std::nullopt;
  });
  ASSERT_TRUE(PostOwnedMessage(w, WM_USER, 0, reinterpret_cast<LPARAM>(new int(1)), release));
  Msg msg;
  ASSERT_TRUE(PeekMessage(&msg, kNoWindow, 0, 0, PM_REMOVE));
  DispatchMessage(msg);
  EXPECT_EQ(freed, 0);
  // Not posted (no window, another process, a fault): freed at once.
  EXPECT_FALSE(PostOwnedMessage(0x99, WM_USER, 0, reinterpret_cast<LPARAM>(new int(2)), release));
  EXPECT_FALSE(PostOwnedMessage((HWND{1} << 32) | 0x100, WM_USER, 0,
                                reinterpret_cast<LPARAM>(new int(3)), release));
  EXPECT_EQ(plat::GetLastError(), kMessageSyncOnly);
  plat::test::FailNext("win.PostMessage", plat::err::kNotEnoughMemory);
  EXPECT_FALSE(PostOwnedMessage(w, WM_USER, 0, reinterpret_cast<LPARAM>(new int(4)), release));
  EXPECT_EQ(freed, 3);
  // Retrieved, but its window went before dispatch.
  ASSERT_TRUE(PostOwnedMessage(w, WM_USER, 0, reinterpret_cast<LPARAM>(new int(5)), release));
  ASSERT_TRUE(PeekMessage(&msg, kNoWindow, 0, 0, PM_REMOVE));
  // Still queued when the window goes.
  ASSERT_TRUE(PostOwnedMessage(w, WM_USER, 0, reinterpret_cast<LPARAM>(new int(6)), release));
  DestroyWindow(w);
  EXPECT_EQ(freed, 4);
  DispatchMessage(msg);
  EXPECT_EQ(freed, 5);
  // Still queued when the window's thread ends.
  plat::sync::Event end(true, L"");
  std::promise<HWND> made;
  std::thread worker([&] {
    made.set_value(rec.Create());
    end.Wait(plat::sync::kInfinite);
  });
  HWND gone = made.get_future().get();
  ASSERT_TRUE(
      PostOwnedMessage(gone, WM_USER + 5, 0, reinterpret_cast<LPARAM>(new int(7)), release));
  end.Set();
  worker.join();
  EXPECT_FALSE(IsWindow(gone));
  EXPECT_EQ(freed, 6);
}

TEST_F(QueueTest, AThreadThatEndsTakesItsWindowsAndReleasesItsSenders) {
  plat::sync::Event end(true, L"");
  std::promise<HWND> made;
  std::thread worker([&] {
    made.set_value(rec.Create(L"worker"));
    end.Wait(plat::sync::kInfinite);  // never looks at its queue
  });
  HWND w = made.get_future().get();
  ASSERT_TRUE(IsWindow(w));
  std::atomic<bool> returned{false};
  LRESULT answer = 1;
  uint32_t error = 0;
  std::thread sender([&] {
    answer = SendMessage(w, WM_USER, 0, 0);
    error = plat::GetLastError();
    returned = true;
  });
  plat::clock::SleepFor(20);
  EXPECT_FALSE(returned);
  end.Set();
  worker.join();
  sender.join();
  EXPECT_EQ(answer, 0);
  EXPECT_EQ(error, kInvalidWindowHandle);
  EXPECT_FALSE(IsWindow(w));
  EXPECT_EQ(rec.Count(WM_USER), 0u);
  EXPECT_EQ(rec.Count(WM_DESTROY), 0u);  // no messages to a thread that is gone
}

TEST_F(QueueTest, TimersFireOnTheScaledClock) {
  HWND w = rec.Create();
  const uint64_t start = plat::clock::Ticks();
  ASSERT_EQ(SetTimer(w, 1231, 1000, nullptr), 1231u);
  ASSERT_EQ(SetTimer(w, 1233, 3600000, nullptr), 1233u);
  Msg msg;
  int first = 0;
  while (first < 3 && GetMessage(&msg, kNoWindow, 0, 0) > 0) {
    ASSERT_EQ(msg.message, WM_TIMER);
    ASSERT_EQ(msg.hwnd, w);
    if (msg.wParam == 1231) ++first;
    DispatchMessage(msg);
  }
  EXPECT_GE(plat::clock::Ticks() - start, 3000u);
  EXPECT_EQ(rec.Count(WM_TIMER), 3u);
  // Posted messages go before timers.
  PostMessage(w, WM_USER, 0, 0);
  plat::clock::SleepFor(1500);
  ASSERT_TRUE(PeekMessage(&msg, kNoWindow, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.message, WM_USER);
  ASSERT_TRUE(PeekMessage(&msg, kNoWindow, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.message, WM_TIMER);
  EXPECT_TRUE(KillTimer(w, 1231));
  EXPECT_FALSE(KillTimer(w, 1231));
  plat::clock::SleepFor(1500);
  EXPECT_FALSE(PeekMessage(&msg, kNoWindow, 0, 0, PM_REMOVE));  // 1233 is not due

  // A thread timer with a procedure: DispatchMessage calls it; a forged
  // WM_TIMER naming a procedure of no timer calls nothing.
  static int calls;
  calls = 0;
  TIMERPROC proc = [](HWND, UINT, UINT_PTR, DWORD) { ++calls; };
  UINT_PTR id = SetTimer(kNoWindow, 0, 100, proc);
  ASSERT_NE(id, 0u);
  ASSERT_EQ(GetMessage(&msg, kNoWindow, 0, 0), 1);
  EXPECT_EQ(msg.wParam, id);
  DispatchMessage(msg);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(KillTimer(kNoWindow, id));
  DispatchMessage(msg);
  EXPECT_EQ(calls, 1);
  TIMERPROC other = [](HWND, UINT, UINT_PTR, DWORD) { calls += 100; };
  PostMessage(w, WM_TIMER, 1233, reinterpret_cast<LPARAM>(other));
  ASSERT_TRUE(PeekMessage(&msg, kNoWindow, 0, 0, PM_REMOVE));
  DispatchMessage(msg);
  EXPECT_EQ(calls, 1);

  // Only the window's thread sets its timers; destruction stops them.
  UiThread ui;
  EXPECT_EQ(ui.Call([&] { return SetTimer(w, 5, 10, nullptr); }), 0u);
  DestroyWindow(w);
  EXPECT_FALSE(KillTimer(w, 1233));
  EXPECT_EQ(plat::GetLastError(), kInvalidWindowHandle);
}

TEST_F(QueueTest, WaitMessageServesSendsAndReturnsForPosts) {
  UiThread ui;
  HWND mine = rec.Create();
  rec.SetBehaviour([](HWND, UINT m, WPARAM, LPARAM) -> std::optional<LRESULT> {
    if (m == WM_USER) return 3;
    return std::nullopt;
  });
  ui.Post([&] {
    EXPECT_EQ(SendMessage(mine, WM_USER, 0, 0), 3);
    PostMessage(mine, WM_USER + 1, 0, 0);
  });
  EXPECT_TRUE(WaitMessage());  // returns for the post, having served the send
  Msg msg;
  ASSERT_TRUE(PeekMessage(&msg, kNoWindow, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.message, WM_USER + 1u);
  EXPECT_EQ(rec.Count(WM_USER), 1u);
  DestroyWindow(mine);
}

}  // namespace
