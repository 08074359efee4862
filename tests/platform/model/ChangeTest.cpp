// Change notifications of the machine model, in this process and across
// processes, and a writer and a reader in two processes.

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>

#include "platform/clock/Clock.h"
#include "platform/core/Error.h"
#include "platform/core/Machine.h"
#include "platform/cp/CodePage.h"
#include "platform/model/Model.h"
#include "tests/platform/model/ModelTestSupport.h"

namespace {

namespace model = plat::model;
using model::ChangeKind;
using modeltest::Fixture;

// Fixture of the tests below. Most of them call AddFixturePc first, so each starts from the same
// stored machine and can name its devices by the Fixture constants.
class ModelChanges : public kc::test::MachineTest {
 protected:
  // Runs `body` in a forked child and hands its return value back as the exit status. The child
  // leaves through _exit, so it never returns into the test runner and runs no exit handlers or
  // stream flushes inherited from the parent. A child ended by a signal gives -1, which no body's
  // result can be mistaken for, since an exit status is 0 to 255.
  static int InChild(const std::function<int()>& body) {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

// Collects the changes a subscription hands out.
class Collector {
 public:
  // Runs on the subscription's thread while the test polls from its own, so both vectors of
  // evidence, the changes and the thread ids, are touched only under m_lock.
  void operator()(const model::Change& c) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_changes.push_back(c);
    m_threads.insert(std::this_thread::get_id());
    m_cv.notify_all();
  }

  // Waits until `n` changes arrived.
  bool WaitFor(size_t n) {
    return kc::test::WaitUntil([&] {
      std::lock_guard<std::mutex> guard(m_lock);
      return m_changes.size() >= n;
    });
  }

  // Returns a copy, so the test can index it without the lock while further changes may still
  // arrive.
  std::vector<model::Change> Changes() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_changes;
  }
  std::set<std::thread::id> Threads() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_threads;
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_cv;
  std::vector<model::Change> m_changes;
  std::set<std::thread::id> m_threads;
};

// The callback keeps a reference to `c`, so the collector must outlive the subscription. Callers
// declare the collector first, which makes it the last of the two to be destroyed. They also
// subscribe after the fixture is stored and count from changes[0], so the fixture's own arrivals
// must not be delivered.
std::unique_ptr<model::Subscription> Listen(Collector& c) {
  // Starts as a failure, so the check passes only if Subscribe itself writes 0.
  uint32_t rc = 1;
  auto sub = model::Subscribe([&c](const model::Change& ch) { c(ch); }, &rc);
  EXPECT_EQ(rc, 0u);
  return sub;
}

// Runs all the steps first, then compares everything that arrived with the steps' expectations
// laid end to end. A step with an empty list adds nothing to the total, so a change it announced
// by mistake would break the count or shift what follows.
TEST_F(ModelChanges, EveryKindOfChangeIsAnnouncedInOrder) {
  ASSERT_EQ(plat::test::AddFixturePc(), 0u);
  Collector got;
  auto sub = Listen(got);
  ASSERT_TRUE(sub);
  const std::wstring lan = model::GuidText(Fixture::kLanGuid);
  const std::wstring mobile = model::GuidText(Fixture::kMobileGuid);
  const std::wstring wlan = model::GuidText(Fixture::kWlanGuid);

  // `what` only labels failures; `expected` holds kind and subject in the order of delivery.
  struct Step {
    const char* what;
    std::function<uint32_t()> act;
    std::vector<std::pair<ChangeKind, std::wstring>> expected;
  };
  model::WifiConnection conn;
  conn.interfaceGuid = Fixture::kWlanGuid;
  conn.profileName = L"HomeNet";
  // The order matters, as steps build on each other: the modem must be gone before it can arrive,
  // and "no change at all" is one only because the wired adapter was enabled a few steps before.
  // That adapter is disabled through its adapter GUID and enabled through its device, and both
  // ways must announce the same pair of subjects.
  const std::vector<Step> steps = {
      {"unplug the modem",
       [] { return model::SetGroupPresent(L"huawei", false); },
       {{ChangeKind::kDeviceRemoved, Fixture::kModem},
        {ChangeKind::kDeviceRemoved, Fixture::kPort},
        {ChangeKind::kDeviceRemoved, Fixture::kCard},
        {ChangeKind::kAdapterRemoved, mobile}}},
      {"plug it in",
       [] { return model::SetGroupPresent(L"huawei", true); },
       {{ChangeKind::kDeviceArrived, Fixture::kModem},
        {ChangeKind::kDeviceArrived, Fixture::kPort},
        {ChangeKind::kDeviceArrived, Fixture::kCard},
        {ChangeKind::kAdapterArrived, mobile}}},
      {"disable the wired adapter",
       [] { return model::SetAdapterEnabled(Fixture::kLanGuid, false); },
       {{ChangeKind::kDeviceDisabled, Fixture::kNic}, {ChangeKind::kAdapterChanged, lan}}},
      {"enable it",
       [] { return model::SetDeviceEnabled(Fixture::kNic, true); },
       {{ChangeKind::kDeviceEnabled, Fixture::kNic}, {ChangeKind::kAdapterChanged, lan}}},
      {"new address",
       [] {
         return model::SetAdapterAddresses(Fixture::kLanGuid, {{L"10.1.2.3", L"255.0.0.0", 0}}, {},
                                           {L"10.0.0.1"});
       },
       {{ChangeKind::kAddressChanged, lan}}},
      {"traffic is no change",
       [] { return model::AddAdapterTraffic(Fixture::kLanGuid, 10, 20); },
       {}},
      {"cable out",
       [] { return model::SetAdapterMedia(Fixture::kLanGuid, false); },
       {{ChangeKind::kAdapterChanged, lan}}},
      {"no change at all", [] { return model::SetDeviceEnabled(Fixture::kNic, true); }, {}},
      {"Wi-Fi connected",
       [&] { return model::SetWifiConnection(conn); },
       {{ChangeKind::kWifiInterfaceChanged, wlan}, {ChangeKind::kWifiConnectionChanged, wlan}}},
      {"scan result",
       [] { return model::ClearWifiNetworks(Fixture::kWlanGuid); },
       {{ChangeKind::kWifiNetworksChanged, wlan}}},
      {"eject",
       [] { return model::EjectDevice(Fixture::kCdrom); },
       {{ChangeKind::kDeviceRemoved, Fixture::kCdrom}}},
      {"a posted event",
       [] { return model::PostWifiEvent(Fixture::kWlanGuid, 8, 7, std::string("\x01\0\x02", 3)); },
       {{ChangeKind::kWifiEvent, wlan}}},
  };
  // Comes to 19 with the steps above: 4 + 4 + 2 + 2 + 1 + 0 + 1 + 0 + 2 + 1 + 1 + 1.
  size_t total = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    ASSERT_EQ(step.act(), 0u);
    total += step.expected.size();
  }
  ASSERT_TRUE(got.WaitFor(total));
  std::vector<model::Change> changes = got.Changes();
  ASSERT_EQ(changes.size(), total);
  // Runs on across the steps, so it is the position in the flat list of changes.
  size_t i = 0;
  for (const auto& step : steps) {
    for (const auto& e : step.expected) {
      SCOPED_TRACE(std::string(step.what) + " #" + std::to_string(i));
      EXPECT_EQ(changes[i].kind, e.first);
      EXPECT_EQ(changes[i].subject, e.second);
      if (i > 0) {
        // Sequence numbers have no gaps, which shows that the steps without expected changes did
        // not use one up either.
        EXPECT_EQ(changes[i].sequence, changes[i - 1].sequence + 1);
      }
      ++i;
    }
  }
  // The port's arrival names its interface; the event carries its record.
  EXPECT_EQ(changes[5].interfaces.size(), 1u);
  // Index 5 follows from the steps: 0 to 3 are the unplugging, 4 is the modem's arrival and 5 the
  // port's.
  EXPECT_EQ(changes[5].interfaces[0].interfaceClass, model::kInterfaceComPort);
  EXPECT_EQ(changes.back().source, 8u);
  EXPECT_EQ(changes.back().code, 7u);
  // The length is given because the data holds a zero byte; without it the string would end after
  // the first byte.
  EXPECT_EQ(changes.back().data, std::string("\x01\0\x02", 3));
  // Nothing was recorded after the posted event, so no late surplus change is still on its way.
  EXPECT_EQ(changes.back().sequence, model::LastChange());
  // On a thread of the layer, not the test's.
  EXPECT_EQ(got.Threads().size(), 1u);
  EXPECT_EQ(got.Threads().count(std::this_thread::get_id()), 0u);
}

