// The event sinks of the Mobile Broadband holders: completion statuses by
// request id and the waits for them.

#include <boost/thread/thread.hpp>

#include <algorithm>

#include "lib/Mobile/WWANInternal.h"
#include "platform/clock/Clock.h"

namespace KC::Mobile::WWAN {

namespace Impl {

// ---------------------------------------------------------------- ResultTable

void ResultTable::Store(uint32_t requestID, int32_t status) {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_results[requestID] = {status, m_arrivals++};
    // Statuses nobody waits for (a long-lived sink sees every completion of
    // the process) must not pile up: the oldest go first.
    while (m_results.size() > kKeptResults) {
      auto oldest = std::min_element(
          m_results.begin(), m_results.end(),
          [](const auto& a, const auto& b) { return a.second.second < b.second.second; });
      m_results.erase(oldest);
    }
  }
  m_changed.notify_all();
}

bool ResultTable::Wait(uint32_t requestID, int32_t& status, uint32_t seconds,
                       const std::atomic<bool>* cancel) {
  const uint64_t deadline = plat::clock::Ticks() + static_cast<uint64_t>(seconds) * 1000;
  std::unique_lock<std::mutex> lock(m_lock);
  for (;;) {
    auto it = m_results.find(requestID);
    if (it != m_results.end()) {
      status = it->second.first;
      m_results.erase(it);
      return true;
    }
    if (cancel && cancel->load()) return false;
    uint64_t now = plat::clock::Ticks();
    if (now >= deadline) return false;
    // The mutex is released while waiting; a completion or a cancel wakes
    // the wait at once, and it looks again every 100 ms in any case.
    plat::clock::WaitNotified(m_changed, lock, std::min<uint64_t>(now + 100, deadline));
    lock.unlock();
    boost::this_thread::interruption_point();
    lock.lock();
  }
}

void ResultTable::Wake() {
  // Taking the lock orders the wake-up after a waiter's look at its flag.
  { std::lock_guard<std::mutex> lock(m_lock); }
  m_changed.notify_all();
}

}  // namespace Impl

// ---------------------------------------------------------------- CMbnConnectionSink

CMbnConnectionSink::CMbnConnectionSink() : m_impl(std::make_shared<Impl::CMbnConnectionSink>()) {}

CMbnConnectionSink::~CMbnConnectionSink() = default;

int32_t CMbnConnectionSink::StoreResult(uint32_t requestID, int32_t status) {
  m_impl->results.Store(requestID, status);
  return plat::mbn::kOk;
}

int32_t CMbnConnectionSink::OnConnectComplete(const plat::mbn::ConnectionPtr&, uint32_t requestID,
                                              int32_t status) {
  return StoreResult(requestID, status);
}

int32_t CMbnConnectionSink::OnDisconnectComplete(const plat::mbn::ConnectionPtr&,
                                                 uint32_t requestID, int32_t status) {
  return StoreResult(requestID, status);
}

int32_t CMbnConnectionSink::OnConnectStateChange(const plat::mbn::ConnectionPtr&) {
  return plat::mbn::kOk;
}

int32_t CMbnConnectionSink::OnVoiceCallStateChange(const plat::mbn::ConnectionPtr&) {
  return plat::mbn::kOk;
}

int32_t CMbnConnectionSink::OnConnectionArrival(const plat::mbn::ConnectionPtr&) {
  return plat::mbn::kOk;
}

int32_t CMbnConnectionSink::OnConnectionRemoval(const plat::mbn::ConnectionPtr&) {
  return plat::mbn::kOk;
}

bool CMbnConnectionSink::WaitForResult(uint32_t requestID, int32_t& status, uint32_t seconds) {
  return m_impl->results.Wait(requestID, status, seconds, &m_impl->cancel);
}

void CMbnConnectionSink::Cancel() {
  m_impl->cancel = true;
  m_impl->results.Wake();
}

bool CMbnConnectionSink::IsCancelled() const {
  return m_impl->cancel.load();
}

// ---------------------------------------------------------------- CMbnInterfaceSink

CMbnInterfaceSink::CMbnInterfaceSink() : m_impl(std::make_shared<Impl::CMbnInterfaceSink>()) {}

CMbnInterfaceSink::~CMbnInterfaceSink() = default;

int32_t CMbnInterfaceSink::StoreResult(uint32_t requestID, int32_t status) {
  m_impl->results.Store(requestID, status);
  return plat::mbn::kOk;
}

int32_t CMbnInterfaceSink::OnInterfaceCapabilityAvailable(const plat::mbn::InterfacePtr&) {
  return plat::mbn::kOk;
}

