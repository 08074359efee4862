/*
 * Turns static calls into XML invoke calls sent to a local service and hands the events it sends
 * back to one listener. A request takes a snapshot of the current client and its port under
 * g_lock, then Exchange sends the call without the lock and maps the outcome to a result code. An
 * unreachable service makes ServiceLost take the client out of s_instance. Events arrive in
 * HandleRequest, which marks its thread in t_dispatching; stopping and starting the server consult
 * that mark, because a stop waits for those same threads.
 */
#include "lib/MBB/MBBServiceClient.h"

#include <initializer_list>
#include <utility>

#include <boost/algorithm/string/predicate.hpp>

#include "lib/Registry/Registry.h"
#include "lib/String/String.h"
#include "lib/Thread/ThreadGroup.h"
#include "platform/thread/Thread.h"

namespace MBB {

namespace {

using KC::CFlashValue;

constexpr const char* kTrue = "<true/>";
constexpr const char* kFalse = "<false/>";

// Guards s_instance, s_initialised and the current client's key, port and
// listener. Held only to read or change them: never during an exchange or a
// listener call.
std::mutex g_lock;

// The client whose event message the calling thread serves, if any.
thread_local const MBBServiceClient* t_dispatching = nullptr;

class DispatchScope {
 public:
  // Saves the mark found on entry, so that leaving the scope restores an outer one instead of
  // clearing it.
  explicit DispatchScope(const MBBServiceClient* client) : m_previous(t_dispatching) {
    t_dispatching = client;
  }
  ~DispatchScope() { t_dispatching = m_previous; }
  DispatchScope(const DispatchScope&) = delete;
  DispatchScope& operator=(const DispatchScope&) = delete;

 private:
  const MBBServiceClient* m_previous;
};

// Teardowns handed to threads of their own, until Init or Uninit joins them.
std::mutex g_retireLock;
// Has a lock of its own, so a thread can be queued here without touching g_lock.
std::vector<std::unique_ptr<boost::thread>> g_retirements;

// 1 + the place of `id` among `names` (any letter case); 0 when absent.
int IdOf(const std::wstring& id, std::initializer_list<const wchar_t*> names) {
  int number = 1;
  for (const wchar_t* name : names) {
    if (boost::algorithm::iequals(id, name)) return number;
    ++number;
  }
  return 0;
}

// A member that is missing or not a String reads as empty text, which IdOf then turns into 0.
std::wstring TextMember(const CFlashValue::PropertyMap& members, const wchar_t* name) {
  const auto it = members.find(name);
  return it != members.end() && it->second.GetType() == CFlashValue::String ? it->second.GetString()
                                                                            : std::wstring();
}

bool BoolMember(const CFlashValue::PropertyMap& members, const wchar_t* name) {
  const auto it = members.find(name);
  return it != members.end() && it->second.GetType() == CFlashValue::Boolean &&
         it->second.GetBool();
}

// The event kinds, in the order their "Type" texts are tried.
enum EventType : int {
  kSimType = 1,
  kInternetType,
  kSignalType,
  kNetworkType,
  kSmsType,
  kDeviceType,
  kDebugType,
  kServiceType,
};

// Arguments are sent by position, without names, so their order at each caller is part of the
// protocol.
KC::CFlashCall Call(const wchar_t* name, std::initializer_list<CFlashValue> arguments = {}) {
  KC::CFlashCall call(name);
  for (const CFlashValue& argument : arguments) call.AddArgument(argument);
  return call;
}

}  // namespace

// What one request works with: the reference keeps the client alive while g_lock is free, and the
// port is a copy.
struct MBBServiceClient::Target {
  std::shared_ptr<MBBServiceClient> client;
  uint32_t port = 0;
};

std::shared_ptr<MBBServiceClient> MBBServiceClient::s_instance;
// Changes together with s_instance under g_lock; GetOnDeviceInsertRun relies on that when it
// checks only this flag before using the pointer.
bool MBBServiceClient::s_initialised = false;

MBBServiceClient::MBBServiceClient() : KC::IPC::Socket::Server(0) {
  SetRefusePlainFrames(true);
}

MBBServiceClient::~MBBServiceClient() {
  // The accept thread runs on `this`, so it has to be joined before the members go. After an
  // earlier stop this finds no thread and returns at once.
  StopEventServer(true);
}

// --- Life cycle ------------------------------------------------------------------

int32_t MBBServiceClient::Init(const std::wstring& keyPath) {
  // Done before g_lock is taken: a retirement waits for event threads, and these may need g_lock
  // in CurrentListener. A thread serving an event skips the wait, since the retirement could be
  // waiting for it.
  if (t_dispatching == nullptr) JoinRetirements();
  std::lock_guard<std::mutex> lock(g_lock);
  if (s_instance) return ResultAlreadyInitialised;
  std::shared_ptr<MBBServiceClient> client(new MBBServiceClient());
  client->m_registryKey = keyPath.empty() ? kDefaultRegistryKey : keyPath;
  client->ReadServicePort();
  // Published only when key and port are set, so no other thread sees a half-built client.
  s_instance = std::move(client);
  s_initialised = true;
  return ResultOk;
}

int32_t MBBServiceClient::Uninit() {
  std::shared_ptr<MBBServiceClient> client;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    client = std::move(s_instance);
    s_instance.reset();
    s_initialised = false;
  }
  const int32_t result = client ? ResultOk : ResultFalse;
  // Runs after g_lock is released, because stopping waits for event threads that may want that
  // lock.
  if (client) Retire(std::move(client), true);
  if (t_dispatching == nullptr) JoinRetirements();
  return result;
}

