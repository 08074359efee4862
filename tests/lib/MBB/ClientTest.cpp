// The modem service's client against a scripted service on a loopback
// port: its life cycle, the exact requests it sends, replies to results,
// the loss of the service, its event server (dispatch, framing, a failed
// listen), each request's reply time on the manual clock and a teardown
// started inside a listener call.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/IPC/IPCSocket.h"
#include "lib/MBB/MBBServiceClient.h"
#include "lib/Registry/Registry.h"
#include "lib/String/String.h"
#include "lib/XML/Flash.h"
#include "platform/clock/Clock.h"
#include "platform/config/FamilyKey.h"
#include "platform/core/Fault.h"
#include "platform/net/Net.h"
#include "platform/sys/SysInfo.h"
#include "tests/lib/MBB/Listener.h"
#include "tests/support/Support.h"

namespace {

using Client = MBB::MBBServiceClient;
using kc::test::W;
using kc::test::mbb::Listener;

// Init() without an argument has to end up with this key, as the life cycle test checks through
// GetRegistryKey(). Tests that publish a port by hand write it here too.
constexpr const wchar_t* kRoot = L"SOFTWARE\\Tarvel\\ModemSvc";

// Answers every request with its scripted reply ("<true/>" unless told) and
// records the requests' payloads.
class ScriptedService : public KC::IPC::Socket::Server {
 public:
  // Port 0 lets the system choose, so the server has to be started before GetPort() has anything
  // to publish. Once the constructor returns, the port is in the registry and a client may be
  // initialised against it.
  explicit ScriptedService(const std::wstring& key = kRoot) : Server(0) {
    SetRefusePlainFrames(true);
    EXPECT_TRUE(StartServer());
    EXPECT_TRUE(KC::Registry::DWORD(KC::Registry::HKLM, key, L"Port").Set(GetPort()));
    m_loop = std::thread([this] { WaitConnections(); });
  }
  // The loop thread calls HandleRequest() and uses the members below, so it is joined here, before
  // any of them is destroyed.
  ~ScriptedService() override { Stop(); }

  // May be called twice: after the join the thread is no longer joinable, so the destructor does
  // nothing after an explicit Stop(). The "Port" value stays in the registry, which is how tests
  // get a client that knows a port where nobody listens any more.
  void Stop() {
    if (!m_loop.joinable()) return;
    // The loop has to be told to end before the join, or the join would wait for good.
    TerminateWaitConnections();
    m_loop.join();
    StopServer();
  }

  bool HandleRequest(const std::string& request, std::string& reply) override {
    // The payload may carry zero bytes at its end. Cutting at the first one lets tests compare
    // plain text; without one, find() gives npos and the whole request is kept.
    const std::string text = request.substr(0, request.find('\0'));
    KC::CFlashCall call;
    call.LoadXMLFromString(W(text));
    // This runs on the loop thread while the test thread scripts replies and reads the record, so
    // both containers are touched under the lock alone.
    std::lock_guard<std::mutex> lock(m_lock);
    m_requests.push_back(text);
    const auto it = m_replies.find(call.Name);
    // A scripted empty string is sent as it is; the default applies just to names that have no
    // entry at all.
    reply = it == m_replies.end() ? "<true/>" : it->second;
    return true;
  }

  // Replaces an earlier reply for the same name and holds for requests handled from then on, so a
  // test can change its script between two calls.
  void Reply(const std::wstring& name, const std::string& reply) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_replies[name] = reply;
  }
  // Returns a copy made under the lock, so the caller can walk through it while the loop thread
  // goes on recording.
  std::vector<std::string> Requests() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_requests;
  }

 private:
  // Mutable because Requests() is const and still has to lock.
  mutable std::mutex m_lock;
  std::map<std::wstring, std::string> m_replies;
  std::vector<std::string> m_requests;
  std::thread m_loop;
};

// Both parts go in as they are, without escaping. Callers write the markup themselves, for example
// "p&amp;w" for the text p&w, so that the client's escaping is compared with a fixed text and not
// with a second implementation.
std::string Invoke(const std::string& name, const std::string& arguments = "") {
  return "<invoke name=\"" + name + "\" returntype=\"xml\"><arguments>" + arguments +
         "</arguments></invoke>";
}

// One event object of the service's form.
std::string Event(const std::string& type, const std::string& id = "",
                  const std::string& more = "") {
  // An empty id leaves the property out altogether instead of sending an empty one; the signal and
  // debug text events are sent that way.
  std::string members;
  if (!id.empty()) members += "<property id=\"Id\"><string>" + id + "</string></property>";
  members += more;
  members += "<property id=\"Type\"><string>" + type + "</string></property>";
  return "<object>" + members + "</object>";
}

