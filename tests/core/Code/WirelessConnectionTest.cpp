/*
 * Drives a WirelessConnection through its script functions against a modelled wireless machine,
 * and checks the values it returns, the scripts it sends to the page and the profiles it leaves
 * behind. The fixture supplies one interface with three networks; a test may change the model
 * further before Start creates the object under test. Call runs one script function and hands back
 * its value, while ConnectAndWait follows a connect to the result script that reaches the
 * recording manager later. A network key may end up in the stored profile, and the logs, scripts
 * and connect info are searched to show that it went nowhere else.
 */
#include "core/Code/WirelessConnection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "lib/WLAN/WLanAPIWrapper.h"
#include "platform/browser/Browser.h"
#include "platform/clock/Clock.h"
#include "platform/core/Fault.h"
#include "platform/model/Model.h"
#include "platform/wlan/Wlan.h"
#include "tests/core/Code/RecordingManager.h"
#include "tests/support/Support.h"

namespace model = plat::model;
using kc::test::G;
using kc::test::W;
using plat::browser::Value;

namespace {

// The text form is kept beside the parsed Guid because GetInfo gives the adapter as a string,
// braces and upper case included, while the model takes a Guid.
const wchar_t* const kItfText = L"{6B1C2F4A-1D2E-4F30-9A1B-2C3D4E5F6071}";
const wchar_t* const kItf2Text = L"{0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9}";
const plat::Guid kItf = G(kItfText);
const plat::Guid kItf2 = G(kItf2Text);
// Holds the characters that XML has to escape, so a profile built by plain concatenation would be
// noticed. The start, s3cr, has none of them and reads the same in raw and escaped text.
const std::wstring kKey = L"s3cr&t<Key>\"'";
// A name a neighbour may give a network.
const std::string kNastySsid = "Tom's \"Caf\xC3\xA9\" </script>";

// Security follows from auth: 1 makes an open network, another value a secured one. So "Open Cafe"
// with 1 and 0 has securityEnabled false, and "HomeNet" with 7 and 4 has it true.
model::WifiNetwork Net(const plat::Guid& itf, const std::string& ssid, uint32_t auth,
                       uint32_t cipher) {
  model::WifiNetwork n;
  n.interfaceGuid = itf;
  n.ssid = ssid;
  n.signalQuality = 70;
  n.securityEnabled = auth != 1;
  n.authAlgorithm = auth;
  n.cipherAlgorithm = cipher;
  // Two types in this order: GetInfo is expected to give a single PhysicalType, the first of them,
  // 7.
  n.phyTypes = {7, 4};
  return n;
}

// Enters the same guid twice, as an adapter and as a wireless interface, because GetInfo needs
// both: the connection name is set on the adapter alone, and an interface without an adapter is
// not shown.
void AddWifi(const plat::Guid& guid, const wchar_t* description) {
  model::Adapter a;
  a.guid = guid;
  a.connectionName = L"Wireless Network Connection";
  a.description = description;
  a.ifType = model::kIfWireless;
  a.mediaSubType = 2;
  a.mediaConnected = false;
  ASSERT_EQ(model::AddAdapter(a), 0u);
  model::WifiInterface itf;
  itf.guid = guid;
  itf.description = description;
  ASSERT_EQ(model::AddWifiInterface(itf), 0u);
}

// Fixes in advance how the model answers a connect to this network on this interface. Connects
// with a key are expected to succeed where no outcome is set, so the tests call this just for the
// failures.
void SetOutcome(const plat::Guid& itf, const std::string& ssid, model::ConnectResult result) {
  model::WifiOutcome o;
  o.interfaceGuid = itf;
  o.ssid = ssid;
  o.result = result;
  o.reasonCode = plat::wlan::kReasonKeyMismatch;
  ASSERT_EQ(model::SetWifiOutcome(o), 0u);
}

// A profile as the platform keeps it.
std::wstring ProfileXml(const std::wstring& ssid, int32_t auth, int32_t cipher,
                        const std::wstring& key) {
  KC::Network::WLAN::ProfileSettings settings;
  settings.Ssid = ssid;
  settings.Authentication = auth;
  settings.Cipher = cipher;
  settings.Key = key;
  std::wstring xml;
  KC::Network::WLAN::CAdapter::BuildProfileXml(settings, xml);
  return xml;
}

// A failed lookup gives an empty string, so comparing with L"" is how the tests say that no
// profile is left.
std::wstring StoredProfile(const plat::Guid& itf, const std::wstring& name) {
  model::WifiProfile p;
  return model::GetWifiProfile(itf, name, p) == 0 ? p.xml : L"";
}

// The networks are added in a fixed order, which the checks by index into AvailableNetworks rely
// on: 0 is HomeNet, 1 the name with quotes, 2 the open one. The wifi pointer stays null until
// Start, so a test can still change the machine first.
class WirelessConnectionTest : public kc::test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    plat::test::ResetWlan();
    plat::test::SetWlanPresent(true);
    AddWifi(kItf, L"Intel(R) WiFi Link 5100 AGN");
    ASSERT_EQ(model::AddWifiNetwork(Net(kItf, "HomeNet", 7, 4)), 0u);
    ASSERT_EQ(model::AddWifiNetwork(Net(kItf, kNastySsid, 4, 2)), 0u);
    model::WifiNetwork open = Net(kItf, "Open Cafe", 1, 0);
    // This name alone makes GetInfo report HasProfile as true. It stores no profile: StoredProfile
    // for "Open Cafe" stays empty until a test adds one.
    open.profileName = L"Open Cafe";
    ASSERT_EQ(model::AddWifiNetwork(open), 0u);
  }
  void TearDown() override {
    // The scaled clock comes back first, since a test may have left the manual one on and Stop
    // could then wait on a clock that nobody moves. The object is stopped and freed before the
    // model under it is reset; the null check covers a test that ended before Start.
    plat::test::UseScaledClock();
    if (wifi) wifi->Stop();
    wifi.reset();
    plat::test::ResetWlan();
    MachineTest::TearDown();
  }
  void Start() {
    wifi = std::make_unique<Halvo::WirelessConnection>(&manager);
    // Init has to come before the first call, as Execute does not handle GetInfo until then. The
    // declaration names GetInfo alone, yet the other functions are handled as well.
    wifi->Init(L"native function GetInfo();");
  }
  // Checks whether the name was handled, which is not the same as success: GetInfo without an
  // adapter is handled and returns undefined. The exception text is not passed on to the caller.
  Value Call(const std::wstring& name, const std::vector<Value>& arguments = {},
             bool handled = true) {
    Value result;
    std::wstring exception;
    EXPECT_EQ(wifi->Execute(name, arguments, result, exception), handled) << name.size();
    return result;
  }
  // Starts a connect and waits for its result callback.
  std::wstring ConnectAndWait(const std::vector<Value>& arguments) {
    // Counting the scripts before the call limits the search to this attempt, so the result of an
    // earlier connect in the same test cannot end the wait.
    const size_t before = manager.Scripts().size();
    Call(L"Connect", arguments);
    std::wstring last;
    kc::test::WaitUntil(
        [&] {
          auto scripts = manager.ScriptTexts();
          // rfind with position 0 is a test for a prefix, so the WiFi_UpdateInfo(); scripts in
          // between are passed over. If no result is recorded, the empty string goes back and the
          // caller's comparison fails.
          for (size_t i = before; i < scripts.size(); ++i)
            if (scripts[i].rfind(L"ConnectWiFi_Result(", 0) == 0) last = scripts[i];
          // The result alone is not enough: the object must also be idle, so that the next Connect
          // or profile check in the test does not meet an attempt that is still finishing.
          return !last.empty() && !wifi->IsBusy();
        },
        "the connect result");
    return last;
  }
  // Nothing the object logged, ran or answered holds the key.
  void ExpectKeyNowhere(const kc::test::LogCapture& log) {
    EXPECT_EQ(log.Count(kKey), 0u);
    // The fragment is searched for besides the whole key, because an escaped copy such as
    // s3cr&amp;t would not match the whole.
    EXPECT_EQ(log.Count(L"s3cr"), 0u);
    for (const auto& e : manager.Logs()) EXPECT_EQ(e.text.find(L"s3cr"), std::wstring::npos);
    for (const auto& s : manager.ScriptTexts()) EXPECT_EQ(s.find(L"s3cr"), std::wstring::npos);
    // This calls into the object, so it needs a started one. Names and values are both looked at:
    // a key held under some other name is still found by its text.
    const Value info = Call(L"GetConnectInfo");
    for (const auto& name : info.Keys()) {
      EXPECT_NE(name, L"Key");
      EXPECT_EQ(info.Get(name).ToString().find(L"s3cr"), std::wstring::npos);
    }
  }

  // Declared before wifi and therefore destroyed after it, since Start gives the object a pointer
  // to this manager.
  kc::test::RecordingManager manager;
  std::unique_ptr<Halvo::WirelessConnection> wifi;
};

