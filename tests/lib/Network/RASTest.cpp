/*
 * Checks the dial-up layer against a simulated remote access service that records the calls it
 * gets, so the tests can assert how often it was asked and with what sizes as well as what came
 * back. The usual path is to fill an entry object, write it to a phonebook with Create, dial it
 * with Connect, find it through the manager's list and hang it up. Create has to come before
 * Connect. Tests that wait for a hang-up replace the shared clock with a manual one and put the
 * scaled one back at the end, and log texts are compared exactly.
 */
#include "lib/Network/RAS.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "lib/Logging/Logger.h"
#include "lib/Logging/WindowsVersion.h"
#include "platform/clock/Clock.h"
#include "platform/core/Fault.h"
#include "platform/cp/CodePage.h"
#include "platform/model/Model.h"
#include "platform/ras/Ras.h"
#include "tests/platform/ras/RasTestSupport.h"
#include "tests/support/Support.h"

namespace {

namespace RAS = KC::Network::RAS;
using KC::Logging::Severity;

constexpr const wchar_t* kModem = L"HUAWEI Mobile Connect - 3G Modem";  // the fixture PC's
constexpr const wchar_t* kEntry = L"Mobile Broadband";

// Starts each test on a PC that already has one modem, with an empty record of service calls.
class RASTest : public kc::test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    ASSERT_EQ(plat::test::AddFixturePc(), 0u);
    // Adding the PC may itself reach the service, so the record is emptied here and counts in the
    // tests begin at zero.
    plat::test::RasClearCalls();
  }

  // The one entry with exactly this text: its function and severity, in the
  // module's fixed form.
  static void ExpectEntry(const kc::test::LogCapture& log, const std::wstring& text,
                          const std::wstring& function, Severity severity) {
    // Entries with other texts are passed over, so a test may log more than it checks. The count
    // at the end makes both a missing entry and a duplicate fail.
    size_t found = 0;
    for (const auto& e : log.Entries()) {
      if (e.description != text) continue;
      ++found;
      EXPECT_EQ(e.location.Function, function);
      EXPECT_EQ(e.location.Filename, L"..\\..\\Network\\RAS");
      EXPECT_EQ(e.type, KC::Logging::Type::Trace);
      EXPECT_EQ(e.severity, severity);
      EXPECT_EQ(e.module, L"Core");
    }
    EXPECT_EQ(found, 1u) << plat::cp::Utf8(text);
  }

  // Counts calls since the record was last cleared. Tests that count clear it just before the step
  // they look at.
  static size_t CallsOf(const std::string& name) {
    size_t n = 0;
    for (const auto& c : plat::test::RasCalls())
      if (c.call == name) ++n;
    return n;
  }

  // An entry on `device`, written the way the dial-up path of the modems
  // writes it.
  static RAS::CEntry MakeEntry(const std::wstring& name, const std::wstring& device = kModem,
                               const std::wstring& phonebook = L"") {
    // The constructor already tries to read the entry from the book, and a missing one is logged
    // but does not stop construction. The setters then change only the object; nothing is stored
    // until the test calls Create.
    RAS::CEntry entry(name, phonebook);
    entry.SetDeviceName(device);
    entry.SetPhoneNumber(L"*99#");
    entry.SetDeviceType(1);
    entry.SetOptions(0x08310510);
    entry.SetOptions2(7);
    entry.SetEncryptionType(3);
    entry.SetNetProtocols(4);
    entry.SetEntryType(1);
    entry.SetFramingProtocol(1);
    entry.SetCountryId(61);
    entry.SetCountryCode(61);
    return entry;
  }

  static std::vector<RAS::CConnection> Connections() {
    std::vector<RAS::CConnection> list;
    // The result is dropped on purpose, because GetConnections returns false when nothing is
    // connected. For the callers here the empty list says enough.
    RAS::CManager().GetConnections(list);
    return list;
  }
};