// Sends an event message to the client's event server as the service does.
std::string SendEvent(const std::string& arguments, bool encrypted = true) {
  // Needs a registered listener, since GetEventPort() is 0 without an event server. Socket
  // exceptions pass through to the caller, which the plain frame check relies on.
  KC::IPC::Socket::Client sender(Client::GetEventPort());
  const std::string reply = sender.PerformCommand(Invoke("Event", arguments), encrypted);
  return reply.substr(0, reply.find('\0'));
}

// True when something takes connections on `port` of 127.0.0.1.
bool Listening(uint16_t port) {
  try {
    KC::IPC::Socket::Client probe(port);
    // The answer does not matter, only whether a connection comes about, so the wait for it is
    // kept as short as possible.
    probe.SetReplyTimeout(1);
    probe.PerformCommand(std::string("probe"), true);
  } catch (const KC::IPC::Socket::Exception_ServerUnavailable&) {
    // This exception alone means that nobody took the connection. Other socket exceptions, such as
    // a missing reply to the meaningless probe, come after a connection and count as listening.
    return false;
  } catch (const KC::IPC::Socket::Exception&) {
  }
  return true;
}

// Every request with its arguments, and the payload it must send.
struct Request {
  // Labels failures and is also the key by which the reply time test finds a call, so the names
  // have to stay distinct; hence the "(none)" on the second deletion.
  const char* name;
  std::function<int32_t()> call;
  // Empty where the text cannot be known beforehand: the two event requests carry a port that the
  // system chooses at run time.
  std::string payload;
};

// EventRegister and EventDeregister have to stay the last two entries, in this order, because the
// test of the request forms reads them from the end of the service's record.
std::vector<Request> AllRequests() {
  // Static, because the returned functions use both objects after this function has returned, and
  // a registered listener must outlive its registration.
  static MBB::GlobalInfo info;
  static Listener listener;
  // The order of arguments in a call is not always that on the wire: EnterPuk takes "4321",
  // "12345678" and sends 12345678 first, and Connect called with true, false sends false, true.
  // Text goes out as UTF-8, so the euro sign becomes the three bytes E2 82 AC.
  return {
      {"Connect", [] { return Client::Connect(L"inter<net>", L"user", L"p&w", true, false); },
       Invoke("Connect",
              "<string>inter&lt;net&gt;</string><string>user</string><string>p&amp;w</string>"
              "<false/><true/>")},
      {"Disconnect", [] { return Client::Disconnect(); }, Invoke("Disconnect")},
      {"EnterPin", [] { return Client::EnterPin(L"1234"); },
       Invoke("EnterPin", "<string>1234</string>")},
      {"EnterPuk", [] { return Client::EnterPuk(L"4321", L"12345678"); },
       Invoke("EnterPuk", "<string>12345678</string><string>4321</string>")},
      {"EnablePin", [] { return Client::EnablePin(L"1234"); },
       Invoke("EnablePin", "<string>1234</string>")},
      {"DisablePin", [] { return Client::DisablePin(L"1234"); },
       Invoke("DisablePin", "<string>1234</string>")},
      {"ChangeTechnologyPreference", [] { return Client::ChangeTechnologyPreference(-4); },
       Invoke("ChangeTechnologyPreference", "<number>-4</number>")},
      {"SendSms", [] { return Client::SendSms(L"+4917012345678", L"Gr\u00fc\u00dfe \u20ac"); },
       Invoke("SendSms",
              "<string>+4917012345678</string><string>Gr\xC3\xBC\xC3\x9F"
              "e \xE2\x82\xAC</string>")},
      {"DeleteSmsByIndicies",
       [] {
         // The indices are unsorted on purpose: 3 has to arrive as property "0" and 1 as property
         // "1", so the client must keep the caller's order.
         return Client::DeleteSmsByIndicies({3, 1});
       },
       Invoke("DeleteSmsByIndicies",
              "<array><property id=\"0\"><number>3</number></property>"
              "<property id=\"1\"><number>1</number></property></array>")},
      {"DeleteSmsByIndicies (none)", [] { return Client::DeleteSmsByIndicies({}); },
       Invoke("DeleteSmsByIndicies", "<array></array>")},
      {"GetAvailableNetworks", [] { return Client::GetAvailableNetworks(); },
       Invoke("GetAvailableNetworks")},
      {"SetNetwork", [] { return Client::SetNetwork(false, L"26202"); },
       Invoke("SetNetwork", "<false/><string>26202</string>")},
      {"RegisterOnInsertDeviceApplication",
       [] { return Client::RegisterOnInsertDeviceApplication(L"\"C:\\a b\\c.exe\" -x"); },
       Invoke("RegisterOnInsertDeviceApplication",
              "<string>&quot;C:\\a b\\c.exe&quot; -x</string>")},
      {"GetGlobalInfo", [] { return Client::GetGlobalInfo(info); }, Invoke("GetGlobalInfo")},
      {"EventRegister", [] { return Client::EventRegister(&listener); }, ""},
      {"EventDeregister", [] { return Client::EventDeregister(); }, ""},
  };
}

