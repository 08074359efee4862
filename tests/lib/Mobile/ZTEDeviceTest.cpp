// The ZTE AT dialect (on the simulator) and the COM-server family: the
// server's life on the device's window thread, its connect arguments, the
// traffic counters, and every failure of its start.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "lib/Mobile/ZTE2Device.h"
#include "lib/Mobile/ZTEDevice.h"
#include "platform/com/Com.h"
#include "platform/core/Error.h"
#include "platform/core/Fault.h"
#include "platform/cp/CodePage.h"
#include "platform/thread/Thread.h"
#include "platform/win/Window.h"
#include "tests/lib/Mobile/ZTEFixture.h"

namespace {

using KC::Mobile::ConnectSettings;
using KC::Mobile::ZTE2Device;
using KC::Mobile::ZTEDevice;

// The same class id appears as text in the test of the failing start, which removes the key
// between its rows. The two must stay equal, or a registration would survive into the next row.
constexpr const wchar_t* kServerKey =
    L"CLSID\\{04C21FD5-8E46-4FED-B28A-98C39071CC93}\\InprocServer32";
const plat::Guid kAdapterGuid = {0x6B5A9C21, 0x3D4E, 0x4F10, {1, 2, 3, 4, 5, 6, 7, 8}};

// --- Connect arguments ------------------------------------------------------------

TEST(ZTEConnectArguments, FlagsAndAuthentication) {
  // The flags add up: 0x40 is there in every row, a user name adds 0x200, a password 0x400, and
  // either protocol 0x100. User, password and PAP thus give 0x740. PAP and CHAP together are still
  // one 0x100, told apart by the authentication number.
  struct Row {
    const wchar_t* user;
    const wchar_t* password;
    bool pap, chap;
    uint32_t flags;
    int authentication;  // -1: not set (all zero)
  } rows[] = {
      {L"", L"", false, false, 0x40, -1},        {L"web", L"", false, false, 0x240, -1},
      {L"", L"secret", false, false, 0x440, -1}, {L"web", L"web", false, false, 0x640, -1},
      {L"web", L"web", true, false, 0x740, 0},   {L"web", L"web", false, true, 0x740, 1},
      {L"web", L"web", true, true, 0x740, 2},    {L"", L"", true, true, 0x140, 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << row.flags << " " << row.pap << row.chap);
    ConnectSettings settings;
    settings.Username = row.user;
    settings.Password = row.password;
    settings.PAPEnabled = row.pap;
    settings.CHAPEnabled = row.chap;
    const auto arguments = KC::Mobile::ZTE::MakeConnectArguments(settings);
    EXPECT_EQ(arguments.flags, row.flags);
    std::array<uint8_t, 92> expected{};
    // Byte 88 is the low byte of the record's last four. PAP is 0 there, so its record equals the
    // one with nothing set, and just the 0x100 flag tells the two apart.
    if (row.authentication >= 0) expected[88] = static_cast<uint8_t>(row.authentication);
    EXPECT_EQ(arguments.record, expected);
  }
}

// --- The AT dialect ----------------------------------------------------------------

class ZTEDialectTest : public kc::test::ZTEDeviceTestBase {};

TEST_F(ZTEDialectTest, SimReadyReadsTriesAndTheSimAndSetsUpMessaging) {
  // The number is wrapped in a sentence on purpose: the device has to pick the digits and the plus
  // sign out of the network's reply.
  StartModem(kNmeaPort, [](kc::modemsim::State& s) {
    s.pinTries = 2;
    s.ussdReply = "Your number is +4917099887766";
    s.ussdReplyInAnswer = true;
  });
  auto device = Make<ZTEDevice>();
  plat::test::SetTimeScale(0.05);  // the set-up's 15 s of pauses are 0.75 s
  MBB::SimStatus status;
  // For a ready SIM this one call does more than read the state: it also fetches the SIM's numbers
  // and sets up messaging, hence the scaled clock.
  ASSERT_TRUE(device->GetSimStatus(status));
  EXPECT_EQ(status.pinType, MBB::kPinReady);
  EXPECT_TRUE(status.simInserted);
  EXPECT_EQ(status.pinTriesRemaining, 2);
  EXPECT_EQ(status.pukTriesRemaining, 10);
  EXPECT_EQ(status.imsi, L"262011234567890");
  EXPECT_EQ(status.iccid, L"89014103211118510720");
  EXPECT_EQ(status.msisdn, L"+4917099887766");
  // The state and the remaining tries are asked for in a single command line, so one round trip
  // has to deliver both.
  EXPECT_EQ(CountReceived("AT+CPIN?;+ZPINPUK=?"), 1u);
  EXPECT_EQ(CountReceived("AT+CMGF=0"), 1u);  // messaging was set up
}

TEST_F(ZTEDialectTest, SimStatesThatAreNotReady) {
  struct Row {
    kc::modemsim::State::Sim sim;
    int pinType;
    bool inserted;
    // How often the state is asked. A PIN or PUK request is final at the first answer, while a
    // busy or absent SIM may still come up and is asked three times.
    size_t tries;
  } rows[] = {
      {kc::modemsim::State::Sim::kPin, MBB::kPinSimPin, true, 1},
      {kc::modemsim::State::Sim::kPuk, MBB::kPinSimPuk, true, 1},
      {kc::modemsim::State::Sim::kBusy, MBB::kPinSimBusy, true, 3},
      {kc::modemsim::State::Sim::kAbsent, MBB::kPinNoSim, false, 3},
  };
  StartModem(kNmeaPort);
  auto device = Make<ZTEDevice>();
  plat::test::SetTimeScale(0.05);  // the 5 s between tries are 0.25 s
  for (const auto& row : rows) {
    SCOPED_TRACE(row.pinType);
    // One device serves all rows, so a state remembered from an earlier row would show up here.
    // The transcript is cleared after the change to make the counts belong to this row alone.
    Sim().Update([&](kc::modemsim::State& s) { s.sim = row.sim; });
    Sim().ClearTranscript();
    MBB::SimStatus status;
    EXPECT_TRUE(device->GetSimStatus(status));  // the modem answered
    EXPECT_EQ(status.pinType, row.pinType);
    EXPECT_EQ(status.simInserted, row.inserted);
    EXPECT_EQ(CountReceived("AT+CPIN?;+ZPINPUK=?"), row.tries);
    // A SIM that is not ready is not asked for its identity: the field stays empty and the command
    // is not sent at all.
    EXPECT_TRUE(status.imsi.empty());
    EXPECT_EQ(CountReceived("AT+CIMI"), 0u);
  }
}

TEST_F(ZTEDialectTest, TechnologyPreferenceRoundTripsThroughTheModem) {
  StartModem(kNmeaPort);
  auto device = Make<ZTEDevice>();
  plat::test::SetTimeScale(0.05);  // the 10 s the modem settles are 0.5 s
  // Mode and order as the modem stores them, for codes 1 to 6 in turn; code 3, for example, is
  // mode 0 with order 1. All six pairs differ, which is what lets the reading below turn a pair
  // back into its code.
  const std::pair<int, int> expected[] = {{0, 2}, {2, 0}, {0, 1}, {1, 0}, {0, 3}, {6, 0}};
  for (int code = 1; code <= 6; ++code) {
    SCOPED_TRACE(code);
    int set = code;
    ASSERT_TRUE(device->SetTechnologyPreference(set));
    const auto state = Sim().GetState().zte;
    EXPECT_EQ(std::make_pair(state.zsntMode, state.zsntOrder), expected[code - 1]);
    int read = -1;
    ASSERT_TRUE(device->GetTechnologyPreference(read));
    EXPECT_EQ(read, code);
  }
  // Code 6 is the last pair, mode 6 and order 0, seen here as the text sent to the modem.
  EXPECT_TRUE(ReceivedStartingWith("AT+ZSNT=6,0,0"));
  // A modem that refuses the setting: false, nothing to wait for.
  Sim().AnswerWith("AT+ZSNT=", "\r\nERROR\r\n");
  int code = 2;
  EXPECT_FALSE(device->SetTechnologyPreference(code));
  // A short answer gives no preference.
  Sim().AnswerWith("AT+ZSNT?", "\r\n+ZSNT: 0,0\r\n\r\nOK\r\n");
  int read = -1;
  EXPECT_FALSE(device->GetTechnologyPreference(read));
  // The output is overwritten even when the call fails: it goes from -1 to 0, so a caller has to
  // look at the return value.
  EXPECT_EQ(read, 0);
}

TEST_F(ZTEDialectTest, RadioTechnologyAndIndications) {
  StartModem(kNmeaPort);
  auto device = Make<ZTEDevice>();
  struct Row {
    const char* network;
    const char* domain;
    // The names are compared with case: "LTE" gives 12 but "lte" gives 0. An unknown network is no
    // failure, as the call still answers true and the domain is still read.
    int32_t networkCap, domainCap;
  } rows[] = {{"LTE", "PS_ONLY", 12, 2},
              {"lte", "PS_ONLY", 0, 2},
              {"HSPA+", "CS_PS", 10, 3},
              {"No Service", "CS_ONLY", 0, 1}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.network);
    Sim().Update([&](kc::modemsim::State& s) {
      s.zte.zpasNetwork = row.network;
      s.zte.zpasDomain = row.domain;
    });
    // Starting from -1 shows that a 0 was written by the call and not simply left over.
    int32_t networkCap = -1, domainCap = -1;
    EXPECT_TRUE(device->GetRadioTechnology(networkCap, domainCap));
    EXPECT_EQ(networkCap, row.networkCap);
    EXPECT_EQ(domainCap, row.domainCap);
  }
  // Switching indications off still asks for them.
  EXPECT_TRUE(device->SetSmsIndication(false));
  EXPECT_TRUE(device->SetSmsIndication(true));
  // Both calls send the same command, so the count is two whatever the argument was.
  EXPECT_EQ(CountReceived("AT+CNMI=3,1,0,2,0"), 2u);
  EXPECT_EQ(Sim().GetState().cnmi[0], 3);
}

