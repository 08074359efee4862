/*
 * Exercises the mobile broadband layer against a simulated scene of interfaces. The fixture adds
 * one interface and creates both managers; a test then scripts outcomes, changes the scene or arms
 * faults, makes requests through the layer's objects, and reads back what arrived. Requests return
 * at once with an id, and their completions reach the advised sinks later on the provider thread,
 * so Recorder stores events under a lock and tests wait before they look. The scene is shared
 * between processes, which the forking tests use. Arrival of the fixture's own interface is still
 * queued when a test begins.
 */
#include "platform/mbn/Mbn.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "platform/clock/Clock.h"
#include "platform/core/Error.h"
#include "platform/core/Fault.h"
#include "platform/core/Machine.h"
#include "platform/model/Model.h"
#include "tests/support/Support.h"

namespace mbn = plat::mbn;

namespace {

// Written with capital letters; the scene test looks it up in small ones and expects this spelling
// back.
const wchar_t* const kId = L"{0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9}";
const wchar_t* const kOtherId = L"{11111111-2222-4333-8444-555555555555}";

// A complete interface in which only the id varies, so two samples differ in nothing else unless a
// test changes them.
mbn::SimInterface Sample(const std::wstring& id = kId) {
  mbn::SimInterface itf;
  itf.id = id;
  itf.caps.manufacturer = L"Generic";
  itf.caps.model = L"GM-3G";
  itf.caps.deviceID = L"356938035643809";
  itf.caps.firmwareInfo = L"11.608";
  itf.caps.dataClass = 0x3F;
  // A line break, a tab and a backslash check that the stored scene returns such text unchanged.
  itf.caps.customDataClass = L"line\nbreak\ttab\\slash";
  itf.subscriberID = L"262011234567890";
  itf.simIccID = L"89014103211118510720";
  itf.telephoneNumbers = {L"+491701234567", L"+491707654321"};
  // The first provider is the home network the interface starts on. The second is merely visible,
  // which makes it the target for a manual registration.
  itf.visibleProviders = {
      {L"26201", mbn::kProviderStateHome | mbn::kProviderStateVisible, L"Example Net", 0x3F},
      {L"26202", mbn::kProviderStateVisible, L"Other \u00c4 Net", 0x3}};
  itf.providerID = L"26201";
  itf.providerName = L"Example Net";
  return itf;
}

// Waits that are meant to succeed end when what they wait for happened
// (kc::test::WaitUntil); WaitMbnIdle counts real milliseconds, and its bound
// too only ends a test that hangs.
constexpr uint64_t kIdleMs = 60000;
using kc::test::WaitUntil;

// Waits for a forked child to end; kills it when it hangs. Its exit code, or
// -1 when it hung or did not exit.
int WaitForChild(pid_t child) {
  int status = 0;
  pid_t done = 0;
  // With WNOHANG waitpid answers 0 while the child runs. Its pid or -1 ends the wait, and the -1
  // of an error is sorted out below.
  if (!WaitUntil([&] { return (done = ::waitpid(child, &status, WNOHANG)) != 0; },
                 "the child process")) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    // The child has been killed and reaped by now, so no zombie is left behind.
    return -1;
  }
  // A child ended by a signal has no exit code and also counts as -1, which none of the codes 0 to
  // 255 can be mistaken for.
  if (done != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// One event a sink received.
struct Event {
  // The short tag that Recorder's callback passes to Add, such as "ConnectComplete"; Count and
  // WaitFor match it exactly.
  std::string name;
  std::wstring id;
  // Stays 0 for events that do not answer a request.
  uint32_t requestID = 0;
  // The result for a completion. For "StateChange" it is the activation state that was read in the
  // callback.
  int32_t status = 0;
  // The thread the callback ran on, by which a test can tell that it was not its own.
  std::thread::id thread;
};

// A sink of every event interface that records what it receives.
class Recorder : public mbn::IMbnConnectionEvents,
                 public mbn::IMbnConnectionManagerEvents,
                 public mbn::IMbnInterfaceEvents,
                 public mbn::IMbnConnectionContextEvents,
                 public mbn::IMbnRadioEvents,
                 public mbn::IMbnRegistrationEvents {
 public:
  // Returns a copy, so a test can walk through it while the provider thread appends more. Two
  // calls may give different lists.
  std::vector<Event> Events() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_events;
  }
  // Adds the result of each comparison, which counts as 0 or 1.
  size_t Count(const std::string& name) {
    size_t n = 0;
    for (const auto& e : Events()) n += e.name == name;
    return n;
  }
  // Counts from the construction of the sink, not from this call: to wait for a second completion,
  // pass 2. More events than asked for also end the wait.
  bool WaitFor(const std::string& name, size_t count = 1) {
    return WaitUntil([&] { return Count(name) >= count; });
  }

  int32_t OnConnectComplete(const mbn::ConnectionPtr& c, uint32_t r, int32_t s) override {
    return Add("ConnectComplete", Id(c), r, s);
  }
  int32_t OnDisconnectComplete(const mbn::ConnectionPtr& c, uint32_t r, int32_t s) override {
    return Add("DisconnectComplete", Id(c), r, s);
  }
  int32_t OnConnectStateChange(const mbn::ConnectionPtr& c) override {
    // Left at -1 when the call below does not set it, so a failed read shows up in the recorded
    // status.
    int state = -1;
    std::wstring name;
    // Called before Add takes m_lock, so the recorder holds no lock of its own while it is inside
    // the layer. The state is the one at the time of the callback, which may be later than the
    // change it announces.
    c->GetConnectionState(state, name);  // a sink may call the layer
    return Add("StateChange", Id(c), 0, state);
  }
  int32_t OnVoiceCallStateChange(const mbn::ConnectionPtr& c) override {
    return Add("Voice", Id(c), 0, 0);
  }
  int32_t OnConnectionArrival(const mbn::ConnectionPtr& c) override {
    return Add("Arrival", Id(c), 0, 0);
  }
  int32_t OnConnectionRemoval(const mbn::ConnectionPtr& c) override {
    return Add("Removal", Id(c), 0, 0);
  }
  int32_t OnInterfaceCapabilityAvailable(const mbn::InterfacePtr& i) override {
    return Add("Caps", Id(i), 0, 0);
  }
  int32_t OnSubscriberInformationChange(const mbn::InterfacePtr& i) override {
    return Add("Subscriber", Id(i), 0, 0);
  }
  int32_t OnReadyStateChange(const mbn::InterfacePtr& i) override {
    return Add("Ready", Id(i), 0, 0);
  }
  int32_t OnEmergencyModeChange(const mbn::InterfacePtr& i) override {
    return Add("Emergency", Id(i), 0, 0);
  }
  int32_t OnHomeProviderAvailable(const mbn::InterfacePtr& i) override {
    return Add("Home", Id(i), 0, 0);
  }
  int32_t OnPreferredProvidersChange(const mbn::InterfacePtr& i) override {
    return Add("Preferred", Id(i), 0, 0);
  }
  int32_t OnSetPreferredProvidersComplete(const mbn::InterfacePtr& i, uint32_t r,
                                          int32_t s) override {
    return Add("SetPreferredProvidersComplete", Id(i), r, s);
  }
  int32_t OnScanNetworkComplete(const mbn::InterfacePtr& i, uint32_t r, int32_t s) override {
    return Add("ScanNetworkComplete", Id(i), r, s);
  }
  int32_t OnProvisionedContextListChange(const mbn::InterfacePtr& i) override {
    return Add("ContextList", Id(i), 0, 0);
  }
  int32_t OnSetProvisionedContextComplete(const mbn::InterfacePtr& i, uint32_t r,
                                          int32_t s) override {
    return Add("SetProvisionedContextComplete", Id(i), r, s);
  }
  int32_t OnRadioStateChange(const mbn::InterfacePtr& i) override {
    return Add("Radio", Id(i), 0, 0);
  }
  int32_t OnSetSoftwareRadioStateComplete(const mbn::InterfacePtr& i, uint32_t r,
                                          int32_t s) override {
    return Add("SetSoftwareRadioStateComplete", Id(i), r, s);
  }
  int32_t OnRegisterModeAvailable(const mbn::RegistrationPtr& g) override {
    return Add("ModeAvailable", Id(g), 0, 0);
  }
  int32_t OnRegisterStateChange(const mbn::RegistrationPtr& g) override {
    return Add("RegisterState", Id(g), 0, 0);
  }
  int32_t OnPacketServiceStateChange(const mbn::RegistrationPtr& g) override {
    return Add("PacketService", Id(g), 0, 0);
  }
  int32_t OnSetRegisterModeComplete(const mbn::RegistrationPtr& g, uint32_t r, int32_t s) override {
    return Add("SetRegisterModeComplete", Id(g), r, s);
  }

 private:
  // One template serves connections, interfaces and registrations, as each of them has
  // GetInterfaceID. A null object gives an empty id instead of a crash.
  template <class T>
  static std::wstring Id(const std::shared_ptr<T>& object) {
    std::wstring id;
    if (object) object->GetInterfaceID(id);
    return id;
  }
  // The one place that writes m_events. It runs on the thread that delivers the event, so the
  // recorded thread id is that of the caller.
  int32_t Add(const std::string& name, const std::wstring& id, uint32_t r, int32_t s) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_events.push_back(Event{name, id, r, s, std::this_thread::get_id()});
    return mbn::kOk;
  }
  // Guards m_events, which the provider thread writes and the test thread reads.
  std::mutex m_lock;
  std::vector<Event> m_events;
};