// The client is reached through static functions and so is shared by the whole process. Each test
// starts without one, calls Init() itself, and relies on TearDown() to leave none behind for the
// next.
class MbbClientTest : public kc::test::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    // A reply of the scripted service must not miss the ordinary reply time
    // on a loaded machine.
    plat::test::SetTimeScale(0.1);
    // Client and service encipher with this key, so it has to exist before either of them
    // exchanges a message.
    ASSERT_TRUE(plat::test::WriteFamilyKey(kc::test::mbb::kFamilyKey));
    // The service's values live under HKEY_LOCAL_MACHINE.
    plat::sys::Profile profile = plat::test::GetProfile();
    // The profile is read, changed in this one field and written back, so its other settings stay
    // as the base fixture left them.
    profile.elevated = true;
    plat::test::SetProfile(profile);
  }
  void TearDown() override {
    // The client goes first, while the service and m_listener still exist. Where a test has
    // already ended it, this merely returns ResultFalse.
    Client::Uninit();
    m_service.reset();
    // A test that stopped early may have left the manual clock on, and time would then stand still
    // for whatever runs next.
    plat::test::UseScaledClock();
    MachineTest::TearDown();
  }

  // Null until a test creates it; tests of an absent or silent service leave it so.
  std::unique_ptr<ScriptedService> m_service;
  Listener m_listener;
};

TEST_F(MbbClientTest, WithoutAClientNothingIsSent) {
  // The service is running and published, so the empty record at the end proves that the calls
  // sent nothing, not that they failed to get through.
  m_service = std::make_unique<ScriptedService>();
  for (const Request& r : AllRequests()) EXPECT_EQ(r.call(), MBB::ResultNotInitialised) << r.name;
  // A marker that shows the output argument is left untouched when the call fails.
  std::wstring command = L"kept";
  EXPECT_EQ(Client::GetOnDeviceInsertRun(command), MBB::ResultNotInitialised);
  EXPECT_EQ(command, L"kept");
  EXPECT_EQ(Client::Uninit(), MBB::ResultFalse);
  EXPECT_TRUE(m_service->Requests().empty());
}

TEST_F(MbbClientTest, LifeCycleAndTheRegistryKey) {
  m_service = std::make_unique<ScriptedService>();
  ASSERT_EQ(Client::Init(), MBB::ResultOk);
  EXPECT_EQ(Client::GetRegistryKey(), kRoot);
  EXPECT_EQ(Client::Init(L"SOFTWARE\\Else"), MBB::ResultAlreadyInitialised);
  EXPECT_EQ(Client::GetRegistryKey(), kRoot);  // the first client stays
  // The refused second Init() must not have harmed the first client, so a request still has to
  // reach the first service.
  EXPECT_EQ(Client::Disconnect(), MBB::ResultOk);
  EXPECT_EQ(Client::Uninit(), MBB::ResultOk);
  EXPECT_EQ(Client::Uninit(), MBB::ResultFalse);

  // Another key: its port and its program.
  const std::wstring other = L"SOFTWARE\\Other\\Svc";
  // The new service is built before the assignment destroys the old one, so both exist for a
  // moment. They do not collide: each has its own port and its own key.
  m_service = std::make_unique<ScriptedService>(other);
  ASSERT_TRUE(KC::Registry::String(KC::Registry::HKLM, other, L"OnDeviceInsertRun")
                  .Set(L"\"C:\\Program Files\\x.exe\""));
  ASSERT_EQ(Client::Init(other), MBB::ResultOk);
  std::wstring command;
  EXPECT_EQ(Client::GetOnDeviceInsertRun(command), MBB::ResultOk);
  EXPECT_EQ(command, L"\"C:\\Program Files\\x.exe\"");
  EXPECT_EQ(Client::GetAvailableNetworks(), MBB::ResultOk);
  // Two calls succeeded but one request arrived: the command was read from the registry without
  // asking the service.
  EXPECT_EQ(m_service->Requests().size(), 1u);
}