// Ends a subscription while its callback sleeps. Destroying it must block until the callback
// returns, and nothing may be delivered afterwards.
TEST_F(ModelChanges, CancelWaitsForTheCallbackUnderWay) {
  ASSERT_EQ(plat::test::AddFixturePc(), 0u);
  std::mutex lock;
  std::condition_variable cv;
  bool started = false;
  std::atomic<bool> finished{false};
  std::atomic<int> calls{0};
  auto sub = model::Subscribe([&](const model::Change&) {
    ++calls;
    {
      // Released before the sleep. Were it held longer, the test could see `started` only once the
      // callback was nearly over, and there would be nothing left to wait for.
      std::lock_guard<std::mutex> guard(lock);
      started = true;
    }
    cv.notify_all();
    plat::clock::SleepFor(100000);  // 100 ms at the tests' scale
    finished = true;
  });
  ASSERT_TRUE(sub);
  ASSERT_EQ(model::SetDeviceEnabled(Fixture::kPort, false), 0u);
  ASSERT_TRUE(kc::test::WaitUntil([&] {
    std::lock_guard<std::mutex> guard(lock);
    return started;
  }));
  // The callback has started but still has its sleep ahead, so `finished` can be true on the next
  // line only if this call waited.
  sub.reset();
  EXPECT_TRUE(finished);
  Collector probe;  // the next change reached a subscription that is there
  auto probing = Listen(probe);
  ASSERT_EQ(model::SetDeviceEnabled(Fixture::kPort, true), 0u);
  ASSERT_TRUE(probe.WaitFor(1));
  // The probe has received the second change, so a count still at 1 means the ended subscription
  // was passed over, not that delivery was slow.
  EXPECT_EQ(calls, 1);
}

