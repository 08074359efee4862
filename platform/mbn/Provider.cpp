// The simulated Mobile Broadband provider: the API's objects over the scene
// store, and the provider thread of the process that delivers completions
// and events to the advised sinks.

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <thread>

#include "platform/clock/Clock.h"
#include "platform/core/Error.h"
#include "platform/core/Fault.h"
#include "platform/mbn/Internal.h"
#include "platform/model/Model.h"
#include "platform/sync/Event.h"

namespace plat::mbn {

namespace detail {

namespace {

// Real microseconds as scaled milliseconds, rounded up.
uint64_t ScaledMs(uint64_t us) {
  // Scale() is real milliseconds per scaled one. The tiny subtraction keeps rounding noise from
  // lifting an exact result: at scale 1, 2000 us gives 2, while 1500 us gives 2 as well because it
  // is rounded up, so a wait built from it does not end short of the due time.
  return static_cast<uint64_t>(
      std::ceil(static_cast<double>(us) / 1000.0 / plat::clock::Scale() - 1e-6));
}

// The connection points a sink can be advised on.
enum class Point {
  kConnection,
  kConnectionManager,
  kInterface,
  kConnectionContext,
  kRadio,
  kRegistration,
};

// One registration. The sink's type is erased, so `point` is the sole record of what it was: Sinks
// casts back to the event interface that belongs to that point, and a sink stored under the wrong
// point would be called through the wrong type.
struct Advised {
  Point point;
  std::wstring scope;  // empty: events of every interface
  std::shared_ptr<void> sink;
};

// One piece of work for the provider thread. `due` is real monotonic time, already converted from
// scaled milliseconds.
struct Item {
  uint64_t due;  // NowUs()
  uint64_t sequence;
  std::function<void()> action;
};

// Earliest due first; items due at the same microsecond run in the order they were scheduled.
// StateChanged and Complete rely on this tie-break when a request has no delay.
struct ItemOrder {
  bool operator()(const Item& a, const Item& b) const {
    return a.due != b.due ? a.due < b.due : a.sequence < b.sequence;
  }
};

// The provider of this process: the advised sinks and the thread that runs
// the due completions one at a time.
class Hub {
 public:
  static Hub& Instance() {
    static Hub hub;
    return hub;
  }

  // The stop flag is set under the lock so that the provider thread cannot miss it between its
  // test and its wait. The join comes after the lock is released, since Run needs the lock to
  // leave its loop; an action under way finishes first.
  ~Hub() {
    {
      std::lock_guard<std::mutex> lock(m_lock);
      m_stop = true;
      m_queue.clear();
    }
    m_wake.notify_all();
    if (m_thread && m_thread->joinable()) m_thread->join();
  }

  // Starts at 1, which leaves 0 free to mark a failed call in the call log. Atomic because it is
  // drawn inside store transactions without the hub's lock.
  uint32_t NextRequest() { return m_nextRequest.fetch_add(1); }

  // One cookie counter serves every point, so Unadvise needs the cookie alone. The map is ordered
  // by cookie, hence sinks are called in the order they were advised.
  uint32_t Advise(Point point, const std::wstring& scope, std::shared_ptr<void> sink) {
    std::lock_guard<std::mutex> lock(m_lock);
    uint32_t cookie = m_nextCookie++;
    m_sinks[cookie] = Advised{point, scope, std::move(sink)};
    return cookie;
  }

  bool Unadvise(uint32_t cookie) {
    // Declared before the lock guard, so it is destroyed after it. A sink whose destructor calls
    // the hub would otherwise block on the mutex its own thread holds.
    std::shared_ptr<void> last;  // released outside the lock
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = m_sinks.find(cookie);
    if (it == m_sinks.end()) return false;
    last = std::move(it->second.sink);
    m_sinks.erase(it);
    return true;
  }

  // Strong references to the sinks of `point` that take events of `id`.
  template <class T>
  std::vector<std::shared_ptr<T>> Sinks(Point point, const std::wstring& id) {
    // The references are copied under the lock and the caller makes the calls without it, so a
    // sink may advise, unadvise or start requests from its callback. A sink removed after this
    // copy can still receive the event being delivered.
    std::vector<std::shared_ptr<T>> out;
    std::lock_guard<std::mutex> lock(m_lock);
    for (const auto& entry : m_sinks) {
      const Advised& a = entry.second;
      if (a.point == point && (a.scope.empty() || SameId(a.scope, id)))
        out.push_back(std::static_pointer_cast<T>(a.sink));
    }
    return out;
  }

  void Schedule(uint64_t delayMs, std::function<void()> action) {
    ScheduleAt(DueUs(delayMs), std::move(action));
  }

  // Runs `action` once the monotonic clock reached `dueUs`.
  void ScheduleAt(uint64_t dueUs, std::function<void()> action) {
    {
      // The thread is started by the first item, so a process that schedules nothing has none, and
      // a forked child gets its own with its first item. Once the hub is stopping, new items are
      // dropped, as no thread would run them.
      std::lock_guard<std::mutex> lock(m_lock);
      if (m_stop) return;
      m_queue.insert(Item{dueUs, m_nextSequence++, std::move(action)});
      if (!m_thread) m_thread = std::make_unique<std::thread>([this] { Run(); });
    }
    m_wake.notify_all();
  }

