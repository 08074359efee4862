/*
 * Exercises the simulated dial-up service: phone-book entries, dial parameters, devices, dials,
 * connections and notifications. A test writes an entry on a device, may script how its dial ends,
 * dials, and then checks the handle, the listed connections and the recorded dials. The service
 * follows the current machine profile, so structure sizes are asked for after the profile is set.
 * Its files lie under the test machine's directory, and a forked child works on the same
 * connections. Dials that must stay pending run on a thread of their own while the test thread
 * moves a manual clock.
 */
#include "platform/ras/Ras.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/thread/thread.hpp>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/clock/Clock.h"
#include "platform/core/Fault.h"
#include "platform/core/Machine.h"
#include "platform/model/Model.h"
#include "tests/platform/ras/RasTestSupport.h"
#include "tests/support/Support.h"

namespace {

namespace ras = plat::ras;
using kc::test::ReadBytes;

// Entries name their device by this text, so it must match the modem of the fixture PC; a dial on
// an unknown device answers kDeviceDoesNotExist.
constexpr const wchar_t* kModem = L"HUAWEI Mobile Connect - 3G Modem";  // the fixture PC's

class Ras : public kc::test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    ASSERT_EQ(plat::test::AddFixturePc(), 0u);
    plat::test::RasClearCalls();
  }

  // Returns the handle even when the dial fails, because a failed dial may leave one that must be
  // hung up. The handle starts at 0, so 0 means none was given; the reason is in `result`.
  static ras::Handle Dial(const std::wstring& entry, uint32_t* result = nullptr,
                          const std::wstring& phonebook = L"") {
    ras::DialParams p;
    p.size = ras::kDialParamsSize;
    p.entryName = entry;
    ras::Handle h = 0;
    uint32_t rc = ras::Dial(phonebook, p, h);
    if (result) *result = rc;
    return h;
  }

  // The size must be that of the current profile, or the call answers kInvalidSize before it looks
  // at the handle.
  static uint32_t Status(ras::Handle h, uint32_t* state = nullptr) {
    ras::ConnectStatus s;
    s.size = ras::ExpectedSizes().connStatus;
    uint32_t rc = ras::GetConnectStatus(h, s);
    if (state) *state = s.state;
    return rc;
  }

  // Asks twice: with 0 bytes the first call answers kBufferTooSmall and sets `bytes` to the need,
  // say 1368 for one connection on XP, and the second fills the list. With no connection the first
  // call answers 0 and the list stays empty.
  static std::vector<ras::Connection> Connections() {
    uint32_t bytes = 0;
    uint32_t count = 0;
    std::vector<ras::Connection> out;
    const uint32_t size = ras::ExpectedSizes().conn;
    if (ras::EnumConnections(size, bytes, out, count) == ras::kBufferTooSmall)
      ras::EnumConnections(size, bytes, out, count);
    return out;
  }

  // On the manual clock: moves it `ms` at a time whenever something waits on
  // it, until `done`; the time moved.
  static uint64_t RunClockUntil(const std::function<bool()>& done, uint64_t ms) {
    // There is no time limit, so `done` must come true in the end or the test hangs.
    uint64_t moved = 0;
    while (!done()) {
      // Time moved while nothing waits would be counted without any dial having slept through it,
      // and the total could not be compared with a scripted delay.
      if (plat::test::ClockWaiters() > 0) {
        plat::test::AdvanceClock(ms);
        moved += ms;
      } else {
        plat::test::Pause();
      }
    }
    return moved;
  }

  // The model's modems go (unplugged).
  static void UnplugModems() {
    // The loop walks a loaded copy, so changing the model inside it does not disturb the
    // iteration. A failed ASSERT leaves only this helper; the calling test goes on.
    plat::model::State machine;
    ASSERT_EQ(plat::model::Load(machine), 0u);
    for (const auto& d : machine.devices) {
      if (d.setupClass == plat::model::kClassModem) {
        ASSERT_EQ(plat::model::SetDevicePresent(d.instanceId, false), 0u);
      }
    }
  }

  // Answers the child's exit status, or -1 if it did not exit normally. Only the low 8 bits
  // survive, so a body returning 256 would read as 0.
  static int InChild(const std::function<int()>& body) {
    pid_t pid = ::fork();
    // _exit ends the child at once, without returning into the test runner or running the exit
    // handlers copied from the parent.
    if (pid == 0) ::_exit(body());
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

// Collects the notifications a registration hands out.
class Events {
 public:
  // The callback keeps a pointer to this object, so the object must outlive the registration; the
  // tests declare it first, so that it is destroyed last.
  ras::ConnectionCallback Callback() {
    return [this](const ras::ConnectionEvent& e) {
      std::lock_guard<std::mutex> guard(m_lock);
      m_events.push_back(e);
    };
  }
  // Hands out a copy made under the lock, so a test can index it while further notifications come
  // in.
  std::vector<ras::ConnectionEvent> Get() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_events;
  }
  // Satisfied by `n` or more events; a test that needs an exact number checks the size itself.
  bool WaitFor(size_t n) {
    return kc::test::WaitUntil([&] { return Get().size() >= n; }, "notifications");
  }

 private:
  std::mutex m_lock;
  std::vector<ras::ConnectionEvent> m_events;
};