TEST_F(MbbClientTest, SendsEachRequestInTheServicesForm) {
  m_service = std::make_unique<ScriptedService>();
  // GetGlobalInfo needs an object as its reply; the default "<true/>" would give ResultFalse.
  m_service->Reply(L"GetGlobalInfo", "<object></object>");
  ASSERT_EQ(Client::Init(), MBB::ResultOk);
  for (const Request& r : AllRequests()) {
    const size_t before = m_service->Requests().size();
    EXPECT_EQ(r.call(), MBB::ResultOk) << r.name;
    const auto requests = m_service->Requests();
    // Exactly one more request each time, so a call that sends twice or not at all is noticed even
    // where the payload is not compared.
    ASSERT_EQ(requests.size(), before + 1) << r.name;
    if (!r.payload.empty()) {
      EXPECT_EQ(requests.back(), r.payload) << r.name;
    }
  }
  // The event server's real port is registered and deregistered.
  const auto requests = m_service->Requests();
  const std::string registered = requests[requests.size() - 2];
  // The 8 is the length of "<number>", so the port's digits start here and run up to the next '<'.
  const size_t at = registered.find("<number>") + 8;
  const std::string port = registered.substr(at, registered.find('<', at) - at);
  // Building the whole request again from the extracted port shows that nothing else was in it.
  EXPECT_EQ(registered, Invoke("EventRegister", "<number>" + port + "</number>"));
  EXPECT_GT(std::stoi(port), 0);
  EXPECT_EQ(requests.back(), std::string(registered).replace(19, 8, "Deregister"));
}

TEST_F(MbbClientTest, RepliesGiveResults) {
  m_service = std::make_unique<ScriptedService>();
  ASSERT_EQ(Client::Init(), MBB::ResultOk);
  // Just the element <true/> is success. Other types, an empty reply and broken XML all give
  // ResultFalse, not a socket error, and the client stays usable for the next round.
  const std::pair<const char*, int32_t> replies[] = {
      {"<true/>", MBB::ResultOk},
      {"<false/>", MBB::ResultFalse},
      {"<undefined/>", MBB::ResultFalse},
      {"<number>1</number>", MBB::ResultFalse},
      {"<string>true</string>", MBB::ResultFalse},
      {"<object></object>", MBB::ResultFalse},
      {"", MBB::ResultFalse},
      {"<true", MBB::ResultFalse},
  };
  for (const auto& [reply, result] : replies) {
    m_service->Reply(L"EnterPin", reply);
    m_service->Reply(L"EventRegister", reply);
    EXPECT_EQ(Client::EnterPin(L"1234"), result) << reply;
    // The same listener is registered again in each round, so this also shows that a repeated
    // registration is sent to the service and judged by its new reply.
    EXPECT_EQ(Client::EventRegister(&m_listener), result) << reply;
  }

  MBB::GlobalInfo info;
  info.uid = L"kept";
  // None of these is a complete object, so the call has to fail without changing what the caller's
  // structure holds.
  for (const char* reply : {"<undefined/>", "<true/>", "<object>", ""}) {
    m_service->Reply(L"GetGlobalInfo", reply);
    EXPECT_EQ(Client::GetGlobalInfo(info), MBB::ResultFalse) << reply;
    EXPECT_EQ(info.uid, L"kept");
  }
  m_service->Reply(L"GetGlobalInfo",
                   "<object><property id=\"uid\"><string>COM7</string></property></object>");
  EXPECT_EQ(Client::GetGlobalInfo(info), MBB::ResultOk);
  EXPECT_EQ(info.uid, L"COM7");
  // The reply named the uid alone; a value it does not mention reads as 0.
  EXPECT_EQ(info.networkRegistration.networkMode, 0);
}

// No port published, or one beyond the TCP ports: no service.
TEST_F(MbbClientTest, APortThatIsNoneTearsTheClientDown) {
  // The 0 round writes nothing and so tests a missing value; it has to come first, as the value
  // written later would stay. The second number is 65616, which cut down to 16 bits would be the
  // valid port 80, so the client must check the range before it narrows the value.
  for (const uint32_t port : {0u, 65536u + 80u}) {
    if (port != 0) {
      ASSERT_TRUE(KC::Registry::DWORD(KC::Registry::HKLM, kRoot, L"Port").Set(port));
    }
    // Init() succeeds even so: the bad port shows at the first request, which takes the client
    // down, and the second request then finds no client.
    ASSERT_EQ(Client::Init(), MBB::ResultOk) << port;
    EXPECT_EQ(Client::Disconnect(), MBB::ResultServiceUnavailable) << port;
    EXPECT_EQ(Client::Disconnect(), MBB::ResultNotInitialised) << port;
  }
}

