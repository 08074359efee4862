#pragma once
// The handler a connection object registers for its JavaScript extension.
// The browser keeps registered handlers for as long as it runs, longer than
// the object: the bridge hands each native call to the object until the
// object lets go (Release), and answers "not handled" afterwards.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/browser/Browser.h"

namespace Halvo {

class NativeBridge : public plat::browser::NativeHandler {
 public:
  using Target = std::function<bool(const std::wstring& name,
                                    const std::vector<plat::browser::Value>& arguments,
                                    plat::browser::Value& result, std::wstring& exception)>;

  explicit NativeBridge(Target target) : m_target(std::move(target)) {}

  bool Execute(const std::wstring& name, const std::vector<plat::browser::Value>& arguments,
               plat::browser::Value& result, std::wstring& exception) override {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_target && m_target(name, arguments, result, exception);
  }

  // Waits for a call under way; later calls are not handled.
  void Release() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_target = nullptr;
  }

 private:
  std::mutex m_lock;
  Target m_target;
};

// Registers the extension `name` with `source` and a bridge to `target`;
// the bridge (to Release at the object's stop). A refused registration
// leaves the pages without the extension's natives; the bridge is returned
// all the same.
inline std::shared_ptr<NativeBridge> RegisterNativeBridge(const std::wstring& name,
                                                          const std::wstring& source,
                                                          NativeBridge::Target target) {
  auto bridge = std::make_shared<NativeBridge>(std::move(target));
  plat::browser::RegisterExtension(name, source, bridge);
  return bridge;
}

}  // namespace Halvo