// Gives each test one interface with the id kId and both managers, ready to use.
class MbnTest : public kc::test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    m_itf = Sample();
    // This queues an arrival event for the provider thread. Tests that count arrivals or fork wait
    // for idle first.
    ASSERT_EQ(0u, plat::test::AddMbnInterface(m_itf));
    ASSERT_EQ(mbn::kOk, mbn::CreateInterfaceManager(m_manager));
    ASSERT_EQ(mbn::kOk, mbn::CreateConnectionManager(m_connections));
  }
  void TearDown() override {
    // The provider is reset before the base class takes its part down, the reverse of the order in
    // SetUp.
    plat::test::ResetMbn();
    MachineTest::TearDown();
  }

  // A failure is only noted and a null pointer returned, so Conn and Reg, which call through the
  // result, need an id that exists.
  mbn::InterfacePtr Itf(const std::wstring& id = kId) {
    mbn::InterfacePtr itf;
    EXPECT_EQ(mbn::kOk, m_manager->GetInterface(id, itf));
    return itf;
  }
  mbn::ConnectionPtr Conn(const std::wstring& id = kId) {
    mbn::ConnectionPtr c;
    EXPECT_EQ(mbn::kOk, Itf(id)->GetConnection(c));
    return c;
  }
  mbn::RegistrationPtr Reg(const std::wstring& id = kId) {
    mbn::RegistrationPtr r;
    EXPECT_EQ(mbn::kOk, Itf(id)->GetRegistration(r));
    return r;
  }

  // The test's own copy of the added interface. Changing it has no effect on the scene until it is
  // passed to UpdateMbnInterface.
  mbn::SimInterface m_itf;
  std::shared_ptr<mbn::IMbnInterfaceManager> m_manager;
  std::shared_ptr<mbn::IMbnConnectionManager> m_connections;
};

// ---------------------------------------------------------------- scene

TEST_F(MbnTest, SceneKeepsEveryFieldInAnOwnerOnlyFile) {
  mbn::SimInterface read;
  // The id in small letters finds the interface: ids are compared without regard to case.
  ASSERT_EQ(0u, plat::test::GetMbnInterface(L"{0a1b2c3d-4e5f-4061-8293-a4b5c6d7e8f9}", read));
  EXPECT_EQ(kId, read.id);
  EXPECT_EQ(m_itf.caps.customDataClass, read.caps.customDataClass);
  EXPECT_EQ(m_itf.caps.dataClass, read.caps.dataClass);
  EXPECT_EQ(m_itf.telephoneNumbers, read.telephoneNumbers);
  ASSERT_EQ(2u, read.visibleProviders.size());
  EXPECT_EQ(L"Other \u00c4 Net", read.visibleProviders[1].providerName);
  EXPECT_EQ(mbn::kProviderStateVisible, read.visibleProviders[1].providerState);
  EXPECT_EQ(0600u, kc::test::FileMode(plat::machine::Path("mbn.db")));

  // The interface is an adapter of the machine model.
  plat::model::Adapter adapter;
  plat::Guid guid{};
  // The model is keyed by the binary GUID, so the text id has to be parsed first.
  ASSERT_TRUE(plat::model::ParseGuid(kId, guid));
  ASSERT_EQ(0u, plat::model::GetAdapter(guid, adapter));
  EXPECT_EQ(plat::model::kIfMobileBroadband, adapter.ifType);

  mbn::SimInterface again = Sample();
  // The scene already holds this id from SetUp, so a second add is refused.
  EXPECT_EQ(plat::err::kAlreadyExists, plat::test::AddMbnInterface(again));
  mbn::SimInterface bad = Sample(L"not a guid");
  EXPECT_EQ(plat::err::kInvalidParameter, plat::test::AddMbnInterface(bad));
  mbn::SimInterface fresh = Sample(L"");
  // The false leaves the adapter out of the machine model, which the kFileNotFound below confirms.
  ASSERT_EQ(0u, plat::test::AddMbnInterface(fresh, false));
  // The call writes the id back into the argument: 32 hex digits, 4 hyphens and 2 braces make 38
  // characters.
  EXPECT_EQ(38u, fresh.id.size());
  EXPECT_EQ(plat::err::kFileNotFound, plat::model::GetAdapter(
                                          [&] {
                                            plat::Guid g{};
                                            plat::model::ParseGuid(fresh.id, g);
                                            return g;
                                          }(),
                                          adapter));
}

