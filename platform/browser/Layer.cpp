// The browser layer: start and stop, the extension registry, the UI and I/O
// threads, native calls and what both backends' browsers share.

#include <exception>

#include "platform/browser/Internal.h"
#include "platform/core/Error.h"
#include "platform/core/Fault.h"
#include "platform/thread/Thread.h"

namespace plat::browser {

namespace detail {

namespace {
// A thread message that tells the UI thread to run its tasks.
constexpr plat::win::UINT kRunTasks = plat::win::WM_APP + 0x3E1;

// The two flags make three phases: both false before Start and again after Stop, started while the
// layer runs, and stopping while Stop takes the backend and threads down with the lock released.
struct Layer {
  std::mutex lock;  // guards everything below
  bool started = false;
  bool stopping = false;
  Settings settings;
  std::unique_ptr<BackendImpl> backend;
  std::vector<std::shared_ptr<const Extension>> extensions;
  UiThread ui;
  IoPool io;
  std::atomic<int> nextBrowserId{1};
};

// The layer is not deleted, so no destructor runs at process exit, where destroying a std::thread
// that is still joinable would call std::terminate.
Layer& TheLayer() {
  static Layer* layer = new Layer;  // lives to the end of the process
  return *layer;
}

thread_local std::shared_ptr<Browser> t_currentBrowser;
}  // namespace

// ---------------------------------------------------------------------------
// UI thread

void UiThread::Start() {
  // Start returns only after Run has stored m_threadId and m_id, which Post and IsCurrent depend
  // on. The promise lives on this stack while Run uses it, so the wait has to stay.
  std::promise<void> ready;
  auto started = ready.get_future();
  m_running = true;
  m_thread = std::thread([this, &ready] { Run(&ready); });
  started.wait();
}

void UiThread::Run(std::promise<void>* ready) {
  plat::thread::SetName(plat::thread::kSelf, "browser-ui");
  plat::win::Msg msg;
  // Windows gives a thread its message queue on first use, and PostThreadMessage fails for a
  // thread without one. Peeking creates the queue before Start returns and others begin to post.
  plat::win::PeekMessage(&msg, plat::win::kNoWindow, 0, 0, plat::win::PM_NOREMOVE);
  m_threadId = plat::win::GetCurrentThreadId();
  m_id = std::this_thread::get_id();
  ready->set_value();
  while (plat::win::GetMessage(&msg, plat::win::kNoWindow, 0, 0) > 0) {
    // Thread messages belong to no window, so DispatchMessage would not deliver them anywhere.
    // Testing hwnd too leaves a window's own message with the same number on its normal path.
    if (msg.hwnd == plat::win::kNoWindow && msg.message == kRunTasks) {
      RunTasks();
      continue;
    }
    plat::win::TranslateMessage(msg);
    plat::win::DispatchMessage(msg);
  }
  RunTasks();
}

// Takes the whole queue at once and runs it without the lock, so a task may itself call Post. The
// loop goes on until it finds the queue empty, which picks up tasks added meanwhile.
void UiThread::RunTasks() {
  for (;;) {
    std::deque<std::function<void()>> tasks;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      // Cleared in the same locked step that empties the queue. A later Post therefore sends a new
      // message, which at worst finds nothing left to do.
      m_signalled = false;
      tasks.swap(m_tasks);
    }
    if (tasks.empty()) return;
    for (auto& task : tasks) {
      try {
        task();
      } catch (...) {
        // A handler's failure must not end the UI thread.
      }
    }
  }
}

bool UiThread::Post(std::function<void()> task) {
  bool signal = false;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_running) return false;
    m_tasks.push_back(std::move(task));
    // One message serves a whole batch: while it is pending, further tasks only join m_tasks,
    // which spares the thread's limited message queue.
    if (!m_signalled) signal = m_signalled = true;
  }
  if (signal) plat::win::PostThreadMessage(m_threadId, kRunTasks, 0, 0);
  return true;
}

bool UiThread::IsCurrent() const {
  return m_running && std::this_thread::get_id() == m_id;
}

// On the UI thread the task runs in place, since waiting there would block the very thread that
// has to run it. An exception reaches the caller only on that path; in a posted task it is
// swallowed so that set_value is still reached.
void UiThread::Call(const std::function<void()>& task) {
  if (IsCurrent()) {
    task();
    return;
  }
  // std::function needs a copyable callable and std::promise cannot be copied, hence the
  // shared_ptr.
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  bool posted = Post([task, done] {
    try {
      task();
    } catch (...) {
    }
    done->set_value();
  });
  if (posted) future.wait();
}

