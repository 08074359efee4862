// The embedded browser with Chromium:
//  1. the time to start the layer and open a window (from Start until the
//     window's page has loaded), and the start alone;
//  2. the round trip of a native call made by a page, measured in the page;
//  3. the delay of a script sent to a window, from ExecuteJavaScript until
//     the script begins to run in the page.
// Each is printed as the median of its samples.
//
//   bench_browser [samples (default 200)] [starts (default 5)]
//
// Runs in a machine folder of its own (a temporary folder).

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/browser/Browser.h"
#include "platform/core/Error.h"
#include "platform/core/Machine.h"

namespace {

using namespace plat::browser;
using Clock = std::chrono::steady_clock;

const char* kPage =
    "<!doctype html><html><head><title>bench</title></head><body>bench</body></html>";

const wchar_t* kExtension = LR"JS(
var bench = {};
(function () {
  bench.Echo = function (v) { native function Echo(); return Echo(v); };
  bench.Arrived = function (t) { native function Arrived(); return Arrived(t); };
  bench.Report = function (v) { native function Report(); return Report(v); };
})();
)JS";

struct State {
  std::mutex lock;
  std::condition_variable changed;
  int loads = 0;
  std::shared_ptr<Browser> browser;
  std::vector<double> arrivals;  // epoch milliseconds as the page saw them
  Value report;
  bool reported = false;

  template <class P>
  bool Wait(P p, int ms = 60000) {
    std::unique_lock<std::mutex> l(lock);
    return changed.wait_for(l, std::chrono::milliseconds(ms), p);
  }
};

class BenchClient : public Client, public LifeSpanHandler, public LoadHandler, public RequestHandler {
 public:
  explicit BenchClient(State& s) : m_state(s) {}
  LifeSpanHandler* GetLifeSpanHandler() override { return this; }
  LoadHandler* GetLoadHandler() override { return this; }
  RequestHandler* GetRequestHandler() override { return this; }
  void OnAfterCreated(const std::shared_ptr<Browser>& b) override {
    std::lock_guard<std::mutex> l(m_state.lock);
    m_state.browser = b;
    m_state.changed.notify_all();
  }
  void OnLoadEnd(const std::shared_ptr<Browser>&, int) override {
    std::lock_guard<std::mutex> l(m_state.lock);
    ++m_state.loads;
    m_state.changed.notify_all();
  }
  bool OnBeforeResourceLoad(const std::shared_ptr<Browser>&, const Request& request,
                            Response& response) override {
    if (request.url != InternalOrigin() + L"/bench.html") return false;
    response.body = kPage;
    response.mimeType = L"text/html";
    return true;
  }

 private:
  State& m_state;
};

class BenchNatives : public NativeHandler {
 public:
  explicit BenchNatives(State& s) : m_state(s) {}
  bool Execute(const std::wstring& name, const std::vector<Value>& args, Value& result,
               std::wstring&) override {
    if (name == L"Echo") {
      result = args.empty() ? Value() : args[0];
      return true;
    }
    std::lock_guard<std::mutex> l(m_state.lock);
    if (name == L"Arrived" && !args.empty()) m_state.arrivals.push_back(args[0].GetDouble());
    if (name == L"Report" && !args.empty()) {
      m_state.report = args[0];
      m_state.reported = true;
    }
    m_state.changed.notify_all();
    return true;
  }

 private:
  State& m_state;
};

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double EpochMs() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  int samples = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  int starts = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  std::string machine = (std::filesystem::temp_directory_path() / "kc-bench-browser-XXXXXX").string();
  if (!::mkdtemp(machine.data())) return 1;
  plat::test::UseMachineFolder(machine);

  State state;
  std::vector<double> startOnly, startAndOpen;
  std::vector<double> roundTrips, delays;
  for (int run = 0; run < starts; ++run) {
    {
      std::lock_guard<std::mutex> l(state.lock);
      state.loads = 0;
      state.browser.reset();
      state.arrivals.clear();
      state.reported = false;
    }
    auto t0 = Clock::now();
    if (!Start(Settings())) {
      std::fprintf(stderr, "bench_browser: the layer did not start (%u)\n", plat::GetLastError());
      return 1;
    }
    auto t1 = Clock::now();
    RegisterExtension(L"bench", kExtension, std::make_shared<BenchNatives>(state));
    CreateBrowser(WindowInfo(), std::make_shared<BenchClient>(state), InternalOrigin() + L"/bench.html");
    if (!state.Wait([&] { return state.loads > 0 && state.browser; })) {
      std::fprintf(stderr, "bench_browser: the window did not load\n");
      Stop();
      return 1;
    }
    auto t2 = Clock::now();
    startOnly.push_back(Ms(t1 - t0));
    startAndOpen.push_back(Ms(t2 - t0));

    if (run == 0) {
      auto frame = state.browser->GetMainFrame();
      // Native calls made and timed by the page.
      frame->ExecuteJavaScript(
          L"var times = []; for (var i = 0; i < " + std::to_wstring(samples) +
              L"; i++) { var t = performance.now(); bench.Echo(i); times.push(performance.now() - t); }"
              L" bench.Report(times);",
          L"bench:roundtrip", 1);
      state.Wait([&] { return state.reported; });
      {
        std::lock_guard<std::mutex> l(state.lock);
        for (size_t i = 0; i < state.report.GetArrayLength(); ++i)
          roundTrips.push_back(state.report.GetAt(i).GetDouble());
      }
      // Scripts sent one after the other, each waited for.
      for (int i = 0; i < samples; ++i) {
        double sent = EpochMs();
        frame->ExecuteJavaScript(L"bench.Arrived(performance.timeOrigin + performance.now());",
                                 L"bench:delay", 1);
        if (!state.Wait([&] { return state.arrivals.size() > static_cast<size_t>(i); })) break;
        std::lock_guard<std::mutex> l(state.lock);
        delays.push_back(state.arrivals[i] - sent);
      }
    }
    Stop();
  }
  std::filesystem::remove_all(machine);

  std::printf("browser (Chromium, headless)\n");
  std::printf("  start the layer:                      median %8.2f ms  (%zu starts)\n",
              Median(startOnly), startOnly.size());
  std::printf("  start the layer and open a window:    median %8.2f ms  (%zu starts)\n",
              Median(startAndOpen), startAndOpen.size());
  std::printf("  native call round trip, in the page:  median %8.3f ms  (%zu calls)\n",
              Median(roundTrips), roundTrips.size());
  std::printf("  delay of a script sent to a window:   median %8.3f ms  (%zu scripts)\n",
              Median(delays), delays.size());
  return 0;
}
