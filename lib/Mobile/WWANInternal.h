#pragma once
// Internal to the Mobile Broadband holders (lib/Mobile/WWAN*.cpp): the
// implementation classes behind the public ones.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/Mobile/WWAN.h"
#include "platform/mbn/Mbn.h"

namespace KC::Mobile::WWAN {

// Writes one line to the debugger output.
void Trace(const std::wstring& text);

// Throws the exception that an HRESULT of Connect or SetRegisterMode stands
// for; returns for any other value.
void ThrowForResult(int32_t hr);

// "0x80070490" of an HRESULT.
std::wstring HexResult(int32_t hr);

namespace Impl {

// The completion statuses of a sink by request id, and the wait for one.
class ResultTable {
 public:
  void Store(uint32_t requestID, int32_t status);
  // Waits up to `seconds` on the scaled clock; the entry is taken when
  // found. `cancel` (may be null) ends the wait when set.
  bool Wait(uint32_t requestID, int32_t& status, uint32_t seconds, const std::atomic<bool>* cancel);
  // Wakes the waiters (to look at their cancel flag).
  void Wake();

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  // request id -> (status, order of arrival)
  std::map<uint32_t, std::pair<int32_t, uint64_t>> m_results;
  uint64_t m_arrivals = 0;
};

class CMbnConnectionSink {
 public:
  ResultTable results;
  std::atomic<bool> cancel{false};
};

class CMbnInterfaceSink {
 public:
  ResultTable results;
  std::mutex providersLock;
  std::vector<Provider> providers;
};

class CMbnConnectionManager {
 public:
  ~CMbnConnectionManager();
  bool Unregister();

  std::mutex lock;
  std::shared_ptr<plat::mbn::IMbnConnectionManager> manager;
  bool registered = false;
  std::shared_ptr<WWAN::CMbnConnectionSink> sink;
  uint32_t managerEventsCookie = 0;
  uint32_t connectionEventsCookie = 0;
};

class CMbnInterfaceManager {
 public:
  std::shared_ptr<plat::mbn::IMbnInterfaceManager> manager;
};

class CMbnInterface {
 public:
  ~CMbnInterface();

  mutable std::mutex lock;
  std::shared_ptr<plat::mbn::IMbnInterface> itf;
  bool attached = false;
  std::shared_ptr<WWAN::CMbnInterfaceSink> sink;
  std::shared_ptr<plat::mbn::IMbnInterfaceManager> point;  // the advised point's owner
  uint32_t cookie = 0;
};

class CMbnConnection {
 public:
  ~CMbnConnection();
  bool Detach();

  mutable std::mutex lock;
  std::shared_ptr<plat::mbn::IMbnConnection> connection;
  bool attached = false;
  std::shared_ptr<WWAN::CMbnConnectionSink> sink;
  std::shared_ptr<plat::mbn::IMbnConnectionManager> point;
  uint32_t cookie = 0;
  std::atomic<int32_t> lastResult{plat::mbn::kFail};
};

class CMbnRegistration {
 public:
  ~CMbnRegistration();

  mutable std::mutex lock;
  std::shared_ptr<plat::mbn::IMbnRegistration> registration;
  bool attached = false;
  std::shared_ptr<WWAN::CMbnInterfaceSink> sink;
  std::shared_ptr<plat::mbn::IMbnInterfaceManager> point;
  uint32_t cookie = 0;
  std::atomic<int32_t> lastResult{plat::mbn::kFail};
};

}  // namespace Impl
}  // namespace KC::Mobile::WWAN