// Needs no fixture. Codes count from 1 and the array from 0, so code 6 belongs to names[5],
// "GENERIC".
TEST(RASDeviceType, NamesAndCodesFollowTheTable) {
  const wchar_t* names[] = {L"modem",   L"isdn",   L"x25",        L"vpn",  L"pad",
                            L"GENERIC", L"SERIAL", L"FRAMERELAY", L"ATM",  L"SONET",
                            L"SW56",    L"IRDA",   L"PARALLEL",   L"PPPoE"};
  for (uint32_t code = 1; code <= 14; ++code) {
    EXPECT_EQ(RAS::DeviceType::Name(code), names[code - 1]);
    // The second argument is what comes back for an unknown name. It is 0 here, which is no valid
    // code, so a failed lookup cannot pass for a match.
    EXPECT_EQ(RAS::DeviceType::FromName(names[code - 1], 0), code);
  }
  EXPECT_EQ(RAS::DeviceType::FromName(L"ISDN", 0), 2u);
  // Lookup ignores case, but the name returned for a code has the spelling of the table.
  EXPECT_EQ(RAS::DeviceType::FromName(L"iSdN", 9), 2u);
  EXPECT_EQ(RAS::DeviceType::FromName(L"generic", 0), 6u);
  EXPECT_EQ(RAS::DeviceType::Name(6), L"GENERIC");
  EXPECT_EQ(RAS::DeviceType::FromName(L"pppoe", 0), 14u);
  // Unknown names leave the code; unknown codes name a modem.
  EXPECT_EQ(RAS::DeviceType::FromName(L"modem2", 9), 9u);
  EXPECT_EQ(RAS::DeviceType::FromName(L"", 4), 4u);
  EXPECT_EQ(RAS::DeviceType::Name(0), L"modem");
  EXPECT_EQ(RAS::DeviceType::Name(15), L"modem");

  RAS::CEntry entry(L"x", L"");
  // Starts from a known code so that the unknown name can be seen to leave 3 in place, before
  // "Vpn" changes it to 4.
  entry.SetDeviceType(3);
  entry.SetDeviceTypeName(L"nothing");
  EXPECT_EQ(entry.GetDeviceType(), 3u);
  entry.SetDeviceTypeName(L"Vpn");
  EXPECT_EQ(entry.GetDeviceType(), 4u);
  EXPECT_EQ(entry.GetDeviceTypeName(), L"vpn");
}

TEST_F(RASTest, ListingWithoutConnectionsAsksOnceAndAllocatesNothing) {
  kc::test::LogCapture log;
  std::vector<RAS::CConnection> list;
  // False covers "nothing connected" as well as a real failure; only the log text tells them
  // apart.
  EXPECT_FALSE(RAS::CManager().GetConnections(list));
  EXPECT_TRUE(list.empty());
  ExpectEntry(log, L"No active RAS connections", L"KC::Network::RAS::CManager::GetConnections",
              Severity::Info);
  // One call, with no room: no buffer was taken for a second one.
  auto calls = plat::test::RasCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].call, "EnumConnections");
  // The first call offers no buffer and asks just for the size. As no connections exist, the
  // second call is left out.
  EXPECT_EQ(calls[0].bytes, 0u);
}