// Code 2 differs from code 1 only in its build number, yet has the larger entry. Codes 10 and 11
// are both 6.1 and differ in the product type: the server keeps a status of 564, the workstation
// has 608. Code 0 takes the default branch of UseWindows, 3.51.
TEST_F(Ras, StructureSizesFollowTheVersionProfile) {
  struct Row {
    int code;
    uint32_t entry, conn, status;
  };
  const Row rows[] = {
      {1, 3496, 1340, 564},  {2, 5656, 1384, 564},  {3, 3496, 1340, 564},  {4, 4048, 1356, 564},
      {5, 5616, 1368, 564},  {6, 5616, 1368, 564},  {7, 5616, 1368, 564},  {8, 5656, 1384, 564},
      {9, 5656, 1384, 564},  {10, 5656, 1384, 564}, {11, 5656, 1384, 608}, {12, 5656, 1384, 608},
      {13, 5656, 1384, 608}, {0, 5656, 1384, 564},
  };
  for (const auto& row : rows) {
    // Must come before ExpectedSizes, which answers for the profile set at that moment.
    rastest::UseWindows(row.code);
    ras::Sizes s = ras::ExpectedSizes();
    EXPECT_EQ(s.entry, row.entry) << row.code;
    EXPECT_EQ(s.conn, row.conn) << row.code;
    EXPECT_EQ(s.connStatus, row.status) << row.code;
    EXPECT_EQ(s.devInfo, 296u);
    EXPECT_EQ(s.dialParams, 2104u);
  }
}

// Under XP the right sizes are 296, 1368, 5616, 564 and 2104. The test passes a near miss or the
// size of a later release, such as 1384 or 608, and expects a refusal instead of a partly filled
// structure.
TEST_F(Ras, EveryCallRefusesAStructureOfAnotherRelease) {
  rastest::UseWindows(6);  // XP
  ASSERT_EQ(rastest::WriteEntry(L"", L"E", kModem), 0u);
  // Far more room than needed, so the refusal can only come from the structure size and not from a
  // short buffer.
  uint32_t bytes = 100000, count = 0;
  std::vector<ras::DeviceInfo> devices;
  EXPECT_EQ(ras::EnumDevices(295, bytes, devices, count), ras::kInvalidSize);
  std::vector<ras::Connection> conns;
  EXPECT_EQ(ras::EnumConnections(1384, bytes, conns, count), ras::kInvalidSize);
  ras::Entry e;
  e.size = 5656;
  bytes = 5680;
  EXPECT_EQ(ras::GetEntryProperties(L"", L"E", e, bytes), ras::kInvalidSize);
  EXPECT_EQ(ras::SetEntryProperties(L"", L"E", e, 5680), ras::kInvalidSize);
  ras::ConnectStatus st;
  st.size = 608;
  // No connection has been dialled, so kInvalidSize here, rather than kInvalidHandle, shows that
  // the size is checked first.
  EXPECT_EQ(ras::GetConnectStatus(1, st), ras::kInvalidSize);
  ras::DialParams p;
  p.size = 2108;
  p.entryName = L"E";
  // Starts at a value other than 0, so the check below shows that the refused dial cleared it.
  ras::Handle h = 7;
  EXPECT_EQ(ras::Dial(L"", p, h), ras::kInvalidSize);
  EXPECT_EQ(h, 0u);
  bool saved = false;
  EXPECT_EQ(ras::GetEntryDialParams(L"", p, saved), ras::kInvalidSize);
  // A dial refused for its size is not recorded as a dial.
  EXPECT_TRUE(plat::test::RasDials().empty());
}