int32_t CMbnInterfaceSink::OnSubscriberInformationChange(const plat::mbn::InterfacePtr&) {
  return plat::mbn::kOk;
}

int32_t CMbnInterfaceSink::OnReadyStateChange(const plat::mbn::InterfacePtr&) {
  return plat::mbn::kOk;
}

int32_t CMbnInterfaceSink::OnEmergencyModeChange(const plat::mbn::InterfacePtr&) {
  return plat::mbn::kOk;
}

int32_t CMbnInterfaceSink::OnHomeProviderAvailable(const plat::mbn::InterfacePtr&) {
  return plat::mbn::kOk;
}

int32_t CMbnInterfaceSink::OnPreferredProvidersChange(const plat::mbn::InterfacePtr&) {
  return plat::mbn::kOk;
}

int32_t CMbnInterfaceSink::OnSetPreferredProvidersComplete(const plat::mbn::InterfacePtr&,
                                                           uint32_t requestID, int32_t status) {
  // The line goes out first, so a waiter that has the status finds it written.
  Trace(L"OnSetPreferredProvidersComplete: " + std::to_wstring(requestID) + L"\r\n");
  StoreResult(requestID, status);
  return plat::mbn::kOk;
}

int32_t CMbnInterfaceSink::OnScanNetworkComplete(const plat::mbn::InterfacePtr& itf,
                                                 uint32_t requestID, int32_t status) {
  std::vector<plat::mbn::Provider> visible;
  if (itf && itf->GetVisibleProviders(visible) >= 0) {
    std::vector<Provider> providers;
    for (const auto& p : visible)
      providers.push_back(Provider{p.providerID, p.providerState, p.providerName, p.dataClass});
    std::lock_guard<std::mutex> lock(m_impl->providersLock);
    m_impl->providers = std::move(providers);
  }
  // The line goes out first, so a waiter that has the status finds it written.
  Trace(L"OnScanNetworkComplete: " + std::to_wstring(requestID) + L"\r\n");
  StoreResult(requestID, status);
  return plat::mbn::kOk;
}

int32_t CMbnInterfaceSink::OnProvisionedContextListChange(const plat::mbn::InterfacePtr&) {
  return plat::mbn::kOk;
}

int32_t CMbnInterfaceSink::OnSetProvisionedContextComplete(const plat::mbn::InterfacePtr&,
                                                           uint32_t requestID, int32_t status) {
  // The line goes out first, so a waiter that has the status finds it written.
  Trace(L"OnSetProvisionedContextComplete: " + std::to_wstring(requestID) + L"\r\n");
  StoreResult(requestID, status);
  return plat::mbn::kOk;
}

int32_t CMbnInterfaceSink::OnRadioStateChange(const plat::mbn::InterfacePtr&) {
  return plat::mbn::kOk;
}

int32_t CMbnInterfaceSink::OnSetSoftwareRadioStateComplete(const plat::mbn::InterfacePtr&,
                                                           uint32_t requestID, int32_t status) {
  // The line goes out first, so a waiter that has the status finds it written.
  Trace(L"OnSetSoftwareRadioStateComplete: " + std::to_wstring(requestID) + L"\r\n");
  StoreResult(requestID, status);
  return plat::mbn::kOk;
}

int32_t CMbnInterfaceSink::OnRegisterModeAvailable(const plat::mbn::RegistrationPtr&) {
  return plat::mbn::kOk;
}

int32_t CMbnInterfaceSink::OnRegisterStateChange(const plat::mbn::RegistrationPtr&) {
  return plat::mbn::kOk;
}

int32_t CMbnInterfaceSink::OnPacketServiceStateChange(const plat::mbn::RegistrationPtr&) {
  return plat::mbn::kOk;
}

int32_t CMbnInterfaceSink::OnSetRegisterModeComplete(const plat::mbn::RegistrationPtr&,
                                                     uint32_t requestID, int32_t status) {
  // The line goes out first, so a waiter that has the status finds it written.
  Trace(L"OnSetRegisterModeComplete: " + std::to_wstring(requestID) + L"\r\n");
  StoreResult(requestID, status);
  return plat::mbn::kOk;
}

bool CMbnInterfaceSink::WaitForResult(uint32_t requestID, int32_t& status, uint32_t seconds) {
  return m_impl->results.Wait(requestID, status, seconds, nullptr);
}

std::vector<Provider> CMbnInterfaceSink::GetProviders() const {
  std::lock_guard<std::mutex> lock(m_impl->providersLock);
  return m_impl->providers;
}

}  // namespace KC::Mobile::WWAN