// Waiting for the callback under way, as a cancel from another thread does, would here make the
// thread wait for itself.
TEST_F(ModelChanges, ASubscriptionMayEndItselfFromItsCallback) {
  std::mutex lock;
  std::condition_variable cv;
  std::unique_ptr<model::Subscription> sub;
  int calls = 0;
  // `sub` is assigned before any device is added, so the callback finds it set when it resets it.
  // The body goes on using its captures after the reset, so the callable has to stay alive until
  // it returns.
  sub = model::Subscribe([&](const model::Change&) {
    std::lock_guard<std::mutex> guard(lock);
    ++calls;
    sub.reset();  // its own end, on its own thread: no wait, no more calls
    cv.notify_all();
  });
  ASSERT_TRUE(sub);
  ASSERT_EQ(model::AddDevice(model::MakeCdrom(L"USBSTOR\\CD\\1", L"CD")), 0u);
  ASSERT_TRUE(kc::test::WaitUntil([&] {
    std::lock_guard<std::mutex> guard(lock);
    return calls == 1;
  }));
  Collector probe;  // the next change reached a subscription that is there
  auto probing = Listen(probe);
  ASSERT_EQ(model::EjectDevice(L"USBSTOR\\CD\\1"), 0u);
  ASSERT_TRUE(probe.WaitFor(1));
  // `calls` and `sub` are written by the callback under this lock, so they are read under it too.
  std::lock_guard<std::mutex> guard(lock);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(sub);
}

TEST_F(ModelChanges, AChangeOfAnotherProcessArrives) {
  ASSERT_EQ(plat::test::AddFixturePc(), 0u);
  Collector got;
  auto sub = Listen(got);
  ASSERT_TRUE(sub);
  // The other process is a program of its own: forking this one while its
  // subscription thread runs would copy whatever that thread holds.
  EXPECT_EQ(kc::test::Run(kc::test::ShellQuote(std::string(KC_TEST_PROGRAM_DIR) + "/machinetool") +
                          " unplug " + kc::test::ShellQuote(plat::cp::Utf8(Fixture::kPort))),
            0);
  ASSERT_TRUE(got.WaitFor(1));
  auto changes = got.Changes();
  EXPECT_EQ(changes[0].kind, ChangeKind::kDeviceRemoved);
  EXPECT_EQ(changes[0].subject, Fixture::kPort);
}