TEST_F(RASTest, TwoConnectionsOnAReleaseWith1368ByteRecordsAreBothListed) {
  // Selects the release whose sizes the service will insist on. It has to come before the first
  // call that passes a structure.
  rastest::UseWindows(6);  // XP: RASCONNW of 1368 bytes
  ASSERT_EQ(plat::test::RasAddDevice(L"Second Modem (COM9)"), 0u);
  RAS::CEntry first = MakeEntry(L"First");
  RAS::CEntry second = MakeEntry(L"Second", L"Second Modem (COM9)");
  ASSERT_TRUE(first.Create());
  ASSERT_TRUE(second.Create());
  ASSERT_TRUE(first.Connect());
  ASSERT_TRUE(second.Connect());

  // Drops the calls made by Create and Connect, so that only those of the listing are counted.
  plat::test::RasClearCalls();
  std::vector<RAS::CConnection> list;
  ASSERT_TRUE(RAS::CManager().GetConnections(list));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].GetEntryName(), L"First");
  EXPECT_EQ(list[0].GetDeviceName(), kModem);
  EXPECT_EQ(list[0].GetHandle(), first.GetHandle());
  EXPECT_EQ(list[1].GetEntryName(), L"Second");
  EXPECT_EQ(list[1].GetDeviceName(), L"Second Modem (COM9)");
  EXPECT_EQ(list[1].GetHandle(), second.GetHandle());
  EXPECT_EQ(list[1].GetDeviceType(), 1u);
  // Both entries were made with an empty phonebook path, yet the list gives the full path of the
  // default book.
  EXPECT_EQ(kc::test::W(plat::ras::PhonebookPath(L"")), list[1].GetPhonebook());
  auto calls = plat::test::RasCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].structSize, 1368u);
  EXPECT_EQ(calls[1].structSize, 1368u);
  // The first call learns the space needed and the second brings it: two records of 1368 bytes,
  // 2736 in all.
  EXPECT_EQ(calls[1].bytes, 2 * 1368u);

  // Appended to what the list held.
  ASSERT_TRUE(RAS::CManager().GetConnections(list));
  // Two connections were in the list and the same two are added again, so the caller has to clear
  // the list to get a fresh view.
  EXPECT_EQ(list.size(), 4u);
  EXPECT_TRUE(first.Disconnect());
  EXPECT_TRUE(second.Disconnect());
}

// The service takes only the sizes of the release the profile names, so a
// wrong size in the table fails here.
TEST_F(RASTest, EveryVersionCodeUsesItsReleasesStructureSizes) {
  // The expected byte sizes of the entry, connection and status structures for one version code.
  struct Row {
    int code;
    uint32_t entry, conn, status;
  };
  const Row rows[] = {
      {0, 5656, 1384, 564},  {1, 3496, 1340, 564},  {2, 5656, 1384, 564},  {3, 3496, 1340, 564},
      {4, 4048, 1356, 564},  {5, 5616, 1368, 564},  {6, 5616, 1368, 564},  {7, 5616, 1368, 564},
      {8, 5656, 1384, 564},  {9, 5656, 1384, 564},  {10, 5656, 1384, 564}, {11, 5656, 1384, 608},
      {12, 5656, 1384, 608}, {13, 5656, 1384, 608},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.code);
    rastest::UseWindows(row.code);
    // Makes sure the library sees the release just selected. Otherwise the sizes below would be
    // compared for the wrong one.
    ASSERT_EQ(static_cast<int>(KC::System::GetOSVersion()), row.code);
    EXPECT_EQ(RAS::StructSizes::Entry(row.code), row.entry);
    EXPECT_EQ(RAS::StructSizes::Conn(row.code), row.conn);
    EXPECT_EQ(RAS::StructSizes::ConnStatus(row.code), row.status);

    // A name of its own per code, so that no pass reads back an entry written under another
    // release.
    const std::wstring name = L"E" + std::to_wstring(row.code);
    RAS::CEntry entry = MakeEntry(name);
    ASSERT_TRUE(entry.Create());
    // A second object reads the entry from the book, which exercises the entry size on reading as
    // well as on writing. It is also the one that dials.
    RAS::CEntry read(name, L"");
    EXPECT_EQ(read.GetDeviceName(), kModem);
    ASSERT_TRUE(read.Connect());
    std::vector<RAS::CConnection> list;
    ASSERT_TRUE(RAS::CManager().GetConnections(list));
    ASSERT_EQ(list.size(), 1u);
    uint32_t state = 0;
    ASSERT_TRUE(list[0].RasConnState(state));
    // 0x2000 is the service's state for an established connection.
    EXPECT_EQ(state, 0x2000u);
    // Hung up within the pass, because the next one expects to find exactly one connection.
    EXPECT_TRUE(list[0].Disconnect());
  }
  // Looks through the calls of all the passes: a refused size fails here even if the library hid
  // it behind a second attempt.
  for (const auto& c : plat::test::RasCalls())
    EXPECT_NE(c.result, plat::ras::kInvalidSize) << c.call;
}