TEST_F(ZTEDialectTest, MessagingSetUpSendsEveryStorageGroupOnce) {
  // With the radio not at 1 the set-up has to switch it on, which brings AT+CFUN=1 into the
  // expected list.
  StartModem(kNmeaPort, [](kc::modemsim::State& s) { s.cfun = 4; });
  auto device = Make<ZTEDevice>();
  plat::test::SetTimeScale(0.05);
  // Drops what making the device sent, so the list below starts with the set-up itself.
  Sim().ClearTranscript();
  ASSERT_TRUE(device->InitMessaging());
  std::vector<std::string> sent;
  // The echo command is left out of the comparison, as it is not one of the set-up's own steps.
  for (const auto& line : Received())
    if (line != "ATE1") sent.push_back(line);
  // The order matters: each storage command moves one more group to the SIM and repeats the groups
  // already moved. The radio is queried before it is switched on, so a radio that is already on is
  // left alone.
  const std::vector<std::string> expected = {"AT+CPMS=\"SM\",\"ME\",\"ME\"",
                                             "AT+CPMS=\"SM\",\"SM\",\"ME\"",
                                             "AT+CPMS=\"SM\",\"SM\",\"SM\"",
                                             "AT+CMGF=0",
                                             "AT+CGSMS=1;+CGSMS?",
                                             "AT+CFUN?",
                                             "AT+CFUN=1",
                                             "AT+CREG=0"};
  EXPECT_EQ(sent, expected);
  EXPECT_EQ(Sim().GetState().zte.storages, (std::vector<std::string>{"SM", "SM", "SM"}));
  EXPECT_EQ(Sim().GetState().cfun, 1);
  // Once per device.
  Sim().ClearTranscript();
  EXPECT_FALSE(device->InitMessaging());
  EXPECT_TRUE(Received().empty());
}