// Forks. This toolchain's AddressSanitizer does not make its allocator safe
// across fork(): a child forked while another thread of the process is
// allocating may hang. So, but for the test of random moments (skipped under
// it), a test forks only while the provider thread holds nothing (idle, or
// parked in a callback), and every child is waited for with a bound.

TEST_F(MbnTest, SceneSetUpByAnotherProcessIsSeen) {
  ASSERT_TRUE(plat::test::WaitMbnIdle(kIdleMs));  // the fixture's arrival is out
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child reports through its exit code, since a failed EXPECT in it would not reach the
  // parent. It leaves with _exit, which skips the exit handlers and buffers inherited from the
  // parent.
  if (child == 0) {
    mbn::SimInterface changed = Sample();
    changed.caps.model = L"From child";
    changed.registerState = mbn::kRegisterStateRoaming;
    int rc = plat::test::UpdateMbnInterface(changed) == 0 ? 0 : 1;
    ::_exit(rc);
  }
  // The child has ended before the parent reads, so its change is complete. The parent then sees
  // it without any call to reload.
  ASSERT_EQ(0, WaitForChild(child));
  mbn::InterfaceCaps caps;
  ASSERT_EQ(mbn::kOk, Itf()->GetInterfaceCapability(caps));
  EXPECT_EQ(L"From child", caps.model);
  int state = 0;
  ASSERT_EQ(mbn::kOk, Reg()->GetRegisterState(state));
  EXPECT_EQ(mbn::kRegisterStateRoaming, state);
}

#ifndef __SANITIZE_THREAD__  // ThreadSanitizer does not let a forked child start threads

// A recorder that holds the provider thread inside the scan completion of
// request kHold until it is released.
class HoldingSink : public Recorder {
 public:
  // Outside the ids 1 to 5 that the test posts behind it, so only the first completion is held.
  static constexpr uint32_t kHold = 1000;

  int32_t OnScanNetworkComplete(const mbn::InterfacePtr& i, uint32_t r, int32_t s) override {
    if (r == kHold) {
      std::unique_lock<std::mutex> lock(m_gate);
      m_entered = true;
      m_changed.notify_all();
      // The wait gives m_gate up, so WaitEntered and Release can take it while the provider thread
      // is parked. The predicate covers a Release that came first.
      m_changed.wait(lock, [&] { return m_open; });
    }
    // Recorded only after the release: while the thread is held the sink has no such event yet.
    return Recorder::OnScanNetworkComplete(i, r, s);
  }
  // Once this returns true the provider thread is inside the callback and stays there until
  // Release.
  bool WaitEntered() {
    return WaitUntil([&] {
      std::lock_guard<std::mutex> lock(m_gate);
      return m_entered;
    });
  }
  // The flag is set under the lock so that the waiting thread cannot miss it. Calling this again
  // does no harm, as the gate stays open.
  void Release() {
    {
      std::lock_guard<std::mutex> lock(m_gate);
      m_open = true;
    }
    m_changed.notify_all();
  }

 private:
  // Guards m_entered and m_open. It is separate from the recorder's own lock, so Events() can be
  // called while the callback is held.
  std::mutex m_gate;
  std::condition_variable m_changed;
  bool m_entered = false;
  bool m_open = false;
};

// What a forked child does with the provider it inherited. It is idle at
// once (the callback under way at the fork is the parent's); it has a
// provider thread of its own that delivers the child's events and the
// completions of its requests; it never delivers what the parent had queued
// (`inherited` is the child's copy of the parent's sink). The exit code: 0,
// or the bit of what failed.
int UseTheProviderInTheChild(Recorder& inherited) {
  // Taken first, to be compared at the end. The parent's thread is parked before it records, so
  // the inherited m_lock was not held at the fork and can be taken here.
  const size_t before = inherited.Events().size();
  if (!plat::test::WaitMbnIdle(kIdleMs)) return 1;
  std::shared_ptr<mbn::IMbnConnectionManager> connections;
  auto mine = std::make_shared<Recorder>();
  uint32_t cookie = 0;
  // Both kinds of event go to the same recorder. The second cookie overwrites the first, which is
  // fine as neither is given back.
  if (mbn::CreateConnectionManager(connections) != mbn::kOk ||
      connections->AdviseConnectionManagerEvents(mine, cookie) != mbn::kOk ||
      connections->AdviseConnectionEvents(mine, cookie) != mbn::kOk)
    return 2;
  // An interface of the child's own, so that its events and requests are kept apart from those the
  // parent has under way on kId.
  mbn::SimInterface other = Sample(L"");
  if (plat::test::AddMbnInterface(other, false) != 0) return 2;
  // Adding the interface announces it, so an arrival proves that a provider thread runs in the
  // child.
  if (!mine->WaitFor("Arrival")) return 4;
  std::shared_ptr<mbn::IMbnInterfaceManager> manager;
  mbn::InterfacePtr itf;
  mbn::ConnectionPtr connection;
  uint32_t request = 0;
  if (mbn::CreateInterfaceManager(manager) != mbn::kOk ||
      manager->GetInterface(other.id, itf) != mbn::kOk ||
      itf->GetConnection(connection) != mbn::kOk ||
      connection->Connect(mbn::kConnectionModeProfile, L"Child", request) != mbn::kOk)
    return 8;
  // Each step has a code of its own, and the first failure returns: 16, for example, means that
  // Connect was accepted but its completion did not arrive.
  if (!mine->WaitFor("ConnectComplete")) return 16;
  if (!plat::test::WaitMbnIdle(kIdleMs)) return 32;
  // Checked after the child's provider has gone idle, when anything it had taken over from the
  // parent's queue would have been delivered.
  if (inherited.Events().size() != before) return 64;
  return 0;
}