  // Pending changes in the store are not touched. Cookies go on counting, so a cookie from before
  // the reset cannot end a registration made after it.
  void Reset() {
    // The old contents are swapped into these locals and destroyed when the method returns,
    // outside the lock, because releasing a sink may run code that calls the hub.
    std::map<uint32_t, Advised> sinks;
    std::multiset<Item, ItemOrder> queue;
    {
      std::unique_lock<std::mutex> lock(m_lock);
      sinks.swap(m_sinks);
      queue.swap(m_queue);
      // Waits for the action under way, so that no old callback runs once the caller goes on. On
      // the provider thread itself the wait would not end: m_busy is cleared after the very
      // callback that is calling.
      if (std::this_thread::get_id() != m_threadId) m_idle.wait(lock, [this] { return !m_busy; });
    }
    m_wake.notify_all();
  }

  bool WaitIdle(uint64_t ms, uint64_t withinMs) {
    std::unique_lock<std::mutex> lock(m_lock);
    // The limit is worked out afresh at each check, as real time moves on while waiting. With
    // `withinMs` 0 an item due in 200 ms still counts as idle; with 500 at scale 1 it does not.
    // Called from a callback, m_busy stays set, so it runs into the timeout and answers false.
    return m_idle.wait_for(lock, std::chrono::milliseconds(ms), [&] {
      if (m_busy) return false;
      return m_queue.empty() || m_queue.begin()->due > DueUs(withinMs);
    });
  }

 private:
  Hub() {
    // fork() takes the lock first, so that a child never inherits it held
    // by the provider thread; the child has no provider thread and starts
    // without pending completions (its advised sinks stay).
    pthread_atfork([] { Instance().m_lock.lock(); }, [] { Instance().m_lock.unlock(); },
                   [] { Instance().AfterForkInChild(); });
  }

  // Runs in the child with the lock taken by the prepare handler. The forking thread is the
  // child's only one, so the state can be put right after the unlock without a race. The thread
  // object is let go without being destroyed, because destroying a joinable std::thread ends the
  // process.
  void AfterForkInChild() {
    m_lock.unlock();
    // Waiters of the parent may be recorded in the condition variables.
    new (&m_wake) std::condition_variable();
    // Built over the old object without destroying it, since a condition variable must not be
    // destroyed while waiters are recorded in it.
    new (&m_idle) std::condition_variable();
    (void)m_thread.release();  // the thread is the parent's
    // With no thread id, no busy flag and an empty m_thread, the next ScheduleAt starts a provider
    // thread for the child.
    m_threadId = std::thread::id();
    m_busy = false;
    m_queue.clear();
  }

  // The loop holds the lock except while it waits and while an action runs. After each wait it
  // starts over and looks at the front of the queue again, because an earlier item may have been
  // added or the queue emptied by Reset.
  void Run() {
    std::unique_lock<std::mutex> lock(m_lock);
    m_threadId = std::this_thread::get_id();
    while (!m_stop) {
      if (m_queue.empty()) {
        // WaitIdle depends on the thread reporting before it sleeps, here and in the branch below.
        m_idle.notify_all();
        m_wake.wait(lock);
        continue;
      }
      uint64_t now = NowUs();
      uint64_t due = m_queue.begin()->due;
      if (due > now) {
        m_idle.notify_all();
        // Woken by new items; looks again at least every 50 ms.
        auto wait = std::min<std::chrono::microseconds>(std::chrono::microseconds(due - now),
                                                        std::chrono::milliseconds(50));
        // Under a manual clock real time says nothing about when the wait should end, so the
        // remaining time is turned back into scaled milliseconds and waited for on that clock; new
        // items still wake it through m_wake.
        if (plat::test::ManualClock())
          plat::clock::WaitNotified(m_wake, lock, plat::clock::Deadline(ScaledMs(due - now)));
        else
          m_wake.wait_for(lock, wait);
        continue;
      }
      // Copied, because the elements of a set are const and cannot be moved from. The item leaves
      // the queue before it runs, so from here m_busy alone tells Reset and WaitIdle that work is
      // in progress.
      Item item = *m_queue.begin();
      m_queue.erase(m_queue.begin());
      m_busy = true;
      // Sinks call back into the hub, and the mutex is not recursive.
      lock.unlock();
      try {
        // An exception ends this whole item: the sinks that follow the throwing one in its loop do
        // not get the event. Later items run as usual.
        item.action();
      } catch (...) {
        // A sink's exception must not end the provider.
      }
      // Done while m_busy is still set, so when Reset stops waiting the action's captures are gone
      // too.
      item.action = nullptr;  // the references it holds go outside the lock
      lock.lock();
      m_busy = false;
      m_idle.notify_all();
    }
  }