TEST_F(ZTEDialectTest, AModemWithoutPhoneMemoryEndsWithSimStorage) {
  StartModem(kNmeaPort, [](kc::modemsim::State& s) { s.zte.phoneMemory = false; });
  auto device = Make<ZTEDevice>();
  plat::test::SetTimeScale(0.02);  // 59 s of pauses are 1.2 s
  Sim().ClearTranscript();
  // Two of the three storage steps are refused to the end, yet the set-up succeeds, because the
  // last one names just SIM storage.
  ASSERT_TRUE(device->InitMessaging());
  // Each refused step is tried twelve times before the next one starts. That is where the long
  // pauses come from, and why the clock runs faster here than in the other tests.
  EXPECT_EQ(CountReceived("AT+CPMS=\"SM\",\"ME\",\"ME\""), 12u);
  EXPECT_EQ(CountReceived("AT+CPMS=\"SM\",\"SM\",\"ME\""), 12u);
  EXPECT_GE(CountReceived("AT+CPMS=\"SM\",\"SM\",\"SM\""), 1u);
  EXPECT_EQ(Sim().GetState().zte.storages, (std::vector<std::string>{"SM", "SM", "SM"}));
  EXPECT_EQ(CountReceived("AT+CFUN=1"), 0u);  // the radio was on
}