TEST_F(Ras, PhoneBooksKeepEntriesPerFileAndTheEmptyPathIsTheDefaultBook) {
  const std::string defaultBook =
      Machine() + "/drive/ProgramData/Microsoft/Network/Connections/Pbk/rasphone.pbk";
  EXPECT_EQ(ras::PhonebookPath(L""), defaultBook);
  ras::Entry e;
  e.size = ras::ExpectedSizes().entry;
  e.deviceName = kModem;
  e.deviceType = L"modem";
  e.localPhoneNumber = L"*99#";
  e.options = 0x08310510;
  e.options2 = 7;
  e.encryptionType = 3;
  e.netProtocols = 4;
  e.type = 1;
  e.framingProtocol = 1;
  e.countryId = 61;
  e.countryCode = 61;
  ASSERT_EQ(ras::SetEntryProperties(L"", L"Mobile Broadband", e, e.size), 0u);
  EXPECT_EQ(kc::test::FileMode(defaultBook), 0600u);
  EXPECT_NE(ReadBytes(defaultBook).find("[Mobile Broadband]\n"), std::string::npos);

  // A named book is a file of its own; an entry name with a line end and a
  // backslash stays one section.
  const std::wstring other = kc::test::W(Machine() + "/other.pbk");
  // The closing bracket matters too: written raw, it would end the "[name]" header early.
  const std::wstring odd = L"Line\nbreak\\]x";
  ASSERT_EQ(rastest::WriteEntry(other, odd, L"Other device", L"123"), 0u);
  ras::Entry read;
  // The same name is unknown in the default book, which shows that the two files do not share
  // entries.
  EXPECT_EQ(plat::test::RasReadEntry(L"", odd, read), ras::kCannotFindEntry);
  ASSERT_EQ(plat::test::RasReadEntry(other, odd, read), 0u);
  EXPECT_EQ(read.deviceName, L"Other device");
  EXPECT_EQ(read.localPhoneNumber, L"123");

  // Read back through the call, by a name in another case.
  uint32_t bytes = 5680;
  ras::Entry got;
  got.size = ras::ExpectedSizes().entry;
  ASSERT_EQ(ras::GetEntryProperties(L"", L"MOBILE broadband", got, bytes), 0u);
  EXPECT_EQ(got.size, ras::ExpectedSizes().entry);
  EXPECT_EQ(got.deviceName, kModem);
  EXPECT_EQ(got.deviceType, L"modem");
  EXPECT_EQ(got.localPhoneNumber, L"*99#");
  EXPECT_EQ(got.options, 0x08310510u);
  EXPECT_EQ(got.options2, 7u);
  EXPECT_EQ(got.encryptionType, 3u);
  EXPECT_EQ(got.netProtocols, 4u);
  EXPECT_EQ(got.type, 1u);
  EXPECT_EQ(got.framingProtocol, 1u);
  EXPECT_EQ(got.countryId, 61u);
  EXPECT_EQ(got.countryCode, 61u);

  // Overwritten, not doubled.
  e.localPhoneNumber = L"*99***1#";
  ASSERT_EQ(ras::SetEntryProperties(L"", L"Mobile Broadband", e, e.size), 0u);
  ASSERT_EQ(plat::test::RasReadEntry(L"", L"Mobile Broadband", read), 0u);
  EXPECT_EQ(read.localPhoneNumber, L"*99***1#");
  std::string text = ReadBytes(defaultBook);
  // First and last match at the same place means the section stands in the file once.
  EXPECT_EQ(text.find("[Mobile Broadband]"), text.rfind("[Mobile Broadband]"));

  // Too small a buffer, a missing entry, bad names and fields.
  bytes = 10;
  EXPECT_EQ(ras::GetEntryProperties(L"", L"Mobile Broadband", got, bytes), ras::kBufferTooSmall);
  // The refused call still reports the size needed, replacing the 10 passed in.
  EXPECT_EQ(bytes, ras::ExpectedSizes().entry);
  bytes = 5680;
  EXPECT_EQ(ras::GetEntryProperties(L"", L"None", got, bytes), ras::kCannotFindEntry);
  EXPECT_EQ(ras::SetEntryProperties(L"", L"", e, e.size), ras::kInvalidParameter);
  e.deviceName = std::wstring(129, L'd');
  EXPECT_EQ(ras::SetEntryProperties(L"", L"Long", e, e.size), ras::kInvalidParameter);
  // A book whose file does not exist answers 2, unlike a missing entry in an existing book, which
  // answers kCannotFindEntry.
  EXPECT_EQ(plat::test::RasReadEntry(kc::test::W(Machine() + "/none.pbk"), L"E", read), 2u);
}