TEST_F(RASTest, AConnectionThatIsAlreadyGoneHangsUpAfterOneStatusPoll) {
  plat::test::UseManualClock();  // a sleep would hang the test
  RAS::CEntry entry = MakeEntry(kEntry);
  ASSERT_TRUE(entry.Create());
  ASSERT_TRUE(entry.Connect());
  auto list = Connections();
  ASSERT_EQ(list.size(), 1u);
  // The line goes away behind the object's back, so the object still holds a handle the service no
  // longer knows.
  ASSERT_EQ(plat::test::RasDropConnection(list[0].GetHandle()), 0u);
  plat::test::RasClearCalls();
  EXPECT_TRUE(list[0].Disconnect());
  EXPECT_EQ(list[0].GetHandle(), 0u);
  // The first poll already finds the connection gone, so there is no wait and no second poll.
  EXPECT_EQ(CallsOf("GetConnectStatus"), 1u);
  uint32_t state = 0;
  EXPECT_FALSE(list[0].RasConnState(state));  // no handle any more
  plat::test::UseScaledClock();
}

TEST_F(RASTest, HangingUpPollsTheStatusUntilTheConnectionIsGone) {
  plat::test::RasDialOutcome outcome;
  // The connection outlives three polls. With a wait of 10 after each, the fourth poll finds it
  // gone, which gives three clock steps and four status calls.
  outcome.hangUpPolls = 3;
  ASSERT_EQ(plat::test::RasSetDialOutcome(kEntry, outcome), 0u);
  RAS::CEntry entry = MakeEntry(kEntry);
  ASSERT_TRUE(entry.Create());
  ASSERT_TRUE(entry.Connect());
  // Switched only after the dial, so that Connect still runs on the normal test clock.
  plat::test::UseManualClock();
  plat::test::RasClearCalls();
  std::atomic<int> done{-1};
  // Disconnect blocks on the manual clock, so it runs on a thread of its own while this one moves
  // the time. The -1 in done means it has not returned yet.
  std::thread t([&] { done = entry.Disconnect() ? 1 : 0; });
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(kc::test::AdvanceClockOnceWaiting(10));
  t.join();
  EXPECT_EQ(done, 1);
  EXPECT_EQ(CallsOf("GetConnectStatus"), 4u);
  EXPECT_EQ(entry.GetHandle(), 0u);
  plat::test::UseScaledClock();
}

TEST_F(RASTest, ALineThatNeverGoesIsGivenUpAfter500Polls) {
  plat::test::RasDialOutcome outcome;
  outcome.hangUpPolls = plat::test::kRasHangUpNever;
  ASSERT_EQ(plat::test::RasSetDialOutcome(kEntry, outcome), 0u);
  RAS::CEntry entry = MakeEntry(kEntry);
  ASSERT_TRUE(entry.Create());
  ASSERT_TRUE(entry.Connect());
  auto list = Connections();
  ASSERT_EQ(list.size(), 1u);
  kc::test::LogCapture log;
  plat::test::UseManualClock();
  plat::test::RasClearCalls();
  std::atomic<int> done{-1};
  std::thread t([&] { done = list[0].Disconnect() ? 1 : 0; });
  int advances = 0;
  while (done < 0) {
    // Time moves only when a thread is waiting for it, so the number of advances equals the number
    // of waits. Otherwise this thread pauses and looks again.
    if (plat::test::ClockWaiters() > 0) {
      plat::test::AdvanceClock(10);
      ++advances;
    } else {
      plat::test::Pause();
    }
  }
  t.join();
  EXPECT_EQ(done, 0);
  // 500 polls with a wait of 10 after each make 5000 on the clock before the library gives up.
  EXPECT_EQ(advances, 500);
  EXPECT_EQ(CallsOf("GetConnectStatus"), 500u);
  // The handle is cleared although the hang-up did not succeed, so the same object cannot try
  // again.
  EXPECT_EQ(list[0].GetHandle(), 0u);
  ExpectEntry(log, L"Could not disconnect", L"KC::Network::RAS::CConnection::Disconnect",
              Severity::Info);
  plat::test::UseScaledClock();
}