TEST_F(ZTEDialectTest, HardwareVersion) {
  // Both classes keep the text up to the first space. ZTE2Device then turns the quoted name, in
  // either case, into MF821D; a longer text that merely contains the name stays as it is.
  struct Row {
    const char* revision;
    const wchar_t* zte;   // ZTEDevice: the first field as it is
    const wchar_t* zte2;  // ZTE2Device: "MF821D" in quotes becomes the bare name
  } rows[] = {{"\"MF821D\"", L"\"MF821D\"", L"MF821D"},
              {"\"mf821d\" 1", L"\"mf821d\"", L"MF821D"},
              {"MF821D", L"MF821D", L"MF821D"},
              {"BD_MF821DV1.0.0B03 [Jan 01 2011]", L"BD_MF821DV1.0.0B03", L"BD_MF821DV1.0.0B03"}};
  StartModem(kAtPort);
  auto device = Make<ZTE2Device>();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.revision);
    Sim().Update([&](kc::modemsim::State& s) { s.revision = row.revision; });
    MBB::DeviceCaps caps;
    ASSERT_TRUE(device->GetHardwareVersion(caps));
    EXPECT_EQ(caps.hardwareVersion, row.zte2);
    MBB::DeviceCaps base;
    // The qualified call goes past ZTE2Device's override, so both answers come from the same
    // object and the same modem reply.
    ASSERT_TRUE(device->KC::Mobile::ZTEDeviceBase::GetHardwareVersion(base));
    EXPECT_EQ(base.hardwareVersion, row.zte);
  }
}

// --- The COM-server family ------------------------------------------------------------

class ZTEServerTest : public kc::test::ZTEDeviceTestBase {
 protected:
  void TearDown() override {
    // A fault that was armed but not reached would otherwise hit the first matching call of a
    // later test.
    plat::test::ClearFaults();
    ZTEDeviceTestBase::TearDown();
  }

  // Installs the stand-in server and registers it; its path.
  std::string InstallServer() {
    const std::string path = kc::test::InstallVendorLibrary(
        "ZTEConnectServer", Machine() + "/drive/Program Files (x86)/ZTE/Connection");
    RegisterServer(path);
    return path;
  }
  static void RegisterServer(const std::string& path) {
    ASSERT_TRUE(
        KC::Registry::String(KC::Registry::HKCR, kServerKey, L"").Set(plat::cp::Wide(path)));
  }

  // The kernel thread id the server recorded for each line.
  static std::string Tid(const std::string& line) { return line.substr(line.rfind(" tid=") + 5); }
  // Decimal text, to be compared directly with what Tid cuts from a record line.
  static std::string Id(uint32_t tid) { return std::to_string(tid); }

  // No interface released twice, nothing called after the last release,
  // every object made released once.
  void ExpectCleanReleases() {
    EXPECT_TRUE(RecordLines("server.record", "over-release").empty());
    EXPECT_TRUE(RecordLines("server.record", "dead-call").empty());
    // Call this after the device is gone, since a live object has a "create" line but no
    // "destroyed" yet. With no object made at all, both counts are zero and the check holds too.
    EXPECT_EQ(RecordLines("server.record", "destroyed").size(),
              RecordLines("server.record", "create").size());
  }

  // Every operation of the server answers false, without a crash.
  static void ExpectNotStarted(ZTEDevice& device) {
    ExpectNoConnectPath(device);
    uint64_t sent = 0, received = 0;
    EXPECT_FALSE(device.GetByteCounters(sent, received));
  }
};