TEST_F(Ras, DevicesAreTheModelsModemsAndTheAddedOnes) {
  ASSERT_EQ(plat::test::RasAddDevice(L"WAN Miniport (PPTP)", L"vpn"), 0u);
  // Device names are compared without regard to case, so this counts as a duplicate and answers
  // 183.
  EXPECT_EQ(plat::test::RasAddDevice(L"wan miniport (pptp)", L"vpn"), 183u);
  uint32_t bytes = 296, count = 0;
  std::vector<ras::DeviceInfo> devices;
  // 296 bytes hold one device and there are two, so the call asks for 592 and leaves the list
  // empty rather than filling it in part.
  ASSERT_EQ(ras::EnumDevices(296, bytes, devices, count), ras::kBufferTooSmall);
  EXPECT_EQ(bytes, 2 * 296u);
  EXPECT_TRUE(devices.empty());
  ASSERT_EQ(ras::EnumDevices(296, bytes, devices, count), 0u);
  ASSERT_EQ(count, 2u);
  // The order is fixed: the model's modem first, then the added device.
  EXPECT_EQ(devices[0].deviceName, kModem);
  EXPECT_EQ(devices[0].deviceType, L"modem");
  EXPECT_EQ(devices[1].deviceName, L"WAN Miniport (PPTP)");
  EXPECT_EQ(devices[1].deviceType, L"vpn");

  // The modem unplugged: its device goes.
  UnplugModems();
  ASSERT_EQ(plat::test::RasRemoveDevice(L"WAN Miniport (PPTP)"), 0u);
  // Room for ten devices, so the answer 0 with a count of 0 means an empty list and not a size
  // query.
  bytes = 10 * 296;
  EXPECT_EQ(ras::EnumDevices(296, bytes, devices, count), 0u);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(plat::test::RasRemoveDevice(L"WAN Miniport (PPTP)"), 2u);
}

TEST_F(Ras, ADialConnectsAndAHangUpEndsTheConnection) {
  rastest::UseWindows(6);
  ASSERT_EQ(rastest::WriteEntry(L"", L"Mobile Broadband", kModem), 0u);
  uint32_t bytes = 0, count = 0;
  std::vector<ras::Connection> conns;
  // With no connection to list, even a buffer of 0 bytes is enough and the call succeeds.
  EXPECT_EQ(ras::EnumConnections(1368, bytes, conns, count), 0u);
  EXPECT_EQ(count, 0u);

  // Preset to a failure, so the 0 checked below must have come from the dial.
  uint32_t rc = 1;
  ras::Handle h = Dial(L"Mobile Broadband", &rc);
  ASSERT_EQ(rc, 0u);
  ASSERT_NE(h, 0u);
  uint32_t state = 0;
  ASSERT_EQ(Status(h, &state), 0u);
  EXPECT_EQ(state, ras::kStateConnected);

  // No buffer, or too small a one: the bytes needed.
  EXPECT_EQ(ras::EnumConnections(0, bytes, conns, count), ras::kBufferTooSmall);
  // A structure size of 0 is taken as a question for the need, not refused as kInvalidSize.
  EXPECT_EQ(bytes, 1368u);
  bytes = 1000;
  EXPECT_EQ(ras::EnumConnections(1368, bytes, conns, count), ras::kBufferTooSmall);
  bytes = 1368;
  ASSERT_EQ(ras::EnumConnections(1368, bytes, conns, count), 0u);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(conns[0].handle, h);
  EXPECT_EQ(conns[0].size, 1368u);
  EXPECT_EQ(conns[0].entryName, L"Mobile Broadband");
  EXPECT_EQ(conns[0].deviceName, kModem);
  EXPECT_EQ(conns[0].deviceType, L"modem");
  // The dial passed an empty path; the connection carries the full path of the default book.
  EXPECT_EQ(conns[0].phonebook, kc::test::W(ras::PhonebookPath(L"")));

  // The device is in use: a second dial fails, with a handle to hang up.
  ras::Handle second = Dial(L"Mobile Broadband", &rc);
  EXPECT_EQ(rc, ras::kPortNotAvailable);
  ASSERT_NE(second, 0u);
  EXPECT_NE(second, h);
  ras::ConnectStatus st;
  st.size = ras::ExpectedSizes().connStatus;
  // The failed dial's handle stays valid until it is hung up and carries the dial's error; hanging
  // it up must not touch the first connection.
  ASSERT_EQ(ras::GetConnectStatus(second, st), 0u);
  EXPECT_EQ(st.state, ras::kStateDisconnected);
  EXPECT_EQ(st.error, ras::kPortNotAvailable);
  EXPECT_EQ(ras::HangUp(second), 0u);

  EXPECT_EQ(ras::HangUp(h), 0u);
  EXPECT_EQ(Status(h), ras::kInvalidHandle);
  EXPECT_EQ(ras::HangUp(h), ras::kInvalidHandle);
  EXPECT_TRUE(Connections().empty());

  // Dials are recorded in the order made, failed ones included, and stay recorded after the
  // hang-up.
  auto dials = plat::test::RasDials();
  ASSERT_EQ(dials.size(), 2u);
  EXPECT_EQ(dials[0].result, 0u);
  EXPECT_EQ(dials[1].result, ras::kPortNotAvailable);
  EXPECT_EQ(dials[0].deviceName, kModem);
}