// Replaces the key only: the port read at Init stays in use. An empty path is stored as it is, not
// replaced by the default, and without a client the call does nothing.
void MBBServiceClient::SetRegistryKey(const std::wstring& keyPath) {
  std::lock_guard<std::mutex> lock(g_lock);
  if (s_instance) s_instance->m_registryKey = keyPath;
}

std::wstring MBBServiceClient::GetRegistryKey() {
  std::lock_guard<std::mutex> lock(g_lock);
  return s_instance ? s_instance->m_registryKey : std::wstring();
}

void MBBServiceClient::ReadServicePort() {
  m_servicePort = KC::Registry::DWORD(KC::Registry::HKLM, m_registryKey, L"Port").Get();
}

int32_t MBBServiceClient::GetOnDeviceInsertRun(std::wstring& commandLine) {
  std::wstring key;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    if (!s_initialised) return ResultNotInitialised;
    // Copied so that the registry is read without holding g_lock.
    key = s_instance->m_registryKey;
  }
  commandLine = KC::Registry::String(KC::Registry::HKLM, key, L"OnDeviceInsertRun").Get();
  return ResultOk;
}

// --- Requests --------------------------------------------------------------------

int32_t MBBServiceClient::Connect(const std::wstring& apn, const std::wstring& username,
                                  const std::wstring& password, bool papEnabled, bool chapEnabled) {
  // The service takes CHAP before PAP.
  return SendRequest(Call(
      L"Connect", {apn, username, password, CFlashValue(chapEnabled), CFlashValue(papEnabled)}));
}

int32_t MBBServiceClient::Disconnect() {
  return SendRequest(Call(L"Disconnect"));
}

int32_t MBBServiceClient::EnterPin(const std::wstring& pin) {
  return SendRequest(Call(L"EnterPin", {pin}));
}

int32_t MBBServiceClient::EnterPuk(const std::wstring& newPin, const std::wstring& puk) {
  // The service takes the PUK first.
  return SendRequest(Call(L"EnterPuk", {puk, newPin}));
}

int32_t MBBServiceClient::EnablePin(const std::wstring& pin) {
  return SendRequest(Call(L"EnablePin", {pin}));
}

int32_t MBBServiceClient::DisablePin(const std::wstring& pin) {
  return SendRequest(Call(L"DisablePin", {pin}));
}

int32_t MBBServiceClient::ChangeTechnologyPreference(int32_t preference) {
  return SendRequest(Call(L"ChangeTechnologyPreference", {CFlashValue(preference)}));
}

int32_t MBBServiceClient::SendSms(const std::wstring& number, const std::wstring& text) {
  return SendRequest(Call(L"SendSms", {number, text}));
}

// All indices travel in one Array argument; an empty vector still sends the call, with an empty
// array.
int32_t MBBServiceClient::DeleteSmsByIndicies(const std::vector<int32_t>& indices) {
  CFlashValue array(CFlashValue::Array);
  for (int32_t index : indices) array.AddArrayItem(CFlashValue(index));
  return SendRequest(Call(L"DeleteSmsByIndicies", {array}));
}