TEST_F(ZTEServerTest, TheServerLivesOnTheWindowThread) {
  InstallServer();
  AddAdapter(kAdapterGuid, ZTEDevice::kAdapterName, L"10.64.0.17");
  // The server counts in units of 1024 bytes and may answer fractions: 12.5 becomes 12800 bytes
  // and 100 becomes 102400.
  Script("server.script", "traffic 12.5 100\n");
  StartModem(kNmeaPort);
  auto device = Make<ZTEDevice>();
  EXPECT_EQ(device->GetDeviceType(), 2);
  EXPECT_EQ(CountReceived("AT_OSQI=1"), 1u);
  const std::string window = Id(plat::win::GetWindowThreadProcessId(device->GetWindow(), nullptr));
  const std::string self = Id(plat::thread::CurrentId());
  // If the two ids were equal, the thread checks at the end would prove nothing, so the test stops
  // here.
  ASSERT_NE(window, self);

  ConnectSettings settings;
  settings.APN = L"web.example-net.de";
  settings.Username = L"web";
  settings.Password = L"p\u00e4ss";
  settings.PAPEnabled = true;
  settings.CHAPEnabled = true;
  kc::test::LogCapture log;
  ASSERT_TRUE(device->Connect(settings));
  EXPECT_EQ(log.Count(L"Waiting IP"), 1u);  // the adapter had its address at once
  EXPECT_EQ(log.Count(L"p\u00e4ss"), 0u);
  EXPECT_EQ(CountTraces(L"p\u00e4ss"), 0u);
  const auto connects = RecordLines("server.record", "connect ");
  ASSERT_EQ(connects.size(), 1u);
  // The 176 zeros are the 88 untouched bytes of the record in hex; 02000000 is the authentication
  // number for PAP and CHAP together, low byte first. The ä of the password is recorded as the
  // UTF-8 bytes C3 A4.
  EXPECT_EQ(connects[0], "connect flags=0x740 record=" + std::string(176, '0') + "02000000" +
                             " apn=web.example-net.de user=web password=p\xC3\xA4ss tid=" + window);

  MBB::ConnectionStatus status;
  ASSERT_TRUE(device->GetConnectionState(status));
  EXPECT_EQ(status.Status, 1);
  EXPECT_EQ(status.BytesXmited, 12800);
  EXPECT_EQ(status.BytesRcved, 102400);
  uint64_t sent = 0, received = 0;
  ASSERT_TRUE(device->GetByteCounters(sent, received));
  EXPECT_EQ(sent, 12800u);
  EXPECT_EQ(received, 102400u);

  ASSERT_TRUE(device->Disconnect());
  ASSERT_TRUE(device->GetConnectionState(status));
  EXPECT_EQ(status.Status, 0);

  // The record is examined only after this, because the lines for the uninitialise and the
  // destruction are written while the device is torn down.
  device.reset();
  EXPECT_EQ(CountTraces(L"~ZTEDevice() start"), 1u);
  EXPECT_EQ(CountTraces(L"~ZTEDevice() end"), 1u);
  // Made, initialised, connected, disconnected, uninitialised and released
  // on the window thread; state and traffic read from the caller's.
  for (const auto& line : kc::test::Lines(kc::test::ReadBytes(VendorFolder() + "/server.record"))) {
    SCOPED_TRACE(line);
    const bool read = line.rfind("state", 0) == 0 || line.rfind("traffic", 0) == 0;
    // A traffic line from the window thread is accepted besides those from the caller. A state
    // line must come from the caller, and each remaining line from the window thread.
    const bool afterConnect = line.rfind("traffic", 0) == 0 && Tid(line) == window;
    EXPECT_EQ(Tid(line), read && !afterConnect ? self : window);
  }
  EXPECT_EQ(RecordLines("server.record", "init").size(), 1u);
  EXPECT_EQ(RecordLines("server.record", "uninit").size(), 1u);
  EXPECT_EQ(RecordLines("server.record", "disconnect").size(), 1u);
  EXPECT_EQ(RecordLines("server.record", "destroyed").size(), 1u);
  ExpectCleanReleases();
}

