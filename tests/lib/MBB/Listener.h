#pragma once
// A listener of the modem service's events for the client's tests: it
// records every call as a short text ("Sim/5", "Sms/2/true", "Signal",
// "Debug:<text>", "Service/1"), in order, and may run a hook after each.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "lib/MBB/MBBServiceClient.h"
#include "lib/String/String.h"
#include "tests/support/Support.h"

namespace kc::test::mbb {

class Listener : public MBB::IMsgHandler {
 public:
  void MBB_DeviceEvent(int type) override { Add("Device/" + std::to_string(type)); }
  void MBB_SmsEvent(int type, bool sendResult) override {
    Add("Sms/" + std::to_string(type) + (sendResult ? "/true" : "/false"));
  }
  void MBB_NetworkEvent(int type) override { Add("Network/" + std::to_string(type)); }
  void MBB_SignalEvent() override { Add("Signal"); }
  void MBB_InternetConnectionEvent(int type) override { Add("Internet/" + std::to_string(type)); }
  void MBB_SimEvent(int type) override { Add("Sim/" + std::to_string(type)); }
  void MBB_OutputDebugString(const std::wstring& text) override {
    Add("Debug:" + KC::String::WStringToString(KC::String::kUtf8CodePage, text));
  }
  void MBB_ServiceEvent(int type) override { Add("Service/" + std::to_string(type)); }

  // Every call, in order; with `traces` false without the debug lines.
  std::vector<std::string> Calls(bool traces = true) const {
    std::lock_guard<std::mutex> lock(m_lock);
    std::vector<std::string> calls;
    for (const std::string& call : m_calls)
      if (traces || call.rfind("Debug:", 0) != 0) calls.push_back(call);
    return calls;
  }
  size_t Count(const std::string& call) const {
    size_t count = 0;
    for (const std::string& c : Calls()) count += c == call ? 1 : 0;
    return count;
  }
  bool WaitFor(const std::string& call, size_t count = 1) const {
    return kc::test::WaitUntil([&] { return Count(call) >= count; }, call);
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_calls.clear();
  }
  // Runs after each call is recorded, on the calling thread.
  void SetHook(std::function<void(const std::string&)> hook) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_hook = std::move(hook);
  }

 private:
  void Add(const std::string& call) {
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      m_calls.push_back(call);
      hook = m_hook;
    }
    if (hook) hook(call);
  }

  mutable std::mutex m_lock;
  std::vector<std::string> m_calls;
  std::function<void(const std::string&)> m_hook;
};

// 51 printable characters, as a family key has.
constexpr const char* kFamilyKey = "mbb-client-test:Fam1ly#key/51.printable~chars(012)!";

}  // namespace kc::test::mbb