  // Guards the members below except m_nextRequest, which is atomic.
  std::mutex m_lock;
  // Wakes the provider thread for a new item, a reset or the stop.
  std::condition_variable m_wake;
  // Wakes the waiters in Reset and WaitIdle when the provider thread ends an action or is about to
  // sleep.
  std::condition_variable m_idle;
  std::multiset<Item, ItemOrder> m_queue;
  std::map<uint32_t, Advised> m_sinks;
  // Null until the first item is scheduled.
  std::unique_ptr<std::thread> m_thread;
  // Set by Run under the lock; lets Reset tell a call from a callback apart from an outside one.
  std::thread::id m_threadId;
  bool m_stop = false;
  // True from taking an item off the queue until its action has ended and been released.
  bool m_busy = false;
  uint64_t m_nextSequence = 1;
  uint32_t m_nextCookie = 1;
  std::atomic<uint32_t> m_nextRequest{1};
};

// A small code is taken as a Windows error number: 0x426 becomes 0x80070426, which is
// kServiceNotActive. A code such as 0x80004005 passes through with its bits unchanged.
int32_t FromCode(uint32_t code) {
  if (code < 0x10000) return hr::FromWin32(code);
  return static_cast<int32_t>(code);
}

// The fault armed for `op`, as an HRESULT (kOk when none).
int32_t Fault(const char* op) {
  uint32_t code = 0;
  if (fault::Take(op, code)) return FromCode(code);
  return kOk;
}

int32_t FromStore(uint32_t error) {
  return error == 0 ? kOk : hr::FromWin32(error);
}

// The scene's answer for a call on interface `id` (empty: no interface):
// the service must run and the interface be there.
int32_t Load(const char* op, const std::wstring& id, SimInterface* out, Scene* scene = nullptr) {
  int32_t result = Fault(op);
  if (result < 0) return result;
  Scene local;
  Scene& s = scene ? *scene : local;
  if (uint32_t error = ReadScene(s)) return FromStore(error);
  if (!s.serviceRunning) return kServiceNotActive;
  if (id.empty()) return kOk;
  const SimInterface* itf = s.Find(id);
  if (!itf) return kElementNotFound;
  if (out) *out = *itf;
  return kOk;
}

// Checks the service and the interface inside a transaction.
int32_t Check(Tx& tx, const std::wstring& id) {
  if (!tx.scene.serviceRunning) return kServiceNotActive;
  if (!tx.scene.Find(id)) return kElementNotFound;
  return kOk;
}

// Keeps the change that the request's completion makes as pending with its
// due time (none for a request that never completes); gives the due time.
uint64_t Settle(Tx& tx, const std::wstring& id, Request request, const Outcome& outcome,
                int mode = 0, const std::wstring& providerID = std::wstring()) {
  Pending pending;
  pending.id = id;
  // The due time is given back for a request that does not complete too, since the start of an
  // activation is announced in that case as well.
  pending.dueUs = DueUs(outcome.delayMs);
  pending.request = request;
  pending.status = outcome.status;
  pending.networkError = outcome.networkError;
  pending.mode = mode;
  pending.providerID = providerID;
  if (!outcome.never) tx.AddPending(pending);
  return pending.dueUs;
}

// Declared ahead because the classes below build objects of each other, and their event actions
// build new ones at delivery.
ConnectionPtr MakeConnection(const std::wstring& id);
RegistrationPtr MakeRegistration(const std::wstring& id);
InterfacePtr MakeInterface(const std::wstring& id);

// ---------------------------------------------------------------- objects

class SubscriberInformation : public IMbnSubscriberInformation {
 public:
  explicit SubscriberInformation(const SimInterface& itf)
      : m_subscriberID(itf.subscriberID),
        m_simIccID(itf.simIccID),
        m_numbers(itf.telephoneNumbers),
        m_numbersReadable(itf.telephoneNumbersReadable) {}

  int32_t GetSubscriberID(std::wstring& out) override {
    if (int32_t result = Fault("mbn.GetSubscriberID"); result < 0) return result;
    out = m_subscriberID;
    return kOk;
  }
  int32_t GetSimIccID(std::wstring& out) override {
    if (int32_t result = Fault("mbn.GetSimIccID"); result < 0) return result;
    out = m_simIccID;
    return kOk;
  }
  int32_t GetTelephoneNumbers(std::vector<std::wstring>& out) override {
    if (int32_t result = Fault("mbn.GetTelephoneNumbers"); result < 0) return result;
    // Unreadable numbers are a failure, whereas a readable but empty list is a success.
    if (!m_numbersReadable) return kFail;
    out = m_numbers;
    return kOk;
  }

 private:
  std::wstring m_subscriberID;
  std::wstring m_simIccID;
  std::vector<std::wstring> m_numbers;
  bool m_numbersReadable;
};

// Holds the interface id and nothing else. Two objects for one interface are interchangeable, and
// the state seen through either comes from the store.
class Connection : public IMbnConnection {
 public:
  explicit Connection(std::wstring id) : m_id(std::move(id)) {}

  int32_t GetConnectionID(std::wstring& out) override {
    if (int32_t result = Fault("mbn.GetConnectionID"); result < 0) return result;
    // Answered from the object without reading the scene, so it works after the interface has
    // left; a sink told of a removal can still learn which one it was.
    out = m_id;
    return kOk;
  }

  int32_t GetInterfaceID(std::wstring& out) override {
    if (int32_t result = Fault("mbn.GetInterfaceID"); result < 0) return result;
    out = m_id;
    return kOk;
  }

  int32_t Connect(uint32_t mode, const std::wstring& profile, uint32_t& requestID) override {
    // A fault is not returned at once: the transaction still runs and logs the call with this
    // result. The later steps are skipped by the tests on `result`.
    int32_t result = Fault("mbn.Connect");
    ReceivedCall call;
    call.request = Request::kConnect;
    call.interfaceID = m_id;
    call.mode = mode;
    call.profile = profile;
    Outcome outcome;
    uint64_t due = 0;
    uint32_t error = Transact([&](Tx& tx) {
      // The service and interface are checked before the arguments, so a bad mode on a missing
      // interface answers kElementNotFound.
      if (result >= 0) result = Check(tx, m_id);
      if (result >= 0 &&
          ((mode != kConnectionModeProfile && mode != kConnectionModeTemporaryProfile) ||
           profile.empty()))
        result = kInvalidArg;
      if (result >= 0) {
        // Drawn for accepted requests only, so a refused call keeps 0 in the log.
        call.requestID = Hub::Instance().NextRequest();
        // The return value is not needed: when nothing is scripted, the defaults of `outcome`
        // stand, a success after 100 scaled milliseconds.
        tx.TakeOutcome(m_id, Request::kConnect, outcome);
        SimInterface* itf = tx.scene.Find(m_id);
        itf->activationState = kActivationActivating;
        // A temporary profile without a <Name> leaves the profile name empty. The error of the
        // previous attempt is cleared as well, so a reader during the activation does not see an
        // old one.
        itf->profileName = mode == kConnectionModeTemporaryProfile ? ProfileName(profile) : profile;
        itf->activationNetworkError = 0;
        tx.changed = true;
        // Stored in the same transaction as the activating state, so no reader can find the start
        // without its scheduled end.
        due = Settle(tx, m_id, Request::kConnect, outcome);
      }
      call.result = result;
      tx.AppendCall(call);
    });
    // With a store error nothing is scheduled and `requestID` is left as it was, since the request
    // was not recorded.
    if (error) return FromStore(error);
    if (result < 0) return result;
    requestID = call.requestID;
    // The caller hears of the completion `delayMs` after the call returned;
    // the scene changed at that time or a little before.
    due = std::max(due, DueUs(outcome.delayMs));
    StateChanged(due);
    // A request scripted to have no completion has still announced its start, and with no pending
    // change stored the scene stays at activating until something else changes it.
    if (!outcome.never) Complete(due, Request::kConnect, call.requestID, outcome.status);
    return kOk;
  }