TEST_F(MbbClientTest, ALostServiceIsToldOnceAndTheClientComesBackWithInit) {
  m_service = std::make_unique<ScriptedService>();
  ASSERT_EQ(Client::Init(), MBB::ResultOk);
  ASSERT_EQ(Client::EventRegister(&m_listener), MBB::ResultOk);
  // Read now, because the port has to be probed after the client that knows it is gone.
  const uint16_t eventPort = Client::GetEventPort();
  ASSERT_NE(eventPort, 0);
  m_service->Stop();

  // Requests at once from several threads: one of them takes the client
  // down and tells the listener; the others find it gone or gone away.
  std::vector<std::thread> threads;
  std::atomic<int> unavailable{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      const int32_t result = Client::GetAvailableNetworks();
      EXPECT_TRUE(result == MBB::ResultServiceUnavailable || result == MBB::ResultNotInitialised)
          << result;
      if (result == MBB::ResultServiceUnavailable) ++unavailable;
    });
  }
  for (std::thread& t : threads) t.join();
  // Several requests may already be under way when the service is found missing, so more than one
  // may report it. The listener still has to hear of it exactly once.
  EXPECT_GE(unavailable, 1);
  EXPECT_EQ(m_listener.Calls(), std::vector<std::string>{"Service/1"});
  EXPECT_EQ(Client::EnterPin(L"1234"), MBB::ResultNotInitialised);
  EXPECT_FALSE(Listening(eventPort));  // the event server went with the client
  EXPECT_EQ(Client::Uninit(), MBB::ResultFalse);

  // The service runs again on another port: Init reads it.
  m_service = std::make_unique<ScriptedService>();
  ASSERT_EQ(Client::Init(), MBB::ResultOk);
  ASSERT_EQ(Client::EventRegister(&m_listener), MBB::ResultOk);
  EXPECT_EQ(SendEvent(Event("SignalEvent")), "<true/>");
  // The listener keeps its record across both clients, so the earlier loss stands before the new
  // signal.
  EXPECT_EQ(m_listener.Calls(), (std::vector<std::string>{"Service/1", "Signal"}));
}

TEST_F(MbbClientTest, DispatchesEveryEventOfAMessageInOrder) {
  m_service = std::make_unique<ScriptedService>();
  ASSERT_EQ(Client::Init(), MBB::ResultOk);
  ASSERT_EQ(Client::EventRegister(&m_listener), MBB::ResultOk);
  // The numbers in the calls are the ids handed to the listener. Types and ids match in any letter
  // case. An unknown type is dropped, yet the message is still answered with true, while an
  // unknown id of a known type arrives as 0. A message without arguments is answered with false.
  struct Case {
    const char* name;
    std::string arguments;
    std::string reply;
    std::vector<std::string> calls;
  };
  // The third part of an "Sms" call is this property; an event without it is reported as false.
  const std::string sent = "<property id=\"SendResult\"><true/></property>";
  const Case cases[] = {
      {"no arguments", "", "<false/>", {}},
      {"two events",
       Event("SimEvent", "Status") + Event("DeviceEvent", "Removal"),
       "<true/>",
       {"Sim/5", "Device/2"}},
      {"letter case",
       Event("simEVENT", "status") + Event("INTERNETCONNECTIONEVENT", "connectinginternet"),
       "<true/>",
       {"Sim/5", "Internet/1"}},
      {"unknown type", Event("ModemEvent", "Status"), "<true/>", {}},
      {"unknown id", Event("NetworkEvent", "Changed"), "<true/>", {"Network/0"}},
      {"no object", "<string>SimEvent</string>" + Event("SignalEvent"), "<true/>", {"Signal"}},
      {"sms",
       Event("SmsEvent", "SendResponse") + Event("SmsEvent", "SendResponse", sent) +
           Event("SmsEvent", "NewSms"),
       "<true/>",
       {"Sms/2/false", "Sms/2/true", "Sms/1/false"}},
      {"text",
       Event("OutputDebugString", "",
             "<property id=\"Text\"><string>AT+CSQ &lt;ok&gt;</string></property>"),
       "<true/>",
       {"Debug:AT+CSQ <ok>"}},
      {"service", Event("ServiceEvent", "Closing"), "<true/>", {"Service/2"}},
      {"sim ids",
       Event("SimEvent", "EnteringPin") + Event("SimEvent", "EnteringPuk") +
           Event("SimEvent", "EnteredPin") + Event("SimEvent", "EnteredPuk"),
       "<true/>",
       {"Sim/1", "Sim/2", "Sim/3", "Sim/4"}},
      {"internet ids",
       Event("InternetConnectionEvent", "DisconnectingInternet") +
           Event("InternetConnectionEvent", "InternetConnectSucceeded") +
           Event("InternetConnectionEvent", "InternetConnectFailed") +
           Event("InternetConnectionEvent", "UnexpectedDisconnection"),
       "<true/>",
       {"Internet/2", "Internet/3", "Internet/4", "Internet/5"}},
      {"network ids",
       Event("NetworkEvent", "Change") + Event("NetworkEvent", "SetNetworkSucceeded") +
           Event("NetworkEvent", "SetNetworkFailed") +
           Event("NetworkEvent", "AvailableNetworksReturn"),
       "<true/>",
       {"Network/1", "Network/2", "Network/3", "Network/4"}},
      {"device ids",
       Event("DeviceEvent", "Connection") + Event("DeviceEvent", "Connecting"),
       "<true/>",
       {"Device/1", "Device/3"}},
      {"service ids", Event("ServiceEvent", "Unavailable"), "<true/>", {"Service/1"}},
  };
  // The listener's record grows over all cases, so each case compares just the calls added since
  // the one before.
  size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The answer comes after the events have been dispatched, so the record can be read at once,
    // without waiting.
    EXPECT_EQ(SendEvent(c.arguments), c.reply);
    const auto calls = m_listener.Calls();
    // Stops the test before begin() + seen could point past the end of the record.
    ASSERT_GE(calls.size(), seen);
    EXPECT_EQ(std::vector<std::string>(calls.begin() + seen, calls.end()), c.calls);
    seen = calls.size();
  }
  // A plain frame is not answered and not dispatched.
  EXPECT_THROW(SendEvent(Event("SignalEvent"), false), KC::IPC::Socket::Exception_RecvFailed);
  EXPECT_EQ(m_listener.Calls().size(), seen);

  // Deregistered: the server stops, the client stays.
  const uint16_t port = Client::GetEventPort();
  EXPECT_EQ(Client::EventDeregister(), MBB::ResultOk);
  EXPECT_EQ(Client::GetEventPort(), 0);
  EXPECT_FALSE(Listening(port));
  EXPECT_EQ(Client::Disconnect(), MBB::ResultOk);
}