// Reads answer from a snapshot that is kept while the store is unchanged:
// a change of another process, a fork, or a new store file must each be seen
// by the very next read, without waiting for any announcement.
TEST_F(ModelChanges, TheNextReadSeesWhatChangedSinceTheLastRead) {
  ASSERT_EQ(plat::test::AddFixturePc(), 0u);
  const std::string tool =
      kc::test::ShellQuote(std::string(KC_TEST_PROGRAM_DIR) + "/machinetool") + " ";
  const std::string port = kc::test::ShellQuote(plat::cp::Utf8(Fixture::kPort));
  // Asks the store anew at each call, with a fresh Device, so no earlier answer can leak into the
  // result.
  const auto present = [] {
    model::Device d;
    EXPECT_EQ(model::GetDevice(Fixture::kPort, d), 0u);
    return d.present;
  };

  // Another program unplugs and plugs the modem in again.
  ASSERT_TRUE(present());
  ASSERT_EQ(kc::test::Run(tool + "unplug " + port), 0);
  // Checked straight after the tool exits, with no WaitUntil: polling would hide a stale snapshot
  // that is refreshed a little later.
  EXPECT_FALSE(present());
  ASSERT_EQ(kc::test::Run(tool + "plug " + port), 0);
  EXPECT_TRUE(present());

  // A forked child reads through a connection of its own, not through the
  // parent's; the parent sees the child's change.
  ASSERT_EQ(InChild([] {
              // The exit code tells which step failed: 1 for the first read, 2 for the write, 3
              // for reading back the child's own write.
              model::Device d;
              if (model::GetDevice(Fixture::kPort, d) != 0 || !d.present) return 1;
              if (model::SetDevicePresent(Fixture::kPort, false) != 0) return 2;
              if (model::GetDevice(Fixture::kPort, d) != 0 || d.present) return 3;
              return 0;
            }),
            0);
  EXPECT_FALSE(present());

  // A new store file in the place of the one that was read.
  for (const char* name : {"model.db", "model.db-wal", "model.db-shm"})
    ::unlink(plat::machine::Path(name).c_str());
  // Unlinking leaves a file that is already open readable, so a reader that kept its old handle
  // would still find the fixture's devices. An empty list shows that Load noticed the replacement.
  model::State s;
  ASSERT_EQ(model::Load(s), 0u);
  EXPECT_TRUE(s.devices.empty());
}

TEST_F(ModelChanges, AForkedChildMayUseTheModelWhileASubscriptionRuns) {
#if defined(__SANITIZE_ADDRESS__)
  // This toolchain's AddressSanitizer keeps its allocator's locks across
  // fork(): a child may hang on an allocation another thread was making.
  GTEST_SKIP() << "fork() of a threaded process under AddressSanitizer";
#endif
  ASSERT_EQ(plat::test::AddFixturePc(), 0u);
  Collector got;
  auto sub = Listen(got);
  ASSERT_TRUE(sub);
  // The subscription thread reads the store all the time; children forked
  // meanwhile must never inherit the store half-used.
  for (int i = 0; i < 20; ++i) {
    // The fixture's port starts out present, so even rounds remove it and odd rounds bring it
    // back. Each of the 20 children thus makes a real change, the first a removal and the last,
    // round 19, an arrival.
    bool present = i % 2 == 1;
    ASSERT_EQ(InChild([present] {
                return static_cast<int>(model::SetDevicePresent(Fixture::kPort, present));
              }),
              0)
        << i;
  }
  ASSERT_TRUE(got.WaitFor(20));
  auto changes = got.Changes();
  EXPECT_EQ(changes[0].kind, ChangeKind::kDeviceRemoved);
  EXPECT_EQ(changes[19].kind, ChangeKind::kDeviceArrived);
}

TEST_F(ModelChanges, MachineToolSeesTheChangesOfThisProcess) {
  ASSERT_EQ(plat::test::AddFixturePc(), 0u);
  // `watch 2` ends after two changes; `timeout` ends a tool that never sees them, so the reads
  // below cannot hang for good. Error output is merged in, so a message from the tool shows up in
  // the comparison.
  std::string command = "timeout 60 " +
                        kc::test::ShellQuote(std::string(KC_TEST_PROGRAM_DIR) + "/machinetool") +
                        " watch 2 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_TRUE(pipe);
  char line[512];
  // The tool's first line is awaited before anything is changed, since a change made before it
  // listens could be missed.
  ASSERT_TRUE(std::fgets(line, sizeof line, pipe));
  EXPECT_EQ(std::string(line), "watching\n");
  ASSERT_EQ(model::SetDeviceEnabled(Fixture::kPort, false), 0u);
  ASSERT_EQ(model::SetDeviceEnabled(Fixture::kPort, true), 0u);
  // Reads until the tool closes its end of the pipe, that is until it exits.
  std::string out;
  while (std::fgets(line, sizeof line, pipe)) out += line;
  EXPECT_EQ(::pclose(pipe), 0);
  std::string port = plat::cp::Utf8(Fixture::kPort);
  uint64_t last = model::LastChange();
  // Disabling and enabling were the last two changes, so their numbers are last - 1 and last.
  EXPECT_EQ(out, std::to_string(last - 1) + "\tDeviceDisabled\t" + port + "\n" +
                     std::to_string(last) + "\tDeviceEnabled\t" + port + "\n");
}

