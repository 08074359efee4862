// Placeholder bodies; the simulated service follows.
#include "platform/ras/Ras.h"

namespace plat::ras {

Sizes ExpectedSizes() {
  return Sizes{};
}
std::string PhonebookPath(const std::wstring&) {
  return std::string();
}
uint32_t EnumDevices(uint32_t, uint32_t&, std::vector<DeviceInfo>&, uint32_t& count) {
  count = 0;
  return kSuccess;
}
uint32_t EnumConnections(uint32_t, uint32_t&, std::vector<Connection>&, uint32_t& count) {
  count = 0;
  return kSuccess;
}
uint32_t GetConnectStatus(Handle, ConnectStatus&) {
  return kInvalidHandle;
}
uint32_t HangUp(Handle) {
  return kInvalidHandle;
}
uint32_t GetEntryProperties(const std::wstring&, const std::wstring&, Entry&, uint32_t&) {
  return kCannotFindEntry;
}
uint32_t SetEntryProperties(const std::wstring&, const std::wstring&, const Entry&, uint32_t) {
  return kCannotOpenPhonebook;
}
uint32_t GetEntryDialParams(const std::wstring&, DialParams&, bool& saved) {
  saved = false;
  return kCannotFindEntry;
}
uint32_t SetEntryDialParams(const std::wstring&, const DialParams&, bool) {
  return kCannotFindEntry;
}
uint32_t Dial(const std::wstring&, const DialParams&, Handle& handle) {
  handle = 0;
  return kCannotFindEntry;
}
Notification::Notification(std::shared_ptr<Impl::Notification> impl) : m_impl(std::move(impl)) {}
Notification::~Notification() = default;
void Notification::Cancel() {}
std::unique_ptr<Notification> ConnectionNotification(Handle, uint32_t, ConnectionCallback,
                                                     uint32_t* error) {
  if (error) *error = 50;
  return nullptr;
}

}  // namespace plat::ras

namespace plat::test {
uint32_t RasAddDevice(const std::wstring&, const std::wstring&) {
  return 50;
}
uint32_t RasRemoveDevice(const std::wstring&) {
  return 50;
}
uint32_t RasSetDialOutcome(const std::wstring&, const RasDialOutcome&) {
  return 50;
}
uint32_t RasClearDialOutcomes() {
  return 50;
}
std::vector<RasDialRecord> RasDials() {
  return {};
}
uint32_t RasReadEntry(const std::wstring&, const std::wstring&, plat::ras::Entry&) {
  return 50;
}
uint32_t RasDropConnection(plat::ras::Handle) {
  return 50;
}
std::vector<RasCall> RasCalls() {
  return {};
}
void RasClearCalls() {}
}  // namespace plat::test