TEST_F(RASTest, ConnectTwiceDialsOnce) {
  RAS::CEntry entry = MakeEntry(kEntry);
  ASSERT_TRUE(entry.Create());
  ASSERT_TRUE(entry.Connect());
  EXPECT_NE(entry.GetHandle(), 0u);
  // An object that holds a handle refuses to dial: the service sees no second call, and the first
  // connection stays up.
  EXPECT_FALSE(entry.Connect());
  EXPECT_EQ(plat::test::RasDials().size(), 1u);
  EXPECT_EQ(CallsOf("Dial"), 1u);

  kc::test::LogCapture log;
  EXPECT_TRUE(entry.Disconnect());
  EXPECT_TRUE(Connections().empty());
  // The handle was cleared by the first hang-up, so this one has nothing to act on and says so in
  // a warning.
  EXPECT_FALSE(entry.Disconnect());
  ExpectEntry(log, L"m_hRasConn has not been initialized", L"KC::Network::RAS::CEntry::Disconnect",
              Severity::Warning);
  RAS::CConnection none;
  EXPECT_FALSE(none.Disconnect());
}

TEST_F(RASTest, AnEntryWithAnEmptyPathIsWrittenToTheDefaultBook) {
  RAS::CEntry entry = MakeEntry(kEntry);
  entry.SetRedialCount(2);
  entry.SetRedialPause(30);
  entry.SetIdleDisconnectSeconds(600);
  ASSERT_TRUE(entry.Create());
  plat::ras::Entry e;
  ASSERT_EQ(plat::test::RasReadEntry(L"", kEntry, e), 0u);
  // The empty path and the full path of the default book must lead to the same entry.
  ASSERT_EQ(plat::test::RasReadEntry(kc::test::W(plat::ras::PhonebookPath(L"")), kEntry, e), 0u);
  EXPECT_EQ(e.deviceName, kModem);
  EXPECT_EQ(e.deviceType, L"modem");
  EXPECT_EQ(e.localPhoneNumber, L"*99#");
  EXPECT_EQ(e.options, 0x08310510u);
  EXPECT_EQ(e.options2, 7u);
  EXPECT_EQ(e.encryptionType, 3u);
  EXPECT_EQ(e.netProtocols, 4u);
  EXPECT_EQ(e.type, 1u);
  EXPECT_EQ(e.framingProtocol, 1u);
  EXPECT_EQ(e.redialCount, 2u);
  EXPECT_EQ(e.redialPause, 30u);
  EXPECT_EQ(e.countryId, 61u);
  EXPECT_EQ(e.countryCode, 61u);
  EXPECT_EQ(e.idleDisconnectSeconds, 600u);

  // Read back by a new object: device, type and the options.
  RAS::CEntry read(kEntry, L"");
  EXPECT_EQ(read.GetEntryName(), kEntry);
  EXPECT_EQ(read.GetDeviceName(), kModem);
  EXPECT_EQ(read.GetDeviceType(), 1u);
  EXPECT_EQ(read.GetOptions(), 0x08310510u);
  EXPECT_EQ(read.GetOptions2(), 7u);
  // The phone number is not taken over when an entry is read, although it was stored, so an object
  // built this way reports an empty one.
  EXPECT_EQ(read.GetPhoneNumber(), L"");
  EXPECT_EQ(read.GetHandle(), 0u);

  // A long number and device name are cut to their fields.
  RAS::CEntry longer = MakeEntry(L"Long", std::wstring(200, L'd'));
  longer.SetPhoneNumber(std::wstring(150, L'1'));
  ASSERT_TRUE(longer.Create());
  ASSERT_EQ(plat::test::RasReadEntry(L"", L"Long", e), 0u);
  // 200 characters were set for the device name and 150 for the number; both come back as 128. The
  // excess is dropped and Create still succeeds.
  EXPECT_EQ(e.deviceName.size(), 128u);
  EXPECT_EQ(e.localPhoneNumber.size(), 128u);
}