int32_t MBBServiceClient::GetAvailableNetworks() {
  return SendRequest(Call(L"GetAvailableNetworks"));
}

int32_t MBBServiceClient::SetNetwork(bool automatic, const std::wstring& operatorCode) {
  return SendRequest(Call(L"SetNetwork", {CFlashValue(automatic), operatorCode}));
}

int32_t MBBServiceClient::RegisterOnInsertDeviceApplication(const std::wstring& commandLine) {
  return SendRequest(Call(L"RegisterOnInsertDeviceApplication", {commandLine}));
}

int32_t MBBServiceClient::GetGlobalInfo(GlobalInfo& info) {
  CFlashValue reply;
  // Passing a place for the reply makes Exchange accept any value it can parse, so ReadGlobalInfo
  // decides whether the answer is usable.
  const int32_t result = SendRequest(Call(L"GetGlobalInfo"), &reply);
  if (result != ResultOk) return result;
  return ReadGlobalInfo(reply, info) ? ResultOk : ResultFalse;
}

int32_t MBBServiceClient::EventRegister(IMsgHandler* listener) {
  Target target;
  if (!Current(target)) return ResultNotInitialised;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    // The client may have been taken out since Current released the lock; a listener must not be
    // set on one that is no longer current.
    if (s_instance != target.client) return ResultNotInitialised;
    // Set before the server starts and its port is registered, so the first event already finds a
    // listener.
    target.client->m_listener = listener;
  }
  if (!target.client->StartEventServer()) {
    // Nothing listens: nothing is registered, and no listener is kept.
    std::lock_guard<std::mutex> lock(g_lock);
    if (s_instance != target.client) return ResultNotInitialised;
    target.client->m_listener = nullptr;
    return ResultSocketError;
  }
  // Read only now, since the port is known once the server listens.
  const int32_t port = target.client->GetPort();
  return Exchange(target, Call(L"EventRegister", {CFlashValue(port)}), nullptr);
}

int32_t MBBServiceClient::EventDeregister() {
  Target target;
  if (!Current(target)) return ResultNotInitialised;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    // Cleared before the exchange: events that arrive meanwhile are still answered, but reach no
    // listener.
    if (s_instance == target.client) target.client->m_listener = nullptr;
  }
  const int32_t port = target.client->GetPort();
  const int32_t result = Exchange(target, Call(L"EventDeregister", {CFlashValue(port)}), nullptr);
  // A lost service has taken the client down already.
  if (result != ResultServiceUnavailable) Retire(std::move(target.client), false);
  return result;
}

bool MBBServiceClient::ParseGlobalInfo(const CFlashValue& reply, GlobalInfo& info) {
  return ReadGlobalInfo(reply, info);
}

// Matches on the invoke name, so a name changed at its Call must change here too. "SendSms" gets
// 60000 + 5000 = 65000, while "EnterPin" gets the client's default.
uint64_t MBBServiceClient::ReplyTimeoutOf(const std::wstring& requestName) {
  for (const wchar_t* name :
       {L"EnablePin", L"DisablePin", L"ChangeTechnologyPreference", L"SendSms"}) {
    if (boost::algorithm::iequals(requestName, name)) return kServiceWorkerWaitMs + kAnswerMarginMs;
  }
  return KC::IPC::Socket::Client::kReplyTimeoutMs;
}

bool MBBServiceClient::IsInitialised() {
  std::lock_guard<std::mutex> lock(g_lock);
  return s_initialised;
}

uint16_t MBBServiceClient::GetEventPort() {
  std::lock_guard<std::mutex> lock(g_lock);
  // m_listening is atomic because the accept thread clears it without holding g_lock.
  return s_instance && s_instance->m_listening ? s_instance->GetPort() : 0;
}

bool MBBServiceClient::Current(Target& target) {
  std::lock_guard<std::mutex> lock(g_lock);
  if (!s_initialised || !s_instance) return false;
  target.client = s_instance;
  target.port = s_instance->m_servicePort;
  return true;
}

int32_t MBBServiceClient::SendRequest(const KC::CFlashCall& call, CFlashValue* value) {
  Target target;
  if (!Current(target)) return ResultNotInitialised;
  return Exchange(target, call, value);
}