TEST_F(WirelessConnectionTest, GetInfoDescribesInterfaceNetworksAndConnection) {
  Start();
  Value info = Call(L"GetInfo");
  // The keys are compared as an ordered list, so a field that is added, dropped or moved fails the
  // test.
  EXPECT_EQ(info.Keys(), (std::vector<std::wstring>{L"AdapterGuid", L"ConnectionName",
                                                    L"AdapterName", L"AdapterState", L"Wlan"}));
  EXPECT_EQ(info.Get(L"AdapterGuid").GetString(), kItfText);
  EXPECT_EQ(info.Get(L"ConnectionName").GetString(), L"Wireless Network Connection");
  EXPECT_EQ(info.Get(L"AdapterName").GetString(), L"Intel(R) WiFi Link 5100 AGN");
  EXPECT_EQ(info.Get(L"AdapterState").GetInt(), 7);
  const Value& wlan = info.Get(L"Wlan");
  EXPECT_TRUE(wlan.Get(L"RadioEnabled").GetBool());
  EXPECT_EQ(wlan.Get(L"NumberOfAvailableNetworks").GetInt(), 3);
  // With no connection the entry is absent, not present with empty fields.
  EXPECT_FALSE(wlan.Has(L"CurrentConnection"));
  const Value& nets = wlan.Get(L"AvailableNetworks");
  ASSERT_EQ(nets.GetArrayLength(), 3u);
  EXPECT_EQ(nets.GetAt(0).Keys(),
            (std::vector<std::wstring>{L"Id", L"Ssid", L"SignalStrength",
                                       L"SecurityCipherAlgorithm", L"SecurityAuthAlgorithm",
                                       L"SecurityEnabled", L"PhysicalType", L"HasProfile"}));
  EXPECT_EQ(nets.GetAt(0).Get(L"Id").GetString(), L"HomeNet");
  EXPECT_EQ(nets.GetAt(0).Get(L"SignalStrength").GetInt(), 70);
  EXPECT_EQ(nets.GetAt(0).Get(L"SecurityAuthAlgorithm").GetInt(), 7);
  EXPECT_EQ(nets.GetAt(0).Get(L"SecurityCipherAlgorithm").GetInt(), 4);
  EXPECT_TRUE(nets.GetAt(0).Get(L"SecurityEnabled").GetBool());
  EXPECT_EQ(nets.GetAt(0).Get(L"PhysicalType").GetInt(), 7);
  EXPECT_FALSE(nets.GetAt(0).Get(L"HasProfile").GetBool());
  // Quotes and spaces leave the id; the name stays whole.
  EXPECT_EQ(nets.GetAt(1).Get(L"Id").GetString(), W("TomsCaf\xC3\xA9</script>"));
  EXPECT_EQ(nets.GetAt(1).Get(L"Ssid").GetString(), W(kNastySsid));
  EXPECT_EQ(nets.GetAt(2).Get(L"Id").GetString(), L"OpenCafe");
  EXPECT_TRUE(nets.GetAt(2).Get(L"HasProfile").GetBool());
  EXPECT_FALSE(wifi->IsConnected());

  model::WifiConnection c;
  c.interfaceGuid = kItf;
  c.profileName = L"HomeNet";
  c.ssid = "HomeNet";
  c.phyType = 7;
  // Differs from the 70 that Net gives the networks, so a value taken from the network list
  // instead of the connection would be noticed.
  c.signalQuality = 64;
  c.securityEnabled = true;
  c.authAlgorithm = 7;
  c.cipherAlgorithm = 4;
  ASSERT_EQ(model::SetWifiConnection(c), 0u);
  const Value current = Call(L"GetInfo").Get(L"Wlan").Get(L"CurrentConnection");
  EXPECT_EQ(current.Keys(), (std::vector<std::wstring>{
                                L"ProfileName", L"State", L"ConnectionMode", L"Ssid",
                                L"PhysicalType", L"SignalQuality", L"SecurityCipherAlgorithm",
                                L"SecurityAuthAlgorithm", L"SecurityEnabled"}));
  EXPECT_EQ(current.Get(L"ProfileName").GetString(), L"HomeNet");
  EXPECT_EQ(current.Get(L"State").GetInt(), 1);
  EXPECT_EQ(current.Get(L"SignalQuality").GetInt(), 64);
  // Read after a GetInfo that has seen the new connection; the test does not ask the flag to
  // follow the model by itself.
  EXPECT_TRUE(wifi->IsConnected());
  // A refresh keeps the flag while the connection stays up.
  wifi->JSUpdateInfo();
  EXPECT_TRUE(wifi->IsConnected());
  EXPECT_EQ(manager.ScriptTexts(), std::vector<std::wstring>{L"WiFi_UpdateInfo();"});

  // The radio off: an empty list that says so.
  ASSERT_EQ(model::ClearWifiConnection(kItf), 0u);
  ASSERT_EQ(model::SetWifiRadio(kItf, false), 0u);
  const Value wlanOff = Call(L"GetInfo").Get(L"Wlan");
  EXPECT_FALSE(wlanOff.Get(L"RadioEnabled").GetBool());
  EXPECT_EQ(wlanOff.Get(L"NumberOfAvailableNetworks").GetInt(), 0);
  EXPECT_EQ(wlanOff.Get(L"AvailableNetworks").GetArrayLength(), 0u);
  EXPECT_FALSE(wifi->IsConnected());
}