void UiThread::Stop() {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_thread.joinable()) return;
  }
  // PostQuitMessage ends the loop of the thread that calls it, so it has to run as a task, behind
  // those already queued. Stop itself must be called from another thread, because the UI thread
  // cannot join itself.
  Post([] { plat::win::PostQuitMessage(0); });
  m_thread.join();
  std::lock_guard<std::mutex> lock(m_lock);
  m_running = false;
  m_tasks.clear();
}

// ---------------------------------------------------------------------------
// I/O threads

void IoPool::Start(int threads) {
  m_stopping = false;
  for (int i = 0; i < threads; ++i) m_threads.emplace_back([this] { Run(); });
}

void IoPool::Run() {
  plat::thread::SetName(plat::thread::kSelf, "browser-io");
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(m_lock);
      m_wake.wait(lock, [this] { return m_stopping || !m_tasks.empty(); });
      // The wait ends with an empty queue only when the pool is stopping, so the workers finish
      // the queued tasks before they leave.
      if (m_tasks.empty()) return;
      task = std::move(m_tasks.front());
      m_tasks.pop_front();
    }
    try {
      task();
    } catch (...) {
    }
  }
}

void IoPool::Post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_threads.empty() || m_stopping) return;
    m_tasks.push_back(std::move(task));
  }
  m_wake.notify_one();
}

void IoPool::Stop() {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_stopping = true;
  }
  // Each idle worker has to wake up and see m_stopping; with notify_one the joins below could wait
  // forever.
  m_wake.notify_all();
  for (auto& t : m_threads) t.join();
  m_threads.clear();
  std::lock_guard<std::mutex> lock(m_lock);
  m_tasks.clear();
}

UiThread& Ui() {
  return TheLayer().ui;
}
IoPool& Io() {
  return TheLayer().io;
}
const Settings& CurrentSettings() {
  return TheLayer().settings;
}
int NextBrowserId() {
  return TheLayer().nextBrowserId++;
}

// Returns a copy, so callers can walk the list without the lock. It must not be called with the
// layer's lock held, as std::mutex is not recursive.
std::vector<std::shared_ptr<const Extension>> Extensions() {
  std::lock_guard<std::mutex> lock(TheLayer().lock);
  return TheLayer().extensions;
}

// Scopes nest: when one native call leads to another on the same thread, the end of the inner
// scope brings the outer browser back. A scope must end on the thread that made it.
CurrentBrowserScope::CurrentBrowserScope(std::shared_ptr<Browser> browser)
    : m_previous(std::move(t_currentBrowser)) {
  t_currentBrowser = std::move(browser);
}

CurrentBrowserScope::~CurrentBrowserScope() {
  t_currentBrowser = std::move(m_previous);
}

// ---------------------------------------------------------------------------
// Native handlers

std::string HandlerTable::Add(const std::shared_ptr<NativeHandler>& handler,
                              const std::wstring& name) {
  std::lock_guard<std::mutex> lock(m_lock);
  for (auto& [id, entry] : m_entries) {
    // Functions of one handler share a single "b" id. Extension entries have ids starting with "e"
    // and are passed over, so a handler used for both does not gain extra names under its
    // extension's id.
    if (entry.handler == handler && id[0] == 'b') {
      entry.names.insert(name);
      return id;
    }
  }
  std::string id = "b" + std::to_string(m_next++);
  m_entries[id] = Entry{handler, {name}};
  return id;
}

void HandlerTable::Clear() {
  std::lock_guard<std::mutex> lock(m_lock);
  m_entries.clear();
}

void HandlerTable::AddExtension(const std::shared_ptr<const Extension>& extension) {
  std::lock_guard<std::mutex> lock(m_lock);
  Entry entry{extension->handler, {}};
  entry.names.insert(extension->natives.begin(), extension->natives.end());
  m_entries[extension->id] = std::move(entry);
}