TEST_F(MbnTest, AForkedChildUsesTheProviderWhileTheParentsThreadIsBusy) {
  auto sink = std::make_shared<HoldingSink>();
  uint32_t cookie = 0;
  ASSERT_EQ(mbn::kOk, m_manager->AdviseInterfaceEvents(sink, cookie));
  // Every way out of the test opens the gate: the provider thread is never
  // left held.
  struct Opener {
    // Runs on the early return of a failed ASSERT as well. Without it the provider thread would
    // wait on in the callback. The object is declared after the sink, so it is destroyed while the
    // sink still exists.
    HoldingSink& sink;
    ~Opener() { sink.Release(); }
  } opener{*sink};

  // The provider thread is busy in a callback, with completions due behind
  // it: the child inherits the busy provider (its lock, its queue, its
  // thread's object) but not the thread.
  using mbn::Completion;
  // Posted before the other five, so they are queued up behind it when the callback blocks.
  ASSERT_EQ(0u,
            plat::test::PostMbnCompletion(kId, Completion::kScanNetwork, HoldingSink::kHold, 0));
  for (uint32_t i = 1; i <= 5; ++i)
    ASSERT_EQ(0u, plat::test::PostMbnCompletion(kId, Completion::kScanNetwork, i, 0));
  // The fork must not come earlier: only now is the thread known to be parked in the callback,
  // where it is not allocating.
  ASSERT_TRUE(sink->WaitEntered());
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(UseTheProviderInTheChild(*sink));
  EXPECT_EQ(0, WaitForChild(child));

  // The parent's provider goes on: the held completion and those behind it
  // arrive here, in their order.
  sink->Release();
  // The held completion and the five behind it make six.
  ASSERT_TRUE(sink->WaitFor("ScanNetworkComplete", 6));
  std::vector<uint32_t> ids;
  for (const auto& e : sink->Events()) ids.push_back(e.requestID);
  EXPECT_EQ((std::vector<uint32_t>{HoldingSink::kHold, 1, 2, 3, 4, 5}), ids);
  std::vector<mbn::SimInterface> all;
  ASSERT_EQ(0u, plat::test::ListMbnInterfaces(all));
  EXPECT_EQ(2u, all.size());  // the child's interface is in the shared scene
}

TEST_F(MbnTest, AForkAtAnyMomentOfTheProviderThreadLeavesTheChildAWorkingProvider) {
#if defined(__SANITIZE_ADDRESS__)
  // The fork falls at random moments of the provider thread, which may be
  // allocating: see above.
  GTEST_SKIP() << "fork() at random moments of another thread under AddressSanitizer";
#endif
  auto sink = std::make_shared<Recorder>();
  uint32_t cookie = 0;
  ASSERT_EQ(mbn::kOk, m_manager->AdviseInterfaceEvents(sink, cookie));
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    // Keep the provider thread cycling while the process forks.
    for (uint32_t i = 0; i < 20; ++i)
      ASSERT_EQ(0u, plat::test::PostMbnCompletion(kId, mbn::Completion::kScanNetwork, i, 0, i));
    // Forked on purpose without waiting for idle, so the provider thread may be anywhere in its
    // work.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Adding an interface announces it: the child's own provider thread.
      mbn::SimInterface other = Sample(L"");
      // The bits combine: 1 for a failed add, 2 for a provider that did not become idle, 3 for
      // both.
      int rc = plat::test::AddMbnInterface(other, false) == 0 ? 0 : 1;
      rc |= plat::test::WaitMbnIdle(kIdleMs) ? 0 : 2;
      ::_exit(rc);
    }
    // Each child is finished before the next round, so at most one runs at a time and a failure is
    // tied to its round.
    ASSERT_EQ(0, WaitForChild(child));
  }
  std::vector<mbn::SimInterface> all;
  ASSERT_EQ(0u, plat::test::ListMbnInterfaces(all));
  // The fixture's interface and one from each of the 20 children.
  EXPECT_EQ(21u, all.size());
}
#endif

// ---------------------------------------------------------------- objects

TEST_F(MbnTest, InterfacesAreListedAndFoundById) {
  mbn::SimInterface second = Sample(kOtherId);
  second.caps.model = L"Second";
  ASSERT_EQ(0u, plat::test::AddMbnInterface(second));
  std::vector<mbn::InterfacePtr> list;
  ASSERT_EQ(mbn::kOk, m_manager->GetInterfaces(list));
  ASSERT_EQ(2u, list.size());
  std::wstring id;
  // The list keeps the order of addition: the fixture's interface first, then the second one.
  ASSERT_EQ(mbn::kOk, list[0]->GetInterfaceID(id));
  EXPECT_EQ(kId, id);
  ASSERT_EQ(mbn::kOk, list[1]->GetInterfaceID(id));
  EXPECT_EQ(kOtherId, id);

  mbn::InterfacePtr itf;
  ASSERT_EQ(mbn::kOk, m_manager->GetInterface(L"{11111111-2222-4333-8444-555555555555}", itf));
  mbn::InterfaceCaps caps;
  ASSERT_EQ(mbn::kOk, itf->GetInterfaceCapability(caps));
  EXPECT_EQ(L"Second", caps.model);
  EXPECT_EQ(L"Generic", caps.manufacturer);
  // The id is well formed but belongs to no interface, which gives a different code from a stopped
  // service.
  EXPECT_EQ(mbn::kElementNotFound,
            m_manager->GetInterface(L"{99999999-2222-4333-8444-555555555555}", itf));

  std::shared_ptr<mbn::IMbnSubscriberInformation> info;
  ASSERT_EQ(mbn::kOk, Itf()->GetSubscriberInformation(info));
  std::wstring text;
  std::vector<std::wstring> numbers;
  EXPECT_EQ(mbn::kOk, info->GetSubscriberID(text));
  EXPECT_EQ(L"262011234567890", text);
  EXPECT_EQ(mbn::kOk, info->GetSimIccID(text));
  EXPECT_EQ(L"89014103211118510720", text);
  EXPECT_EQ(mbn::kOk, info->GetTelephoneNumbers(numbers));
  EXPECT_EQ(m_itf.telephoneNumbers, numbers);

  std::vector<mbn::Provider> providers;
  ASSERT_EQ(mbn::kOk, Itf()->GetVisibleProviders(providers));
  ASSERT_EQ(2u, providers.size());
  EXPECT_EQ(L"26202", providers[1].providerID);
}