TEST_F(WirelessConnectionTest, WithoutWifiThereIsNothingToShow) {
  plat::test::SetWlanPresent(false);
  // The wrapper is one shared instance that outlives a test, so it is unloaded after each change
  // of presence; the next use then has to load under the new setting.
  KC::Network::WLanAPIWrapper::Instance().Unload();
  Start();
  EXPECT_TRUE(Call(L"GetInfo").IsUndefined());
  // Even without WLAN the page gets an answer, 0, and is not left waiting.
  EXPECT_EQ(ConnectAndWait({Value::String(L"HomeNet")}), L"ConnectWiFi_Result(0);");
  Call(L"Disconnect");
  plat::test::SetWlanPresent(true);
  KC::Network::WLanAPIWrapper::Instance().Unload();

  // An interface that the adapter list does not know is left out.
  Value result;
  std::wstring exception;
  // The assignment below builds the new object before it destroys the old one, so the old one is
  // stopped first and the two are not active together.
  wifi->Stop();
  wifi = std::make_unique<Halvo::WirelessConnection>(&manager);
  EXPECT_FALSE(wifi->Execute(L"GetInfo", {}, result, exception));  // before Init
  // Just the adapter entry goes. The wireless interface stays in the model, which leaves an
  // interface with nothing to describe it.
  ASSERT_EQ(model::RemoveAdapter(kItf), 0u);
  wifi->Init(L"native function GetInfo();");
  EXPECT_TRUE(Call(L"GetInfo").IsUndefined());
  // An unknown name is not handled at all, unlike GetInfo just above, which is handled and has
  // nothing to return.
  EXPECT_FALSE(wifi->Execute(L"Nothing", {}, result, exception));
}