TEST_F(ZTEServerTest, ConnectFailuresAndUnsafeSettings) {
  InstallServer();
  StartModem(kNmeaPort);
  auto device = Make<ZTEDevice>();
  ConnectSettings settings;
  settings.APN = L"internet";
  // No adapter was found: no address to wait for.
  EXPECT_TRUE(device->Connect(settings));
  Script("server.script", "fail connect 80004005\n");
  EXPECT_FALSE(device->Connect(settings));
  // Each script takes the place of the one before, so the connect failure is gone and now the
  // disconnect and the state fail.
  Script("server.script", "fail disconnect 80004005\nfail state 80004005\n");
  EXPECT_FALSE(device->Disconnect());
  MBB::ConnectionStatus status;
  EXPECT_FALSE(device->GetConnectionState(status));
  Script("server.script", "fail traffic 80004005\n");
  uint64_t sent = 0, received = 0;
  EXPECT_FALSE(device->GetByteCounters(sent, received));
  // The scripted failures are removed first. The refusals below must come from the check of the
  // settings, not from a server that would have failed anyway.
  Script("server.script", "");

  // Settings that could change what the server is asked: nothing goes out.
  const size_t connects = RecordLines("server.record", "connect ").size();
  // One bad value per row: a quote or a space in the APN, an APN of 101 characters, a quote in the
  // user name, a line break in the password, and a NUL inside it. The last needs its explicit
  // length of 5, or the string would end at the NUL.
  for (const auto& [apn, user, password] :
       std::vector<std::tuple<std::wstring, std::wstring, std::wstring>>{
           {L"internet\",\"x", L"", L""},
           {L"inter net", L"", L""},
           {std::wstring(101, L'a'), L"", L""},
           {L"internet", L"web\"", L""},
           {L"internet", L"web", L"pass\r\nATD123"},
           {L"internet", L"web", std::wstring(L"pa\0ss", 5)}}) {
    settings.APN = apn;
    settings.Username = user;
    settings.Password = password;
    EXPECT_FALSE(device->Connect(settings));
  }
  EXPECT_EQ(RecordLines("server.record", "connect ").size(), connects);
  // A refused password must not reach the traces either, not even the part after the line break.
  for (const auto& trace : Traces()) EXPECT_EQ(trace.find(L"ATD123"), std::wstring::npos);
}

TEST_F(ZTEServerTest, CountersNeverOverflow) {
  InstallServer();
  StartModem(kNmeaPort);
  auto device = Make<ZTEDevice>();
  ConnectSettings settings;
  ASSERT_TRUE(device->Connect(settings));
  // The limit is tested from both sides: 2097151 units are 2147482624 bytes and still fit, while
  // one unit more gives 2147483648, one above the largest int32_t, and is clamped. The 64-bit
  // counters carry that value unchanged and are clamped themselves at 1e300.
  struct Row {
    const char* traffic;
    int32_t bytes32;
    bool counted;
    uint64_t bytes64;
  } rows[] = {
      {"3145728 1", std::numeric_limits<int32_t>::max(), true, 3221225472u},  // 3 GiB
      {"2097151 0", 2147482624, true, 2147482624u},
      {"2097152 0", std::numeric_limits<int32_t>::max(), true, 2147483648u},
      {"1e300 0", std::numeric_limits<int32_t>::max(), true, std::numeric_limits<uint64_t>::max()},
      {"-1 0", 0, false, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.traffic);
    Script("server.script", std::string("traffic ") + row.traffic + "\n");
    MBB::ConnectionStatus status;
    ASSERT_TRUE(device->GetConnectionState(status));
    EXPECT_EQ(status.BytesXmited, row.bytes32);
    uint64_t sent = 0, received = 0;
    // A negative count makes this call answer false, while the connection state above still
    // succeeds and shows 0 bytes.
    EXPECT_EQ(device->GetByteCounters(sent, received), row.counted);
    if (row.counted) {
      EXPECT_EQ(sent, row.bytes64);
    }
  }
}

TEST_F(ZTEServerTest, AFailureAtAnyStepOfTheStartLeavesTheServerStopped) {
  // Installed once: a library stays loaded once used, so it is never
  // written again.
  const std::string server = InstallServer();
  const std::string open = kc::test::InstallVendorLibrary("ZTEConnectServer", Machine() + "/open");
  // This second copy exists just to be refused. It has a folder of its own, so the copy used by
  // the other rows keeps its permissions.
  std::filesystem::permissions(open, std::filesystem::perms(0666));
  struct Row {
    const char* step;
    std::string path;  // registered; empty: no server registered
    // Empty where the registered path, or its absence, is already the failure. Otherwise it arms a
    // fault in the platform call or scripts one in the server.
    std::function<void(ZTEServerTest&)> arrange;
  } rows[] = {
      {"no registered server", "", nullptr},
      {"no library file", Machine() + "/drive/ZTE/missing.so", nullptr},
      {"library writable by others", open, nullptr},
      {"activation fails", server,
       [](ZTEServerTest&) { plat::test::FailNext("com.CoCreateInstance", 0x80004005u); }},
      {"the server cannot be made", server,
       [](ZTEServerTest& t) { t.Script("server.script", "fail create 80040111\n"); }},
      {"OleRun fails", server,
       [](ZTEServerTest&) { plat::test::FailNext("com.OleRun", 0x80004005u); }},
      {"no such interface", server,
       [](ZTEServerTest& t) { t.Script("server.script", "fail qi 80004002\n"); }},
      {"initialise fails", server,
       [](ZTEServerTest& t) { t.Script("server.script", "fail init 80004005\n"); }},
  };
  StartModem(kNmeaPort);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.step);
    // Script and record both live in this folder, so emptying it keeps one row's failure and its
    // counted lines out of the next.
    std::filesystem::remove_all(VendorFolder());
    std::filesystem::create_directories(VendorFolder());
    // Removes the whole class entry, so a row with an empty path really finds no server, whatever
    // was registered before.
    KC::Registry::Key(KC::Registry::HKCR, L"CLSID", L"{04C21FD5-8E46-4FED-B28A-98C39071CC93}")
        .Remove();
    if (!row.path.empty()) RegisterServer(row.path);
    // Has to come before the device is made, because the fault must be waiting when the start
    // reaches its step.
    if (row.arrange) row.arrange(*this);
    auto device = Make<ZTEDevice>();
    ExpectNotStarted(*device);
    device.reset();
    // Some rows fail after the object was made, such as the missing interface or the failed
    // initialise. Even then each object has to be released exactly once.
    ExpectCleanReleases();
    // No row gets past a successful initialise, so there is nothing to undo. This includes the row
    // where the initialise itself was called and failed.
    EXPECT_TRUE(RecordLines("server.record", "uninit").empty());
  }
}