TEST_F(MbbClientTest, AFailedListenRegistersNothing) {
  m_service = std::make_unique<ScriptedService>();
  ASSERT_EQ(Client::Init(), MBB::ResultOk);
  // Set after the scripted service has started, since otherwise its own listen would take the
  // failure meant for the event server.
  plat::test::FailNext("net.Listen", 10048);
  EXPECT_EQ(Client::EventRegister(&m_listener), MBB::ResultSocketError);
  EXPECT_EQ(Client::GetEventPort(), 0);
  // The client must listen before it tells the service, so a failed listen leaves no registration
  // behind for a port that nobody serves.
  EXPECT_TRUE(m_service->Requests().empty());
  // The next attempt listens.
  EXPECT_EQ(Client::EventRegister(&m_listener), MBB::ResultOk);
  EXPECT_NE(Client::GetEventPort(), 0);
  ASSERT_EQ(m_service->Requests().size(), 1u);
  EXPECT_EQ(
      m_service->Requests()[0],
      Invoke("EventRegister", "<number>" + std::to_string(Client::GetEventPort()) + "</number>"));
}

// A request waits for its reply as long as the service may take for it,
// and no longer: a peer that takes the connection and never answers ends
// the request with a socket error at that bound.
TEST_F(MbbClientTest, EachRequestWaitsAsLongAsTheServiceMayTake) {
  // The system completes connections to a listener that never accepts.
  plat::net::Socket silent = plat::net::TcpSocket();
  uint32_t address = 0;
  ASSERT_TRUE(plat::net::ResolveLocalhostV4(address));
  ASSERT_EQ(plat::net::Bind(silent, address, 0), 0);
  // None of the six requests made below is ever accepted, so they stay in the queue; 16 leaves
  // room for them all.
  ASSERT_EQ(plat::net::Listen(silent, 16), 0);
  ASSERT_TRUE(
      KC::Registry::DWORD(KC::Registry::HKLM, kRoot, L"Port").Set(plat::net::LocalPort(silent)));
  ASSERT_EQ(Client::Init(), MBB::ResultOk);

  // Requests in this group get the time the service may wait for its worker plus a margin for the
  // answer to come back; the others keep the socket client's ordinary reply time.
  const uint64_t worker = Client::kServiceWorkerWaitMs + Client::kAnswerMarginMs;
  const uint64_t ordinary = KC::IPC::Socket::Client::kReplyTimeoutMs;
  const std::pair<const char*, uint64_t> bounds[] = {
      {"EnablePin", worker}, {"DisablePin", worker},      {"ChangeTechnologyPreference", worker},
      {"SendSms", worker},   {"GetGlobalInfo", ordinary}, {"Connect", ordinary},
  };
  std::map<std::string, std::function<int32_t()>> calls;
  // The functions are copied out by name, so they outlive the list they come from.
  for (Request& r : AllRequests()) calls[r.name] = r.call;
  plat::test::UseManualClock();
  for (const auto& [name, bound] : bounds) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Client::ReplyTimeoutOf(W(name)), bound);
    // No request may wait longer than the longest bound, the ordinary ones included.
    EXPECT_LE(bound, Client::kServiceWorkerWaitMs + Client::kAnswerMarginMs);
    // The -1 stands for "not returned yet" and is read from this thread while the request's thread
    // may write it.
    std::atomic<int32_t> result{-1};
    std::thread request([&, call = calls[name]] { result = call(); });
    // The clock moves only once the request is waiting; moved sooner, the wait would start at the
    // later time and end too late. With a bound of B the clock stops at B - 1, where the request
    // must still wait, and the one further millisecond has to end it.
    ASSERT_TRUE(kc::test::AdvanceClockOnceWaiting(bound - 1));
    // Gives a request that ended too early the time to store its result, so that the next check
    // can catch it.
    plat::test::Pause();
    EXPECT_EQ(result, -1);  // still waiting
    plat::test::AdvanceClock(1);
    request.join();
    EXPECT_EQ(result, MBB::ResultSocketError);  // the client stays
  }
  // Time has to run again before the teardown, which may have to wait for threads.
  plat::test::UseScaledClock();
  plat::net::Close(silent);
}