TEST_F(Ras, ScriptedDialsFailWithOrWithoutAHandle) {
  ASSERT_EQ(rastest::WriteEntry(L"", L"E", kModem), 0u);
  uint32_t rc = 0;
  // A missing entry gives no handle, while a missing device, further down, does give one.
  EXPECT_EQ(Dial(L"Missing", &rc), 0u);
  EXPECT_EQ(rc, ras::kCannotFindEntry);

  plat::test::RasDialOutcome fail;
  fail.result = ras::kAuthenticationFailure;
  fail.handleOnFailure = false;
  ASSERT_EQ(plat::test::RasSetDialOutcome(L"E", fail), 0u);
  EXPECT_EQ(Dial(L"E", &rc), 0u);
  EXPECT_EQ(rc, ras::kAuthenticationFailure);
  // Without a handle nobody could hang the connection up, so none may be left in the list.
  EXPECT_TRUE(Connections().empty());

  fail.result = ras::kNoAnswer;
  fail.handleOnFailure = true;
  ASSERT_EQ(plat::test::RasSetDialOutcome(L"E", fail), 0u);
  ras::Handle h = Dial(L"E", &rc);
  EXPECT_EQ(rc, ras::kNoAnswer);
  ASSERT_NE(h, 0u);
  EXPECT_EQ(Connections().size(), 1u);  // until hung up
  EXPECT_EQ(ras::HangUp(h), 0u);
  EXPECT_TRUE(Connections().empty());

  // A device that is not there.
  ASSERT_EQ(plat::test::RasClearDialOutcomes(), 0u);
  ASSERT_EQ(rastest::WriteEntry(L"", L"Gone", L"No such modem"), 0u);
  h = Dial(L"Gone", &rc);
  EXPECT_EQ(rc, ras::kDeviceDoesNotExist);
  EXPECT_NE(h, 0u);
  EXPECT_EQ(ras::HangUp(h), 0u);

  // Injected.
  plat::test::FailNext("ras.Dial", 31);
  // The entry is good and its scripted outcome has been cleared, so 31 can only come from the
  // injected fault.
  EXPECT_EQ(Dial(L"E", &rc), 0u);
  EXPECT_EQ(rc, 31u);
}