TEST_F(ZTEServerTest, TheInterfaceIsReleasedOnceWhateverTheReleaseAnswers) {
  InstallServer();
  StartModem(kNmeaPort);
  for (bool uninitialiseFails : {false, true}) {
    SCOPED_TRACE(uninitialiseFails);
    // The counts below are per pass, so the record of the first pass must not be added to the
    // second.
    std::filesystem::remove(VendorFolder() + "/server.record");
    Script("server.script", uninitialiseFails ? "fail uninit 80004005\n" : "");
    auto device = Make<ZTEDevice>();
    MBB::ConnectionStatus status;
    // A successful read shows that the server is running before the release is sent; otherwise the
    // release could find nothing to do.
    ASSERT_TRUE(device->GetConnectionState(status));
    // A release sent while the device lives: the interface goes either way.
    EXPECT_EQ(plat::win::SendMessage(device->GetWindow(), KC::Mobile::Device::kVendorReleaseMessage,
                                     0, 0),
              uninitialiseFails ? 0 : 1);
    // SendMessage returns once the window has handled the message, so the destruction can be
    // checked at once, without waiting.
    EXPECT_EQ(RecordLines("server.record", "destroyed").size(), 1u);
    ExpectNotStarted(*device);
    // A second release answers 0 in both passes, because the first already took the interface
    // away.
    EXPECT_EQ(plat::win::SendMessage(device->GetWindow(), KC::Mobile::Device::kVendorReleaseMessage,
                                     0, 0),
              0);
    device.reset();  // the stop's release finds nothing left to release
    EXPECT_EQ(RecordLines("server.record", "destroyed").size(), 1u);
    // One call in both passes: an uninitialise that failed is not tried again by the second
    // message or by the stop.
    EXPECT_EQ(RecordLines("server.record", "uninit").size(), 1u);
    ExpectCleanReleases();
  }
}

TEST_F(ZTEServerTest, ReadsOnTheWorkerMeetTheReleaseSafely) {
  InstallServer();
  StartModem(kNmeaPort);
  auto device = Make<ZTEDevice>();
  std::atomic<bool> stop{false};
  // The results are ignored on purpose. They turn from true to false at whatever moment the
  // release takes effect; what counts is that no call reaches a dead object.
  std::thread reader([&] {
    while (!stop.load()) {
      MBB::ConnectionStatus status;
      uint64_t sent = 0, received = 0;
      device->GetConnectionState(status);
      device->GetByteCounters(sent, received);
    }
  });
  // Waits until the reader is demonstrably inside its loop, so the release that follows falls
  // among running reads.
  ASSERT_TRUE(WaitUntil([&] { return RecordLines("server.record", "traffic").size() > 3; }));
  plat::win::SendMessage(device->GetWindow(), KC::Mobile::Device::kVendorReleaseMessage, 0, 0);
  stop.store(true);
  // The reader uses the device through a reference, so it has to be finished before the device is
  // reset.
  reader.join();
  device.reset();
  ExpectCleanReleases();
  EXPECT_EQ(RecordLines("server.record", "destroyed").size(), 1u);
}