// A request made inside a listener call finds the service gone: the client
// is torn down without waiting for the very thread that runs the call, and
// the listener hears it once.
TEST_F(MbbClientTest, TeardownInsideAListenerCallDoesNotWaitForItself) {
  // Real time, so that a wait for the calling thread would be seen.
  plat::test::SetTimeScale(1.0);
  kc::test::LogCapture log;
  m_service = std::make_unique<ScriptedService>();
  ASSERT_EQ(Client::Init(), MBB::ResultOk);
  ASSERT_EQ(Client::EventRegister(&m_listener), MBB::ResultOk);
  const uint16_t eventPort = Client::GetEventPort();
  // The client has not noticed the loss yet: its event server still takes messages, so the first
  // request to find the service gone is the one made inside the listener call.
  m_service->Stop();
  std::atomic<int32_t> inside{-1};
  m_listener.SetHook([&](const std::string& call) {
    MBB::GlobalInfo info;
    // Limited to the signal, so that the listener call which reports the loss does not make a
    // request of its own.
    if (call == "Signal") inside = Client::GetGlobalInfo(info);
  });
  try {
    // The second event is there to show that dispatch stops once the first one has brought the
    // client down.
    SendEvent(Event("SignalEvent") + Event("SimEvent", "Status"));
  } catch (const KC::IPC::Socket::Exception&) {
    // The event server may end before its answer goes out.
  }
  EXPECT_EQ(inside, MBB::ResultServiceUnavailable);
  // The rest of the message went to nobody.
  EXPECT_EQ(m_listener.Calls(), (std::vector<std::string>{"Signal", "Service/1"}));
  EXPECT_EQ(Client::Uninit(), MBB::ResultFalse);  // waits for the teardown
  EXPECT_FALSE(Listening(eventPort));
  // The log may show neither a long wait for a thread nor one that was given up and left running.
  EXPECT_EQ(log.Count(L"Still waiting after"), 0u);
  EXPECT_EQ(log.Count(L"detached"), 0u);
}

}  // namespace