int32_t MBBServiceClient::Exchange(const Target& target, const KC::CFlashCall& call,
                                   CFlashValue* value) {
  // A port that is none (no "Port" published, or a number beyond the TCP
  // ports) reaches no service.
  if (target.port == 0 || target.port > 0xFFFF) {
    ServiceLost(target.client);
    return ResultServiceUnavailable;
  }
  std::wstring reply;
  try {
    KC::IPC::Socket::Client client(static_cast<uint16_t>(target.port));
    client.SetReplyTimeout(ReplyTimeoutOf(call.Name));
    reply = client.PerformEncryptedCommand(call.GetXML());
  } catch (const KC::IPC::Socket::Exception_ServerUnavailable&) {
    ServiceLost(target.client);
    return ResultServiceUnavailable;
  } catch (const KC::IPC::Socket::Exception&) {
    return ResultSocketError;
  }
  CFlashValue answer;
  if (!KC::CFlashCall::ParseValueXML(reply, answer)) return ResultFalse;
  // A caller that wants the value gets ResultOk for anything parsed, even "<false/>"; the others
  // need a Boolean true.
  if (value != nullptr) {
    *value = answer;
    return ResultOk;
  }
  return answer.GetType() == CFlashValue::Boolean && answer.GetBool() ? ResultOk : ResultFalse;
}

void MBBServiceClient::ServiceLost(const std::shared_ptr<MBBServiceClient>& client) {
  std::shared_ptr<MBBServiceClient> lost;
  IMsgHandler* listener = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    // Only the request that takes the client out tells the listener.
    if (!client || s_instance != client) return;
    lost = std::move(s_instance);
    s_instance.reset();
    s_initialised = false;
    listener = lost->m_listener;
  }
  // Called without g_lock, since the listener may make requests, which take it. The client is
  // already out of s_instance, so those requests do not reach it.
  if (listener != nullptr) listener->MBB_ServiceEvent(kServiceUnavailable);
  Retire(std::move(lost), true);
}

void MBBServiceClient::Retire(std::shared_ptr<MBBServiceClient> client, bool retire) {
  // True also for threads that serve no event, and for those that serve another client's: they can
  // wait here.
  if (t_dispatching != client.get()) {
    client->StopEventServer(retire);
    return;
  }
  // On one of the client's own event threads: the stop waits for this
  // thread, so it runs elsewhere.
  std::lock_guard<std::mutex> lock(g_retireLock);
  // The captured copy keeps the client alive until its server has stopped, even after the caller
  // has dropped its own reference.
  g_retirements.push_back(std::make_unique<boost::thread>([client, retire]() mutable {
    KC::SetThreadName(plat::thread::kSelf, "MBB::MBBServiceClient::RetireThrd");
    client->StopEventServer(retire);
    client.reset();
  }));
}

void MBBServiceClient::JoinRetirements() {
  std::vector<std::unique_ptr<boost::thread>> retirements;
  {
    std::lock_guard<std::mutex> lock(g_retireLock);
    // Taken out under the lock but joined without it: an event thread that a retirement waits for
    // may itself call Retire, which needs g_retireLock.
    retirements.swap(g_retirements);
  }
  for (const auto& thread : retirements) thread->join();
}

// --- Event server ----------------------------------------------------------------

bool MBBServiceClient::StartEventServer() {
  std::unique_lock<std::mutex> lock(m_serverLock, std::defer_lock);
  // A stop in progress waits for this very thread when it serves an event.
  if (t_dispatching == this) {
    // Waiting here could deadlock with that stop. EventRegister answers the failure with
    // ResultSocketError.
    if (!lock.try_lock()) return false;
  } else {
    lock.lock();
  }
  if (m_retired) return false;
  // The thread object stays until StopEventServer joins it, so an accept loop that ended by itself
  // gives false here, not a second server.
  if (m_eventThread) return m_listening;
  if (!StartServer()) return false;
  // Set before the thread exists: the thread clears it when it ends, and setting it afterwards
  // could overwrite that.
  m_listening = true;
  try {
    m_eventThread = std::make_unique<boost::thread>([this] { EventServerThrd(); });
  } catch (const std::exception&) {
    m_listening = false;
    StopServer();
    return false;
  }
  return true;
}