TEST_F(WirelessConnectionTest, ConnectWithAKeyStoresAProfileAndNeverShowsTheKey) {
  // Created before Start so that the capture covers the whole life of the object, not just the
  // connect.
  kc::test::LogCapture log;
  Start();
  // The 7 and 4 given here are also what the network itself has; they appear in the stored profile
  // as WPA2PSK and AES.
  Call(L"SetConnectInfo", {Value::String(L"HomeNet"), Value::Int(7), Value::Int(4)});
  EXPECT_EQ(ConnectAndWait({Value::String(L"HomeNet"), Value::String(kKey)}),
            L"ConnectWiFi_Result(1);");
  // The page is refreshed before it hears the result.
  EXPECT_EQ(manager.ScriptTexts().back(), L"ConnectWiFi_Result(1);");
  auto scripts = manager.ScriptTexts();
  // Guards the index below: size() is unsigned, so with fewer than two scripts the subtraction
  // would wrap to a huge number.
  ASSERT_GE(scripts.size(), 2u);
  EXPECT_EQ(scripts[scripts.size() - 2], L"WiFi_UpdateInfo();");
  for (const auto& s : manager.Scripts()) EXPECT_EQ(s.where, L"ConnectionManager");
  EXPECT_TRUE(wifi->IsConnected());
  const std::wstring xml = StoredProfile(kItf, L"HomeNet");
  EXPECT_NE(xml.find(L"<authentication>WPA2PSK</authentication>"), std::wstring::npos) << xml;
  EXPECT_NE(xml.find(L"<encryption>AES</encryption>"), std::wstring::npos);
  // The text searched for ends before the quotes, so the escaping of &, < and > is fixed and the
  // form of the quotes is left open.
  EXPECT_NE(xml.find(L"s3cr&amp;t&lt;Key&gt;"), std::wstring::npos);
  // The debug entry names the network.
  ASSERT_FALSE(manager.Logs().empty());
  EXPECT_EQ(manager.Logs()[0].where, L"MobileConnection");
  EXPECT_EQ(manager.Logs()[0].text, L"Connect: HomeNet");
  ExpectKeyNowhere(log);

  Call(L"Disconnect");
  EXPECT_EQ(manager.Logs().back().text, L"Disconnect");
  // GetInfo looks at the connection again, so the flag is read after the disconnect has been seen.
  Call(L"GetInfo");
  EXPECT_FALSE(wifi->IsConnected());
}