namespace {

// An independent service: python3 frames and enciphers by itself. It serves
// `count` requests, printing each deciphered payload; on "EventRegister" it
// first sends the client, at the registered port, an enciphered message of
// two events and a plain one, printing their answers, and tries the port on
// another loopback address.
const char kPythonService[] = R"PY(
import base64, re, socket, sys, warnings
warnings.simplefilter("ignore")
try:
    from cryptography.hazmat.decrepit.ciphers.algorithms import Blowfish
except ImportError:
    from cryptography.hazmat.primitives.ciphers.algorithms import Blowfish
from cryptography.hazmat.primitives.ciphers import Cipher, modes

key = open(sys.argv[1], "rb").read().rstrip(b"\r\n")
portFile, count = sys.argv[2], int(sys.argv[3])

def words(b):  # the cipher's blocks are two little-endian words
    return b"".join(b[i:i + 4][::-1] for i in range(0, len(b), 4))

def seal(text):
    data = text.encode() + bytes(-len(text.encode()) % 8)
    c = Cipher(Blowfish(key), modes.ECB()).encryptor()
    return base64.b64encode(words(c.update(words(data)) + c.finalize()))

def unseal(b64):
    c = Cipher(Blowfish(key), modes.ECB()).decryptor()
    return words(c.update(words(base64.b64decode(b64))) + c.finalize()).rstrip(b"\0").decode()

def frame(header, body):
    return b"=KIPC" + header + b"__" + body + b"__KIPC="

def send_event(port, xml, sealed):
    header = b"00000001" if sealed else b"00000000"
    with socket.create_connection(("127.0.0.1", port), timeout=30) as c:
        c.sendall(frame(header, seal(xml) if sealed else xml.encode()) + b"\0")
        data = b""
        while not data.endswith(b"__KIPC="):
            chunk = c.recv(65536)
            if not chunk:
                return "(closed)"
            data += chunk
    return unseal(data[15:-7])

server = socket.socket()
server.bind(("127.0.0.1", 0))
server.listen(8)
open(portFile + ".tmp", "w").write(str(server.getsockname()[1]))
import os; os.rename(portFile + ".tmp", portFile)
for _ in range(count):
    conn, _ = server.accept()
    data = b""
    while not data.endswith(b"\0"):
        data += conn.recv(65536)
    assert data.startswith(b"=KIPC00000001__") and data.endswith(b"__KIPC=\0"), data
    request = unseal(data[15:-8])
    print(request)
    m = re.match(r'<invoke name="EventRegister".*<number>(\d+)</number>', request)
    if m:
        events = ('<invoke name="Event" returntype="xml"><arguments>'
                  '<object><property id="Id"><string>Status</string></property>'
                  '<property id="Type"><string>SimEvent</string></property></object>'
                  '<object><property id="Text"><string>J\u00fcrgen &amp; co</string></property>'
                  '<property id="Type"><string>OutputDebugString</string></property></object>'
                  '</arguments></invoke>')
        print("event", send_event(int(m.group(1)), events, True))
        print("plain", send_event(int(m.group(1)), events, False))
        try:  # bound to 127.0.0.1 alone
            socket.create_connection(("127.0.0.2", int(m.group(1))), timeout=5).close()
            print("other address taken")
        except OSError:
            print("other address refused")
    conn.sendall(frame(b"00000001", seal("<true/>")))
    conn.close()
)PY";

TEST_F(MbbClientTest, SpeaksWithAnIndependentPythonService) {
  // The python service runs in real time; so do the waits for it here, so
  // that a busy machine does not make it look silent.
  plat::test::SetTimeScale(1.0);
  kc::test::TempFolder folder;
  const std::string portFile = folder / "port";
  std::string out;
  int status = -1;
  // RunPython() returns when the script has ended, and the script ends after serving its requests,
  // so it needs a thread of its own while the client talks to it here.
  std::thread service([&] {
    // The "3" has to match the number of requests made below. With fewer, the script would stay in
    // accept() and the join would not return; with more, the last would find nobody listening.
    status =
        kc::test::RunPython(kPythonService, {plat::config::FamilyKeyPath(), portFile, "3"}, &out);
  });
  // The script writes the port to a temporary name and renames the file, so as soon as this name
  // exists its content is complete.
  ASSERT_TRUE(kc::test::WaitUntil([&] { return kc::test::FileMode(portFile) != 0xFFFF; }));
  ASSERT_TRUE(KC::Registry::DWORD(KC::Registry::HKLM, kRoot, L"Port")
                  .Set(std::stoul(kc::test::ReadBytes(portFile))));
  ASSERT_EQ(Client::Init(), MBB::ResultOk);
  EXPECT_EQ(Client::EnterPuk(L"4321", L"1234&5678"), MBB::ResultOk);
  // The empty third argument has to arrive as an empty string element and not be left out, or the
  // flags behind it would move up by one place.
  EXPECT_EQ(Client::Connect(L"internet", L"J\u00fcrgen", L"", false, true), MBB::ResultOk);
  // The script sends its events before it answers this request. The event server must therefore be
  // accepting and dispatching while the client still waits for the reply.
  EXPECT_EQ(Client::EventRegister(&m_listener), MBB::ResultOk);
  // Both the exit status and the output are written by that thread, so they may be read only after
  // the join.
  service.join();
  ASSERT_EQ(status, 0) << out;
  const std::string port = std::to_string(Client::GetEventPort());
  EXPECT_EQ(kc::test::Lines(out),
            (std::vector<std::string>{
                Invoke("EnterPuk", "<string>1234&amp;5678</string><string>4321</string>"),
                Invoke("Connect",
                       "<string>internet</string><string>J\xC3\xBCrgen</string><string></string>"
                       "<true/><false/>"),
                Invoke("EventRegister", "<number>" + port + "</number>"), "event <true/>",
                "plain (closed)", "other address refused"}));
  // The script sent the same two events twice, enciphered and plain. One pair here means that the
  // plain message reached nobody.
  EXPECT_EQ(m_listener.Calls(), (std::vector<std::string>{"Sim/5", "Debug:J\xC3\xBCrgen & co"}));
}

}  // namespace