  int32_t Disconnect(uint32_t& requestID) override {
    // Follows the same steps as Connect: the fault is kept for the log, and state, pending change
    // and log entry go in one transaction.
    int32_t result = Fault("mbn.Disconnect");
    ReceivedCall call;
    call.request = Request::kDisconnect;
    call.interfaceID = m_id;
    Outcome outcome;
    uint64_t due = 0;
    uint32_t error = Transact([&](Tx& tx) {
      if (result >= 0) result = Check(tx, m_id);
      if (result >= 0) {
        call.requestID = Hub::Instance().NextRequest();
        tx.TakeOutcome(m_id, Request::kDisconnect, outcome);
        // The present activation state is not looked at, so a disconnect of an inactive connection
        // is accepted and completes like another. Profile name and network error are left alone
        // here.
        tx.scene.Find(m_id)->activationState = kActivationDeactivating;
        tx.changed = true;
        due = Settle(tx, m_id, Request::kDisconnect, outcome);
      }
      call.result = result;
      tx.AppendCall(call);
    });
    if (error) return FromStore(error);
    if (result < 0) return result;
    requestID = call.requestID;
    // The caller hears of the completion `delayMs` after the call returned;
    // the scene changed at that time or a little before.
    due = std::max(due, DueUs(outcome.delayMs));
    StateChanged(due);
    if (!outcome.never) Complete(due, Request::kDisconnect, call.requestID, outcome.status);
    return kOk;
  }

  int32_t GetConnectionState(int& activationState, std::wstring& profileName) override {
    SimInterface itf;
    int32_t result = Load("mbn.GetConnectionState", m_id, &itf);
    if (result < 0) return result;
    activationState = itf.activationState;
    profileName = itf.profileName;
    return kOk;
  }

  int32_t GetActivationNetworkError(uint32_t& networkError) override {
    SimInterface itf;
    int32_t result = Load("mbn.GetActivationNetworkError", m_id, &itf);
    if (result < 0) return result;
    networkError = itf.activationNetworkError;
    return kOk;
  }

  int32_t Advise(std::shared_ptr<IMbnConnectionEvents> sink, uint32_t& cookie) override {
    if (int32_t result = Fault("mbn.Advise"); result < 0) return result;
    if (!sink) return kPointer;
    // The interface id becomes the scope, which limits the sink to this interface; the managers
    // pass an empty scope instead.
    cookie = Hub::Instance().Advise(Point::kConnection, m_id, std::move(sink));
    return kOk;
  }

  int32_t Unadvise(uint32_t cookie) override {
    if (int32_t result = Fault("mbn.Unadvise"); result < 0) return result;
    // An unknown cookie and one already used both answer kNoConnectionCookie.
    return Hub::Instance().Unadvise(cookie) ? kOk : kNoConnectionCookie;
  }

 private:
  // The start of an activation or deactivation, announced before its end.
  void StateChanged(uint64_t due) {
    // The id is copied so that the action does not depend on this object, which the caller may
    // have released by then.
    std::wstring id = m_id;
    // Taking the earlier of the two times keeps the start ahead of the end. With delay 0, `due`
    // may be 5000 while the clock already reads 5003: both items are then due at 5000, and this
    // one, scheduled first, has the lower sequence number.
    Hub::Instance().ScheduleAt(std::min(NowUs(), due), [id] {
      ConnectionPtr connection = MakeConnection(id);
      for (auto& sink : Hub::Instance().Sinks<IMbnConnectionEvents>(Point::kConnection, id))
        sink->OnConnectStateChange(connection);
    });
  }

  // Delivers the completion (the scene's change is pending in the store with
  // the same due time).
  void Complete(uint64_t due, Request request, uint32_t requestID, int32_t status) {
    std::wstring id = m_id;
    Hub::Instance().ScheduleAt(due, [=] {
      ConnectionPtr connection = MakeConnection(id);
      // What a sink returns is ignored; the rest are called regardless.
      for (auto& sink : Hub::Instance().Sinks<IMbnConnectionEvents>(Point::kConnection, id)) {
        if (request == Request::kConnect)
          sink->OnConnectComplete(connection, requestID, status);
        else
          sink->OnDisconnectComplete(connection, requestID, status);
      }
      // The sinks are looked up again, so one that unadvised itself during the completion gets no
      // state change, and one advised there does.
      for (auto& sink : Hub::Instance().Sinks<IMbnConnectionEvents>(Point::kConnection, id))
        sink->OnConnectStateChange(connection);
    });
  }

  const std::wstring m_id;
};

class Registration : public IMbnRegistration {
 public:
  explicit Registration(std::wstring id) : m_id(std::move(id)) {}

  int32_t GetInterfaceID(std::wstring& out) override {
    if (int32_t result = Fault("mbn.GetInterfaceID"); result < 0) return result;
    out = m_id;
    return kOk;
  }