TEST_F(MbnTest, AGoneInterfaceAndAStoppedServiceAnswerTheirCodes) {
  // All three objects are fetched while everything works, and then used after the service stops
  // and after the interface is gone. They hold no answer of their own: each call looks at the
  // present state.
  mbn::InterfacePtr itf = Itf();
  mbn::ConnectionPtr connection = Conn();
  mbn::RegistrationPtr registration = Reg();
  uint32_t request = 0;
  int state = 0;
  std::wstring text;

  ASSERT_EQ(0u, plat::test::SetMbnServiceRunning(false));
  std::vector<mbn::InterfacePtr> list;
  EXPECT_EQ(mbn::kServiceNotActive, m_manager->GetInterfaces(list));
  EXPECT_EQ(mbn::kServiceNotActive, connection->Connect(1, L"<x/>", request));
  EXPECT_EQ(mbn::kServiceNotActive, registration->GetRegisterState(state));
  EXPECT_EQ(mbn::kServiceNotActive,
            registration->SetRegisterMode(mbn::kRegisterModeAutomatic, nullptr, 0, request));
  // Started again before the removal, so that the codes below speak of the missing interface and
  // not of the service.
  ASSERT_EQ(0u, plat::test::SetMbnServiceRunning(true));

  ASSERT_EQ(0u, plat::test::RemoveMbnInterface(kId));
  mbn::InterfaceCaps caps;
  EXPECT_EQ(mbn::kElementNotFound, itf->GetInterfaceCapability(caps));
  EXPECT_EQ(mbn::kElementNotFound, connection->Connect(1, L"<x/>", request));
  EXPECT_EQ(mbn::kElementNotFound, connection->GetConnectionState(state, text));
  EXPECT_EQ(mbn::kElementNotFound, registration->GetProviderID(text));
  // The connection still knows which interface it belonged to.
  EXPECT_EQ(mbn::kOk, connection->GetInterfaceID(text));
  EXPECT_EQ(kId, text);

  // Every connect that reached the provider is recorded, failed ones too.
  auto calls = plat::test::MbnCalls();
  // Three requests: the Connect and the SetRegisterMode against the stopped service, then the
  // Connect to the removed interface. Calls that only read are not in this record.
  ASSERT_EQ(3u, calls.size());
  EXPECT_EQ(mbn::kServiceNotActive, calls[0].result);
  EXPECT_EQ(mbn::kElementNotFound, calls[2].result);
  // A request that was refused gets no id.
  EXPECT_EQ(0u, calls[2].requestID);
}

TEST_F(MbnTest, FaultsAnswerTheArmedHresultOnce) {
  mbn::ConnectionPtr connection = Conn();
  uint32_t request = 0;
  // One fault is armed per call, and each is used up by the Connect that follows it.
  for (int32_t hr : {mbn::kInvalidHandle, mbn::kElementNotFound, mbn::kServiceNotActive}) {
    plat::test::FailMbnNext("Connect", hr);
    EXPECT_EQ(hr, connection->Connect(1, L"<Name>a</Name>", request));
  }
  plat::test::FailNext("mbn.SetRegisterMode", 5);  // a Windows error number
  // The Windows error is wrapped into an HRESULT: 0x80070000 with 5 in the low word is 0x80070005.
  // FailMbnNext above takes the HRESULT as it is.
  EXPECT_EQ(static_cast<int32_t>(0x80070005),
            Reg()->SetRegisterMode(mbn::kRegisterModeAutomatic, nullptr, 0, request));
  plat::test::FailMbnNext("GetTelephoneNumbers", mbn::kFail);
  std::shared_ptr<mbn::IMbnSubscriberInformation> info;
  ASSERT_EQ(mbn::kOk, Itf()->GetSubscriberInformation(info));
  std::vector<std::wstring> numbers;
  EXPECT_EQ(mbn::kFail, info->GetTelephoneNumbers(numbers));
  // The same object answers normally again, as the fault applied to one call only.
  EXPECT_EQ(mbn::kOk, info->GetTelephoneNumbers(numbers));

  ASSERT_EQ(mbn::kOk, connection->Connect(1, L"<Name>a</Name>", request));
  EXPECT_NE(0u, request);
  auto calls = plat::test::MbnCalls();
  // Three failed connects, the failed SetRegisterMode and the connect that succeeded. The
  // telephone number reads are not requests and do not count.
  ASSERT_EQ(5u, calls.size());
  EXPECT_EQ(mbn::kInvalidHandle, calls[0].result);
  EXPECT_EQ(mbn::kServiceNotActive, calls[2].result);
  EXPECT_EQ(request, calls[4].requestID);
}

TEST_F(MbnTest, TelephoneNumbersThatCannotBeReadFailOnlyThatRead) {
  m_itf.telephoneNumbersReadable = false;
  ASSERT_EQ(0u, plat::test::UpdateMbnInterface(m_itf));
  std::shared_ptr<mbn::IMbnSubscriberInformation> info;
  ASSERT_EQ(mbn::kOk, Itf()->GetSubscriberInformation(info));
  std::wstring id;
  std::vector<std::wstring> numbers;
  EXPECT_EQ(mbn::kOk, info->GetSubscriberID(id));
  EXPECT_EQ(L"262011234567890", id);
  // Any negative value is a failed HRESULT; the test does not fix which one.
  EXPECT_GT(0, info->GetTelephoneNumbers(numbers));
}

// ---------------------------------------------------------------- requests

