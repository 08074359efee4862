/*
 * Checks the Wi-Fi layer against a simulated machine. The fixture fills the model with one adapter
 * and four networks and opens a handle, and the tests then call the wlan functions on that handle
 * and compare the answers. What a connection attempt leads to is set beforehand as an outcome in
 * the model, while single failures are injected by name and delays run on a manual clock.
 * Notifications come on a thread of the layer, so the receivers guard their data with a mutex or
 * atomics and the tests wait for a condition before they check.
 */
#include "platform/wlan/Wlan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/clock/Clock.h"
#include "platform/core/Error.h"
#include "platform/core/Fault.h"
#include "platform/model/Model.h"
#include "tests/support/Support.h"

namespace wlan = plat::wlan;
namespace model = plat::model;

namespace {

// Callers must pass well-formed text, since no failure is reported from here.
plat::Guid G(const wchar_t* text) {
  plat::Guid g{};
  model::ParseGuid(text, g);
  return g;
}

// The adapter that the fixture, the networks and the outcomes all refer to. It is parsed during
// static initialisation, before the tests run.
const plat::Guid kItf = G(L"{6B1C2F4A-1D2E-4F30-9A1B-2C3D4E5F6071}");

// Builds a profile whose name is the SSID unless another is given: "Cafe" with "Cafe temporary"
// gives a profile named differently from its network. The texts are inserted without escaping, so
// they must not contain XML markup characters.
std::wstring ProfileXml(const std::string& ssid, const std::string& name = "") {
  return kc::test::W(
      "<?xml version=\"1.0\"?>\n<WLANProfile xmlns=\"http://www.microsoft.com/networking/WLAN/"
      "profile/v1\"><name>" +
      (name.empty() ? ssid : name) + "</name><SSIDConfig><SSID><name>" + ssid +
      "</name></SSID></SSIDConfig><connectionType>ESS</connectionType><MSM><security>"
      "<authEncryption><authentication>WPA2PSK</authentication><encryption>AES</encryption>"
      "</authEncryption><sharedKey><keyType>passPhrase</keyType><protected>false</protected>"
      "<keyMaterial>k</keyMaterial></sharedKey></security></MSM></WLANProfile>");
}

// Makes a secured network on the test adapter. Tests change single fields afterwards, and all
// networks made here share one BSSID.
model::WifiNetwork Net(const std::string& ssid, uint32_t signal) {
  model::WifiNetwork n;
  n.interfaceGuid = kItf;
  n.ssid = ssid;
  n.signalQuality = signal;
  n.securityEnabled = true;
  n.authAlgorithm = 7;
  n.cipherAlgorithm = 4;
  n.phyTypes = {7};
  // The length is given because the first byte is zero; without it the string would end up empty.
  n.bssid = std::string("\x00\x11\x22\x33\x44\x55", 6);
  return n;
}

using kc::test::WaitUntil;

// Sets up the same surroundings for each test. The order in which networks are added matters,
// because the list tests address them by index.
class Wlan : public kc::test::MachineTest {
 protected:
  void SetUp() override {
    // The base fixture comes first and the Wi-Fi state is reset before the model is filled, so
    // nothing from an earlier test is mixed in.
    MachineTest::SetUp();
    plat::test::ResetWlan();
    plat::test::SetWlanPresent(true);
    model::WifiInterface itf;
    itf.guid = kItf;
    itf.description = L"Intel(R) WiFi Link 5100 AGN";
    ASSERT_EQ(model::AddWifiInterface(itf), 0u);
    ASSERT_EQ(model::AddWifiNetwork(Net("HomeNet", 80)), 0u);
    // The same SSID again, weaker and with a profile name. The two entries must stay apart in the
    // list, and the differing signals 80 and 30 show which one a connection uses.
    model::WifiNetwork dup = Net("HomeNet", 30);
    dup.profileName = L"HomeNet";
    ASSERT_EQ(model::AddWifiNetwork(dup), 0u);
    ASSERT_EQ(model::AddWifiNetwork(Net("", 50)), 0u);  // hidden
    model::WifiNetwork cafe = Net("Cafe", 40);
    cafe.securityEnabled = false;
    cafe.authAlgorithm = 1;
    cafe.cipherAlgorithm = 0;
    // Nine types are one more than a list entry reports, which makes the overflow flag testable.
    cafe.phyTypes = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    ASSERT_EQ(model::AddWifiNetwork(cafe), 0u);
    ASSERT_EQ(wlan::OpenHandle(1, m_handle), 0u);
  }
  void TearDown() override {
    // Undoes SetUp in reverse order: the handle is closed while the layer still has its state, and
    // the base fixture ends last.
    wlan::CloseHandle(m_handle);
    plat::test::ResetWlan();
    MachineTest::TearDown();
  }
  // Overwriting is allowed here, so storing a profile of the same name again is not an error. The
  // reason code is dropped; tests that need it call SetProfile themselves.
  uint32_t AddProfile(const std::string& ssid) {
    uint32_t reason = 0;
    return wlan::SetProfile(m_handle, kItf, 0, ProfileXml(ssid), true, reason);
  }
  // A result of 0 means that the attempt was started, not that it succeeded. How it ended has to
  // be asked with a query or learned from a notification.
  uint32_t ConnectTo(const std::string& name) {
    wlan::ConnectionParameters p;
    p.profile = kc::test::W(name);
    return wlan::Connect(m_handle, kItf, p);
  }
  wlan::Handle m_handle = 0;
};

TEST_F(Wlan, HandlesAndLibraryPresence) {
  std::vector<wlan::InterfaceInfo> itfs;
  // A number far from the one handed out stands for a handle that was never opened.
  EXPECT_EQ(wlan::EnumInterfaces(m_handle + 1000, itfs), plat::err::kInvalidHandle);
  ASSERT_EQ(wlan::EnumInterfaces(m_handle, itfs), 0u);
  ASSERT_EQ(itfs.size(), 1u);
  EXPECT_EQ(itfs[0].guid, kItf);
  EXPECT_EQ(itfs[0].state, model::kWlanDisconnected);

  wlan::Handle other = 0;
  plat::test::SetWlanPresent(false);
  EXPECT_FALSE(wlan::LibraryPresent());
  EXPECT_NE(wlan::OpenHandle(1, other), 0u);
  // A failed open must leave the handle at 0.
  EXPECT_EQ(other, 0u);
  plat::test::SetWlanPresent(true);
  plat::test::FailNext("wlan.OpenHandle", 8);
  // The injected error applies to one call, so the next open succeeds.
  EXPECT_EQ(wlan::OpenHandle(1, other), 8u);
  ASSERT_EQ(wlan::OpenHandle(1, other), 0u);
  // Each open gives a handle of its own. Closing this one leaves m_handle usable, and closing it
  // twice is an error.
  EXPECT_NE(other, m_handle);
  EXPECT_EQ(wlan::CloseHandle(other), 0u);
  EXPECT_EQ(wlan::CloseHandle(other), plat::err::kInvalidHandle);
}

// The list is handed over unmerged and in the order in which SetUp added the networks, so indexes
// 0 and 1 are the two HomeNet entries, 2 is the hidden one and 3 is Cafe.
TEST_F(Wlan, AvailableNetworksAreTheRawList) {
  std::vector<wlan::AvailableNetwork> nets;
  ASSERT_EQ(wlan::GetAvailableNetworkList(m_handle, kItf, 0, nets), 0u);
  ASSERT_EQ(nets.size(), 4u);  // duplicates and the hidden network included
  EXPECT_EQ(nets[0].ssid, "HomeNet");
  EXPECT_EQ(nets[0].profileName, L"");
  EXPECT_EQ(nets[1].profileName, L"HomeNet");
  EXPECT_EQ(nets[2].ssid, "");
  // Of the nine types eight are listed, and the flag tells that there were more.
  EXPECT_EQ(nets[3].phyTypes.size(), 8u);
  EXPECT_TRUE(nets[3].morePhyTypes);
  EXPECT_FALSE(nets[3].securityEnabled);

  EXPECT_EQ(wlan::GetAvailableNetworkList(m_handle, G(L"{00000000-0000-0000-0000-000000000009}"), 0,
                                          nets),
            plat::err::kFileNotFound);
  ASSERT_EQ(model::SetWifiRadio(kItf, false), 0u);
  EXPECT_EQ(wlan::GetAvailableNetworkList(m_handle, kItf, 0, nets), wlan::kRadioOff);
  EXPECT_EQ(wlan::Scan(m_handle, kItf), wlan::kRadioOff);
  plat::test::FailNext("wlan.GetAvailableNetworkList", 5);
  // The radio is still off, yet the injected 5 is returned, so the fault takes precedence over the
  // radio check.
  EXPECT_EQ(wlan::GetAvailableNetworkList(m_handle, kItf, 0, nets), 5u);
}

// Profiles are listed in the order they were stored, and the XML comes back character for
// character as it was given.
TEST_F(Wlan, ProfileStore) {
  ASSERT_EQ(AddProfile("HomeNet"), 0u);
  ASSERT_EQ(AddProfile("Cafe"), 0u);
  std::vector<std::wstring> names;
  ASSERT_EQ(wlan::GetProfileList(m_handle, kItf, names), 0u);
  EXPECT_EQ(names, (std::vector<std::wstring>{L"HomeNet", L"Cafe"}));
  std::wstring xml;
  ASSERT_EQ(wlan::GetProfile(m_handle, kItf, L"Cafe", xml), 0u);
  EXPECT_EQ(xml, ProfileXml("Cafe"));

  uint32_t reason = 0;
  // The same text was already stored, but with overwriting turned off the existing name alone
  // makes the call fail.
  EXPECT_EQ(wlan::SetProfile(m_handle, kItf, 0, ProfileXml("Cafe"), false, reason),
            plat::err::kAlreadyExists);
  // Texts the platform would refuse: not XML, another namespace, no SSID.
  for (const std::wstring& bad :
       {std::wstring(L"<WLANProfile"),
        std::wstring(L"<WLANProfile xmlns=\"urn:other\"><name>a</name></WLANProfile>"),
        std::wstring(L"<WLANProfile xmlns=\"http://www.microsoft.com/networking/WLAN/profile/"
                     L"v1\"><name>a</name></WLANProfile>")}) {
    // All three texts give the same error and the same reason. The third has the right namespace
    // and a name, so the missing SSID alone is enough to refuse it.
    EXPECT_EQ(wlan::SetProfile(m_handle, kItf, 0, bad, true, reason), wlan::kBadProfile);
    EXPECT_EQ(reason, wlan::kReasonInvalidProfileSchema);
    EXPECT_FALSE(wlan::ReasonCodeToString(reason).empty());
  }
  ASSERT_EQ(wlan::DeleteProfile(m_handle, kItf, L"HomeNet"), 0u);
  EXPECT_EQ(wlan::DeleteProfile(m_handle, kItf, L"HomeNet"), plat::err::kNotFound);
  ASSERT_EQ(wlan::GetProfileList(m_handle, kItf, names), 0u);
  EXPECT_EQ(names, (std::vector<std::wstring>{L"Cafe"}));
}

// Connect refuses at once when no such profile is stored. Otherwise it answers 0, and the outcome
// set in the model decides what later queries see.
TEST_F(Wlan, ConnectPlaysOutTheOutcome) {
  ASSERT_EQ(AddProfile("HomeNet"), 0u);
  EXPECT_EQ(ConnectTo("Nowhere"), plat::err::kNotFound);

  model::WifiOutcome slow;
  slow.interfaceGuid = kItf;
  slow.ssid = "HomeNet";
  slow.delayMs = 3000;
  ASSERT_EQ(model::SetWifiOutcome(slow), 0u);
  // The manual clock has to be in place before the attempt starts, so that the 3000 ms pass only
  // through AdvanceClock. After 2999 ms the adapter is still associating; one more reaches the
  // limit and it is connected.
  plat::test::UseManualClock();
  ASSERT_EQ(ConnectTo("HomeNet"), 0u);
  wlan::ConnectionAttributes a;
  uint32_t state = 0;
  plat::test::AdvanceClock(2999);
  ASSERT_EQ(wlan::QueryInterfaceState(m_handle, kItf, state), 0u);
  EXPECT_EQ(state, model::kWlanAssociating);
  // The query already succeeds during association and names the profile, so callers must look at
  // the state and not just at the result.
  ASSERT_EQ(wlan::QueryCurrentConnection(m_handle, kItf, a), 0u);
  EXPECT_EQ(a.state, model::kWlanAssociating);
  EXPECT_EQ(a.profileName, L"HomeNet");
  plat::test::AdvanceClock(1);
  ASSERT_EQ(wlan::QueryCurrentConnection(m_handle, kItf, a), 0u);
  EXPECT_EQ(a.state, model::kWlanConnected);
  EXPECT_EQ(a.profileName, L"HomeNet");
  EXPECT_EQ(a.ssid, "HomeNet");
  EXPECT_EQ(a.signalQuality, 80u);  // the first network of that SSID
  EXPECT_EQ(a.bssid, std::string("\x00\x11\x22\x33\x44\x55", 6));
  EXPECT_EQ(a.authAlgorithm, 7u);

  ASSERT_EQ(wlan::Disconnect(m_handle, kItf), 0u);
  // Without a connection the query fails with kInvalidState, and does not succeed with an empty
  // answer.
  EXPECT_EQ(wlan::QueryCurrentConnection(m_handle, kItf, a), wlan::kInvalidState);
  EXPECT_EQ(wlan::Disconnect(m_handle, kItf), 0u);  // not connected: nothing to do

  // Outcomes that never connect with the profile asked for.
  struct Case {
    model::ConnectResult result;
    uint32_t query;        // what the query answers afterwards
    std::wstring profile;  // the profile then in use
  };
  // The clock is still manual and is not moved here, so these outcomes must take effect without a
  // delay. A wrong key leaves no connection, while no answer, another profile and an empty name
  // all leave a query that succeeds; there the profile name is compared too.
  for (const Case& c : {Case{model::ConnectResult::kWrongKey, wlan::kInvalidState, L""},
                        Case{model::ConnectResult::kNoAnswer, 0, L"HomeNet"},
                        Case{model::ConnectResult::kOtherProfile, 0, L"Neighbour"},
                        Case{model::ConnectResult::kEmptyProfile, 0, L""},
                        Case{model::ConnectResult::kQueryFails, 1610, L""}}) {
    SCOPED_TRACE(static_cast<int>(c.result));
    model::WifiOutcome o;
    o.interfaceGuid = kItf;
    o.ssid = "HomeNet";
    o.result = c.result;
    // Set for every case but used by one outcome each: the query answers 1610 for kQueryFails, and
    // the profile in use is "Neighbour" for kOtherProfile.
    o.failCode = 1610;
    o.otherProfile = L"Neighbour";
    ASSERT_EQ(model::SetWifiOutcome(o), 0u);
    ASSERT_EQ(ConnectTo("HomeNet"), 0u);
    EXPECT_EQ(wlan::QueryCurrentConnection(m_handle, kItf, a), c.query);
    // The attributes are reused from case to case, so the name is looked at only after a
    // successful query.
    if (c.query == 0) {
      EXPECT_EQ(a.profileName, c.profile);
    }
    // Brings the adapter back to rest for the next case. It also succeeds where the attempt had
    // already failed.
    ASSERT_EQ(wlan::Disconnect(m_handle, kItf), 0u);
  }

  // A network out of range fails the attempt.
  ASSERT_EQ(AddProfile("FarAway"), 0u);
  // The profile exists but the model has no such network. Connect still answers 0, and the failure
  // shows in the query and in the adapter's state.
  ASSERT_EQ(ConnectTo("FarAway"), 0u);
  EXPECT_EQ(wlan::QueryCurrentConnection(m_handle, kItf, a), wlan::kInvalidState);
  ASSERT_EQ(wlan::QueryInterfaceState(m_handle, kItf, state), 0u);
  EXPECT_EQ(state, model::kWlanDisconnected);

  // A temporary profile connects under the name inside it.
  model::WifiOutcome ok;
  ok.interfaceGuid = kItf;
  ok.ssid = "Cafe";
  ASSERT_EQ(model::SetWifiOutcome(ok), 0u);
  wlan::ConnectionParameters p;
  p.mode = wlan::kModeTemporaryProfile;
  // In this mode the field carries the XML itself instead of a stored name. No Cafe profile was
  // stored in this test, and the name differs from the SSID, so the checked name can only come
  // from the text.
  p.profile = ProfileXml("Cafe", "Cafe temporary");
  ASSERT_EQ(wlan::Connect(m_handle, kItf, p), 0u);
  ASSERT_EQ(wlan::QueryCurrentConnection(m_handle, kItf, a), 0u);
  EXPECT_EQ(a.profileName, L"Cafe temporary");
  EXPECT_EQ(a.mode, wlan::kModeTemporaryProfile);
  // The rest of the parameters just worked, so the refusal comes from this value alone.
  p.bssType = 7;
  EXPECT_EQ(wlan::Connect(m_handle, kItf, p), plat::err::kInvalidParameter);
}

// Collects notifications with the thread they came on.
struct Collector {
  // Guards both vectors, which the layer's thread fills while the test reads. They grow together,
  // so entry i of one belongs to entry i of the other.
  std::mutex lock;
  std::vector<wlan::Notification> seen;
  std::vector<std::thread::id> threads;
  // The layer takes a plain function, so the object travels as the context pointer and must stay
  // alive as long as it is registered.
  static void Callback(const wlan::Notification* n, void* context) {
    auto* self = static_cast<Collector*>(context);
    std::lock_guard<std::mutex> l(self->lock);
    // A copy is kept so that the test can read it after the callback has returned.
    self->seen.push_back(*n);
    self->threads.push_back(std::this_thread::get_id());
  }
  size_t Count() {
    std::lock_guard<std::mutex> l(lock);
    return seen.size();
  }
  bool Has(uint32_t source, uint32_t code) {
    std::lock_guard<std::mutex> l(lock);
    for (const auto& n : seen) {
      if (n.source == source && n.code == code) return true;
    }
    return false;
  }
};

// Posts an MSM event and waits until a receiver on a handle of its own has
// it: a registration that was still there would have been given it too.
void PostAndWaitForProbe(uint32_t code) {
  // A handle holds one registration, so the probe needs its own; using m_handle would replace the
  // very registration under test. A failed ASSERT here leaves this helper but not the calling
  // test.
  wlan::Handle other = 0;
  ASSERT_EQ(wlan::OpenHandle(1, other), 0u);
  Collector probe;
  ASSERT_EQ(
      wlan::RegisterNotification(other, wlan::kSourceMsm, false, &Collector::Callback, &probe), 0u);
  ASSERT_EQ(model::PostWifiEvent(kItf, wlan::kSourceMsm, code, ""), 0u);
  EXPECT_TRUE(WaitUntil([&] { return probe.Has(wlan::kSourceMsm, code); }));
  // The registration holds the probe's address, so the handle is closed before the probe goes out
  // of scope.
  wlan::CloseHandle(other);
}

TEST_F(Wlan, NotificationsArriveOnTheLayersThread) {
  Collector c;
  ASSERT_EQ(wlan::RegisterNotification(m_handle, wlan::kSourceAll, true, &Collector::Callback, &c),
            0u);
  // The scan comes first so that its completion is the first notification recorded.
  ASSERT_EQ(wlan::Scan(m_handle, kItf), 0u);
  ASSERT_EQ(AddProfile("HomeNet"), 0u);
  model::WifiOutcome wrong;
  wrong.interfaceGuid = kItf;
  wrong.ssid = "HomeNet";
  wrong.result = model::ConnectResult::kWrongKey;
  wrong.reasonCode = 0x48009;
  ASSERT_EQ(model::SetWifiOutcome(wrong), 0u);
  ASSERT_EQ(ConnectTo("HomeNet"), 0u);
  // Waits for the last notification of the attempt; the check of the final entry below depends on
  // nothing following it.
  ASSERT_TRUE(WaitUntil([&] { return c.Has(wlan::kSourceAcm, wlan::kAcmConnectionAttemptFail); }));
  {
    std::lock_guard<std::mutex> l(c.lock);
    EXPECT_EQ(c.seen[0].source, wlan::kSourceAcm);
    EXPECT_EQ(c.seen[0].code, wlan::kAcmScanComplete);
    EXPECT_EQ(c.seen[0].interfaceGuid, kItf);
    for (const auto& id : c.threads) EXPECT_NE(id, std::this_thread::get_id());
    const wlan::Notification& fail = c.seen.back();
    // The data is the reason code as four bytes, lowest first: 0x00048009 becomes 09 80 04 00.
    EXPECT_EQ(fail.data, std::string("\x09\x80\x04\x00", 4));  // the reason code
  }

  // Only the sources asked for; duplicates ignored on request.
  Collector msm;
  ASSERT_EQ(
      wlan::RegisterNotification(m_handle, wlan::kSourceMsm, false, &Collector::Callback, &msm),
      0u);
  // The unwanted event is posted before the two wanted ones. Once both of those have arrived, it
  // would have been seen too, given that events are delivered in order.
  ASSERT_EQ(model::PostWifiEvent(kItf, wlan::kSourceAcm, 99, ""), 0u);
  ASSERT_EQ(model::PostWifiEvent(kItf, wlan::kSourceMsm, 8, "x"), 0u);
  ASSERT_EQ(model::PostWifiEvent(kItf, wlan::kSourceMsm, 8, "x"), 0u);
  ASSERT_TRUE(WaitUntil([&] { return msm.Count() == 2; }));
  EXPECT_FALSE(msm.Has(wlan::kSourceAcm, 99));

  Collector once;
  ASSERT_EQ(
      wlan::RegisterNotification(m_handle, wlan::kSourceMsm, true, &Collector::Callback, &once),
      0u);
  ASSERT_EQ(model::PostWifiEvent(kItf, wlan::kSourceMsm, 8, "y"), 0u);
  ASSERT_EQ(model::PostWifiEvent(kItf, wlan::kSourceMsm, 8, "y"), 0u);
  // Three events are posted but two arrive, since the second 8 equals the one before it. The 9
  // differs and marks the end, so the count can be checked without a fixed pause.
  ASSERT_EQ(model::PostWifiEvent(kItf, wlan::kSourceMsm, 9, "y"), 0u);
  ASSERT_TRUE(WaitUntil([&] { return once.Has(wlan::kSourceMsm, 9); }));
  EXPECT_EQ(once.Count(), 2u);
  EXPECT_EQ(msm.Count(), 2u);  // the registration was replaced

  // Source 0 ends the registration, so it needs neither a callback nor a context.
  ASSERT_EQ(wlan::RegisterNotification(m_handle, 0, false, nullptr, nullptr), 0u);
  PostAndWaitForProbe(10);  // nothing more arrives
  EXPECT_EQ(once.Count(), 2u);
}

// A receiver whose callback blocks until released.
struct Blocker {
  // Guards entered and release, and serves the condition variable on which both threads wait for
  // each other.
  std::mutex lock;
  std::condition_variable cv;
  bool entered = false;
  bool release = false;
  std::atomic<bool> finished{false};
  static void Callback(const wlan::Notification*, void* context) {
    auto* self = static_cast<Blocker*>(context);
    std::unique_lock<std::mutex> l(self->lock);
    // Tells the test that the callback is under way before it blocks. The wait gives up the lock,
    // which lets the test set release.
    self->entered = true;
    self->cv.notify_all();
    self->cv.wait(l, [&] { return self->release; });
    // Set last, so that a test can tell a callback that has ended from one that has merely been
    // released.
    self->finished = true;
  }
};

// Unregistering must not return while a callback runs, because the caller may free the context
// right afterwards.
TEST_F(Wlan, UnregisterWaitsForACallbackUnderWay) {
  Blocker b;
  ASSERT_EQ(wlan::RegisterNotification(m_handle, wlan::kSourceAll, true, &Blocker::Callback, &b),
            0u);
  ASSERT_EQ(wlan::Scan(m_handle, kItf), 0u);
  {
    std::unique_lock<std::mutex> l(b.lock);
    // The limit turns a missing notification into a failed test instead of an endless wait.
    ASSERT_TRUE(b.cv.wait_for(l, std::chrono::seconds(10), [&] { return b.entered; }));
  }
  std::atomic<bool> unregistered{false};
  // The call is expected to block, so it runs on a thread of its own and leaves the test free to
  // release the callback.
  std::thread t([&] {
    wlan::RegisterNotification(m_handle, 0, false, nullptr, nullptr);
    unregistered = true;
  });
  // Gives the call time to return too early. If the thread starts late the check still passes, so
  // a slow machine causes no false failure.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(unregistered.load());  // still inside the callback
  {
    std::lock_guard<std::mutex> l(b.lock);
    // Changed under the lock so that the waiting callback cannot miss it between testing the
    // condition and going to sleep.
    b.release = true;
  }
  b.cv.notify_all();
  t.join();
  // The join has ended, so unregistering has returned; finished must be set by then.
  EXPECT_TRUE(b.finished.load());
}

// Unregistering from inside the callback stops further calls without
// waiting for itself.
struct SelfRemover {
  wlan::Handle handle = 0;
  // Atomic because the layer's thread raises it while the test polls it.
  std::atomic<int> calls{0};
  static void Callback(const wlan::Notification*, void* context) {
    auto* self = static_cast<SelfRemover*>(context);
    ++self->calls;
    // The Blocker test shows this call waiting for a running callback. Here that callback is the
    // caller itself, so waiting would never end.
    wlan::RegisterNotification(self->handle, 0, false, nullptr, nullptr);
  }
};

TEST_F(Wlan, UnregisterFromInsideTheCallback) {
  SelfRemover r;
  // Set before registering, because the callback reads it on the other thread.
  r.handle = m_handle;
  ASSERT_EQ(
      wlan::RegisterNotification(m_handle, wlan::kSourceAll, false, &SelfRemover::Callback, &r),
      0u);
  ASSERT_EQ(model::PostWifiEvent(kItf, wlan::kSourceMsm, 1, ""), 0u);
  ASSERT_TRUE(WaitUntil([&] { return r.calls.load() == 1; }));
  PostAndWaitForProbe(2);  // nothing more arrives
  // The probe's event was delivered after the first one, so a registration still in place would
  // have raised the count to 2.
  EXPECT_EQ(r.calls.load(), 1);
}

}  // namespace