bool MBBServiceClient::StopEventServer(bool retire) {
  std::lock_guard<std::mutex> lock(m_serverLock);
  // Comes before the early return, so that a client whose server never ran cannot start one later
  // either.
  if (retire) m_retired = true;
  if (!m_eventThread) return false;
  // The accept loop ends by its stop signal, which leaves it ready to run
  // again; the connection threads are interrupted and waited for.
  TerminateWaitConnections();
  m_eventThread->join();
  // Without the reset, StartEventServer would take the finished thread for a running one.
  m_eventThread.reset();
  return true;
}

void MBBServiceClient::EventServerThrd() {
  KC::SetThreadName(plat::thread::kSelf, "MBB::MBBServiceClient::EventServerThrd");
  try {
    WaitConnections();
  } catch (const boost::thread_interrupted&) {
  }
  // Reached whether the loop ended by its stop signal or by an interruption, so the server is
  // closed in both cases.
  StopServer();
  m_listening = false;
}

IMsgHandler* MBBServiceClient::CurrentListener() const {
  std::lock_guard<std::mutex> lock(g_lock);
  // A client that is no longer current yields no listener, so events still in progress on it are
  // dropped.
  return s_instance.get() == this ? m_listener : nullptr;
}

bool MBBServiceClient::HandleRequest(const std::string& request, std::string& reply) {
  const DispatchScope scope(this);
  // An enciphered payload keeps the cipher's zero fill.
  KC::CFlashCall call;
  call.LoadXMLFromString(KC::String::StringToWString(KC::String::kUtf8CodePage,
                                                     request.substr(0, request.find('\0'))));
  // A call without arguments is the only one answered with kFalse; events skipped below still
  // count as taken.
  if (call.Arguments.empty()) {
    reply = kFalse;
    return true;
  }
  reply = kTrue;
  for (const CFlashValue& event : call.Arguments) {
    if (event.GetType() != CFlashValue::Object) continue;
    const CFlashValue::PropertyMap members = event.GetProperties();
    // "SmsEvent" is the fifth name and gives 5, kSmsType.
    const int type = IdOf(TextMember(members, L"Type"),
                          {L"SimEvent", L"InternetConnectionEvent", L"SignalEvent", L"NetworkEvent",
                           L"SmsEvent", L"DeviceEvent", L"OutputDebugString", L"ServiceEvent"});
    if (type == 0) continue;
    // Looked up anew for each event, so a listener that deregisters during one event gets none of
    // the rest of the message.
    IMsgHandler* const listener = CurrentListener();
    if (listener == nullptr) continue;
    // An unknown or missing "Id" does not drop the event: the listener gets it with id 0.
    const std::wstring id = TextMember(members, L"Id");
    switch (type) {
      case kSimType:
        listener->MBB_SimEvent(
            IdOf(id, {L"EnteringPin", L"EnteringPuk", L"EnteredPin", L"EnteredPuk", L"Status"}));
        break;
      case kInternetType:
        listener->MBB_InternetConnectionEvent(
            IdOf(id, {L"ConnectingInternet", L"DisconnectingInternet", L"InternetConnectSucceeded",
                      L"InternetConnectFailed", L"UnexpectedDisconnection"}));
        break;
      case kSignalType:
        listener->MBB_SignalEvent();
        break;
      case kNetworkType:
        listener->MBB_NetworkEvent(IdOf(id, {L"Change", L"SetNetworkSucceeded", L"SetNetworkFailed",
                                             L"AvailableNetworksReturn"}));
        break;
      case kSmsType:
        // A "SendResult" that is missing or not a Boolean is passed on as false.
        listener->MBB_SmsEvent(IdOf(id, {L"NewSms", L"SendResponse"}),
                               BoolMember(members, L"SendResult"));
        break;
      case kDeviceType:
        listener->MBB_DeviceEvent(IdOf(id, {L"Connection", L"Removal", L"Connecting"}));
        break;
      case kDebugType:
        listener->MBB_OutputDebugString(TextMember(members, L"Text"));
        break;
      case kServiceType:
        // Only passes the notice on; unlike ServiceLost, it leaves the client in place.
        listener->MBB_ServiceEvent(IdOf(id, {L"Unavailable", L"Closing"}));
        break;
    }
  }
  return true;
}

}  // namespace MBB