TEST_F(ZTEServerTest, ABusyPortStillGivesTheDevice) {
  InstallServer();
  StartModem(kNmeaPort);
  // Taken before the device is made, so its very first attempt to open the port meets the
  // conflict.
  Sim().HoldPort(true);
  std::shared_ptr<ZTEDevice> device;
  // The pointer is declared outside the macro, whose statement has a scope of its own, so the
  // device outlives the check.
  ASSERT_NO_THROW(device = Make<ZTEDevice>());
  EXPECT_TRUE(device->IsPortUnavailable());
  EXPECT_EQ(CountReceived("AT_OSQI=1"), 0u);
  // The server is installed and registered here, and still does not run: without the port the
  // device leaves it unstarted.
  ExpectNotStarted(*device);
  device.reset();
  ExpectCleanReleases();
}

// --- Activation ------------------------------------------------------------------------

TEST_F(ZTEServerTest, ActivationAnswers) {
  // An address that is not null and not used, so the check for nullptr below shows that a failed
  // activation clears the output.
  void* object = reinterpret_cast<void*>(1);
  const plat::Guid& clsid = KC::Mobile::ZTE::CLSID_ConnectionServer;
  // No apartment on this thread yet.
  const std::string path = InstallServer();
  EXPECT_EQ(plat::com::CoCreateInstance(clsid, nullptr, plat::com::CLSCTX_ALL,
                                        plat::com::IID_IUnknown, &object),
            plat::com::kNotInitialized);
  EXPECT_EQ(object, nullptr);
  ASSERT_EQ(plat::com::CoInitializeEx(nullptr, plat::com::COINIT_APARTMENTTHREADED), 0);
  // The class is registered under InprocServer32 alone, so a request limited to local servers
  // finds nothing.
  EXPECT_EQ(plat::com::CoCreateInstance(clsid, nullptr, plat::com::CLSCTX_LOCAL_SERVER,
                                        plat::com::IID_IUnknown, &object),
            plat::com::kClassNotRegistered);
  plat::Guid other = clsid;
  // One changed bit is enough to make an id that no key in the registry names.
  other.Data1 ^= 1;
  EXPECT_EQ(plat::com::CoCreateInstance(other, nullptr, plat::com::CLSCTX_ALL,
                                        plat::com::IID_IUnknown, &object),
            plat::com::kClassNotRegistered);
  ASSERT_EQ(plat::com::CoCreateInstance(clsid, nullptr, plat::com::CLSCTX_ALL,
                                        KC::Mobile::ZTE::IID_IConnectionServer, &object),
            0);
  plat::com::Ptr<KC::Mobile::ZTE::IConnectionServer> server;
  // Attach takes over the reference the activation handed out without adding one. The Reset below
  // is therefore the last release, and the record must show the object destroyed.
  server.Attach(static_cast<KC::Mobile::ZTE::IConnectionServer*>(object));
  EXPECT_EQ(server->Initialise(), 0);
  server.Reset();
  EXPECT_EQ(RecordLines("server.record", "destroyed").size(), 1u);
  // A library without the entry point.
  RegisterServer(kc::test::InstallVendorLibrary("ZTENdis51Service", Machine() + "/drive/ZTE"));
  EXPECT_EQ(plat::com::CoCreateInstance(clsid, nullptr, plat::com::CLSCTX_ALL,
                                        plat::com::IID_IUnknown, &object),
            plat::com::kErrorInDll);
  // A library others may write is never loaded.
  std::filesystem::permissions(Machine() + "/drive/Program Files (x86)/ZTE/Connection",
                               std::filesystem::perms(0777));
  // The copy gets a new name because the original is already loaded and would not be examined
  // afresh. The file's own mode is not touched; it is the folder that others may write.
  std::filesystem::copy_file(path, path + ".2.so");
  RegisterServer(path + ".2.so");
  EXPECT_EQ(plat::com::CoCreateInstance(clsid, nullptr, plat::com::CLSCTX_ALL,
                                        plat::com::IID_IUnknown, &object),
            plat::hr::FromWin32(plat::err::kAccessDenied));
  EXPECT_EQ(plat::com::OleRun(nullptr), plat::hr::kInvalidArg);
  // Balances the CoInitializeEx above, so that later tests on this thread start without an
  // apartment again.
  plat::com::CoUninitialize();
}

}  // namespace