  int32_t GetRegisterState(int& state) override {
    SimInterface itf;
    int32_t result = Load("mbn.GetRegisterState", m_id, &itf);
    // On failure the caller's variable is left untouched; the getters below do the same.
    if (result >= 0) state = itf.registerState;
    return result;
  }

  int32_t GetRegisterMode(int& mode) override {
    SimInterface itf;
    int32_t result = Load("mbn.GetRegisterMode", m_id, &itf);
    if (result >= 0) mode = itf.registerMode;
    return result;
  }

  int32_t GetProviderID(std::wstring& out) override {
    SimInterface itf;
    int32_t result = Load("mbn.GetProviderID", m_id, &itf);
    if (result >= 0) out = itf.providerID;
    return result;
  }

  int32_t GetProviderName(std::wstring& out) override {
    SimInterface itf;
    int32_t result = Load("mbn.GetProviderName", m_id, &itf);
    if (result >= 0) out = itf.providerName;
    return result;
  }

  int32_t SetRegisterMode(int mode, const std::wstring* providerID, uint32_t dataClass,
                          uint32_t& requestID) override {
    int32_t result = Fault("mbn.SetRegisterMode");
    ReceivedCall call;
    call.request = Request::kSetRegisterMode;
    call.interfaceID = m_id;
    // The log keeps the mode as unsigned, so a refused mode of -1 is read back as 4294967295.
    call.mode = static_cast<uint32_t>(mode);
    // Tells a null provider id from an empty one, which would look alike in the text alone.
    call.hasProviderID = providerID != nullptr;
    if (providerID) call.providerID = *providerID;
    call.dataClass = dataClass;
    Outcome outcome;
    uint64_t due = 0;
    uint32_t error = Transact([&](Tx& tx) {
      if (result >= 0) result = Check(tx, m_id);
      // Manual mode needs a provider id that is neither null nor empty. Automatic mode accepts
      // one, and it is logged and kept with the pending change.
      if (result >= 0 && ((mode != kRegisterModeAutomatic && mode != kRegisterModeManual) ||
                          (mode == kRegisterModeManual && (!providerID || providerID->empty()))))
        result = kInvalidArg;
      if (result >= 0) {
        call.requestID = Hub::Instance().NextRequest();
        tx.TakeOutcome(m_id, Request::kSetRegisterMode, outcome);
        // Unlike Connect, the scene itself is not changed here and `changed` stays unset: there is
        // no in-between state, and the old mode is reported until the pending change falls due.
        due = Settle(tx, m_id, Request::kSetRegisterMode, outcome, mode, call.providerID);
      }
      call.result = result;
      tx.AppendCall(call);
    });
    if (error) return FromStore(error);
    if (result < 0) return result;
    requestID = call.requestID;
    if (outcome.never) return kOk;
    // The first due time was taken inside the transaction. At scale 1, if it was worked out at 0
    // ms for a delay of 100 and the commit took 5 ms, the store changes at 100 and the event goes
    // out at 105. A sink that reads the scene in its callback thus finds the new mode.
    due = std::max(due, DueUs(outcome.delayMs));
    std::wstring id = m_id;
    uint32_t request = call.requestID;
    int32_t status = outcome.status;
    Hub::Instance().ScheduleAt(due, [=] {
      RegistrationPtr registration = MakeRegistration(id);
      for (auto& sink : Hub::Instance().Sinks<IMbnRegistrationEvents>(Point::kRegistration, id))
        sink->OnSetRegisterModeComplete(registration, request, status);
    });
    return kOk;
  }

  int32_t Advise(std::shared_ptr<IMbnRegistrationEvents> sink, uint32_t& cookie) override {
    if (int32_t result = Fault("mbn.Advise"); result < 0) return result;
    if (!sink) return kPointer;
    cookie = Hub::Instance().Advise(Point::kRegistration, m_id, std::move(sink));
    return kOk;
  }

  int32_t Unadvise(uint32_t cookie) override {
    if (int32_t result = Fault("mbn.Unadvise"); result < 0) return result;
    return Hub::Instance().Unadvise(cookie) ? kOk : kNoConnectionCookie;
  }

 private:
  const std::wstring m_id;
};

class Interface : public IMbnInterface {
 public:
  explicit Interface(std::wstring id) : m_id(std::move(id)) {}

  int32_t GetInterfaceID(std::wstring& out) override {
    // Goes through the scene, so it fails once the interface has left, unlike the same call on a
    // connection or registration object.
    int32_t result = Load("mbn.GetInterfaceID", m_id, nullptr);
    if (result >= 0) out = m_id;
    return result;
  }

  int32_t GetInterfaceCapability(InterfaceCaps& out) override {
    SimInterface itf;
    int32_t result = Load("mbn.GetInterfaceCapability", m_id, &itf);
    if (result >= 0) out = itf.caps;
    return result;
  }

  int32_t GetSubscriberInformation(std::shared_ptr<IMbnSubscriberInformation>& out) override {
    SimInterface itf;
    int32_t result = Load("mbn.GetSubscriberInformation", m_id, &itf);
    if (result >= 0) out = std::make_shared<SubscriberInformation>(itf);
    return result;
  }

  int32_t GetVisibleProviders(std::vector<Provider>& out) override {
    SimInterface itf;
    int32_t result = Load("mbn.GetVisibleProviders", m_id, &itf);
    if (result >= 0) out = itf.visibleProviders;
    return result;
  }