TEST_F(RASTest, AnEntryOfANamedBookIsWrittenAndDialledThere) {
  const std::wstring book = kc::test::W(Machine() + "/dialup.pbk");
  RAS::CEntry entry = MakeEntry(kEntry, kModem, book);
  ASSERT_TRUE(entry.Create());
  plat::ras::Entry e;
  // The entry must not show up in the default book, or the path given would have been ignored.
  EXPECT_EQ(plat::test::RasReadEntry(L"", kEntry, e), 2u);
  ASSERT_EQ(plat::test::RasReadEntry(book, kEntry, e), 0u);
  ASSERT_TRUE(entry.Connect());
  auto list = Connections();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].GetPhonebook(), book);
  EXPECT_TRUE(list[0].Disconnect());
}

TEST_F(RASTest, AFailedDialIsHungUpWhenItLeftAHandle) {
  RAS::CEntry entry = MakeEntry(kEntry);
  ASSERT_TRUE(entry.Create());
  plat::test::RasDialOutcome outcome;
  outcome.result = plat::ras::kAuthenticationFailure;
  // The service refuses without handing out a handle, so there is nothing to hang up.
  outcome.handleOnFailure = false;
  ASSERT_EQ(plat::test::RasSetDialOutcome(kEntry, outcome), 0u);
  {
    kc::test::LogCapture log;
    EXPECT_FALSE(entry.Connect());
    EXPECT_EQ(entry.GetHandle(), 0u);
    EXPECT_EQ(CallsOf("HangUp"), 0u);
    // A rejected login writes no such log entry, whereas the missing answer below is logged as a
    // warning.
    EXPECT_EQ(log.Count(L"RasDial()"), 0u);
  }
  outcome.result = plat::ras::kNoAnswer;
  outcome.handleOnFailure = true;
  ASSERT_EQ(plat::test::RasSetDialOutcome(kEntry, outcome), 0u);
  kc::test::LogCapture log;
  EXPECT_FALSE(entry.Connect());
  EXPECT_EQ(entry.GetHandle(), 0u);
  // A failed dial can still leave a handle behind. Connect has to release it, or the dead
  // connection would stay in the list.
  EXPECT_EQ(CallsOf("HangUp"), 1u);
  EXPECT_TRUE(Connections().empty());
  ExpectEntry(log, L"RasDial() failed. Return = 678", L"KC::Network::RAS::CEntry::Connect",
              Severity::Warning);
  // The object may dial again.
  ASSERT_EQ(plat::test::RasClearDialOutcomes(), 0u);
  EXPECT_TRUE(entry.Connect());
  EXPECT_TRUE(entry.Disconnect());
}

TEST_F(RASTest, TheDialUsesTheStoredCredentialsAndLogsNoPassword) {
  RAS::CEntry entry = MakeEntry(kEntry);
  ASSERT_TRUE(entry.Create());
  plat::ras::DialParams p;
  // The service checks the size of the structure, so it is set before the call.
  p.size = plat::ras::kDialParamsSize;
  p.entryName = kEntry;
  p.userName = L"web";
  p.password = L"pw-9f3k";
  ASSERT_EQ(plat::ras::SetEntryDialParams(L"", p, false), 0u);
  kc::test::LogCapture log;
  plat::test::RasDialOutcome outcome;
  // The dial is made to fail so that Connect writes a log entry, which is where a password could
  // slip in.
  outcome.result = plat::ras::kNoAnswer;
  ASSERT_EQ(plat::test::RasSetDialOutcome(kEntry, outcome), 0u);
  EXPECT_FALSE(entry.Connect());
  auto dials = plat::test::RasDials();
  ASSERT_EQ(dials.size(), 1u);
  EXPECT_EQ(dials[0].userName, L"web");
  EXPECT_EQ(dials[0].entryName, kEntry);
  EXPECT_EQ(log.Count(L"pw-9f3k"), 0u);
  // Guards the check above: with an empty log, the missing password would prove nothing.
  EXPECT_GE(log.Entries().size(), 1u);
}

