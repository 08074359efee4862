// Mobile Broadband holders: the connection (connect with a temporary
// profile, disconnect, state) and the registration (state, mode, provider,
// register-mode change).

#include "lib/Mobile/WWAN.h"
#include "lib/Mobile/WWANInternal.h"

namespace KC::Mobile::WWAN {

// ---------------------------------------------------------------- CMbnConnection

namespace Impl {

// Runs connects, disconnects and register-mode changes as blocking calls, and reads the state of a
// connection or registration. Attach subscribes a new sink and stores it beside the platform
// object; it has to succeed before the other calls can work. A blocking call copies both pointers
// under the lock, sends its request without the lock, and then waits on the sink for the
// completion with the same request id. lastResult holds the request's own result first and the
// completion status once that arrives. Connect also looks up the subscriber id, through a
// temporary interface holder, because the profile text needs it.
CMbnConnection::~CMbnConnection() {
  Detach();
}

bool CMbnConnection::Detach() {
  std::shared_ptr<WWAN::CMbnConnectionSink> old;  // released outside the lock
  // Locals are destroyed in reverse order, so the guard, declared after old, unlocks the mutex
  // before the sink's reference is dropped.
  std::lock_guard<std::mutex> guard(lock);
  // The sink marks a live subscription, so a second call, or the destructor after an explicit
  // Detach, ends here.
  if (!sink) return false;
  if (point && cookie) point->Unadvise(cookie);
  point.reset();
  cookie = 0;
  old = std::move(sink);
  return true;
}

}  // namespace Impl

CMbnConnection::CMbnConnection() : m_impl(std::make_shared<Impl::CMbnConnection>()) {}

CMbnConnection::~CMbnConnection() = default;

// The attached flag is set here and Detach does not clear it, so a detached holder cannot be
// attached again; a new one is needed. Failures before the assignments leave the holder unchanged.
bool CMbnConnection::Attach(const std::shared_ptr<plat::mbn::IMbnConnection>& connection) {
  Impl::CMbnConnection& d = *m_impl;
  std::lock_guard<std::mutex> guard(d.lock);
  if (d.attached || !connection) return false;
  std::shared_ptr<plat::mbn::IMbnConnectionManager> manager;
  if (plat::mbn::CreateConnectionManager(manager) < 0 || !manager) return false;
  auto sink = std::make_shared<CMbnConnectionSink>();
  uint32_t cookie = 0;
  if (manager->AdviseConnectionEvents(sink, cookie) < 0) return false;
  d.connection = connection;
  d.sink = sink;
  d.point = manager;
  d.cookie = cookie;
  d.attached = true;
  return true;
}

bool CMbnConnection::Detach() {
  return m_impl->Detach();
}

bool CMbnConnection::IsAttached() const {
  std::lock_guard<std::mutex> guard(m_impl->lock);
  return m_impl->attached;
}

namespace {

// The connection and its sink, as they are now.
void Held(const Impl::CMbnConnection& d, std::shared_ptr<plat::mbn::IMbnConnection>& connection,
          std::shared_ptr<CMbnConnectionSink>& sink) {
  std::lock_guard<std::mutex> guard(d.lock);
  // The outputs are left alone when nothing is attached; callers pass null pointers and test the
  // connection. After a Detach the connection is still filled in but the sink is null.
  if (!d.attached) return;
  connection = d.connection;
  sink = d.sink;
}

// Waits on the sink (false without one: the holder was detached).
bool WaitOn(const std::shared_ptr<CMbnConnectionSink>& sink, uint32_t requestID, int32_t& status,
            uint32_t seconds) {
  return sink && sink->WaitForResult(requestID, status, seconds);
}

}  // namespace

// Goes from the connection to its interface id, from there to the interface, and reads the
// subscriber record. The holder itf lives only for this call, and its event subscription ends with
// it.
bool CMbnConnection::GetSubscriberId(std::wstring& subscriberId) {
  std::shared_ptr<plat::mbn::IMbnConnection> connection;
  std::shared_ptr<CMbnConnectionSink> sink;
  Held(*m_impl, connection, sink);
  if (!connection) return false;
  std::wstring interfaceId;
  if (connection->GetInterfaceID(interfaceId) < 0 || interfaceId.empty()) return false;
  CMbnInterfaceManager manager;
  CMbnInterface itf;
  if (!manager.GetInterface(interfaceId, itf)) return false;
  SubscriberInformation info;
  if (!itf.GetSubscriberInformation(info)) return false;
  // The id may be empty although the result is true, because GetSubscriberInformation skips an id
  // it cannot read. Connect therefore tests for an empty string too.
  subscriberId = info.subscriberID;
  return true;
}

bool CMbnConnection::Connect(const TemporaryProfile& profile) {
  std::shared_ptr<plat::mbn::IMbnConnection> connection;
  std::shared_ptr<CMbnConnectionSink> sink;
  Held(*m_impl, connection, sink);
  if (!connection) return false;
  std::wstring subscriberId;
  if (!GetSubscriberId(subscriberId) || subscriberId.empty()) {
    Trace(L"CMbnConnection::Connect: no subscriber id\r\n");
    return false;
  }
  const std::wstring xml = BuildTemporaryProfile(profile, subscriberId);
  // The profile text carries the password: only its name is traced.
  Trace(L"CMbnConnection::Connect: connecting with the temporary profile \"" + profile.name +
        L"\"\r\n");
  uint32_t requestID = 0;
  int32_t hr = connection->Connect(plat::mbn::kConnectionModeTemporaryProfile, xml, requestID);
  // Stored before the failure test, so GetLastResult gives the code even after ThrowForResult has
  // thrown.
  m_impl->lastResult = hr;
  if (hr < 0) {
    Trace(L"CMbnConnection::Connect: the connect request failed: " + HexResult(hr) + L"\r\n");
    // Only the result of the request itself can throw. A completion that brings the same code
    // later, say 0x80070490, makes Connect return false and is found through GetLastResult.
    ThrowForResult(hr);
    return false;
  }
  Trace(L"CMbnConnection::Connect: waiting for request " + std::to_wstring(requestID) + L"\r\n");
  int32_t status = plat::mbn::kFail;
  // The holder's lock is not held during this wait of up to 120 s; CancelAnyActions needs it to
  // reach the sink.
  bool completed = WaitOn(sink, requestID, status, kConnectTimeout);
  if (completed) m_impl->lastResult = status;
  Trace(L"CMbnConnection::Connect: request " + std::to_wstring(requestID) +
        (completed ? L" completed: " + HexResult(status) : std::wstring(L" did not complete")) +
        L"\r\n");
  if (completed && status >= 0) return true;
  // Reached after a failed completion and also when the wait ended without one. The network error
  // is only traced and does not change lastResult.
  uint32_t networkError = 0;
  if (connection->GetActivationNetworkError(networkError) >= 0)
    Trace(L"Activation Network Error: " + std::to_wstring(networkError) + L"\r\n");
  return false;
}

// Unlike Connect, this reports every failed request as false and does not throw.
bool CMbnConnection::Disconnect() {
  std::shared_ptr<plat::mbn::IMbnConnection> connection;
  std::shared_ptr<CMbnConnectionSink> sink;
  Held(*m_impl, connection, sink);
  if (!connection) return false;
  uint32_t requestID = 0;
  int32_t hr = connection->Disconnect(requestID);
  m_impl->lastResult = hr;
  if (hr < 0) return false;
  int32_t status = plat::mbn::kFail;
  // Without a completion lastResult keeps the result of the request: if that was 0 and 5 s pass,
  // the call returns false while GetLastResult gives 0.
  if (!WaitOn(sink, requestID, status, kDisconnectTimeout)) return false;
  m_impl->lastResult = status;
  return status >= 0;
}

bool CMbnConnection::GetConnectionState(int& activationState, std::wstring& profileName) {
  std::shared_ptr<plat::mbn::IMbnConnection> connection;
  std::shared_ptr<CMbnConnectionSink> sink;
  Held(*m_impl, connection, sink);
  if (!connection) return false;
  // The locals keep the caller's two outputs unchanged unless the read succeeds.
  int state = 0;
  std::wstring name;
  int32_t hr = connection->GetConnectionState(state, name);
  m_impl->lastResult = hr;
  if (hr < 0) return false;
  activationState = state;
  profileName = name;
  return true;
}

void CMbnConnection::CancelAnyActions() {
  Trace(L"CMbnConnection::CancelAnyActions\r\n");
  std::shared_ptr<CMbnConnectionSink> sink;
  {
    // The lock covers only the copy of the pointer, and the sink is cancelled after its release.
    // Since the sink's flag is never cleared, a holder cancelled once cannot complete a later
    // Connect; use a new one.
    std::lock_guard<std::mutex> guard(m_impl->lock);
    sink = m_impl->sink;
  }
  if (sink) sink->Cancel();
}

int32_t CMbnConnection::GetLastResult() const {
  // Read without the lock, so it can be called while another thread waits in Connect.
  return m_impl->lastResult.load();
}

std::shared_ptr<CMbnConnectionSink> CMbnConnection::GetSink() const {
  std::lock_guard<std::mutex> guard(m_impl->lock);
  return m_impl->sink;
}

// ---------------------------------------------------------------- CMbnRegistration

namespace Impl {

CMbnRegistration::~CMbnRegistration() {
  // There is no Detach for a registration, so its subscription lasts until the last copy of the
  // holder is gone.
  if (point && cookie) point->Unadvise(cookie);
}

}  // namespace Impl

CMbnRegistration::CMbnRegistration() : m_impl(std::make_shared<Impl::CMbnRegistration>()) {}

CMbnRegistration::~CMbnRegistration() = default;

bool CMbnRegistration::Attach(const std::shared_ptr<plat::mbn::IMbnRegistration>& registration) {
  Impl::CMbnRegistration& d = *m_impl;
  std::lock_guard<std::mutex> guard(d.lock);
  if (d.attached || !registration) return false;
  std::shared_ptr<plat::mbn::IMbnInterfaceManager> manager;
  if (plat::mbn::CreateInterfaceManager(manager) < 0 || !manager) return false;
  auto sink = std::make_shared<CMbnInterfaceSink>();
  uint32_t cookie = 0;
  // The sink class is the one CMbnInterface uses, but here it is subscribed to the registration
  // events, which bring the completion SetRegisterMode waits for.
  if (manager->AdviseRegistrationEvents(sink, cookie) < 0) return false;
  d.registration = registration;
  d.sink = sink;
  d.point = manager;
  d.cookie = cookie;
  d.attached = true;
  return true;
}

bool CMbnRegistration::IsAttached() const {
  std::lock_guard<std::mutex> guard(m_impl->lock);
  return m_impl->attached;
}

namespace {

std::shared_ptr<plat::mbn::IMbnRegistration> Held(const Impl::CMbnRegistration& d) {
  std::lock_guard<std::mutex> guard(d.lock);
  return d.attached ? d.registration : nullptr;
}

// Calls a getter of the registration, keeping its result as the last one.
template <class T, class Call>
bool Read(Impl::CMbnRegistration& d, T& out, Call call) {
  // When nothing is attached, the call returns before lastResult is touched, so GetLastResult
  // still shows the previous call.
  auto registration = Held(d);
  if (!registration) return false;
  T value{};
  int32_t hr = call(*registration, value);
  // Kept on success as well as on failure, while out is written only on success.
  d.lastResult = hr;
  if (hr < 0) return false;
  out = value;
  return true;
}

}  // namespace

bool CMbnRegistration::GetRegisterState(int& state) {
  return Read(*m_impl, state,
              [](plat::mbn::IMbnRegistration& r, int& v) { return r.GetRegisterState(v); });
}

bool CMbnRegistration::GetRegisterMode(int& mode) {
  return Read(*m_impl, mode,
              [](plat::mbn::IMbnRegistration& r, int& v) { return r.GetRegisterMode(v); });
}

bool CMbnRegistration::GetProviderID(std::wstring& id) {
  return Read(*m_impl, id,
              [](plat::mbn::IMbnRegistration& r, std::wstring& v) { return r.GetProviderID(v); });
}

bool CMbnRegistration::GetProviderName(std::wstring& name) {
  return Read(*m_impl, name,
              [](plat::mbn::IMbnRegistration& r, std::wstring& v) { return r.GetProviderName(v); });
}

bool CMbnRegistration::SetRegisterMode(int mode, const std::wstring& providerId,
                                       uint32_t dataClass) {
  std::shared_ptr<plat::mbn::IMbnRegistration> registration;
  std::shared_ptr<CMbnInterfaceSink> sink;
  {
    // Registration and sink are taken under one lock, so they belong to the same attachment.
    std::lock_guard<std::mutex> guard(m_impl->lock);
    if (!m_impl->attached) return false;
    registration = m_impl->registration;
    sink = m_impl->sink;
  }
  // A null pointer tells the platform that no provider is given: mode 2 passes the address of the
  // caller's string, mode 1 passes null and ignores providerId.
  const std::wstring* provider = mode == MBN_REGISTER_MODE_MANUAL ? &providerId : nullptr;
  uint32_t requestID = 0;
  int32_t hr = registration->SetRegisterMode(mode, provider, dataClass, requestID);
  m_impl->lastResult = hr;
  if (hr < 0) {
    // Throws for the codes of a lost interface or a stopped service; any other failed request
    // falls through to false.
    ThrowForResult(hr);
    return false;
  }
  int32_t status = plat::mbn::kFail;
  // On a time-out lastResult still holds the result of the request, not a time-out code.
  if (!sink || !sink->WaitForResult(requestID, status, kRegisterModeTimeout)) return false;
  m_impl->lastResult = status;
  // A negative completion status gives false without an exception; the code stays readable through
  // GetLastResult.
  return status >= 0;
}

int32_t CMbnRegistration::GetLastResult() const {
  return m_impl->lastResult.load();
}

std::shared_ptr<CMbnInterfaceSink> CMbnRegistration::GetSink() const {
  std::lock_guard<std::mutex> guard(m_impl->lock);
  return m_impl->sink;
}

}  // namespace KC::Mobile::WWAN