  int32_t ScanNetwork(uint32_t& requestID) override {
    int32_t result = Fault("mbn.ScanNetwork");
    ReceivedCall call;
    call.request = Request::kScanNetwork;
    call.interfaceID = m_id;
    Outcome outcome;
    uint32_t error = Transact([&](Tx& tx) {
      if (result >= 0) result = Check(tx, m_id);
      if (result >= 0) {
        call.requestID = detail::Hub::Instance().NextRequest();
        tx.TakeOutcome(m_id, Request::kScanNetwork, outcome);
      }
      call.result = result;
      tx.AppendCall(call);
    });
    if (error) return FromStore(error);
    if (result < 0) return result;
    requestID = call.requestID;
    if (!outcome.never) {
      std::wstring id = m_id;
      uint32_t request = call.requestID;
      // A scan changes nothing in the scene, so there is no pending change to match and the delay
      // simply counts from here, after the transaction.
      detail::Hub::Instance().Schedule(outcome.delayMs, [=] {
        InterfacePtr itf = MakeInterface(id);
        for (auto& sink : detail::Hub::Instance().Sinks<IMbnInterfaceEvents>(Point::kInterface, id))
          sink->OnScanNetworkComplete(itf, request, outcome.status);
      });
    }
    return kOk;
  }

  int32_t GetConnection(ConnectionPtr& out) override {
    int32_t result = Load("mbn.GetConnection", m_id, nullptr);
    // A new object is made for each call. Callers that need to know whether two are the same must
    // compare ids, not pointers.
    if (result >= 0) out = MakeConnection(m_id);
    return result;
  }

  int32_t GetRegistration(RegistrationPtr& out) override {
    int32_t result = Load("mbn.GetRegistration", m_id, nullptr);
    if (result >= 0) out = MakeRegistration(m_id);
    return result;
  }

  int32_t Advise(std::shared_ptr<IMbnInterfaceEvents> sink, uint32_t& cookie) override {
    if (int32_t result = Fault("mbn.Advise"); result < 0) return result;
    if (!sink) return kPointer;
    cookie = detail::Hub::Instance().Advise(Point::kInterface, m_id, std::move(sink));
    return kOk;
  }

  int32_t Unadvise(uint32_t cookie) override {
    if (int32_t result = Fault("mbn.Unadvise"); result < 0) return result;
    return detail::Hub::Instance().Unadvise(cookie) ? kOk : kNoConnectionCookie;
  }

 private:
  const std::wstring m_id;
};

// The managers' form of Advise: the empty scope lets the sink receive events of every interface.
// The template keeps the sink's type tied to the argument, so the caller must pass the point that
// belongs to that type.
template <class T>
int32_t AdviseOn(Point point, std::shared_ptr<T> sink, uint32_t& cookie) {
  if (int32_t result = Fault("mbn.Advise"); result < 0) return result;
  if (!sink) return kPointer;
  cookie = Hub::Instance().Advise(point, std::wstring(), std::move(sink));
  return kOk;
}

int32_t UnadviseCookie(uint32_t cookie) {
  if (int32_t result = Fault("mbn.Unadvise"); result < 0) return result;
  return Hub::Instance().Unadvise(cookie) ? kOk : kNoConnectionCookie;
}

class InterfaceManager : public IMbnInterfaceManager {
 public:
  int32_t GetInterfaces(std::vector<InterfacePtr>& out) override {
    Scene scene;
    int32_t result = Load("mbn.GetInterfaces", std::wstring(), nullptr, &scene);
    if (result < 0) return result;
    // The caller's list is cleared after the read has succeeded; a failure leaves it as it was.
    // The list comes from a single read, so it shows one state of the scene.
    out.clear();
    for (const auto& itf : scene.interfaces) out.push_back(MakeInterface(itf.id));
    return kOk;
  }

  int32_t GetInterface(const std::wstring& interfaceID, InterfacePtr& out) override {
    Scene scene;
    int32_t result = Load("mbn.GetInterface", std::wstring(), nullptr, &scene);
    if (result < 0) return result;
    // Looked up here and not by Load, which takes an empty id to mean that no interface is asked
    // for. The object gets the scene's spelling of the id, not the caller's.
    const SimInterface* itf = scene.Find(interfaceID);
    if (!itf) return kElementNotFound;
    out = MakeInterface(itf->id);
    return kOk;
  }

