// The Mobile Broadband holders against the simulated provider: waits and
// their time-outs, cancelling, the HRESULT table, subscriber information,
// registration, interfaces, sinks and the debugger output.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <type_traits>

#include "lib/Mobile/WWAN.h"
#include "platform/clock/Clock.h"
#include "platform/core/Fault.h"
#include "platform/cp/CodePage.h"
#include "tests/lib/Mobile/WWANFixture.h"

using namespace KC::Mobile::WWAN;
namespace mbn = plat::mbn;

namespace {

// A handler for std::exception or for Exception also catches what the holders throw. The two
// concrete types are checked separately because callers tell them apart by type.
static_assert(std::is_base_of<std::exception, Exception>::value, "");
static_assert(std::is_base_of<Exception, InvalidInterfaceException>::value, "");
static_assert(std::is_base_of<Exception, ServiceNotActiveException>::value, "");

// The password defaults to the same text as the user name, so a test that looks for the password
// itself passes one of its own. Only chap is set here, and pap keeps the struct's default.
TemporaryProfile Profile(const std::wstring& password = L"web") {
  TemporaryProfile p;
  p.name = L"Internet";
  p.accessString = L"internet.example";
  p.userName = L"web";
  p.password = password;
  p.chap = true;
  return p;
}

// Builds the scripted answer to one request: it completes `ms` after the request, on the test
// clock. With the defaults it succeeds. Failure codes such as 0x8054820A exceed the int32_t range,
// so callers cast them first.
mbn::Outcome After(uint64_t ms, int32_t status = mbn::kOk, uint32_t networkError = 0) {
  mbn::Outcome o;
  o.delayMs = ms;
  o.status = status;
  o.networkError = networkError;
  return o;
}

class WwanTest : public kc::test::WwanTest {};

// ---------------------------------------------------------------- waits

// The time-outs are checked by completions a second before and a second
// after them. The holder starts its wait a moment after the provider set the
// completion's due time, and either thread may be held up: that second must
// be long in real time, so the waits on both sides of a time-out run side by
// side (two holders on two interfaces) at a scale where it is 250 ms or more.

// The request of that kind the provider received for the interface.
uint32_t RequestOf(mbn::Request request, const std::wstring& id) {
  // The first match in the provider's record wins, so the answer is clear only while the interface
  // has received one request of that kind. Zero stands for "none", and callers must check for it.
  for (const auto& call : plat::test::MbnCalls())
    if (call.request == request && call.interfaceID == id) return call.requestID;
  return 0;
}

// One holder's completion is due at 119 s, a second before the 120 s limit, and the other's at 121
// s, a second after it. Both run in parallel on one manual clock, so the steps 119000 + 999 + 1
// reach the limit exactly, and 1000 more releases the late completion.
TEST_F(WwanTest, ConnectWaitsUpToItsTimeOutAndALateResultStaysForASecondWait) {
  AddSecond();
  ASSERT_EQ(0u, plat::test::ScriptMbnRequest(kId, mbn::Request::kConnect, After(119000)));
  ASSERT_EQ(0u, plat::test::ScriptMbnRequest(kSecondId, mbn::Request::kConnect,
                                             mbn::Outcome::Late(121000)));
  CMbnConnection connection, late;
  Attach(connection);
  Attach(late, kSecondId);
  // The clock is stopped before the two connects start, so both waits and both due times count
  // from `start`, and time moves only through AdvanceClock.
  plat::test::UseManualClock();
  const uint64_t start = plat::clock::Ticks();
  auto inTime = std::async(std::launch::async, [&] { return connection.Connect(Profile()); });
  auto outOfTime = std::async(std::launch::async, [&] { return late.Connect(Profile()); });
  // Both holders and the provider (completions due) wait on the clock.
  ASSERT_TRUE(kc::test::WaitForClockWaiters(3));
  plat::test::AdvanceClock(119000);
  // get() returns only once the worker has finished, so the first connect is over before the clock
  // moves on towards the other one's limit.
  EXPECT_TRUE(inTime.get());
  plat::test::AdvanceClock(999);
  // A zero wait only polls the future: a `timeout` status means Connect has not returned at 119999
  // ms, one millisecond before its limit.
  EXPECT_EQ(outOfTime.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  plat::test::AdvanceClock(1);
  // It gave up by its own clock, at its whole time-out.
  EXPECT_FALSE(outOfTime.get());
  EXPECT_EQ(plat::clock::Ticks() - start, 120000u);
  EXPECT_EQ(mbn::kOk, connection.GetLastResult());
  // Both holders write to the same debugger output. One line for two connects shows that the wait
  // that ran out reported no activation result.
  EXPECT_EQ(1u, DebugCount(L"Activation Network Error: 0\r\n"));

  // Connect gives its caller no request id, so the id is taken from the provider's record in order
  // to wait for the same request again.
  const uint32_t request = RequestOf(mbn::Request::kConnect, kSecondId);
  ASSERT_NE(0u, request);
  int32_t status = -1;
  plat::test::AdvanceClock(1000);  // its completion comes at 121 s
  // The sink keeps a result that arrives after Connect has given up, and a wait for the same id
  // can still collect it. Status began at -1, so a match with kOk means the wait wrote it.
  EXPECT_TRUE(late.GetSink()->WaitForResult(request, status, Patience()));
  EXPECT_EQ(mbn::kOk, status);
  // Taken: a third wait does not find it again.
  EXPECT_FALSE(late.GetSink()->WaitForResult(request, status, 0));
}

// Same layout as the connect test with a 5 s limit: completions are due at 4 s and 6 s, and the
// clock goes 4000 + 999 + 1. The two scripts for the first interface are used up in order, so the
// failing one is left for its second Disconnect.
TEST_F(WwanTest, DisconnectWaitsFiveSeconds) {
  AddSecond();
  ASSERT_EQ(0u, plat::test::ScriptMbnRequest(kId, mbn::Request::kDisconnect, After(4000)));
  ASSERT_EQ(0u, plat::test::ScriptMbnRequest(kId, mbn::Request::kDisconnect,
                                             After(10, static_cast<int32_t>(0x80548210))));
  ASSERT_EQ(0u, plat::test::ScriptMbnRequest(kSecondId, mbn::Request::kDisconnect, After(6000)));
  CMbnConnection connection, late;
  Attach(connection);
  Attach(late, kSecondId);
  plat::test::UseManualClock();
  const uint64_t start = plat::clock::Ticks();
  auto inTime = std::async(std::launch::async, [&] { return connection.Disconnect(); });
  auto outOfTime = std::async(std::launch::async, [&] { return late.Disconnect(); });
  ASSERT_TRUE(kc::test::WaitForClockWaiters(3));  // both holders and the provider
  plat::test::AdvanceClock(4000);
  EXPECT_TRUE(inTime.get());
  plat::test::AdvanceClock(999);
  EXPECT_EQ(outOfTime.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  plat::test::AdvanceClock(1);
  EXPECT_FALSE(outOfTime.get());
  EXPECT_EQ(plat::clock::Ticks() - start, 5000u);
  // The next Disconnect runs on the test's own thread, where nothing could advance a manual clock
  // during the wait. The running clock lets the 10 ms completion come by itself.
  plat::test::UseScaledClock();
  // A completion that fails.
  EXPECT_FALSE(connection.Disconnect());
  EXPECT_EQ(static_cast<int32_t>(0x80548210), connection.GetLastResult());
}

TEST_F(WwanTest, CancelFromAnotherThreadEndsTheWaitAtOnce) {
  // A connect that would complete after 10 s, unless the wait ends before.
  ASSERT_EQ(0u, plat::test::ScriptMbnRequest(kId, mbn::Request::kConnect, After(10000)));
  CMbnConnection connection;
  Attach(connection);
  // Starts as true, so the false expected later can only come from Connect's return value.
  std::atomic<bool> result{true};
  std::atomic<bool> done{false};
  plat::test::UseManualClock();
  std::thread worker([&] {
    result = connection.Connect(Profile());
    done = true;
  });
  // A failed ASSERT leaves the test body early, and destroying a joinable std::thread ends the
  // process. This object is declared after the worker and therefore destroyed before it. It
  // cancels first, because the manual clock would never reach the completion and join() would
  // hang.
  struct Joiner {
    CMbnConnection& connection;
    std::thread& worker;
    ~Joiner() {
      if (!worker.joinable()) return;
      connection.CancelAnyActions();
      worker.join();
    }
  } joiner{connection, worker};
  // The line goes out just before the wait: a second later the worker
  // still waits.
  ASSERT_TRUE(WaitForDebug(L"CMbnConnection::Connect: waiting for request"));
  // The debugger line alone comes before the wait begins. Counting the clock's waiters makes sure
  // that both threads are really waiting when time is advanced.
  ASSERT_TRUE(kc::test::WaitForClockWaiters(2));  // the holder and the provider
  plat::test::AdvanceClock(1000);
  EXPECT_FALSE(done.load());
  // Read before the cancel, so the time of the closing line cannot be smaller and the unsigned
  // subtraction below cannot wrap.
  const uint64_t cancelled = plat::clock::Ticks();
  connection.CancelAnyActions();
  worker.join();
  EXPECT_FALSE(result.load());
  // The line right after the wait: it ended within a second of the cancel
  // (the wait looks at its flag at once when woken, and every 100 ms).
  uint64_t ended = 0;
  // The prefix differs from that of the earlier line, "Connect: waiting for request", so the
  // search cannot stop at the line written before the wait.
  ASSERT_TRUE(WaitForDebug(L"CMbnConnection::Connect: request", &ended));
  EXPECT_LE(ended - cancelled, 1000u);
  // The flag stays: a later wait of the same object ends before its
  // completion comes (at 4 s, within the wait's 5 s), although its request
  // goes out.
  ASSERT_EQ(0u, plat::test::ScriptMbnRequest(kId, mbn::Request::kDisconnect, After(4000)));
  EXPECT_FALSE(connection.Disconnect());
  // The provider received the request and accepted it with kOk, so the false above comes from the
  // cancelled wait and not from a refused call.
  auto disconnects = Calls(mbn::Request::kDisconnect);
  ASSERT_EQ(1u, disconnects.size());
  EXPECT_EQ(mbn::kOk, disconnects[0].result);
}

TEST_F(WwanTest, ResultsNobodyWaitsForAreBounded) {
  // The using-declaration makes the base's StoreResult public here, so the test can fill the sink
  // directly, without a provider or a thread.
  struct Sink : CMbnConnectionSink {
    using CMbnConnectionSink::StoreResult;
  };
  Sink sink;
  // The loop stores kKeptResults + 76 ids and 5000 adds one more, 77 over the bound, so ids 1 to
  // 77 are dropped and 78 is the oldest one left. The second store of 5000 replaces a value and
  // must not push out 78. The count needs 5000 to lie outside the loop's range.
  for (uint32_t id = 1; id <= kKeptResults + 76; ++id)
    sink.StoreResult(id, static_cast<int32_t>(id));
  sink.StoreResult(5000, 1);
  sink.StoreResult(5000, 2);  // overwrites
  int32_t status = 0;
  // A time-out of 0 turns the wait into a lookup: it answers at once whether the id is still kept.
  EXPECT_FALSE(sink.WaitForResult(1, status, 0));
  EXPECT_FALSE(sink.WaitForResult(77, status, 0));
  EXPECT_TRUE(sink.WaitForResult(78, status, 0));
  EXPECT_EQ(78, status);
  EXPECT_TRUE(sink.WaitForResult(kKeptResults + 76, status, 0));
  EXPECT_TRUE(sink.WaitForResult(5000, status, 0));
  EXPECT_EQ(2, status);
}

// ---------------------------------------------------------------- failures

enum class Raised { kInvalidInterface, kServiceNotActive, kFalse, kTrue };

// Turns a call's result or exception into one value, so that a table row can name what it expects.
// Any other exception passes through and fails the test. This is not mbn::Outcome, which describes
// a scripted completion.
template <class F>
Raised Outcome(F call) {
  try {
    return call() ? Raised::kTrue : Raised::kFalse;
  } catch (const InvalidInterfaceException&) {
    return Raised::kInvalidInterface;
  } catch (const ServiceNotActiveException&) {
    return Raised::kServiceNotActive;
  }
}

TEST_F(WwanTest, FailedRequestsRaiseTheirExceptionsInConnectAndSetRegisterMode) {
  // Two codes share the invalid-interface exception and one has an exception of its own. The last
  // two rows show that other failures only give false.
  const struct {
    int32_t hr;
    Raised raised;
  } kTable[] = {{mbn::kInvalidHandle, Raised::kInvalidInterface},
                {mbn::kElementNotFound, Raised::kInvalidInterface},
                {mbn::kServiceNotActive, Raised::kServiceNotActive},
                {mbn::kFail, Raised::kFalse},
                {static_cast<int32_t>(0x80070005), Raised::kFalse}};
  // Each row uses new holders, so a last result left over from the row before cannot satisfy a
  // check.
  for (const auto& row : kTable) {
    SCOPED_TRACE(row.hr);
    CMbnConnection connection;
    Attach(connection);
    plat::test::FailMbnNext("Connect", row.hr);
    EXPECT_EQ(row.raised, Outcome([&] { return connection.Connect(Profile()); }));
    // The code must be stored before the exception is thrown, because callers read it from the
    // holder after catching.
    EXPECT_EQ(row.hr, connection.GetLastResult());

    CMbnRegistration registration;
    Attach(registration);
    plat::test::FailMbnNext("SetRegisterMode", row.hr);
    EXPECT_EQ(row.raised, Outcome([&] {
                return registration.SetRegisterMode(MBN_REGISTER_MODE_MANUAL, L"26202", 0);
              }));
    EXPECT_EQ(row.hr, registration.GetLastResult());

    // The other calls never throw: they answer false.
    plat::test::FailMbnNext("Disconnect", row.hr);
    EXPECT_EQ(Raised::kFalse, Outcome([&] { return connection.Disconnect(); }));
    plat::test::FailMbnNext("GetRegisterState", row.hr);
    int state = 0;
    EXPECT_EQ(Raised::kFalse, Outcome([&] { return registration.GetRegisterState(state); }));
  }
  // The injected faults are removed, so the errors that follow can come only from the stopped
  // service and the removed interface.
  plat::test::ClearFaults();

  // The same from the provider's own state.
  CMbnRegistration registration;
  // Attached while the service still runs, so it is the later request that meets the stopped
  // service. The connection below is likewise attached before its interface is removed, since
  // Attach must find the interface.
  Attach(registration);
  ASSERT_EQ(0u, plat::test::SetMbnServiceRunning(false));
  EXPECT_EQ(Raised::kServiceNotActive, Outcome([&] {
              return registration.SetRegisterMode(MBN_REGISTER_MODE_AUTOMATIC, L"", 0);
            }));
  ASSERT_EQ(0u, plat::test::SetMbnServiceRunning(true));
  CMbnConnection connection;
  Attach(connection);
  ASSERT_EQ(0u, plat::test::RemoveMbnInterface(kId));
  EXPECT_EQ(Raised::kInvalidInterface, Outcome([&] {
              return registration.SetRegisterMode(MBN_REGISTER_MODE_AUTOMATIC, L"", 0);
            }));
  // Connect reads the subscriber id first, which fails for a gone interface.
  const size_t before = Calls(mbn::Request::kConnect).size();
  EXPECT_EQ(Raised::kFalse, Outcome([&] { return connection.Connect(Profile()); }));
  EXPECT_EQ(before, Calls(mbn::Request::kConnect).size());
}

TEST_F(WwanTest, UnreadableTelephoneNumbersFailConnectBeforeAnyConnectCall) {
  m_itf.telephoneNumbersReadable = false;
  // m_itf is the test's own copy, and a change to it reaches the provider only through this call.
  ASSERT_EQ(0u, plat::test::UpdateMbnInterface(m_itf));
  CMbnConnection connection;
  Attach(connection);
  std::wstring subscriber = L"unchanged";
  EXPECT_FALSE(connection.GetSubscriberId(subscriber));
  // A failed read leaves the caller's string as it was.
  EXPECT_EQ(L"unchanged", subscriber);
  EXPECT_FALSE(connection.Connect(Profile()));
  EXPECT_TRUE(Calls(mbn::Request::kConnect).empty());
  EXPECT_TRUE(plat::test::MbnProfiles().empty());

  // An empty subscriber id is refused the same way.
  m_itf.telephoneNumbersReadable = true;
  m_itf.subscriberID.clear();
  ASSERT_EQ(0u, plat::test::UpdateMbnInterface(m_itf));
  // Reading an empty id succeeds, so it is Connect that turns the empty value down, before any
  // request goes out.
  EXPECT_TRUE(connection.GetSubscriberId(subscriber));
  EXPECT_EQ(L"", subscriber);
  EXPECT_FALSE(connection.Connect(Profile()));
  EXPECT_TRUE(Calls(mbn::Request::kConnect).empty());
}

// The provider accepts the request and only the completion fails. Its status becomes the last
// result, its network error 33 goes to the debugger line, and the connection ends up deactivated.
TEST_F(WwanTest, AFailedActivationReportsItsNetworkError) {
  ASSERT_EQ(0u, plat::test::ScriptMbnRequest(kId, mbn::Request::kConnect,
                                             After(50, static_cast<int32_t>(0x8054820A), 33)));
  CMbnConnection connection;
  Attach(connection);
  EXPECT_FALSE(connection.Connect(Profile()));
  EXPECT_EQ(static_cast<int32_t>(0x8054820A), connection.GetLastResult());
  EXPECT_EQ(1u, DebugCount(L"Activation Network Error: 33\r\n"));
  int state = -1;
  std::wstring name;
  ASSERT_TRUE(connection.GetConnectionState(state, name));
  EXPECT_EQ(MBN_ACTIVATION_STATE_DEACTIVATED, state);
}

// ---------------------------------------------------------------- holders

// An interface that cannot be attached (its event point refuses the sink)
// is left out; the others are still listed.
TEST_F(WwanTest, AnInterfaceThatCannotBeAttachedLeavesTheOthersListed) {
  AddSecond();
  // The fault hits one call only, the first Advise, which belongs to the interface added first.
  // That is why the second one is the one that remains.
  plat::test::FailMbnNext("Advise", mbn::kFail);
  CMbnInterfaceManager manager;
  std::vector<std::shared_ptr<CMbnInterface>> list;
  ASSERT_TRUE(manager.GetInterfaces(list));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]->GetInterfaceID(), kSecondId);
  EXPECT_TRUE(list[0]->IsAttached());

  // The list itself cannot be read: false.
  plat::test::FailMbnNext("GetInterfaces", mbn::kFail);
  list.clear();
  EXPECT_FALSE(manager.GetInterfaces(list));
  EXPECT_TRUE(list.empty());
}

TEST_F(WwanTest, InterfacesAreListedWithCapsAndSubscriberInformation) {
  mbn::SimInterface second = m_itf;
  second.id = L"{11111111-2222-4333-8444-555555555555}";
  // A different model is enough to show that the caps read through list[1] belong to the second
  // interface and not to the first.
  second.caps.model = L"Second";
  ASSERT_EQ(0u, plat::test::AddMbnInterface(second));

  CMbnInterfaceManager manager;
  std::vector<std::shared_ptr<CMbnInterface>> list;
  ASSERT_TRUE(manager.GetInterfaces(list));
  ASSERT_EQ(2u, list.size());
  EXPECT_EQ(kId, list[0]->GetInterfaceID());
  EXPECT_EQ(second.id, list[1]->GetInterfaceID());
  InterfaceCaps caps;
  EXPECT_FALSE(caps.valid);
  ASSERT_TRUE(list[1]->GetInterfaceCaps(caps));
  EXPECT_TRUE(caps.valid);
  EXPECT_EQ(L"Generic", caps.manufacturer);
  EXPECT_EQ(L"Second", caps.model);
  EXPECT_EQ(L"11.608.12.00.00", caps.firmwareInfo);

  SubscriberInformation info;
  ASSERT_TRUE(list[0]->GetSubscriberInformation(info));
  EXPECT_EQ(kSubscriber, info.subscriberID);
  EXPECT_EQ(L"89014103211118510720", info.simIccID);
  EXPECT_EQ(m_itf.telephoneNumbers, info.telephoneNumbers);

  // A holder that was never attached answers with an empty id and false.
  CMbnInterface itf;
  EXPECT_EQ(L"", itf.GetInterfaceID());
  EXPECT_FALSE(itf.GetInterfaceCaps(caps));
  // A lookup that finds nothing leaves the holder unattached, so the same object can still be
  // attached on the next line. There the id is given in lower case: the match ignores case, and
  // the holder reports the provider's spelling.
  EXPECT_FALSE(manager.GetInterface(L"{99999999-2222-4333-8444-555555555555}", itf));
  ASSERT_TRUE(manager.GetInterface(L"{0a1b2c3d-4e5f-4061-8293-a4b5c6d7e8f9}", itf));
  EXPECT_EQ(kId, itf.GetInterfaceID());
  EXPECT_FALSE(manager.GetInterface(kId, itf));  // attached once only

  // Subscriber id and ICCID that cannot be read are skipped; numbers that
  // cannot be read fail the read.
  plat::test::FailMbnNext("GetSimIccID", mbn::kFail);
  // A new struct, so the empty ICCID cannot be hidden by a value from an earlier read.
  SubscriberInformation partial;
  ASSERT_TRUE(itf.GetSubscriberInformation(partial));
  EXPECT_EQ(L"", partial.simIccID);
  EXPECT_EQ(kSubscriber, partial.subscriberID);
  plat::test::FailMbnNext("GetTelephoneNumbers", mbn::kFail);
  EXPECT_FALSE(itf.GetSubscriberInformation(partial));

  // The interface is gone: its reads fail.
  ASSERT_EQ(0u, plat::test::RemoveMbnInterface(kId));
  // The holder stays attached to an interface that no longer exists, so even its id, read
  // successfully above, now comes back empty.
  EXPECT_EQ(L"", itf.GetInterfaceID());
  EXPECT_FALSE(itf.GetInterfaceCaps(caps));
}

// Covers the reads and both register modes, then the two ways a request can go wrong: a completion
// with an error and one that never arrives. An unattached holder answers false without raising an
// exception.
TEST_F(WwanTest, RegistrationReadsAndSetsTheRegisterMode) {
  CMbnRegistration registration;
  int value = -1;
  std::wstring text;
  EXPECT_FALSE(registration.GetRegisterState(value));
  EXPECT_FALSE(registration.SetRegisterMode(MBN_REGISTER_MODE_AUTOMATIC, L"", 0));
  Attach(registration);
  ASSERT_TRUE(registration.GetRegisterState(value));
  EXPECT_EQ(MBN_REGISTER_STATE_HOME, value);
  ASSERT_TRUE(registration.GetRegisterMode(value));
  EXPECT_EQ(MBN_REGISTER_MODE_AUTOMATIC, value);
  ASSERT_TRUE(registration.GetProviderID(text));
  EXPECT_EQ(L"26201", text);
  ASSERT_TRUE(registration.GetProviderName(text));
  EXPECT_EQ(L"Example Net", text);

  // Manual passes the provider id, automatic passes none.
  ASSERT_TRUE(registration.SetRegisterMode(MBN_REGISTER_MODE_MANUAL, L"26202", 0x3));
  ASSERT_TRUE(registration.GetRegisterMode(value));
  EXPECT_EQ(MBN_REGISTER_MODE_MANUAL, value);
  ASSERT_TRUE(registration.GetProviderName(text));
  EXPECT_EQ(L"Other Net", text);
  // A provider id is passed on purpose with the automatic mode. The holder must drop it, which
  // calls[1].hasProviderID confirms.
  ASSERT_TRUE(registration.SetRegisterMode(MBN_REGISTER_MODE_AUTOMATIC, L"26202", 0x3));
  auto calls = Calls(mbn::Request::kSetRegisterMode);
  // Two calls, not three: the attempt before Attach never reached the provider.
  ASSERT_EQ(2u, calls.size());
  EXPECT_TRUE(calls[0].hasProviderID);
  EXPECT_EQ(L"26202", calls[0].providerID);
  EXPECT_EQ(0x3u, calls[0].dataClass);
  EXPECT_FALSE(calls[1].hasProviderID);
  EXPECT_EQ(1u, DebugCount(L"OnSetRegisterModeComplete: " + std::to_wstring(calls[0].requestID) +
                           L"\r\n"));

  // A failing completion and one that never comes.
  ASSERT_EQ(0u, plat::test::ScriptMbnRequest(kId, mbn::Request::kSetRegisterMode,
                                             After(10, static_cast<int32_t>(0x80548202))));
  EXPECT_FALSE(registration.SetRegisterMode(MBN_REGISTER_MODE_AUTOMATIC, L"", 0));
  EXPECT_EQ(static_cast<int32_t>(0x80548202), registration.GetLastResult());
  ASSERT_EQ(
      0u, plat::test::ScriptMbnRequest(kId, mbn::Request::kSetRegisterMode, mbn::Outcome::Never()));
  plat::test::UseManualClock();
  const uint64_t start = plat::clock::Ticks();
  auto never = std::async(std::launch::async, [&] {
    return registration.SetRegisterMode(MBN_REGISTER_MODE_AUTOMATIC, L"", 0);
  });
  // Only one waiter here, unlike the tests with a scripted delay, because a completion that never
  // comes gives the provider no due time to wait for.
  ASSERT_TRUE(kc::test::WaitForClockWaiters(1));  // the holder; nothing is due
  plat::test::AdvanceClock(119999);
  EXPECT_EQ(never.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  plat::test::AdvanceClock(1);
  EXPECT_FALSE(never.get());
  EXPECT_EQ(plat::clock::Ticks() - start, 120000u);
}

// The modem service's sink: it overrides the events and keeps the base's
// bookkeeping.
class AppSink : public CMbnConnectionSink {
 public:
  // The base is called last because it stores the result and wakes the waiter. Once WaitForResult
  // has returned, the test can therefore read both fields written here.
  int32_t OnConnectComplete(const mbn::ConnectionPtr& c, uint32_t requestID,
                            int32_t status) override {
    completeThread = std::this_thread::get_id();
    completed = requestID;
    return CMbnConnectionSink::OnConnectComplete(c, requestID, status);
  }
  // Events come on the provider's thread while the test reads the list from its own, so both sides
  // take m_lock, and Arrivals returns a copy.
  int32_t OnConnectionArrival(const mbn::ConnectionPtr& c) override {
    std::wstring id;
    c->GetInterfaceID(id);
    std::lock_guard<std::mutex> lock(m_lock);
    arrivals.push_back(id);
    return mbn::kOk;
  }
  std::vector<std::wstring> Arrivals() {
    std::lock_guard<std::mutex> lock(m_lock);
    return arrivals;
  }
  std::atomic<uint32_t> completed{0};
  // Not atomic: it may be read only after a wait for the result of the connect that wrote it.
  std::thread::id completeThread;

 private:
  std::mutex m_lock;
  std::vector<std::wstring> arrivals;
};

TEST_F(WwanTest, SinksReceiveCompletionsOnTheProviderThread) {
  // Without this wait the arrival of the fixture's own interface could still reach the new sink,
  // and the arrival list below would hold two ids.
  ASSERT_TRUE(plat::test::WaitMbnIdle(kIdleMs));  // the fixture's arrival is out
  auto sink = std::make_shared<AppSink>();
  {
    CMbnConnectionManager manager;
    EXPECT_FALSE(manager.UnregisterSink());
    ASSERT_TRUE(manager.RegisterSink(sink));
    EXPECT_TRUE(manager.IsRegistered());
    EXPECT_FALSE(manager.RegisterSink(sink));

    CMbnConnection connection;
    Attach(connection);
    ASSERT_TRUE(connection.Connect(Profile()));
    auto connects = Calls(mbn::Request::kConnect);
    ASSERT_EQ(1u, connects.size());
    int32_t status = -1;
    // Connect waits on the holder's own sink. This sink is notified separately and may get the
    // completion a little later, so it needs a wait of its own.
    ASSERT_TRUE(sink->WaitForResult(connects[0].requestID, status, Patience()));
    EXPECT_EQ(connects[0].requestID, sink->completed.load());
    EXPECT_NE(std::this_thread::get_id(), sink->completeThread);

    mbn::SimInterface second = m_itf;
    second.id = L"{11111111-2222-4333-8444-555555555555}";
    ASSERT_EQ(0u, plat::test::AddMbnInterface(second));
    ASSERT_TRUE(plat::test::WaitMbnIdle(kIdleMs));
    EXPECT_EQ(std::vector<std::wstring>{second.id}, sink->Arrivals());

    EXPECT_TRUE(manager.UnregisterSink());
    EXPECT_FALSE(manager.UnregisterSink());
  }
  // Unregistered: no more events.
  CMbnConnection connection;
  Attach(connection);
  ASSERT_TRUE(connection.Connect(Profile()));
  // Gives a completion sent to the sink by mistake the time to arrive. The sink must still hold
  // the id of the first connect, although a second one has now completed.
  ASSERT_TRUE(plat::test::WaitMbnIdle(kIdleMs));
  EXPECT_EQ(Calls(mbn::Request::kConnect)[0].requestID, sink->completed.load());
}

// One sink is registered for four kinds of events. Five completions with the ids 41 to 45 are
// posted, and each must store its status and write its line, in the order of posting.
TEST_F(WwanTest, InterfaceSinkWritesTheFiveCompletionLinesAndKeepsTheScan) {
  auto sink = std::make_shared<CMbnInterfaceSink>();
  std::shared_ptr<mbn::IMbnInterfaceManager> manager;
  ASSERT_EQ(mbn::kOk, mbn::CreateInterfaceManager(manager));
  uint32_t cookie = 0;
  ASSERT_EQ(mbn::kOk, manager->AdviseInterfaceEvents(sink, cookie));
  ASSERT_EQ(mbn::kOk, manager->AdviseConnectionContextEvents(sink, cookie));
  ASSERT_EQ(mbn::kOk, manager->AdviseRadioEvents(sink, cookie));
  ASSERT_EQ(mbn::kOk, manager->AdviseRegistrationEvents(sink, cookie));
  using mbn::Completion;
  const std::pair<Completion, std::wstring> kLines[] = {
      {Completion::kSetPreferredProviders, L"OnSetPreferredProvidersComplete: 41\r\n"},
      {Completion::kScanNetwork, L"OnScanNetworkComplete: 42\r\n"},
      {Completion::kSetProvisionedContext, L"OnSetProvisionedContextComplete: 43\r\n"},
      {Completion::kSetSoftwareRadioState, L"OnSetSoftwareRadioStateComplete: 44\r\n"},
      {Completion::kSetRegisterMode, L"OnSetRegisterModeComplete: 45\r\n"}};
  uint32_t id = 41;
  for (const auto& line : kLines)
    ASSERT_EQ(0u, plat::test::PostMbnCompletion(kId, line.first, id++, -7));
  // Each id must give back the posted -7. Status is reset to 0 on every pass, so a value from the
  // pass before cannot count.
  for (uint32_t r = 41; r <= 45; ++r) {
    int32_t status = 0;
    ASSERT_TRUE(sink->WaitForResult(r, status, Patience())) << r;
    EXPECT_EQ(-7, status);
  }
  std::vector<std::wstring> lines;
  // Other debugger lines may be mixed in, so only those starting with "On" are compared.
  for (const auto& line : Debug())
    if (line.rfind(L"On", 0) == 0) lines.push_back(line);
  ASSERT_EQ(5u, lines.size());
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(kLines[i].second, lines[i]);

  // The scan's completion replaced the provider list with the visible ones.
  auto providers = sink->GetProviders();
  // The scan was posted with the status -7 as well, so the list is filled even when the completion
  // reports a failure.
  ASSERT_EQ(2u, providers.size());
  EXPECT_EQ(L"26202", providers[1].providerID);
  EXPECT_EQ(L"Other Net", providers[1].providerName);
  EXPECT_EQ(mbn::kProviderStateVisible, providers[1].providerState);
  EXPECT_EQ(0x3u, providers[1].dataClass);

  // An interface holder's sink sees a scan of its interface.
  CMbnInterfaceManager holders;
  CMbnInterface itf;
  ASSERT_TRUE(holders.GetInterface(kId, itf));
  // The provider now sees one network instead of two, so a count of 1 can only come from the new
  // scan.
  m_itf.visibleProviders.resize(1);
  ASSERT_EQ(0u, plat::test::UpdateMbnInterface(m_itf));
  mbn::InterfacePtr object;
  ASSERT_EQ(mbn::kOk, manager->GetInterface(kId, object));
  uint32_t request = 0;
  // The scan is started on the provider's object and not through the holder, yet its completion
  // reaches the holder's sink, because events go to the sinks registered for the interface.
  ASSERT_EQ(mbn::kOk, object->ScanNetwork(request));
  int32_t status = -1;
  ASSERT_TRUE(itf.GetSink()->WaitForResult(request, status, Patience()));
  EXPECT_EQ(1u, itf.GetSink()->GetProviders().size());
}

// Follows a holder from unattached through connect and disconnect to detached. Before Attach each
// call answers false and the last result is kFail.
TEST_F(WwanTest, ConnectionHolderLifecycle) {
  CMbnConnection connection;
  int state = 0;
  std::wstring name;
  EXPECT_FALSE(connection.Connect(Profile()));
  EXPECT_FALSE(connection.Disconnect());
  EXPECT_FALSE(connection.GetConnectionState(state, name));
  EXPECT_FALSE(connection.Detach());
  EXPECT_EQ(mbn::kFail, connection.GetLastResult());
  EXPECT_FALSE(connection.Attach(nullptr));
  Attach(connection);
  EXPECT_TRUE(connection.IsAttached());

  ASSERT_TRUE(connection.GetConnectionState(state, name));
  EXPECT_EQ(MBN_ACTIVATION_STATE_DEACTIVATED, state);
  ASSERT_TRUE(connection.Connect(Profile()));
  ASSERT_TRUE(connection.GetConnectionState(state, name));
  EXPECT_EQ(MBN_ACTIVATION_STATE_ACTIVATED, state);
  EXPECT_EQ(L"Internet", name);
  ASSERT_TRUE(connection.Disconnect());
  ASSERT_TRUE(connection.GetConnectionState(state, name));
  EXPECT_EQ(MBN_ACTIVATION_STATE_DEACTIVATED, state);

  // Detached: the connection stays, waits have no sink to wait on.
  EXPECT_TRUE(connection.Detach());
  EXPECT_FALSE(connection.Detach());
  // Detach gives up only the sink. IsAttached still answers true and the state can still be read,
  // but a call that must wait for a completion fails.
  EXPECT_TRUE(connection.IsAttached());
  EXPECT_TRUE(connection.GetConnectionState(state, name));
  EXPECT_FALSE(connection.Disconnect());
  connection.CancelAnyActions();  // nothing to cancel, no harm
}

// ---------------------------------------------------------------- secrets

TEST_F(WwanTest, NoDebuggerLineCarriesTheProfileOrThePassword) {
  // Holds all five characters that XML escapes. The run of letters and digits in the middle is
  // unchanged by escaping, so a search for it finds the raw and the escaped password alike.
  const std::wstring password = L"Pw&<S3cr3t>'\"";
  // The script serves one request, which gives the three blocks different paths: a completion that
  // fails, the default success, and a call refused at once.
  ASSERT_EQ(0u, plat::test::ScriptMbnRequest(kId, mbn::Request::kConnect,
                                             After(10, static_cast<int32_t>(0x8054820A), 7)));
  {
    CMbnConnection connection;
    Attach(connection);
    EXPECT_FALSE(connection.Connect(Profile(password)));
  }
  {
    CMbnConnection connection;
    Attach(connection);
    EXPECT_TRUE(connection.Connect(Profile(password)));
  }
  {
    CMbnConnection connection;
    Attach(connection);
    plat::test::FailMbnNext("Connect", mbn::kFail);
    EXPECT_FALSE(connection.Connect(Profile(password)));
  }
  auto profiles = plat::test::MbnProfiles();
  // The refused call counts too, since its profile had already been handed over.
  ASSERT_EQ(3u, profiles.size());
  // Proves that the password really was in the text sent to the provider. Otherwise its absence
  // from the debugger lines would show nothing.
  EXPECT_NE(std::wstring::npos, profiles[0].find(L"Pw&amp;&lt;S3cr3t&gt;&apos;&quot;"));
  auto lines = Debug();
  EXPECT_FALSE(lines.empty());
  for (const auto& line : lines) {
    EXPECT_EQ(std::wstring::npos, line.find(L"S3cr3t")) << kc::test::Hex(plat::cp::Utf8(line));
    EXPECT_EQ(std::wstring::npos, line.find(L"MBNProfile"));
    EXPECT_EQ(std::wstring::npos, line.find(L"Password"));
    EXPECT_EQ(std::wstring::npos, line.find(L"web"));  // nor the user name
  }
}

}  // namespace