std::shared_ptr<NativeHandler> HandlerTable::Find(const std::string& id,
                                                  const std::wstring& name) const {
  std::lock_guard<std::mutex> lock(m_lock);
  auto it = m_entries.find(id);
  // Id and name must both match; a known id with a name not registered under it finds nothing. The
  // returned shared_ptr keeps the handler alive even if Clear runs during the call.
  if (it == m_entries.end() || it->second.names.count(name) == 0) return nullptr;
  return it->second.handler;
}

plat::test::NativeOutcome RunNative(const std::shared_ptr<Browser>& browser,
                                    const std::shared_ptr<NativeHandler>& handler,
                                    const std::wstring& name, std::vector<Value> arguments) {
  using Status = plat::test::NativeOutcome::Status;
  plat::test::NativeOutcome outcome;
  CurrentBrowserScope scope(browser);
  Value result;
  std::wstring exception;
  bool handled = false;
  try {
    handled = handler->Execute(name, arguments, result, exception);
  } catch (const std::exception& e) {
    handled = true;
    exception = Wide(e.what());
    // The code below takes an empty string to mean that nothing was thrown, so an empty what() is
    // given a text.
    if (exception.empty()) exception = L"native function " + name + L" failed";
  } catch (...) {
    handled = true;
    exception = L"native function " + name + L" failed";
  }
  if (!handled) {
    outcome.status = Status::Undefined;
  } else if (!exception.empty()) {
    outcome.status = Status::Exception;
    outcome.exception = exception;
  } else {
    outcome.status = Status::Result;
    outcome.value = std::move(result);
  }
  return outcome;
}

// ---------------------------------------------------------------------------
// Browsers

BrowserBase::BrowserBase(int id, std::shared_ptr<Client> client, const WindowInfo& window,
                         bool popup)
    : m_id(id),
      m_popup(popup),
      m_window(window),
      m_client(std::move(client)),
      m_extensions(Extensions()) {
  // Uses the list as it stood at construction, so extensions registered later do not reach this
  // browser.
  for (const auto& extension : m_extensions) m_handlers.AddExtension(extension);
}

std::shared_ptr<Client> BrowserBase::GetClient() const {
  std::lock_guard<std::mutex> lock(m_clientLock);
  return m_client;
}

void BrowserBase::ReleaseClient() {
  std::shared_ptr<Client> client;
  {
    std::lock_guard<std::mutex> lock(m_clientLock);
    // Swapped into a local so that a client whose last reference this was is destroyed after
    // m_clientLock is released and may still call GetClient.
    client.swap(m_client);
  }
  m_handlers.Clear();
  m_global = Value();
  m_extensions.clear();
}

std::string BrowserBase::BuildBinding(const std::shared_ptr<Browser>& self) {
  Value global = Value::Object();
  if (auto* binding = Handler(&Client::GetBindingHandler)) {
    try {
      binding->OnJsBinding(self, global);
    } catch (...) {
    }
  }
  if (!global.IsObject()) global = Value::Object();
  m_global = global;
  return ToTagged(global, &m_handlers).Write();
}

plat::test::NativeOutcome BrowserBase::CallFromPage(const std::shared_ptr<Browser>& self,
                                                    const std::wstring& origin,
                                                    const json::Value& call) {
  using Status = plat::test::NativeOutcome::Status;
  plat::test::NativeOutcome outcome;
  if (origin != InternalOrigin()) {
    outcome.status = Status::Refused;
    return outcome;
  }
  // Missing or mistyped members read as null or an empty string. A call without "h" therefore ends
  // in NoFunction, and one without "a" runs with no arguments.
  const std::string& id = call.Get("h").AsString();
  std::wstring name = Wide(call.Get("n").AsString());
  auto handler = m_handlers.Find(id, name);
  if (!handler) {
    outcome.status = Status::NoFunction;
    return outcome;
  }
  std::vector<Value> arguments;
  for (const auto& item : call.Get("a").Items()) arguments.push_back(FromTagged(item));
  return RunNative(self, handler, name, std::move(arguments));
}

}  // namespace detail

// ---------------------------------------------------------------------------
// The layer's interface

std::shared_ptr<Browser> CurrentBrowser() {
  return detail::t_currentBrowser;
}

std::wstring InternalOrigin() {
  return L"https://ui.kc.invalid";
}