TEST_F(RASTest, DevicesAreListedWithTheirTypeCodes) {
  ASSERT_EQ(plat::test::RasAddDevice(L"WAN Miniport (PPPOE)", L"PPPoE"), 0u);
  ASSERT_EQ(plat::test::RasAddDevice(L"Odd", L"carrier-pigeon"), 0u);
  std::vector<RAS::Device> devices;
  ASSERT_TRUE(RAS::CManager().GetDevices(devices));
  // The modem of the fixture PC comes first, followed by the two devices added here.
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(devices[0].GetName(), kModem);
  EXPECT_EQ(devices[0].GetType(), 1u);
  EXPECT_EQ(devices[1].GetName(), L"WAN Miniport (PPPOE)");
  EXPECT_EQ(devices[1].GetType(), 14u);
  EXPECT_EQ(devices[2].GetType(), 0u);  // an unknown type leaves the code at 0
  // The first call had room for one device; the second the room asked for.
  EXPECT_EQ(CallsOf("EnumDevices"), 2u);

  // Five attempts, then nothing.
  kc::test::LogCapture log;
  plat::test::RasClearCalls();
  // Set for ten calls, more than the five attempts the library makes, so that none of them
  // succeeds. The rest is cleared at the end of the test.
  plat::test::FailNext("ras.EnumDevices", 31, 10);
  std::vector<RAS::Device> none;
  EXPECT_FALSE(RAS::CManager().GetDevices(none));
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(CallsOf("EnumDevices"), 5u);
  ExpectEntry(log, L"Could not get devices", L"KC::Network::RAS::CManager::GetDevices",
              Severity::Info);
  plat::test::ClearFaults();
}

TEST_F(RASTest, FailuresOfTheServiceAreLoggedAndAnsweredFalse) {
  kc::test::LogCapture log;
  // Constructing an object for an entry that does not exist does not throw. It logs the failure
  // and leaves the fields empty. The check follows at once, because MakeEntry below also reads a
  // missing entry and could log the same text again.
  RAS::CEntry missing(L"Missing", L"");
  ExpectEntry(log, L"RasGetEntryProperties() failed. Return = 623",
              L"KC::Network::RAS::CEntry::CEntry", Severity::Info);
  EXPECT_TRUE(missing.GetDeviceName().empty());
  EXPECT_EQ(missing.GetOptions(), 0u);

  plat::test::FailNext("ras.SetEntryProperties", 621);
  RAS::CEntry entry = MakeEntry(kEntry);
  EXPECT_FALSE(entry.Create());
  ExpectEntry(log, L"RasSetEntryProperties() failed. Return = 621",
              L"KC::Network::RAS::CEntry::Create", Severity::Info);

  plat::test::FailNext("ras.EnumConnections", 5);
  std::vector<RAS::CConnection> list;
  EXPECT_FALSE(RAS::CManager().GetConnections(list));
  ExpectEntry(log, L"RasEnumConnections() failed. Return = 5",
              L"KC::Network::RAS::CManager::GetConnections", Severity::Info);

  RAS::CConnection gone;
  // A made-up handle that belongs to no connection, so the status call is answered with an error.
  gone.SetHandle(0x7777);
  uint32_t state = 0;
  EXPECT_FALSE(gone.RasConnState(state));
  ExpectEntry(log, L"RasGetConnectStatus() failed. Return = 6",
              L"KC::Network::RAS::CConnection::RasConnState", Severity::Info);
  // All the failures provoked above are logged below the error level.
  EXPECT_EQ(log.Count(Severity::Error), 0u);
}

}  // namespace