// The dial sleeps on the manual clock in its own thread, so its duration is counted exactly and
// does not depend on the speed of the machine.
TEST_F(Ras, ADelayedDialTakesItsTimeOnTheClockAndAPendingOneEndsWhenItsModemGoes) {
  ASSERT_EQ(rastest::WriteEntry(L"", L"E", kModem), 0u);
  plat::test::RasDialOutcome slow;
  slow.delayMs = 3000;
  ASSERT_EQ(plat::test::RasSetDialOutcome(L"E", slow), 0u);
  plat::test::UseManualClock();
  // 1 stands for "not returned yet"; the loops below wait for it to change.
  std::atomic<uint32_t> rc{1};
  std::atomic<ras::Handle> h{0};
  auto dial = [&] {
    uint32_t result = 0;
    // The handle is stored before `rc`, so whoever sees `rc` change also finds the handle in
    // place.
    h = Dial(L"E", &result);
    rc = result;
  };
  std::thread dialer(dial);
  // Once something waits on the clock the dial is under way; looking earlier could find no
  // connection yet.
  ASSERT_TRUE(kc::test::WaitForClockWaiters());
  // Meanwhile the connection is listed, being dialled.
  auto conns = Connections();
  ASSERT_EQ(conns.size(), 1u);
  uint32_t state = 0;
  ASSERT_EQ(Status(conns[0].handle, &state), 0u);
  EXPECT_EQ(state, ras::kStateConnectDevice);
  auto dials = plat::test::RasDials();
  ASSERT_EQ(dials.size(), 1u);
  // The record is made when the dial starts and its result is filled in when the dial ends, so the
  // same record reads 0 later.
  EXPECT_EQ(dials[0].result, plat::test::kRasDialUnderWay);
  EXPECT_EQ(dials[0].handle, conns[0].handle);
  // 30 steps of 100 ms add up to the scripted 3000.
  EXPECT_EQ(RunClockUntil([&] { return rc != 1; }, 100), 3000u);
  dialer.join();
  EXPECT_EQ(rc, 0u);
  EXPECT_EQ(plat::test::RasDials()[0].result, 0u);
  ASSERT_EQ(Status(h, &state), 0u);
  EXPECT_EQ(state, ras::kStateConnected);
  ASSERT_EQ(ras::HangUp(h), 0u);

  // Never completing: the modem's removal ends it.
  slow.never = true;
  ASSERT_EQ(plat::test::RasSetDialOutcome(L"E", slow), 0u);
  // Set back before the second thread starts, or the waiting loop would take the first dial's
  // result for the new one.
  rc = 1;
  std::thread pending(dial);
  ASSERT_TRUE(kc::test::AdvanceClockOnceWaiting(1000));
  ASSERT_TRUE(kc::test::AdvanceClockOnceWaiting(1000));
  EXPECT_EQ(rc, 1u);
  UnplugModems();
  // The clock goes on moving after the unplugging so that a dial asleep on it can wake and find
  // its modem gone.
  RunClockUntil([&] { return rc != 1; }, 100);
  pending.join();
  EXPECT_EQ(rc, ras::kPortDisconnected);
  EXPECT_NE(h, 0u);
  EXPECT_EQ(ras::HangUp(h), 0u);
  plat::test::UseScaledClock();
}

// The scripted outcome never completes, so both dials can end only from outside: the first by a
// hang-up from another thread, the second by an interruption.
TEST_F(Ras, APendingDialEndsWhenHungUpOrWhenItsThreadIsInterrupted) {
  ASSERT_EQ(rastest::WriteEntry(L"", L"E", kModem), 0u);
  plat::test::RasDialOutcome never;
  never.never = true;
  ASSERT_EQ(plat::test::RasSetDialOutcome(L"E", never), 0u);
  plat::test::UseManualClock();
  std::atomic<uint32_t> rc{1};
  std::atomic<ras::Handle> h{0};
  std::thread dialer([&] {
    uint32_t result = 0;
    h = Dial(L"E", &result);
    rc = result;
  });
  ASSERT_TRUE(kc::test::WaitForClockWaiters());
  auto conns = Connections();
  ASSERT_EQ(conns.size(), 1u);
  // Dial has not returned, so the handle has to come from the connection list.
  ASSERT_EQ(ras::HangUp(conns[0].handle), 0u);
  RunClockUntil([&] { return rc != 1; }, 100);
  dialer.join();
  EXPECT_EQ(rc, ras::kUserDisconnection);
  // The ended dial still reports its handle, although the connection is already gone from the
  // list.
  EXPECT_EQ(h, conns[0].handle);
  EXPECT_TRUE(Connections().empty());

  std::atomic<bool> interrupted{false};
  // std::thread has no interrupt, so this worker is a boost::thread; the interruption reaches it
  // as an exception thrown out of the wait in Dial.
  boost::thread worker([&] {
    try {
      Dial(L"E");
    } catch (const boost::thread_interrupted&) {
      interrupted = true;
    }
  });
  ASSERT_TRUE(kc::test::WaitForClockWaiters());
  EXPECT_EQ(Connections().size(), 1u);
  worker.interrupt();
  worker.join();
  EXPECT_TRUE(interrupted);
  // The exception skips the return of the handle, so the service itself has to remove the
  // connection.
  EXPECT_TRUE(Connections().empty());
  plat::test::UseScaledClock();
}