  int32_t AdviseInterfaceEvents(std::shared_ptr<IMbnInterfaceEvents> sink,
                                uint32_t& cookie) override {
    return AdviseOn(Point::kInterface, std::move(sink), cookie);
  }
  int32_t AdviseConnectionContextEvents(std::shared_ptr<IMbnConnectionContextEvents> sink,
                                        uint32_t& cookie) override {
    return AdviseOn(Point::kConnectionContext, std::move(sink), cookie);
  }
  int32_t AdviseRadioEvents(std::shared_ptr<IMbnRadioEvents> sink, uint32_t& cookie) override {
    return AdviseOn(Point::kRadio, std::move(sink), cookie);
  }
  int32_t AdviseRegistrationEvents(std::shared_ptr<IMbnRegistrationEvents> sink,
                                   uint32_t& cookie) override {
    return AdviseOn(Point::kRegistration, std::move(sink), cookie);
  }
  int32_t Unadvise(uint32_t cookie) override { return UnadviseCookie(cookie); }
};

class ConnectionManager : public IMbnConnectionManager {
 public:
  int32_t GetConnections(std::vector<ConnectionPtr>& out) override {
    Scene scene;
    int32_t result = Load("mbn.GetConnections", std::wstring(), nullptr, &scene);
    if (result < 0) return result;
    out.clear();
    // One connection per interface, whatever its activation state.
    for (const auto& itf : scene.interfaces) out.push_back(MakeConnection(itf.id));
    return kOk;
  }
  int32_t AdviseConnectionEvents(std::shared_ptr<IMbnConnectionEvents> sink,
                                 uint32_t& cookie) override {
    return AdviseOn(Point::kConnection, std::move(sink), cookie);
  }
  int32_t AdviseConnectionManagerEvents(std::shared_ptr<IMbnConnectionManagerEvents> sink,
                                        uint32_t& cookie) override {
    return AdviseOn(Point::kConnectionManager, std::move(sink), cookie);
  }
  int32_t Unadvise(uint32_t cookie) override { return UnadviseCookie(cookie); }
};

ConnectionPtr MakeConnection(const std::wstring& id) {
  return std::make_shared<Connection>(id);
}
RegistrationPtr MakeRegistration(const std::wstring& id) {
  return std::make_shared<Registration>(id);
}
InterfacePtr MakeInterface(const std::wstring& id) {
  return std::make_shared<Interface>(id);
}

// Delivered from the provider thread even with no delay, so the hook's caller does not run the
// sinks itself. After a removal the connection handed out answers its id, but calls that read the
// scene give kElementNotFound.
void AnnounceConnection(const std::wstring& id, bool arrival) {
  Hub::Instance().Schedule(0, [id, arrival] {
    ConnectionPtr connection = MakeConnection(id);
    for (auto& sink : Hub::Instance().Sinks<IMbnConnectionManagerEvents>(Point::kConnectionManager,
                                                                         std::wstring())) {
      if (arrival)
        sink->OnConnectionArrival(connection);
      else
        sink->OnConnectionRemoval(connection);
    }
  });
}

}  // namespace

}  // namespace detail

int32_t CreateInterfaceManager(std::shared_ptr<IMbnInterfaceManager>& out) {
  if (int32_t result = detail::Fault("mbn.CreateInstance"); result < 0) return result;
  // A manager holds no state. Sinks and cookies belong to the process's hub, so registrations
  // outlive the manager they were made on. Both create functions take the same fault, so one armed
  // once hits whichever is called first.
  out = std::make_shared<detail::InterfaceManager>();
  return kOk;
}

int32_t CreateConnectionManager(std::shared_ptr<IMbnConnectionManager>& out) {
  if (int32_t result = detail::Fault("mbn.CreateInstance"); result < 0) return result;
  out = std::make_shared<detail::ConnectionManager>();
  return kOk;
}

}  // namespace plat::mbn

// ---------------------------------------------------------------- test hooks