// A failed attempt with a key leaves the profiles as they were before it.
TEST_F(WirelessConnectionTest, AFailedConnectKeepsTheEarlierProfile) {
  kc::test::LogCapture log;
  model::WifiProfile earlier;
  earlier.interfaceGuid = kItf;
  earlier.name = L"HomeNet";
  // The profile that worked before.
  const std::wstring earlierXml = ProfileXml(L"HomeNet", 7, 4, L"the-old-working-key");
  earlier.xml = earlierXml;
  ASSERT_EQ(model::SetWifiProfile(earlier, false), 0u);
  // Both networks refuse the key, for two cases: HomeNet has a profile that must come back, Open
  // Cafe has none and must end with none.
  SetOutcome(kItf, "HomeNet", model::ConnectResult::kWrongKey);
  SetOutcome(kItf, "Open Cafe", model::ConnectResult::kWrongKey);
  Start();

  EXPECT_EQ(ConnectAndWait({Value::String(L"HomeNet"), Value::String(kKey)}),
            L"ConnectWiFi_Result(0);");
  // The whole text is compared, so the old key has to return as well, not just a profile of the
  // same name.
  EXPECT_EQ(StoredProfile(kItf, L"HomeNet"), earlierXml);
  // Without an earlier profile, none is left behind.
  EXPECT_EQ(ConnectAndWait({Value::String(L"Open Cafe"), Value::String(kKey)}),
            L"ConnectWiFi_Result(0);");
  EXPECT_EQ(StoredProfile(kItf, L"Open Cafe"), L"");
  // A profile the platform refuses is not tried at all.
  plat::test::FailNext("wlan.SetProfile", 1206);
  EXPECT_EQ(ConnectAndWait({Value::String(L"HomeNet"), Value::String(kKey)}),
            L"ConnectWiFi_Result(0);");
  EXPECT_EQ(StoredProfile(kItf, L"HomeNet"), earlierXml);
  EXPECT_FALSE(wifi->IsConnected());
  ExpectKeyNowhere(log);
}

// Keys that are no keys connect by the stored profile and make none.
TEST_F(WirelessConnectionTest, ConnectWithoutAKeyUsesTheStoredProfile) {
  // Four forms of no key: no argument, the word undefined, a number and an empty string. The
  // number is not turned into text, so 1234 does not count as a key.
  const std::vector<Value> secondArguments[] = {
      {}, {Value::String(L"undefined")}, {Value::Int(1234)}, {Value::String(L"")}};
  Start();
  for (const auto& second : secondArguments) {
    SCOPED_TRACE(second.empty() ? L"none" : second[0].ToString());
    std::vector<Value> arguments{Value::String(L"HomeNet")};
    arguments.insert(arguments.end(), second.begin(), second.end());
    // No profile of that name: the connect fails and leaves none.
    EXPECT_EQ(ConnectAndWait(arguments), L"ConnectWiFi_Result(0);");
    EXPECT_EQ(StoredProfile(kItf, L"HomeNet"), L"");
  }
  model::WifiProfile p;
  p.interfaceGuid = kItf;
  p.name = L"Open Cafe";
  p.xml = ProfileXml(L"Open Cafe", 1, 0, L"");
  ASSERT_EQ(model::SetWifiProfile(p, false), 0u);
  EXPECT_EQ(ConnectAndWait({Value::String(L"Open Cafe"), Value::String(L"undefined")}),
            L"ConnectWiFi_Result(1);");
  // Connecting by the stored profile must not rewrite it, hence the comparison of the full text.
  EXPECT_EQ(StoredProfile(kItf, L"Open Cafe"), p.xml);
  // Without arguments nothing starts.
  const size_t before = manager.Scripts().size();
  Call(L"Connect");
  EXPECT_FALSE(wifi->IsBusy());
  EXPECT_EQ(manager.Scripts().size(), before);
}

