// Mobile Broadband holders: the profile text, the managers and the
// interface holder.

#include "lib/Mobile/WWAN.h"

#include <cstdio>

#include "lib/Mobile/WWANInternal.h"
#include "platform/debug/Debug.h"
#include "platform/text/Xml.h"

namespace KC::Mobile::WWAN {

// Builds the XML text of a temporary connection profile, turns certain result codes into
// exceptions, and wraps the platform's managers and single interfaces in holders. A holder keeps
// its state in a shared Impl object, so copies act on one attachment, and an event subscription
// ends in the Impl destructor at the latest. CMbnInterfaceManager finds platform interfaces and
// passes them to CMbnInterface::Attach, which must succeed before that holder's getters can
// answer. These getters copy the interface pointer under the lock and call the platform after
// releasing it. GetConnection and GetRegistration hand what they find to the Attach of the next
// holder.
const wchar_t* const kProfileNamespace = L"http://www.microsoft.com/networking/WWAN/profile/v1";

// The text goes out unchanged, so callers put their own \r\n at the end.
void Trace(const std::wstring& text) {
  plat::debug::Output(text);
}

// Returns normally for every other code, failures included, so a caller still needs its own return
// false after the call.
void ThrowForResult(int32_t hr) {
  if (hr == plat::mbn::kInvalidHandle || hr == plat::mbn::kElementNotFound)
    throw InvalidInterfaceException();
  if (hr == plat::mbn::kServiceNotActive) throw ServiceNotActiveException();
}

// The cast to unsigned keeps the bit pattern of a negative code: -2147024890 comes out as
// 0x80070006. That is ten characters and the terminator, which fits the 16 of the buffer.
std::wstring HexResult(int32_t hr) {
  wchar_t text[16];
  std::swprintf(text, 16, L"0x%08X", static_cast<unsigned>(hr));
  return text;
}

// ---------------------------------------------------------------- profile

std::wstring BuildTemporaryProfile(const TemporaryProfile& profile,
                                   const std::wstring& subscriberId) {
  std::wstring xml;
  xml += L"<?xml version=\"1.0\"?>\r";
  xml += L"<MBNProfile xmlns=\"";
  xml += kProfileNamespace;
  xml += L"\">\r";
  // The name, the subscriber id, the access string and the logon values come from outside the
  // template, so each is escaped; a raw & or < in one of them would break the markup.
  xml += L"\t<Name>" + plat::text::EscapeXml(profile.name) + L"</Name>\r";
  xml += L"\t<IsDefault>true</IsDefault>\r";
  xml += L"\t<ProfileCreationType>UserProvisioned</ProfileCreationType>\r";
  xml += L"\t<SubscriberID>" + plat::text::EscapeXml(subscriberId) + L"</SubscriberID>\r";
  xml += L"\t<AutoConnectOnInternet>false</AutoConnectOnInternet>\r";
  xml += L"\t<ConnectionMode>manual</ConnectionMode>\r";
  xml += L"\t<Context>\r";
  xml += L"\t<AccessString>" + plat::text::EscapeXml(profile.accessString) + L"</AccessString>\r";
  // One of the two values is enough to write the whole element: a user name without a password
  // still gives a Password element, with nothing in it.
  if (!profile.userName.empty() || !profile.password.empty()) {
    xml += L"\t\t<UserLogonCred>\r";
    xml += L"\t\t<UserName>" + plat::text::EscapeXml(profile.userName) + L"</UserName>\r";
    xml += L"\t\t<Password>" + plat::text::EscapeXml(profile.password) + L"</Password>\r";
    xml += L"\t\t</UserLogonCred>\r";
  }
  // The order of the tests sets the priority: with both flags set only the CHAP line is written.
  if (profile.chap)
    xml += L"\t\t<AuthProtocol>CHAP</AuthProtocol>\r";
  else if (profile.pap)
    xml += L"\t\t<AuthProtocol>PAP</AuthProtocol>\r";
  xml += L"\t</Context>\r";
  xml += L"</MBNProfile>\r";
  return xml;
}

// ---------------------------------------------------------------- CMbnConnectionManager

namespace Impl {

CMbnConnectionManager::~CMbnConnectionManager() {
  Unregister();
}

// Shared by the destructor and UnregisterSink. The registered flag makes a second call a harmless
// false, and it also guarantees a manager here, because RegisterSink sets it only after checking
// the manager. The mutex is not recursive, so this must not be called with the lock held.
bool CMbnConnectionManager::Unregister() {
  std::lock_guard<std::mutex> guard(lock);
  if (!registered) return false;
  // A cookie of 0 stands for no subscription and is not given back.
  if (managerEventsCookie) manager->Unadvise(managerEventsCookie);
  if (connectionEventsCookie) manager->Unadvise(connectionEventsCookie);
  managerEventsCookie = connectionEventsCookie = 0;
  sink.reset();
  registered = false;
  return true;
}

}  // namespace Impl

CMbnConnectionManager::CMbnConnectionManager()
    : m_impl(std::make_shared<Impl::CMbnConnectionManager>()) {
  // A null manager is the mark of a failed creation; the constructor does not report it, but
  // RegisterSink then answers false.
  if (plat::mbn::CreateConnectionManager(m_impl->manager) < 0) m_impl->manager.reset();
}

CMbnConnectionManager::~CMbnConnectionManager() = default;

bool CMbnConnectionManager::RegisterSink(const std::shared_ptr<CMbnConnectionSink>& sink) {
  Impl::CMbnConnectionManager& d = *m_impl;
  std::lock_guard<std::mutex> guard(d.lock);
  if (d.registered || !sink || !d.manager) return false;
  // The cookies stay in locals until both subscriptions exist, so a failure leaves the shared
  // state untouched and a later call can try again.
  uint32_t managerCookie = 0, connectionCookie = 0;
  if (d.manager->AdviseConnectionManagerEvents(sink, managerCookie) < 0) return false;
  if (d.manager->AdviseConnectionEvents(sink, connectionCookie) < 0) {
    // Half a registration would deliver events that nobody can end.
    d.manager->Unadvise(managerCookie);
    return false;
  }
  d.managerEventsCookie = managerCookie;
  d.connectionEventsCookie = connectionCookie;
  d.sink = sink;
  d.registered = true;
  return true;
}

bool CMbnConnectionManager::UnregisterSink() {
  return m_impl->Unregister();
}

bool CMbnConnectionManager::IsRegistered() const {
  std::lock_guard<std::mutex> guard(m_impl->lock);
  return m_impl->registered;
}

// ---------------------------------------------------------------- CMbnInterfaceManager

CMbnInterfaceManager::CMbnInterfaceManager()
    : m_impl(std::make_shared<Impl::CMbnInterfaceManager>()) {
  if (plat::mbn::CreateInterfaceManager(m_impl->manager) < 0) m_impl->manager.reset();
}

CMbnInterfaceManager::~CMbnInterfaceManager() = default;

// Results are appended to what the vector already holds, and a false return leaves it unchanged.
// Every holder subscribes a sink of its own in Attach; a null entry in the list is refused there
// and so skipped.
bool CMbnInterfaceManager::GetInterfaces(std::vector<std::shared_ptr<CMbnInterface>>& interfaces) {
  if (!m_impl->manager) return false;
  std::vector<plat::mbn::InterfacePtr> list;
  if (m_impl->manager->GetInterfaces(list) < 0) return false;
  // An interface that cannot be attached is left out; the others are still
  // the caller's to search (the modem's own may be among them).
  for (const auto& itf : list) {
    auto holder = std::make_shared<CMbnInterface>();
    if (holder->Attach(itf)) interfaces.push_back(holder);
  }
  return true;
}

// The caller must pass a holder that is not attached yet, since Attach refuses a second interface
// and the result is then false even though the id was found.
bool CMbnInterfaceManager::GetInterface(const std::wstring& interfaceId, CMbnInterface& itf) {
  if (!m_impl->manager) return false;
  plat::mbn::InterfacePtr found;
  if (m_impl->manager->GetInterface(interfaceId, found) < 0 || !found) return false;
  return itf.Attach(found);
}

// ---------------------------------------------------------------- CMbnInterface

namespace Impl {

CMbnInterface::~CMbnInterface() {
  // The cookie goes back to the manager object that issued it, which is why Attach stores that
  // manager as well.
  if (point && cookie) point->Unadvise(cookie);
}

}  // namespace Impl

CMbnInterface::CMbnInterface() : m_impl(std::make_shared<Impl::CMbnInterface>()) {}

CMbnInterface::~CMbnInterface() = default;

// The lock is held from the test to the last assignment, so two threads cannot both attach. The
// fields are set only once the subscription exists, so a failed call leaves the holder free for
// another try. Nothing here detaches it again.
bool CMbnInterface::Attach(const std::shared_ptr<plat::mbn::IMbnInterface>& itf) {
  Impl::CMbnInterface& d = *m_impl;
  std::lock_guard<std::mutex> guard(d.lock);
  if (d.attached || !itf) return false;
  std::shared_ptr<plat::mbn::IMbnInterfaceManager> manager;
  if (plat::mbn::CreateInterfaceManager(manager) < 0 || !manager) return false;
  auto sink = std::make_shared<CMbnInterfaceSink>();
  uint32_t cookie = 0;
  if (manager->AdviseInterfaceEvents(sink, cookie) < 0) return false;
  d.itf = itf;
  d.sink = sink;
  d.point = manager;
  d.cookie = cookie;
  d.attached = true;
  return true;
}

bool CMbnInterface::IsAttached() const {
  std::lock_guard<std::mutex> guard(m_impl->lock);
  return m_impl->attached;
}

namespace {
// The returned copy keeps the interface alive for the caller after the lock is released, so a slow
// platform call does not block the other users of the holder. Null means not attached.
std::shared_ptr<plat::mbn::IMbnInterface> Held(const Impl::CMbnInterface& d) {
  std::lock_guard<std::mutex> guard(d.lock);
  return d.attached ? d.itf : nullptr;
}
}  // namespace

std::wstring CMbnInterface::GetInterfaceID() {
  auto itf = Held(*m_impl);
  std::wstring id;
  if (!itf || itf->GetInterfaceID(id) < 0) return std::wstring();
  return id;
}

bool CMbnInterface::GetInterfaceCaps(InterfaceCaps& caps) {
  auto itf = Held(*m_impl);
  // The platform fills a local record first. On failure the caller's record keeps its old content,
  // including a valid flag set by an earlier read.
  plat::mbn::InterfaceCaps c;
  if (!itf || itf->GetInterfaceCapability(c) < 0) return false;
  caps.cellularClass = c.cellularClass;
  caps.voiceClass = c.voiceClass;
  caps.dataClass = c.dataClass;
  caps.customDataClass = c.customDataClass;
  caps.gsmBandClass = c.gsmBandClass;
  caps.cdmaBandClass = c.cdmaBandClass;
  caps.customBandClass = c.customBandClass;
  caps.smsCaps = c.smsCaps;
  caps.controlCaps = c.controlCaps;
  caps.deviceID = c.deviceID;
  caps.manufacturer = c.manufacturer;
  caps.model = c.model;
  caps.firmwareInfo = c.firmwareInfo;
  caps.valid = true;
  return true;
}

bool CMbnInterface::GetSubscriberInformation(SubscriberInformation& info) {
  auto itf = Held(*m_impl);
  std::shared_ptr<plat::mbn::IMbnSubscriberInformation> subscriber;
  if (!itf || itf->GetSubscriberInformation(subscriber) < 0 || !subscriber) return false;
  std::wstring text;
  // Each value is stored as soon as it is read, so info may be partly updated when the numbers
  // then fail and the result is false. A skipped value keeps what the caller had there: an empty
  // string in a fresh record.
  if (subscriber->GetSubscriberID(text) >= 0) info.subscriberID = text;
  if (subscriber->GetSimIccID(text) >= 0) info.simIccID = text;
  std::vector<std::wstring> numbers;
  if (subscriber->GetTelephoneNumbers(numbers) < 0) return false;
  info.telephoneNumbers = std::move(numbers);
  return true;
}

// The holder passed in must be unattached, or its Attach refuses the connection that was found.
bool CMbnInterface::GetConnection(CMbnConnection& connection) {
  auto itf = Held(*m_impl);
  plat::mbn::ConnectionPtr found;
  if (!itf || itf->GetConnection(found) < 0 || !found) return false;
  return connection.Attach(found);
}

bool CMbnInterface::GetRegistration(CMbnRegistration& registration) {
  auto itf = Held(*m_impl);
  plat::mbn::RegistrationPtr found;
  if (!itf || itf->GetRegistration(found) < 0 || !found) return false;
  return registration.Attach(found);
}

std::shared_ptr<CMbnInterfaceSink> CMbnInterface::GetSink() const {
  std::lock_guard<std::mutex> guard(m_impl->lock);
  return m_impl->sink;
}

}  // namespace KC::Mobile::WWAN