// A child process edits the store while this one keeps loading it. Devices come and go in pairs
// within a single Edit, so an odd number of them in a loaded state would be half a change.
TEST_F(ModelChanges, ReaderSeesWholeChangesOfAWriterProcess) {
  ASSERT_EQ(plat::test::AddFixturePc(), 0u);
  constexpr int kRounds = 40;
  pid_t pid = ::fork();
  if (pid == 0) {
    // Adds and removes pairs of devices, each pair in one change.
    for (int i = 0; i < kRounds; ++i) {
      std::wstring a = L"USBSTOR\\PAIR\\A" + std::to_wstring(i);
      std::wstring b = L"USBSTOR\\PAIR\\B" + std::to_wstring(i);
      uint32_t rc = model::Edit([&](model::State& s) {
        // Every third round takes away the pair added last. Two adding rounds come before each
        // removal, so the fixture's own devices are never reached.
        if (i % 3 == 2) {
          s.devices.resize(s.devices.size() - 2);
        } else {
          s.devices.push_back(model::MakeCdrom(a, L"A"));
          s.devices.push_back(model::MakeCdrom(b, L"B"));
        }
        return plat::err::kSuccess;
      });
      if (rc != 0) ::_exit(10);
    }
    ::_exit(0);
  }
  int reads = 0, bad = 0;
  for (;;) {
    model::State s;
    ASSERT_EQ(model::Load(s), 0u);
    ++reads;
    size_t pairs = 0;
    for (const auto& d : s.devices) pairs += d.instanceId.find(L"\\PAIR\\") != std::wstring::npos;
    if (pairs % 2 != 0) ++bad;
    int status = 0;
    // WNOHANG returns 0 while the writer runs, so reading goes on until it exits, and at least one
    // read is made even if it finishes at once.
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      ASSERT_TRUE(WIFEXITED(status));
      ASSERT_EQ(WEXITSTATUS(status), 0);
      break;
    }
  }
  EXPECT_EQ(bad, 0) << "of " << reads << " reads";
  model::State s;
  ASSERT_EQ(model::Load(s), 0u);
  // Of 40 rounds 13 remove a pair (i = 2, 5, ... 38) and 27 add one, which leaves 40 - 2 * 13 = 14
  // pairs. With the fixture's 7 devices that makes 35.
  EXPECT_EQ(s.devices.size(), 7u + 2 * (kRounds - 2 * (kRounds / 3)));
}

// Holds the callback at its first change while the log overflows. The subscriber must then get one
// kResync in place of what was dropped, and go on to the newest change.
TEST_F(ModelChanges, ASubscriberLeftBehindIsToldToReadAgain) {
  std::mutex lock;
  std::condition_variable cv;
  bool open = false;
  std::vector<model::Change> got;
  auto sub = model::Subscribe([&](const model::Change& c) {
    std::unique_lock<std::mutex> guard(lock);
    // The wait gives up the lock, so the test can still set `open` while the callback is stuck
    // here.
    cv.wait(guard, [&] { return open; });
    got.push_back(c);
    cv.notify_all();
  });
  ASSERT_TRUE(sub);
  const plat::Guid itf = modeltest::G(L"{00000000-0000-0000-0000-0000000000F1}");
  // More changes than the log keeps, while the subscriber is held up.
  constexpr int kEvents = 1400;
  for (int i = 0; i < kEvents; ++i) ASSERT_EQ(model::PostWifiEvent(itf, 8, i, ""), 0u);
  {
    std::lock_guard<std::mutex> guard(lock);
    open = true;
  }
  cv.notify_all();
  ASSERT_TRUE(kc::test::WaitUntil([&] {
    std::lock_guard<std::mutex> guard(lock);
    // No fixture is stored in this test, so the posted events are the store's first changes and
    // the last of them has the number kEvents.
    return !got.empty() && got.back().sequence == static_cast<uint64_t>(kEvents);
  }));
  std::lock_guard<std::mutex> guard(lock);
  size_t resyncs = 0;
  for (size_t i = 1; i < got.size(); ++i) {
    if (got[i].kind == ChangeKind::kResync) ++resyncs;
    // Only rising, not consecutive as elsewhere: the numbers jump where changes were dropped.
    EXPECT_GT(got[i].sequence, got[i - 1].sequence);
  }
  EXPECT_EQ(resyncs, 1u);
  // Fewer deliveries than events confirms that the log really overflowed and the resync stood for
  // a loss.
  EXPECT_LT(got.size(), static_cast<size_t>(kEvents));
}

}  // namespace