// The security of a profile follows the network it is for.
TEST_F(WirelessConnectionTest, ConnectInfoOfAnotherNetworkIsNotUsed) {
  Start();
  // Deliberately about another network. Used by mistake, its 1 and 0 would make an open profile;
  // the WPAPSK and TKIP expected below come from the 4 and 2 of the network being joined.
  Call(L"SetConnectInfo", {Value::String(L"Open Cafe"), Value::Int(1), Value::Int(0)});
  EXPECT_EQ(ConnectAndWait({Value::String(W(kNastySsid)), Value::String(kKey)}),
            L"ConnectWiFi_Result(1);");
  const std::wstring xml = StoredProfile(kItf, W(kNastySsid));
  EXPECT_NE(xml.find(L"<authentication>WPAPSK</authentication>"), std::wstring::npos) << xml;
  EXPECT_NE(xml.find(L"<encryption>TKIP</encryption>"), std::wstring::npos);

  // Fewer than three arguments change nothing.
  Call(L"SetConnectInfo", {Value::String(L"X"), Value::Int(4)});
  Value info = Call(L"GetConnectInfo");
  EXPECT_EQ(info.Keys(), (std::vector<std::wstring>{L"Ssid", L"SecurityType", L"CipherType"}));
  // Neither the connect to a different network nor the call with two arguments has replaced the
  // info.
  EXPECT_EQ(info.Get(L"Ssid").GetString(), L"Open Cafe");
  EXPECT_EQ(info.Get(L"SecurityType").GetInt(), 1);
  EXPECT_EQ(info.Get(L"CipherType").GetInt(), 0);
}

TEST_F(WirelessConnectionTest, ShowWiFiListNeedsABoolean) {
  Start();
  // Four handled calls give two scripts: 1 is not taken for true, and a missing argument is not
  // taken for false.
  Call(L"ShowWiFiList", {Value::Bool(true)});
  Call(L"ShowWiFiList", {Value::Bool(false)});
  Call(L"ShowWiFiList", {Value::Int(1)});
  Call(L"ShowWiFiList");
  EXPECT_EQ(manager.ScriptTexts(),
            (std::vector<std::wstring>{L"expandWiFiList();", L"hideWiFiList();"}));
}