bool Start(const Settings& settings) {
  auto& layer = detail::TheLayer();
  uint32_t code;
  if (plat::fault::Take("browser.Start", code)) {
    plat::SetLastError(code);
    return false;
  }
  // Held through backend->Start as well, which therefore must not wait for code that takes this
  // lock, such as Extensions or IsStarted.
  std::lock_guard<std::mutex> lock(layer.lock);
  if (layer.started || layer.stopping) {
    plat::SetLastError(kAlreadyInitialized);
    return false;
  }
  layer.settings = settings;
  layer.backend = settings.backend == Backend::Recording ? detail::MakeRecordingBackend()
                                                         : detail::MakeChromiumBackend();
  layer.ui.Start();
  layer.io.Start(2);
  if (!layer.backend->Start(layer.settings)) {
    // Saved first because the cleanup makes system calls that may change the last error.
    uint32_t error = plat::GetLastError();
    layer.io.Stop();
    layer.ui.Stop();
    layer.backend.reset();
    plat::SetLastError(error);
    return false;
  }
  layer.started = true;
  plat::SetLastError(0);
  return true;
}

void Stop() {
  auto& layer = detail::TheLayer();
  std::unique_ptr<detail::BackendImpl> backend;
  {
    std::lock_guard<std::mutex> lock(layer.lock);
    if (!layer.started || layer.ui.IsCurrent()) return;
    layer.started = false;
    layer.stopping = true;
    backend = std::move(layer.backend);
  }
  // Runs without the lock, since tasks that are still finishing may need it; meanwhile the
  // stopping flag makes Start fail. The backend goes first, while the UI and I/O threads can still
  // run tasks for it.
  backend->Stop();
  layer.ui.Stop();
  layer.io.Stop();
  std::lock_guard<std::mutex> lock(layer.lock);
  layer.extensions.clear();
  layer.stopping = false;
}

bool IsStarted() {
  auto& layer = detail::TheLayer();
  std::lock_guard<std::mutex> lock(layer.lock);
  return layer.started;
}

bool RegisterExtension(const std::wstring& name, const std::wstring& source,
                       std::shared_ptr<NativeHandler> handler) {
  auto& layer = detail::TheLayer();
  uint32_t code;
  if (plat::fault::Take("browser.RegisterExtension", code)) {
    plat::SetLastError(code);
    return false;
  }
  std::lock_guard<std::mutex> lock(layer.lock);
  if (!layer.started) {
    plat::SetLastError(kNotReady);
    return false;
  }
  if (name.empty() || source.empty() || !handler) {
    plat::SetLastError(plat::err::kInvalidParameter);
    return false;
  }
  for (const auto& e : layer.extensions) {
    if (e->name == name) {
      plat::SetLastError(plat::err::kInvalidParameter);
      return false;
    }
  }
  auto extension = std::make_shared<detail::Extension>();
  extension->name = name;
  // Extensions are only appended until Stop clears them, so the count gives a fresh id: e0, then
  // e1.
  extension->id = "e" + std::to_string(layer.extensions.size());
  extension->handler = std::move(handler);
  if (!detail::TransformExtension(source, extension->id, extension->script, extension->natives)) {
    plat::SetLastError(plat::err::kInvalidData);
    return false;
  }
  layer.extensions.push_back(std::move(extension));
  plat::SetLastError(0);
  return true;
}

bool CreateBrowser(const WindowInfo& window, std::shared_ptr<Client> client,
                   const std::wstring& url) {
  auto& layer = detail::TheLayer();
  uint32_t code;
  if (plat::fault::Take("browser.CreateBrowser", code)) {
    plat::SetLastError(code);
    return false;
  }
  detail::BackendImpl* backend;
  {
    std::lock_guard<std::mutex> lock(layer.lock);
    if (!layer.started) {
      plat::SetLastError(kNotReady);
      return false;
    }
    // The lock is released before the backend is called, because constructing a BrowserBase takes
    // it again through Extensions.
    backend = layer.backend.get();
  }
  if (!client) {
    plat::SetLastError(plat::err::kInvalidParameter);
    return false;
  }
  // The backend lives until Stop, which callers do not run at the same time.
  return backend->CreateBrowser(window, std::move(client), url);
}

}  // namespace plat::browser

namespace plat::test {
void WaitBrowserIdle() {
  auto& ui = plat::browser::detail::Ui();
  if (ui.IsCurrent()) return;
  // The empty task goes behind those already queued, so the return shows that they have run. Work
  // on the I/O threads is not waited for.
  ui.Call([] {});
}
}  // namespace plat::test