TEST_F(MbnTest, ConnectCompletesOnTheProviderThreadToTheAdvisedSinks) {
  // Three scopes: a sink for the connections of the manager, one for this connection alone, and
  // one for the connection of another interface.
  auto all = std::make_shared<Recorder>();
  auto own = std::make_shared<Recorder>();
  auto other = std::make_shared<Recorder>();
  uint32_t c1 = 0, c2 = 0, c3 = 0;
  ASSERT_EQ(mbn::kOk, m_connections->AdviseConnectionEvents(all, c1));
  mbn::ConnectionPtr connection = Conn();
  ASSERT_EQ(mbn::kOk, connection->Advise(own, c2));
  mbn::SimInterface second = Sample(kOtherId);
  ASSERT_EQ(0u, plat::test::AddMbnInterface(second));
  ASSERT_EQ(mbn::kOk, Conn(kOtherId)->Advise(other, c3));

  // The start of an activation is announced at once, and the scene says
  // "activating" until the completion: a connect that never completes holds
  // that state for as long as the test looks.
  ASSERT_EQ(0u, plat::test::ScriptMbnRequest(kId, mbn::Request::kConnect, mbn::Outcome::Never()));
  // The entity in the name checks that it is decoded: "Web &amp; Mail" has to read back as "Web &
  // Mail". The carriage returns and tabs must survive in the recorded profile.
  const std::wstring profile =
      L"<?xml version=\"1.0\"?>\r<MBNProfile>\r\t<Name>Web &amp; Mail</Name>\r";
  uint32_t pending = 0;
  ASSERT_EQ(mbn::kOk, connection->Connect(mbn::kConnectionModeTemporaryProfile, profile, pending));
  int state = 0;
  std::wstring name;
  ASSERT_EQ(mbn::kOk, connection->GetConnectionState(state, name));
  EXPECT_EQ(mbn::kActivationActivating, state);
  EXPECT_EQ(L"Web & Mail", name);
  ASSERT_TRUE(own->WaitFor("StateChange"));
  EXPECT_EQ(mbn::kActivationActivating, own->Events()[0].status);

  // A connect that completes (after the default delay).
  uint32_t request = 0;
  ASSERT_EQ(mbn::kOk, connection->Connect(mbn::kConnectionModeTemporaryProfile, profile, request));
  // The first request has not completed, and the second still gets an id of its own.
  EXPECT_NE(pending, request);
  ASSERT_TRUE(all->WaitFor("ConnectComplete"));
  // Each sink is waited for separately, since one having received the event does not mean the
  // other has it yet.
  ASSERT_TRUE(own->WaitFor("ConnectComplete"));
  ASSERT_EQ(mbn::kOk, connection->GetConnectionState(state, name));
  EXPECT_EQ(mbn::kActivationActivated, state);
  for (const auto& e : all->Events()) {
    // Callbacks come from the provider thread, so a sink has to expect to be called beside the
    // thread that made the request.
    EXPECT_NE(std::this_thread::get_id(), e.thread);
    EXPECT_EQ(kId, e.id);
  }
  // Its start, its completion, then the state change of its end. (What the
  // start's callback reads depends on how soon it ran: the completion may
  // have fallen due by then.)
  ASSERT_TRUE(own->WaitFor("StateChange", 3));
  auto events = own->Events();
  // The three state changes and one completion. The pending connect adds no completion.
  ASSERT_EQ(4u, events.size());
  EXPECT_EQ("StateChange", events[1].name);
  EXPECT_EQ("ConnectComplete", events[2].name);
  EXPECT_EQ(request, events[2].requestID);
  EXPECT_EQ(mbn::kOk, events[2].status);
  EXPECT_EQ("StateChange", events[3].name);
  EXPECT_EQ(mbn::kActivationActivated, events[3].status);
  // Both interfaces have the same provider, but a sink advised on one connection does not hear of
  // the other.
  EXPECT_EQ(0u, other->Events().size());

  auto profiles = plat::test::MbnProfiles();
  // Both connects left their profile, including the one that never completed, and the text is kept
  // as it was passed.
  ASSERT_EQ(2u, profiles.size());
  EXPECT_EQ(profile, profiles[0]);
  EXPECT_EQ(profile, profiles[1]);

  // After Unadvise nothing more arrives.
  ASSERT_EQ(mbn::kOk, m_connections->Unadvise(c1));
  // The cookie is used up by the first Unadvise, so a second one is refused.
  EXPECT_EQ(mbn::kNoConnectionCookie, m_connections->Unadvise(c1));
  ASSERT_EQ(mbn::kOk, connection->Disconnect(request));
  // Waiting on the sink that is still advised shows that the event went out, which gives the zero
  // below its meaning.
  ASSERT_TRUE(own->WaitFor("DisconnectComplete"));
  EXPECT_EQ(0u, all->Count("DisconnectComplete"));
  ASSERT_EQ(mbn::kOk, connection->GetConnectionState(state, name));
  EXPECT_EQ(mbn::kActivationDeactivated, state);
}