TEST_F(Ras, AHungUpConnectionLingersForItsPollsAndADroppedOneIsGoneAtOnce) {
  ASSERT_EQ(rastest::WriteEntry(L"", L"E", kModem), 0u);
  plat::test::RasDialOutcome outcome;
  // Two status calls after the hang-up still answer 0 and the third answers kInvalidHandle.
  outcome.hangUpPolls = 2;
  ASSERT_EQ(plat::test::RasSetDialOutcome(L"E", outcome), 0u);
  ras::Handle h = Dial(L"E");
  ASSERT_NE(h, 0u);
  ASSERT_EQ(ras::HangUp(h), 0u);
  EXPECT_EQ(Status(h), 0u);
  EXPECT_EQ(Status(h), 0u);
  EXPECT_EQ(Status(h), ras::kInvalidHandle);

  outcome.hangUpPolls = plat::test::kRasHangUpNever;
  ASSERT_EQ(plat::test::RasSetDialOutcome(L"E", outcome), 0u);
  h = Dial(L"E");
  ASSERT_EQ(ras::HangUp(h), 0u);
  // Polling does not end this one, however often it is asked; only the drop below does.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Status(h), 0u);
  ASSERT_EQ(plat::test::RasDropConnection(h), 0u);
  EXPECT_EQ(Status(h), ras::kInvalidHandle);
  EXPECT_EQ(plat::test::RasDropConnection(h), ras::kInvalidHandle);
}

TEST_F(Ras, DialParametersAreKeptPrivateAndNeverRecorded) {
  ASSERT_EQ(rastest::WriteEntry(L"", L"E", kModem), 0u);
  ras::DialParams p;
  p.size = ras::kDialParamsSize;
  p.entryName = L"E";
  p.userName = L"web";
  p.password = L"s3cret-pw";
  ASSERT_EQ(ras::SetEntryDialParams(L"", p, false), 0u);
  const std::string credentials = Machine() + "/ras/credentials";
  EXPECT_EQ(kc::test::FileMode(credentials), 0600u);

  ras::DialParams got;
  got.size = ras::kDialParamsSize;
  // Written in another case than the stored name, which must still be found.
  got.entryName = L"e";
  bool saved = false;
  ASSERT_EQ(ras::GetEntryDialParams(L"", got, saved), 0u);
  EXPECT_TRUE(saved);
  EXPECT_EQ(got.userName, L"web");
  EXPECT_EQ(got.password, L"s3cret-pw");
  ras::Handle h = 0;
  // Dials with the parameters read back, password included, so the checks below cover what a dial
  // leaves in the service's files.
  ASSERT_EQ(ras::Dial(L"", got, h), 0u);
  ASSERT_EQ(ras::HangUp(h), 0u);
  auto dials = plat::test::RasDials();
  ASSERT_EQ(dials.size(), 1u);
  EXPECT_EQ(dials[0].userName, L"web");
  EXPECT_EQ(ReadBytes(Machine() + "/ras/state").find("s3cret"), std::string::npos);
  EXPECT_EQ(ReadBytes(Machine() + "/ras/events").find("s3cret"), std::string::npos);

  // Without the password; and an entry of another book has none stored.
  ASSERT_EQ(ras::SetEntryDialParams(L"", p, true), 0u);
  // `got` still holds the password read earlier, so its being empty afterwards shows that the call
  // clears the field.
  ASSERT_EQ(ras::GetEntryDialParams(L"", got, saved), 0u);
  EXPECT_FALSE(saved);
  EXPECT_TRUE(got.password.empty());
  EXPECT_EQ(ReadBytes(credentials).find("s3cret"), std::string::npos);
  const std::wstring other = kc::test::W(Machine() + "/other.pbk");
  ASSERT_EQ(rastest::WriteEntry(other, L"E", kModem), 0u);
  // Same entry name, other book: parameters belong to the pair. An entry with none stored answers
  // 0 with empty fields, whereas a missing entry is an error.
  ASSERT_EQ(ras::GetEntryDialParams(other, got, saved), 0u);
  EXPECT_TRUE(got.userName.empty());
  got.entryName = L"Missing";
  EXPECT_EQ(ras::GetEntryDialParams(L"", got, saved), ras::kCannotFindEntry);
}

