// Wraps the Windows connection manager object so that a caller can walk the network connections
// and read their properties. Calls have to come in order: EnumConnections opens an enumeration,
// EnumConnectionsNext moves to a connection, and GetConnection hands out the current one. Failures
// to create or enumerate are logged and thrown, while the end of the walk is a plain false.
#define KC_SOURCE_FILE L"..\\..\\Network\\ICS"

#include "lib/Network/ICS.h"

#include <string>

#include "lib/Logging/Logger.h"
#include "lib/System/Exception.h"
#include "platform/core/Error.h"

namespace KC::Network::ICS {

namespace {

// The exceptions name this code's older class.
constexpr const char* kFile = "..\\..\\Network\\ICS";

[[noreturn]] void Throw(const wchar_t* operation, int line) {
  throw KC::Exception(std::wstring(L"KC::Device::Impl::NetConnectionManager::") + operation, kFile,
                      line);
}

}  // namespace

Manager::Manager() {
  uint32_t error = plat::netcon::LoadLibrary();
  if (error == plat::err::kSuccess) {
    m_library = true;
    m_freeFunction = true;
  } else {
    // A failed library load is only logged; CreateInstance decides whether the construction
    // succeeds and throws if not.
    KC::Logging::Logger().TraceCoreError(
        KC_HERE(L"KC::Network::ICS::Manager::Manager"),
        KC::Logging::FailedCall(L"LoadLibraryW(netshell.dll)", L"GetLastError", error));
  }
  CreateInstance();
}

// The explicit resets fix the order whatever the order of the member declarations. A connection
// that a caller still holds through GetConnection lives on.
Manager::~Manager() {
  // Connection, enumerator, manager: in that order.
  m_connection.reset();
  m_enum.reset();
  m_manager.reset();
  m_library = false;
}

void Manager::CreateInstance() {
  const int32_t result = plat::netcon::CreateManager(m_manager);
  // A success code without an object counts as a failure too.
  if (plat::hr::Succeeded(result) && m_manager) return;
  m_manager.reset();
  KC::Logging::Logger().TraceCoreError(
      KC_HERE(L"KC::Network::ICS::Manager::CreateInstance"),
      KC::Logging::FailedCall(L"CoCreateInstance()", L"Return", result));
  Throw(L"CreateInstance", __LINE__);
}

long Manager::EnumConnections(uint32_t flags) {
  if (!m_manager) {
    KC::Logging::Logger().TraceCoreError(KC_HERE(L"KC::Network::ICS::Manager::EnumConnections"),
                                         L"pManager has not been initialized");
    Throw(L"EnumConnections", __LINE__);
  }
  // The old enumeration goes first, so after a failure EnumConnectionsNext throws and does not
  // carry on with stale entries.
  m_connection.reset();
  m_enum.reset();
  m_fetched = 0;
  const int32_t result = m_manager->EnumConnections(flags, m_enum);
  if (!plat::hr::Succeeded(result) || !m_enum) {
    m_enum.reset();
    KC::Logging::Logger().TraceCoreError(
        KC_HERE(L"KC::Network::ICS::Manager::EnumConnections"),
        KC::Logging::FailedCall(L"pManager->EnumConnections()", L"Return", result));
    Throw(L"EnumConnections", __LINE__);
  }
  return result;
}

bool Manager::EnumConnectionsNext() {
  if (!m_enum) {
    KC::Logging::Logger().TraceCoreError(KC_HERE(L"KC::Network::ICS::Manager::EnumConnectionsNext"),
                                         L"pEnum has not been initialized");
    Throw(L"EnumConnectionsNext", __LINE__);
  }
  m_connection.reset();
  const int32_t result = m_enum->Next(m_connection);
  // At its end a COM enumerator answers S_FALSE, which is itself a success code, so the test is
  // for kOk and not for Succeeded.
  if (result != plat::hr::kOk) m_connection.reset();
  m_fetched = m_connection ? 1 : 0;
  return result == plat::hr::kOk && m_connection != nullptr;
}

std::shared_ptr<INetConnection> Manager::GetConnection() const {
  return m_connection;
}

void Manager::FreeProperties(NETCON_PROPERTIES* properties) {
  // Resets the structure, so values must be copied out first. Null is ignored, and without
  // m_freeFunction nothing happens.
  if (properties != nullptr && m_freeFunction) *properties = NETCON_PROPERTIES();
}

Properties::Properties() {
  uint32_t error = plat::netcon::LoadLibrary();
  if (error == plat::err::kSuccess) {
    m_library = true;
    m_freeFunction = true;
  } else {
    // The text names the lookup, as it always has, though the load failed.
    KC::Logging::Logger().TraceCoreError(
        KC_HERE(L"KC::Network::ICS::Properties::Properties"),
        KC::Logging::FailedCall(L"GetProcAddress(NcFreeNetconProperties)", L"GetLastError", error));
  }
}

Properties::~Properties() = default;

long Properties::Load(INetConnection& connection) {
  auto properties = std::make_unique<NETCON_PROPERTIES>();
  const int32_t result = connection.GetProperties(*properties);
  // A failure drops the earlier data as well, so GetData does not go on showing the properties of
  // a previous connection.
  if (plat::hr::Succeeded(result)) {
    m_properties = std::move(properties);
  } else {
    m_properties.reset();
  }
  return result;
}

// Null until a Load has succeeded. This object keeps ownership, so a caller must not use the
// pointer after the next Load.
const NETCON_PROPERTIES* Properties::GetData() const {
  return m_properties.get();
}

}  // namespace KC::Network::ICS
