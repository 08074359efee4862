#pragma once
// Helpers of the window tests: a thread with a message loop that runs
// closures, a window class that records its messages, and the wintool
// program as a second process.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/cp/CodePage.h"
#include "platform/win/Shell.h"
#include "platform/win/Window.h"
#include "tests/support/Support.h"

extern char** environ;

namespace wintest {

using namespace plat::win;

// A thread with its own message loop; Call runs a closure there and waits.
class UiThread {
 public:
  UiThread() {
    std::promise<DWORD> ready;
    auto started = ready.get_future();
    m_thread = std::thread([this, &ready] {
      Msg msg;
      PeekMessage(&msg, kNoWindow, 0, 0, PM_NOREMOVE);  // makes the queue
      ready.set_value(GetCurrentThreadId());
      while (GetMessage(&msg, kNoWindow, 0, 0) > 0) {
        if (msg.hwnd == kNoWindow && msg.message == kTask) {
          auto* task = reinterpret_cast<std::function<void()>*>(msg.lParam);
          (*task)();
          delete task;
        } else {
          DispatchMessage(msg);
        }
      }
    });
    m_id = started.get();
  }
  ~UiThread() {
    Post([] { PostQuitMessage(0); });
    m_thread.join();
  }
  UiThread(const UiThread&) = delete;
  UiThread& operator=(const UiThread&) = delete;

  void Post(std::function<void()> task) {
    auto* heap = new std::function<void()>(std::move(task));
    if (!PostThreadMessage(m_id, kTask, 0, reinterpret_cast<LPARAM>(heap))) delete heap;
  }
  template <typename F>
  auto Call(F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    Post([&task] { task(); });
    return result.get();
  }
  DWORD Id() const { return m_id; }

 private:
  static constexpr UINT kTask = WM_APP + 0x3F00;
  std::thread m_thread;
  DWORD m_id = 0;
};

// One message a recording window received.
struct Recorded {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD thread;
  uint32_t origin;
};

// A window class whose windows record every message; a test may answer
// messages itself through `behaviour`.
class Recorder {
 public:
  using Behaviour = std::function<std::optional<LRESULT>(HWND, UINT, WPARAM, LPARAM)>;

  explicit Recorder(const std::wstring& cls) : m_cls(cls) {
    std::lock_guard<std::mutex> lock(Lock());
    Current() = this;
    WndClassEx wc;
    wc.lpfnWndProc = Proc;
    wc.lpszClassName = cls.c_str();
    RegisterClassEx(wc);
  }
  ~Recorder() {
    std::lock_guard<std::mutex> lock(Lock());
    Current() = nullptr;
  }

  void SetBehaviour(Behaviour b) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_behaviour = std::move(b);
  }
  std::vector<Recorded> Log() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_log;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_log.clear();
  }
  // The messages of the kinds `wanted`, in order.
  std::vector<std::pair<HWND, UINT>> Seen(const std::vector<UINT>& wanted) {
    std::vector<std::pair<HWND, UINT>> out;
    for (const auto& r : Log())
      for (UINT w : wanted)
        if (r.message == w) out.emplace_back(r.hwnd, r.message);
    return out;
  }
  size_t Count(UINT message) {
    size_t n = 0;
    for (const auto& r : Log()) n += r.message == message;
    return n;
  }
  HWND Create(const std::wstring& title = L"", DWORD style = WS_OVERLAPPEDWINDOW,
              HWND parent = kNoWindow, void* param = nullptr) {
    return CreateWindowEx(0, m_cls, title, style, 10, 20, 300, 200, parent, 0, 0, param);
  }
  const std::wstring& Class() const { return m_cls; }

 private:
  static std::mutex& Lock() {
    static std::mutex m;
    return m;
  }
  static Recorder*& Current() {
    static Recorder* r = nullptr;
    return r;
  }
  static LRESULT Proc(HWND h, UINT m, WPARAM w, LPARAM l) {
    Recorder* self;
    {
      std::lock_guard<std::mutex> lock(Lock());
      self = Current();
    }
    if (!self) return DefWindowProc(h, m, w, l);
    Behaviour b;
    {
      std::lock_guard<std::mutex> lock(self->m_lock);
      self->m_log.push_back({h, m, w, l, GetCurrentThreadId(), GetMessageOriginProcess()});
      b = self->m_behaviour;
    }
    if (b)
      if (auto r = b(h, m, w, l)) return *r;
    return DefWindowProc(h, m, w, l);
  }

  std::wstring m_cls;
  std::mutex m_lock;
  std::vector<Recorded> m_log;
  Behaviour m_behaviour;
};

// Pumps the calling thread's queue until `done` (kc::test::WaitUntil).
inline bool PumpUntil(const std::function<bool()>& done) {
  return kc::test::WaitUntil([&] {
    Msg msg;
    while (PeekMessage(&msg, kNoWindow, 0, 0, PM_REMOVE)) DispatchMessage(msg);
    return done();
  });
}

// Waits (without pumping) until `done`.
using kc::test::WaitUntil;

inline std::string WintoolPath() {
  return std::string(KC_TEST_PROGRAM_DIR) + "/wintool";
}

// Runs wintool to its end; answers its exit status, `out` gets its standard
// output and error.
inline int Wintool(const std::vector<std::string>& args, std::string* out = nullptr) {
  std::string command = kc::test::ShellQuote(WintoolPath());
  for (const auto& a : args) command += " " + kc::test::ShellQuote(a);
  return kc::test::Run(command + " 2>&1", out);
}

// wintool running beside the test (usually "serve").
class Child {
 public:
  explicit Child(const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::vector<std::string> all{WintoolPath()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    m_out = fds[0];
  }
  ~Child() {
    if (m_pid > 0 && !m_reaped) {
      ::kill(m_pid, SIGKILL);
      Wait();
    }
    if (m_out >= 0) ::close(m_out);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t Pid() const { return m_pid; }
  // The next line of its output; false when none came within `realMs`.
  bool ReadLine(std::string& line, int realMs = 20000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(realMs);
    for (;;) {
      size_t nl = m_buffer.find('\n');
      if (nl != std::string::npos) {
        line = m_buffer.substr(0, nl);
        m_buffer.erase(0, nl + 1);
        return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      end - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0) return false;
      pollfd p{m_out, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[512];
      ssize_t n = ::read(m_out, buf, sizeof buf);
      if (n <= 0) return false;
      m_buffer.append(buf, static_cast<size_t>(n));
    }
  }
  // Waits for its "ready HANDLE" line; answers the handle.
  HWND Ready() {
    std::string line;
    if (!ReadLine(line) || line.rfind("ready ", 0) != 0) return kNoWindow;
    return static_cast<HWND>(std::strtoull(line.c_str() + 6, nullptr, 16));
  }
  void Kill(int sig = SIGKILL) { ::kill(m_pid, sig); }
  // Its exit status (-signal when killed).
  int Wait() {
    if (m_reaped) return m_status;
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_reaped = true;
    m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    return m_status;
  }

 private:
  pid_t m_pid = -1;
  int m_out = -1;
  bool m_reaped = false;
  int m_status = 0;
  std::string m_buffer;
};

}  // namespace wintest