TEST_F(MbnTest, ScriptsShapeTheCompletionsInOrder) {
  auto sink = std::make_shared<Recorder>();
  uint32_t cookie = 0;
  ASSERT_EQ(mbn::kOk, m_connections->AdviseConnectionEvents(sink, cookie));
  mbn::Outcome failed;
  // The cast is needed because the value is above the largest positive int32_t; it becomes a
  // negative status, that is, a failure.
  failed.status = static_cast<int32_t>(0x8054820A);
  failed.networkError = 33;
  // The count makes this outcome serve two connects. Scripts queue up per request kind: r1 and r2
  // fail, r3 gets the Never() added next, and r4 finds no script left and takes the default.
  ASSERT_EQ(0u, plat::test::ScriptMbnRequest(kId, mbn::Request::kConnect, failed, 2));
  ASSERT_EQ(0u, plat::test::ScriptMbnRequest(kId, mbn::Request::kConnect, mbn::Outcome::Never()));
  mbn::ConnectionPtr connection = Conn();
  uint32_t r1 = 0, r2 = 0, r3 = 0, r4 = 0;
  ASSERT_EQ(mbn::kOk, connection->Connect(1, L"<Name>p</Name>", r1));
  ASSERT_TRUE(sink->WaitFor("ConnectComplete", 1));
  int state = 0;
  std::wstring name;
  uint32_t error = 0;
  ASSERT_EQ(mbn::kOk, connection->GetConnectionState(state, name));
  // A failed connect falls back to deactivated, and its network error stays readable until a later
  // connect changes it.
  EXPECT_EQ(mbn::kActivationDeactivated, state);
  ASSERT_EQ(mbn::kOk, connection->GetActivationNetworkError(error));
  EXPECT_EQ(33u, error);

  ASSERT_EQ(mbn::kOk, connection->Connect(1, L"<Name>p</Name>", r2));
  ASSERT_TRUE(sink->WaitFor("ConnectComplete", 2));
  ASSERT_EQ(mbn::kOk, connection->Connect(1, L"<Name>p</Name>", r3));  // never completes
  ASSERT_EQ(mbn::kOk, connection->Connect(1, L"<Name>p</Name>", r4));  // the default: success
  // This third completion belongs to r4, as r3 is the one that never completes.
  ASSERT_TRUE(sink->WaitFor("ConnectComplete", 3));
  // The provider counts as idle although r3 is still open: a request scripted never to complete is
  // not waited for.
  EXPECT_TRUE(plat::test::WaitMbnIdle(kIdleMs));
  auto events = sink->Events();
  std::vector<std::pair<uint32_t, int32_t>> completions;
  for (const auto& e : events)
    if (e.name == "ConnectComplete") completions.emplace_back(e.requestID, e.status);
  ASSERT_EQ(3u, completions.size());
  EXPECT_EQ(std::make_pair(r1, failed.status), completions[0]);
  EXPECT_EQ(std::make_pair(r2, failed.status), completions[1]);
  EXPECT_EQ(std::make_pair(r4, mbn::kOk), completions[2]);
  std::set<uint32_t> ids{r1, r2, r3, r4};
  // A set drops duplicates, so four members mean that the four ids differ.
  EXPECT_EQ(4u, ids.size());
  ASSERT_EQ(mbn::kOk, connection->GetActivationNetworkError(error));
  // The success of r4 has cleared the 33 left by the failures.
  EXPECT_EQ(0u, error);

  // A sticky script stays until cleared.
  ASSERT_EQ(0u, plat::test::ScriptMbnRequest(kId, mbn::Request::kDisconnect, failed, -1));
  for (int i = 0; i < 3; ++i) ASSERT_EQ(mbn::kOk, connection->Disconnect(r1));
  ASSERT_TRUE(sink->WaitFor("DisconnectComplete", 3));
  for (const auto& e : sink->Events())
    if (e.name == "DisconnectComplete") {
      EXPECT_EQ(failed.status, e.status);
    }
  ASSERT_EQ(0u, plat::test::ClearMbnScripts());
  ASSERT_EQ(mbn::kOk, connection->Disconnect(r1));
  // Three failed completions came before, so the fourth is the first one after clearing.
  ASSERT_TRUE(sink->WaitFor("DisconnectComplete", 4));
  // Starts at a value other than kOk, so a missing event cannot pass for success. The loop then
  // keeps the status of the last completion.
  int32_t last = 1;
  for (const auto& e : sink->Events())
    if (e.name == "DisconnectComplete") last = e.status;
  EXPECT_EQ(mbn::kOk, last);
}

TEST_F(MbnTest, RegisterModeIsRecordedAndApplied) {
  auto sink = std::make_shared<Recorder>();
  uint32_t cookie = 0;
  ASSERT_EQ(mbn::kOk, m_manager->AdviseRegistrationEvents(sink, cookie));
  mbn::RegistrationPtr registration = Reg();
  int value = 0;
  std::wstring text;
  ASSERT_EQ(mbn::kOk, registration->GetRegisterState(value));
  // The sample sets neither state nor mode: registered at home and automatic are the defaults.
  EXPECT_EQ(mbn::kRegisterStateHome, value);
  ASSERT_EQ(mbn::kOk, registration->GetRegisterMode(value));
  EXPECT_EQ(mbn::kRegisterModeAutomatic, value);

  // The second provider of the sample, so a change away from the home provider is visible.
  std::wstring provider = L"26202";
  uint32_t request = 0;
  ASSERT_EQ(mbn::kOk,
            registration->SetRegisterMode(mbn::kRegisterModeManual, &provider, 0x3, request));
  ASSERT_TRUE(sink->WaitFor("SetRegisterModeComplete"));
  // The completion is the first event the sink gets, so it can be read at index 0.
  EXPECT_EQ(request, sink->Events()[0].requestID);
  EXPECT_EQ(kId, sink->Events()[0].id);
  ASSERT_EQ(mbn::kOk, registration->GetRegisterMode(value));
  EXPECT_EQ(mbn::kRegisterModeManual, value);
  ASSERT_EQ(mbn::kOk, registration->GetProviderID(text));
  EXPECT_EQ(L"26202", text);
  ASSERT_EQ(mbn::kOk, registration->GetProviderName(text));
  // The request carried only the id. The name comes from the entry with that id among the visible
  // providers.
  EXPECT_EQ(L"Other \u00c4 Net", text);

  // A manual registration needs a provider, and a null one is refused at once. The mode 7 below is
  // refused in the same way, so neither produces a completion.
  EXPECT_EQ(mbn::kInvalidArg,
            registration->SetRegisterMode(mbn::kRegisterModeManual, nullptr, 0, request));
  EXPECT_EQ(mbn::kInvalidArg, registration->SetRegisterMode(7, nullptr, 0, request));
  ASSERT_EQ(mbn::kOk,
            registration->SetRegisterMode(mbn::kRegisterModeAutomatic, nullptr, 0, request));
  // The second completion, from the automatic request: the two refused calls in between added
  // none.
  ASSERT_TRUE(sink->WaitFor("SetRegisterModeComplete", 2));

  auto calls = plat::test::MbnCalls();
  // One accepted manual request, two refused ones and the automatic one. Refused arguments are
  // recorded too, with their result.
  ASSERT_EQ(4u, calls.size());
  EXPECT_EQ(mbn::Request::kSetRegisterMode, calls[0].request);
  EXPECT_TRUE(calls[0].hasProviderID);
  EXPECT_EQ(L"26202", calls[0].providerID);
  EXPECT_EQ(0x3u, calls[0].dataClass);
  EXPECT_EQ(mbn::kInvalidArg, calls[1].result);
  // A null provider is recorded as absent, which keeps it apart from one that was given.
  EXPECT_FALSE(calls[3].hasProviderID);
  EXPECT_EQ(static_cast<uint32_t>(mbn::kRegisterModeAutomatic), calls[3].mode);
}