TEST_F(Ras, NotificationsTellConnectsAndDisconnectsOfThisAndOtherProcesses) {
  ASSERT_EQ(rastest::WriteEntry(L"", L"E", kModem), 0u);
  ASSERT_EQ(plat::test::RasAddDevice(L"Second modem"), 0u);
  ASSERT_EQ(rastest::WriteEntry(L"", L"F", L"Second modem"), 0u);
  // Declared before the registrations, whose callbacks point into these objects.
  Events all, downs, ofF;
  auto a = ras::ConnectionNotification(
      ras::kAllConnections, ras::kNotifyConnection | ras::kNotifyDisconnection, all.Callback());
  auto d = ras::ConnectionNotification(ras::kAllConnections, ras::kNotifyDisconnection,
                                       downs.Callback());
  ASSERT_TRUE(a && d);

  ras::Handle e = Dial(L"E");
  ras::Handle f = Dial(L"F");
  ASSERT_NE(e, 0u);
  ASSERT_NE(f, 0u);
  // Registered after F connected, so its first event is F's drop; E's hang-up must not reach it.
  auto onlyF = ras::ConnectionNotification(f, ras::kNotifyConnection | ras::kNotifyDisconnection,
                                           ofF.Callback());
  ASSERT_TRUE(onlyF);
  ASSERT_EQ(ras::HangUp(e), 0u);
  // The three are E connected, F connected and E disconnected; the registration for disconnections
  // alone has seen one.
  ASSERT_TRUE(all.WaitFor(3));
  ASSERT_TRUE(downs.WaitFor(1));
  auto got = all.Get();
  EXPECT_EQ(got[0].kind, ras::kNotifyConnection);
  EXPECT_EQ(got[0].handle, e);
  EXPECT_EQ(got[0].entryName, L"E");
  EXPECT_EQ(got[1].handle, f);
  EXPECT_EQ(got[2].kind, ras::kNotifyDisconnection);
  // Events are numbered in one unbroken sequence.
  EXPECT_EQ(got[1].sequence + 1, got[2].sequence);

#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "fork() of a threaded process under AddressSanitizer";
#endif
  // Another process: the line of F drops there.
  ASSERT_EQ(InChild([f] { return static_cast<int>(plat::test::RasDropConnection(f)); }), 0);
  ASSERT_TRUE(all.WaitFor(4));
  ASSERT_TRUE(ofF.WaitFor(1));
  EXPECT_EQ(all.Get()[3].kind, ras::kNotifyDisconnection);
  EXPECT_EQ(all.Get()[3].handle, f);
  EXPECT_EQ(ofF.Get()[0].handle, f);
  ASSERT_TRUE(downs.WaitFor(2));
  EXPECT_EQ(downs.Get().size(), 2u);
  // A failed dial is no connection.
  plat::test::RasDialOutcome fail;
  fail.result = ras::kNoAnswer;
  ASSERT_EQ(plat::test::RasSetDialOutcome(L"E", fail), 0u);
  ras::Handle failed = Dial(L"E");
  ASSERT_EQ(ras::HangUp(failed), 0u);
  // The four are the connects and disconnects of E and F; the failed dial and the hang-up of its
  // handle add none.
  a.reset();
  EXPECT_EQ(all.Get().size(), 4u);
}

// F runs on a device added to the service and not part of the model, so unplugging the modems ends
// E alone.
TEST_F(Ras, AConnectionDropsWhenItsModemIsUnplugged) {
  ASSERT_EQ(rastest::WriteEntry(L"", L"E", kModem), 0u);
  ASSERT_EQ(plat::test::RasAddDevice(L"Other"), 0u);
  ASSERT_EQ(rastest::WriteEntry(L"", L"F", L"Other"), 0u);
  Events downs;
  auto n = ras::ConnectionNotification(ras::kAllConnections, ras::kNotifyDisconnection,
                                       downs.Callback());
  ASSERT_TRUE(n);
  ras::Handle e = Dial(L"E");
  ras::Handle f = Dial(L"F");
  ASSERT_NE(e, 0u);
  UnplugModems();
  auto conns = Connections();
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0].handle, f);
  // The lost connection needs no hang-up: its handle is already invalid.
  EXPECT_EQ(Status(e), ras::kInvalidHandle);
  ASSERT_TRUE(downs.WaitFor(1));
  EXPECT_EQ(downs.Get()[0].handle, e);
  EXPECT_EQ(Status(f), 0u);
  EXPECT_EQ(ras::HangUp(f), 0u);
}

TEST_F(Ras, InjectedFaultsAnswerTheirCode) {
  ASSERT_EQ(rastest::WriteEntry(L"", L"E", kModem), 0u);
  plat::test::FailNext("ras.EnumConnections", 5);
  uint32_t bytes = 0, count = 0;
  std::vector<ras::Connection> conns;
  // With no connections the call would answer 0, so the 5 is the injected code.
  EXPECT_EQ(ras::EnumConnections(ras::ExpectedSizes().conn, bytes, conns, count), 5u);
  plat::test::FailNext("ras.SetEntryProperties", 621);
  EXPECT_EQ(rastest::WriteEntry(L"", L"E", kModem), 621u);
  auto calls = plat::test::RasCalls();
  // The log also holds the first WriteEntry, so the two failed calls are looked up from its end.
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2].call, "EnumConnections");
  EXPECT_EQ(calls[calls.size() - 2].result, 5u);
  EXPECT_EQ(calls.back().call, "SetEntryProperties");
}

}  // namespace