// Which Wi-Fi events refresh the page, and none while a connect runs.
TEST_F(WirelessConnectionTest, NotificationsRefreshThePage) {
  Start();
  // Pairs of source and code. Code 7 is quiet from sources 16 and 4 but refreshes from source 8,
  // so both numbers have to be looked at. These go first, so that a wrong refresh adds to the
  // exact counts awaited below.
  const std::pair<uint32_t, uint32_t> quiet[] = {{8, 9}, {8, 10}, {16, 7}, {16, 14}, {4, 7}};
  for (const auto& [source, code] : quiet)
    ASSERT_EQ(model::PostWifiEvent(kItf, source, code, ""), 0u);
  ASSERT_EQ(model::PostWifiEvent(kItf, 8, 7, ""), 0u);  // scan complete
  ASSERT_TRUE(kc::test::WaitUntil([&] { return manager.Scripts().size() == 1; }));
  for (uint32_t code : {1u, 13u}) {
    ASSERT_EQ(model::PostWifiEvent(kItf, 16, code, ""), 0u);
  }
  // One refresh from the scan and one for each of the two codes make 3.
  ASSERT_TRUE(kc::test::WaitUntil([&] { return manager.Scripts().size() == 3; }));
  for (const auto& s : manager.ScriptTexts()) EXPECT_EQ(s, L"WiFi_UpdateInfo();");

  // A connect held in its wait: a scan's end refreshes nothing, and the
  // shutdown ends the attempt without a result.
  manager.Clear();
  // On a clock that stands still the connect cannot leave its timed wait, so the busy state lasts
  // as long as the test needs it.
  plat::test::UseManualClock();
  Call(L"Connect", {Value::String(L"HomeNet"), Value::String(kKey)});
  // Proves that the attempt has reached its wait; without this the checks below could run too
  // early.
  ASSERT_TRUE(kc::test::WaitForClockWaiters(1));
  EXPECT_TRUE(wifi->IsBusy());
  plat::wlan::Notification scan;
  scan.source = 8;
  scan.code = 7;
  wifi->OnNotification(&scan);
  // When idle this call sends WiFi_UpdateInfo();, but during a connect even a direct request must
  // send nothing.
  wifi->JSUpdateInfo();
  // The shutdown's own waits run on the stopped clock too: move it along.
  std::atomic<bool> stopped{false};
  // Stop blocks until its waits are over, so it gets a thread of its own while this one moves the
  // clock by 100 at each poll. The flag is atomic because both threads use it.
  std::thread stopper([&] {
    wifi->Stop();
    stopped = true;
  });
  EXPECT_TRUE(kc::test::WaitUntil([&] {
    if (!stopped) plat::test::AdvanceClock(100);
    return stopped.load();
  }));
  // A thread that is still joinable when destroyed ends the program, so the join is needed even
  // though the flag is already set.
  stopper.join();
  EXPECT_FALSE(wifi->IsBusy());
  EXPECT_TRUE(manager.Scripts().empty());
  for (const auto& e : manager.Logs()) EXPECT_EQ(e.text.find(L"s3cr"), std::wstring::npos);
}

// Two interfaces: both are tried, the last one answers.
TEST_F(WirelessConnectionTest, ConnectTriesEveryInterface) {
  AddWifi(kItf2, L"USB Wireless LAN Card");
  ASSERT_EQ(model::AddWifiNetwork(Net(kItf2, "HomeNet", 7, 4)), 0u);
  // Just the second interface refuses the key, so one attempt succeeds and the other fails.
  SetOutcome(kItf2, "HomeNet", model::ConnectResult::kWrongKey);
  Start();
  EXPECT_EQ(Call(L"GetInfo").Get(L"AdapterGuid").GetString(), kItf2Text);
  EXPECT_EQ(ConnectAndWait({Value::String(L"HomeNet"), Value::String(kKey)}),
            L"ConnectWiFi_Result(0);");
  // The first interface connected and keeps its new profile although the page was told 0; the
  // second failed, and its profile was taken back.
  EXPECT_NE(StoredProfile(kItf, L"HomeNet"), L"");
  EXPECT_EQ(StoredProfile(kItf2, L"HomeNet"), L"");
}

// Network names cross to the page as values, whatever they hold.
TEST_F(WirelessConnectionTest, PageGetsNetworkNamesAsValues) {
  ASSERT_TRUE(kc::test::StartRecordingBrowser());
  Start();
  auto page = kc::test::OpenRecordedPage();
  ASSERT_TRUE(page);
  // Goes through the page's native call instead of Execute, so the name with quotes and a closing
  // script tag makes the whole way to the page.
  auto outcome = plat::test::CallNative(*page, L"halvo/wireless:GetInfo", {});
  ASSERT_EQ(outcome.status, plat::test::NativeOutcome::Status::Result);
  const Value nets = outcome.value.Get(L"Wlan").Get(L"AvailableNetworks");
  ASSERT_EQ(nets.GetArrayLength(), 3u);
  EXPECT_EQ(nets.GetAt(1).Get(L"Ssid").GetString(), W(kNastySsid));
  // There is neither a key nor a stored profile for this name, so the connect fails. What counts
  // is the check below: no script sent to the page contains the name.
  EXPECT_EQ(ConnectAndWait({Value::String(W(kNastySsid))}), L"ConnectWiFi_Result(0);");
  for (const auto& s : manager.ScriptTexts()) EXPECT_EQ(s.find(L"Tom"), std::wstring::npos);
  // The object stops before the browser does. TearDown calls Stop on it again, so a second Stop
  // has to be harmless.
  wifi->Stop();
  plat::browser::Stop();
}

}  // namespace