TEST_F(MbnTest, ScanAndPostedCompletionsReachTheirPoints) {
  auto sink = std::make_shared<Recorder>();
  uint32_t cookie = 0;
  // One sink is advised at four points, so that the order of events across the points can be seen
  // in a single list. The cookies are not needed again.
  ASSERT_EQ(mbn::kOk, m_manager->AdviseInterfaceEvents(sink, cookie));
  ASSERT_EQ(mbn::kOk, m_manager->AdviseConnectionContextEvents(sink, cookie));
  ASSERT_EQ(mbn::kOk, m_manager->AdviseRadioEvents(sink, cookie));
  ASSERT_EQ(mbn::kOk, m_manager->AdviseRegistrationEvents(sink, cookie));
  uint32_t request = 0;
  ASSERT_EQ(mbn::kOk, Itf()->ScanNetwork(request));
  ASSERT_TRUE(sink->WaitFor("ScanNetworkComplete"));
  EXPECT_EQ(request, sink->Events()[0].requestID);

  using mbn::Completion;
  const std::pair<Completion, std::string> kinds[] = {
      {Completion::kSetPreferredProviders, "SetPreferredProvidersComplete"},
      {Completion::kScanNetwork, "ScanNetworkComplete"},
      {Completion::kSetProvisionedContext, "SetProvisionedContextComplete"},
      {Completion::kSetSoftwareRadioState, "SetSoftwareRadioStateComplete"},
      {Completion::kSetRegisterMode, "SetRegisterModeComplete"}};
  uint32_t id = 700;
  // The ids run from 700 to 704 in the order of the table, and -5 has to arrive as it was posted.
  for (const auto& k : kinds) ASSERT_EQ(0u, plat::test::PostMbnCompletion(kId, k.first, id++, -5));
  // The completion of the real scan and the five posted ones.
  ASSERT_TRUE(WaitUntil([&] { return sink->Events().size() == 6; }));
  auto events = sink->Events();
  // Index 0 is the real scan, hence the i + 1. Order of posting is kept although the five kinds go
  // to different interfaces of the sink.
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(kinds[i].second, events[i + 1].name);
    EXPECT_EQ(700u + i, events[i + 1].requestID);
    EXPECT_EQ(-5, events[i + 1].status);
    EXPECT_EQ(kId, events[i + 1].id);
  }
  // This test has not added kOtherId, so there is no interface to post to and the call fails
  // instead of queueing an event.
  EXPECT_EQ(plat::err::kFileNotFound,
            plat::test::PostMbnCompletion(kOtherId, Completion::kScanNetwork, 1, 0));
}

TEST_F(MbnTest, ArrivalAndRemovalGoToConnectionManagerSinks) {
  // Events go to the sinks advised when they are delivered: the arrival of
  // the fixture's interface is out of the way first.
  ASSERT_TRUE(plat::test::WaitMbnIdle(kIdleMs));
  auto sink = std::make_shared<Recorder>();
  uint32_t cookie = 0;
  ASSERT_EQ(mbn::kOk, m_connections->AdviseConnectionManagerEvents(sink, cookie));
  mbn::SimInterface second = Sample(kOtherId);
  ASSERT_EQ(0u, plat::test::AddMbnInterface(second));
  // Removed straight after the add, without waiting: both events must still arrive, in this order,
  // and the connection must still tell its interface id.
  ASSERT_EQ(0u, plat::test::RemoveMbnInterface(kOtherId));
  ASSERT_TRUE(sink->WaitFor("Removal"));
  auto events = sink->Events();
  ASSERT_EQ(2u, events.size());
  EXPECT_EQ("Arrival", events[0].name);
  EXPECT_EQ(kOtherId, events[0].id);
  EXPECT_EQ("Removal", events[1].name);
  std::vector<mbn::ConnectionPtr> connections;
  ASSERT_EQ(mbn::kOk, m_connections->GetConnections(connections));
  EXPECT_EQ(1u, connections.size());
}

// A sink whose last outside reference goes while it is being called.
class SlowSink : public mbn::IMbnConnectionEvents {
 public:
  // The counter is the test's, so it has to outlive the sink, whose destructor writes to it.
  explicit SlowSink(std::atomic<int>* destroyed) : m_destroyed(destroyed) {}
  // Reports the number of finished calls: 0 would mean that the object died before its callback
  // ended, 1 that it died afterwards.
  ~SlowSink() override { m_destroyed->store(m_calls); }
  int32_t OnConnectComplete(const mbn::ConnectionPtr&, uint32_t, int32_t) override {
    // Set before the gate is taken, so the test knows that the callback is under way and can drop
    // its references.
    entered = true;
    std::unique_lock<std::mutex> lock(gate);
    // The predicate makes it harmless if the gate was opened before the wait began.
    released.wait(lock, [&] { return open; });
    m_calls += 1;  // the object must still be alive here
    return mbn::kOk;
  }
  int32_t OnDisconnectComplete(const mbn::ConnectionPtr&, uint32_t, int32_t) override { return 0; }
  int32_t OnConnectStateChange(const mbn::ConnectionPtr&) override { return 0; }
  int32_t OnVoiceCallStateChange(const mbn::ConnectionPtr&) override { return 0; }

  // Static, because the test gives up its pointer to the sink while the callback still waits and
  // must then open the gate without it. Nothing resets these members, so the gate serves one test
  // in a process.
  static std::atomic<bool> entered;
  static std::mutex gate;
  static std::condition_variable released;
  static bool open;

 private:
  std::atomic<int>* m_destroyed;
  // Read only by the destructor, after the callback that changes it has ended.
  int m_calls = 0;
};
std::atomic<bool> SlowSink::entered{false};
std::mutex SlowSink::gate;
std::condition_variable SlowSink::released;
bool SlowSink::open = false;

TEST_F(MbnTest, ASinkIsHeldForTheLengthOfItsCallback) {
  // -1 stands for "not destroyed yet", a value the count of calls cannot take.
  std::atomic<int> destroyed{-1};
  auto sink = std::make_shared<SlowSink>(&destroyed);
  uint32_t cookie = 0;
  ASSERT_EQ(mbn::kOk, m_connections->AdviseConnectionEvents(sink, cookie));
  uint32_t request = 0;
  ASSERT_EQ(mbn::kOk, Conn()->Connect(1, L"<Name>n</Name>", request));
  ASSERT_TRUE(WaitUntil([] { return SlowSink::entered.load(); }));
  // Returns while the callback is still blocked, so Unadvise does not wait for a delivery under
  // way.
  ASSERT_EQ(mbn::kOk, m_connections->Unadvise(cookie));
  sink.reset();
  // With the test's pointer and the advised one both gone, only the delivery itself can be keeping
  // the sink alive.
  EXPECT_EQ(-1, destroyed.load());
  {
    std::lock_guard<std::mutex> lock(SlowSink::gate);
    SlowSink::open = true;
  }
  SlowSink::released.notify_all();
  // The destructor may run on the provider thread a little after the callback returns, so its mark
  // is waited for.
  ASSERT_TRUE(WaitUntil([&] { return destroyed.load() != -1; }));
  EXPECT_EQ(1, destroyed.load());  // destroyed after its one call ended
}

}  // namespace