namespace plat::test {

using plat::mbn::detail::Scene;
using plat::mbn::detail::Tx;

uint32_t AddMbnInterface(plat::mbn::SimInterface& itf, bool addAdapter) {
  std::wstring id;
  if (itf.id.empty()) {
    id = plat::model::GuidText(plat::NewGuid());
  } else if (!plat::mbn::detail::NormalizeId(itf.id, id)) {
    return err::kInvalidParameter;
  }
  plat::mbn::SimInterface record = itf;
  // The normalized id is what the scene, the scripts and the events use from here on. The caller's
  // record gets it after the commit, so a failed add leaves `itf` unchanged.
  record.id = id;
  uint32_t result = 0;
  uint32_t error = plat::mbn::detail::Transact([&](Tx& tx) {
    if (tx.scene.Find(id)) {
      result = err::kAlreadyExists;
      return;
    }
    tx.scene.interfaces.push_back(record);
    tx.changed = true;
  });
  if (error) return error;
  if (result) return result;
  itf.id = id;
  if (addAdapter) {
    plat::model::Adapter adapter;
    plat::model::ParseGuid(id, adapter.guid);
    adapter.connectionName = L"Mobile Broadband Connection";
    adapter.description = itf.caps.model.empty() ? L"Mobile Broadband Device" : itf.caps.model;
    adapter.ifType = plat::model::kIfMobileBroadband;
    // The last three bytes come from the GUID, so the same interface gets the same address each
    // time. A GUID ending in 0123456789AB has 67 89 AB in those places, which gives 02 50 F3 67 89
    // AB. The explicit lengths make both parts exactly three bytes, even when one is zero.
    adapter.mac = std::string("\x02\x50\xF3", 3) +
                  std::string(reinterpret_cast<const char*>(adapter.guid.Data4) + 5, 3);
    uint32_t added = plat::model::AddAdapter(adapter);
    // An adapter that is already in the model is kept as it is and counts as success.
    if (added != 0 && added != err::kAlreadyExists) return added;
  }
  // Announced last, so that a sink finds both the interface and its adapter in place.
  plat::mbn::detail::AnnounceConnection(id, true);
  return 0;
}

uint32_t UpdateMbnInterface(const plat::mbn::SimInterface& itf) {
  uint32_t result = 0;
  uint32_t error = plat::mbn::detail::Transact([&](Tx& tx) {
    plat::mbn::SimInterface* found = tx.scene.Find(itf.id);
    if (!found) {
      result = err::kFileNotFound;
      return;
    }
    // The whole record is replaced, connection and registration state included, but the stored id
    // is put back because the caller's may be spelled differently. No event is raised.
    std::wstring id = found->id;
    *found = itf;
    found->id = id;
    tx.changed = true;
  });
  return error ? error : result;
}

uint32_t RemoveMbnInterface(const std::wstring& id) {
  uint32_t result = 0;
  std::wstring removed;
  uint32_t error = plat::mbn::detail::Transact([&](Tx& tx) {
    auto& list = tx.scene.interfaces;
    auto it = std::find_if(list.begin(), list.end(), [&](const plat::mbn::SimInterface& i) {
      return plat::mbn::detail::SameId(i.id, id);
    });
    if (it == list.end()) {
      result = err::kFileNotFound;
      return;
    }
    // The stored spelling is saved before the erase, for the announcement made after the commit.
    removed = it->id;
    list.erase(it);
    tx.changed = true;
  });
  if (error) return error;
  if (result) return result;
  plat::mbn::detail::AnnounceConnection(removed, false);
  return 0;
}

uint32_t GetMbnInterface(const std::wstring& id, plat::mbn::SimInterface& out) {
  Scene scene;
  // The hooks read the store directly and not through Load, so they take no armed fault and work
  // while the service is stopped.
  if (uint32_t error = plat::mbn::detail::ReadScene(scene)) return error;
  const plat::mbn::SimInterface* itf = scene.Find(id);
  if (!itf) return err::kFileNotFound;
  out = *itf;
  return 0;
}

uint32_t ListMbnInterfaces(std::vector<plat::mbn::SimInterface>& out) {
  Scene scene;
  if (uint32_t error = plat::mbn::detail::ReadScene(scene)) return error;
  out = scene.interfaces;
  return 0;
}

uint32_t SetMbnServiceRunning(bool running) {
  return plat::mbn::detail::Transact([&](Tx& tx) {
    tx.scene.serviceRunning = running;
    tx.changed = true;
  });
}

uint32_t ScriptMbnRequest(const std::wstring& id, plat::mbn::Request request,
                          const plat::mbn::Outcome& outcome, int times) {
  // A positive number counts uses and a negative one means no limit, so 0 would script nothing and
  // is refused.
  if (times == 0) return err::kInvalidParameter;
  std::wstring normal;
  // Requests look for scripts under the scene's normalized id, so the script must be stored under
  // the same form. The interface need not exist yet as far as this check goes.
  if (!plat::mbn::detail::NormalizeId(id, normal)) return err::kInvalidParameter;
  return plat::mbn::detail::Transact(
      [&](Tx& tx) { tx.AddScript(normal, request, outcome, times); });
}

uint32_t ClearMbnScripts() {
  return plat::mbn::detail::Transact([](Tx& tx) { tx.ClearScripts(); });
}

std::vector<plat::mbn::ReceivedCall> MbnCalls() {
  std::vector<plat::mbn::ReceivedCall> calls;
  plat::mbn::detail::ReadCalls(calls);
  return calls;
}

std::vector<std::wstring> MbnProfiles() {
  std::vector<std::wstring> profiles;
  // Refused connects are in the log too, so their profile texts are included.
  for (const auto& call : MbnCalls())
    if (call.request == plat::mbn::Request::kConnect) profiles.push_back(call.profile);
  return profiles;
}

uint32_t ClearMbnCalls() {
  return plat::mbn::detail::ClearCalls();
}

// Sends an event and nothing more: a posted register mode completion does not change the mode in
// the scene. The request id is passed on as given, so a test can use the id of a real request or
// one that matches none.
uint32_t PostMbnCompletion(const std::wstring& id, plat::mbn::Completion kind, uint32_t requestID,
                           int32_t status, uint64_t delayMs) {
  using plat::mbn::Completion;
  using plat::mbn::detail::Hub;
  using plat::mbn::detail::Point;
  Scene scene;
  if (uint32_t error = plat::mbn::detail::ReadScene(scene)) return error;
  const plat::mbn::SimInterface* itf = scene.Find(id);
  if (!itf) return err::kFileNotFound;
  // The interface must exist now, not at delivery; if it is removed during the delay, the event
  // still goes out with an object for it.
  std::wstring name = itf->id;
  Hub::Instance().Schedule(delayMs, [=] {
    plat::mbn::InterfacePtr object = plat::mbn::detail::MakeInterface(name);
    auto& hub = Hub::Instance();
    switch (kind) {
      case Completion::kSetPreferredProviders:
        for (auto& s : hub.Sinks<plat::mbn::IMbnInterfaceEvents>(Point::kInterface, name))
          s->OnSetPreferredProvidersComplete(object, requestID, status);
        break;
      case Completion::kScanNetwork:
        for (auto& s : hub.Sinks<plat::mbn::IMbnInterfaceEvents>(Point::kInterface, name))
          s->OnScanNetworkComplete(object, requestID, status);
        break;
      case Completion::kSetProvisionedContext:
        for (auto& s :
             hub.Sinks<plat::mbn::IMbnConnectionContextEvents>(Point::kConnectionContext, name))
          s->OnSetProvisionedContextComplete(object, requestID, status);
        break;
      case Completion::kSetSoftwareRadioState:
        for (auto& s : hub.Sinks<plat::mbn::IMbnRadioEvents>(Point::kRadio, name))
          s->OnSetSoftwareRadioStateComplete(object, requestID, status);
        break;
      // The registration point hands its sinks a registration object, so one is made here in place
      // of the interface object used above.
      case Completion::kSetRegisterMode: {
        plat::mbn::RegistrationPtr registration = plat::mbn::detail::MakeRegistration(name);
        for (auto& s : hub.Sinks<plat::mbn::IMbnRegistrationEvents>(Point::kRegistration, name))
          s->OnSetRegisterModeComplete(registration, requestID, status);
        break;
      }
    }
  });
  return 0;
}

void FailMbnNext(const std::string& call, int32_t hr, int times) {
  // The HRESULT travels as its bit pattern and FromCode turns it back. Arming "Connect" with kFail
  // makes the next Connect answer 0x80004005, and the call is still logged.
  FailNext("mbn." + call, static_cast<uint32_t>(hr), times);
}

void ResetMbn() {
  // Touches this process's hub alone. The scene, the scripts and the call log stay in the store
  // and have their own hooks.
  plat::mbn::detail::Hub::Instance().Reset();
}

bool WaitMbnIdle(uint64_t ms, uint64_t withinMs) {
  return plat::mbn::detail::Hub::Instance().WaitIdle(ms, withinMs);
}

}  // namespace plat::test
