// Sends calls to the update service over the local IPC and turns each outcome into a result code.
// Init makes the client and reads the port; SendCall then builds the XML and SendRequest exchanges
// it. When the service cannot be reached the shared client is dropped, and later calls give 7
// until Init runs again. g_lock covers only the shared pointer during a request, so waiting for a
// reply does not block other threads.
#define KC_SOURCE_FILE L"KSUSServiceClient"
#include "lib/KSUS/ServiceClient.h"

#include <mutex>

#include "lib/Logging/Logger.h"
#include "lib/Registry/Registry.h"
#include "lib/String/String.h"

namespace KSUS {

namespace {

// Guards the pointer, not the client's key and port: these are set before Init publishes the
// client and only read afterwards.
std::mutex g_lock;
std::shared_ptr<KSUSServiceClient> g_client;  // null: no client

}  // namespace

KSUSServiceClient::KSUSServiceClient(const std::wstring& registryKey)
    : KC::IPC::Socket::Server(0), m_registryKey(registryKey) {}

KSUSServiceClient::~KSUSServiceClient() = default;

std::shared_ptr<KSUSServiceClient> KSUSServiceClient::Current() {
  std::lock_guard<std::mutex> lock(g_lock);
  return g_client;
}

int KSUSServiceClient::Init(const std::wstring& registryKey) {
  std::lock_guard<std::mutex> lock(g_lock);
  if (g_client) return 8;
  std::shared_ptr<KSUSServiceClient> client(
      new KSUSServiceClient(registryKey.empty() ? kDefaultRegistryKey : registryKey));
  client->ReadServicePort();
  g_client = std::move(client);
  return 0;
}

int KSUSServiceClient::Uninit() {
  std::shared_ptr<KSUSServiceClient> gone;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    if (!g_client) return 1;
    gone.swap(g_client);
  }
  return 0;  // deleted here, outside the lock, unless a request still holds it
}

bool KSUSServiceClient::IsInitialised() {
  return Current() != nullptr;
}

std::wstring KSUSServiceClient::GetRegistryKey() {
  const auto client = Current();
  return client ? client->m_registryKey : std::wstring();
}

std::wstring KSUSServiceClient::GetStatusKey() {
  const auto client = Current();
  return client ? client->m_registryKey + L"\\Status" : std::wstring();
}

void KSUSServiceClient::ReadServicePort() {
  // Read once per client, so a port published later is seen only by a client made after that.
  m_servicePort = static_cast<int>(
      KC::Registry::DWORD(KC::Registry::HKLM, m_registryKey + L"\\Status", L"port").Get());
}

int KSUSServiceClient::SendRequest(int port, const std::wstring& request, KC::CFlashValue& reply) {
  const auto client = Current();
  // The service is gone: so is the client that spoke to it (not one that
  // another thread made meanwhile).
  const auto unavailable = [&client] {
    // Declared before the lock, so it is released after the unlock. `client` still holds a
    // reference here, and the object goes when its last user returns.
    std::shared_ptr<KSUSServiceClient> gone;
    std::lock_guard<std::mutex> lock(g_lock);
    if (g_client == client) gone.swap(g_client);
    return 4;
  };
  // No port published: nothing can answer.
  if (port <= 0 || port > 65535) return unavailable();
  try {
    // The range check above keeps this cast exact: 65616 would otherwise wrap to port 80.
    KC::IPC::Socket::Client ipc(static_cast<uint16_t>(port));
    const std::wstring text = ipc.PerformEncryptedCommand(request);
    // Drops what the caller's variable held. With codes 4 and 6 this line is not reached and
    // `reply` stays as it was.
    reply = KC::CFlashValue();
    KC::CFlashCall::ParseValueXML(text, reply);
    return 0;
  } catch (const KC::IPC::Socket::Exception_ServerUnavailable&) {
    // This handler must stand first: the type derives from Exception, whose handler would give 6
    // and keep the client.
    return unavailable();
  } catch (const KC::IPC::Socket::Exception&) {
    return 6;
  }
}

int KSUSServiceClient::SendCall(const std::wstring& name, const KC::CFlashValue& argument) {
  const auto client = Current();
  if (!client) return 7;
  KC::CFlashCall call(name);
  call.AddArgument(argument);
  KC::CFlashValue reply;
  const int code = SendRequest(client->m_servicePort, call.GetXML(), reply);
  if (code != 0) return code;
  // Only a Boolean true is success; a false, a value of another type or an undefined reply gives
  // 1.
  return reply.GetType() == KC::CFlashValue::Boolean && reply.GetBool() ? 0 : 1;
}

int KSUSServiceClient::RegisterApplication(const Data::Application& application) {
  KC::CFlashValue record;
  application.ToFlashValue(record);
  return SendCall(L"KSUS:RegisterApplication", record);
}

int KSUSServiceClient::UpdateApplicationDetails(const std::map<std::wstring, std::wstring>& details,
                                                const std::wstring& productId) {
  // A missing client is reported before bad arguments. It may still go before SendCall, which
  // checks again.
  if (!IsInitialised()) return 7;
  if (productId.empty() || details.empty()) return 3;
  KC::CFlashValue object(KC::CFlashValue::Object);
  for (const auto& [name, text] : details) object.GetProperty(name) = KC::CFlashValue(text);
  object.GetProperty(L"ProductID") = KC::CFlashValue(productId);
  return SendCall(L"KSUS:UpdateApplicationDetails", object);
}

int KSUSServiceClient::SetRoamingStatus(const std::wstring& productKey, bool roaming) {
  const std::wstring key = GetRegistryKey();
  // Empty can only mean no client, since Init replaces an empty key with the default.
  if (key.empty()) return 7;
  if (productKey.empty() || !KC::Registry::Key(KC::Registry::HKLM, key, productKey).Exists())
    return 1;
  if (!KC::Registry::DWORD(KC::Registry::HKLM, key + L"\\" + productKey, L"roamingStatus")
           .Set(roaming ? 1 : 0)) {
    KC::Logging::Logger().TraceAppError(
        KC_HERE(L"KSUS::KSUSServiceClient::SetRoamingStatus"),
        L"roamingStatus could not be written under " + key + L"\\" + productKey);
    return 1;
  }
  return 0;
}

bool KSUSServiceClient::HandleRequest(const std::string& request, std::string& reply) {
  KC::CFlashCall call;
  call.LoadXMLFromString(KC::String::StringToWString(KC::String::kUtf8CodePage, request));
  // The number of arguments alone decides; the call's name plays no part.
  const bool any = call.GetArgumentCount() > 0;
  reply = any ? "<true/>" : "<false/>";
  return any;
}

}  // namespace KSUS
