#include "platform/win/Window.h"

#include <cwctype>
#include <map>
#include <mutex>

#include "platform/core/Error.h"

namespace plat::win {

namespace {
struct TestWindow {
  std::wstring cls;
  std::wstring title;
  plat::test::CopyDataHandler handler;
};

std::mutex g_lock;
std::map<HWND, TestWindow> g_windows;
HWND g_next = 0x10000;

bool SameClass(const std::wstring& a, const std::wstring& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::towlower(a[i]) != std::towlower(b[i])) return false;
  return true;
}
}  // namespace

HWND FindWindow(const std::wstring& cls, const std::wstring* title) {
  std::lock_guard<std::mutex> lock(g_lock);
  for (const auto& [hwnd, w] : g_windows) {
    if (SameClass(w.cls, cls) && (!title || w.title == *title)) {
      SetLastError(0);
      return hwnd;
    }
  }
  SetLastError(0);
  return kNoWindow;
}

LRESULT SendCopyData(HWND to, HWND from, uintptr_t dwData, const void* data, uint32_t size) {
  plat::test::CopyDataHandler handler;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    auto it = g_windows.find(to);
    if (it == g_windows.end()) {
      SetLastError(kInvalidWindowHandle);
      return 0;
    }
    handler = it->second.handler;
  }
  const auto* bytes = static_cast<const uint8_t*>(data);
  std::vector<uint8_t> copy(bytes, bytes + (data ? size : 0));
  SetLastError(0);
  return handler ? handler(from, dwData, copy) : 0;
}

}  // namespace plat::win

namespace plat::test {
plat::win::HWND RegisterTestWindow(const std::wstring& cls, const std::wstring& title,
                                   CopyDataHandler handler) {
  std::lock_guard<std::mutex> lock(plat::win::g_lock);
  plat::win::HWND hwnd = plat::win::g_next++;
  plat::win::g_windows[hwnd] = {cls, title, std::move(handler)};
  return hwnd;
}

void UnregisterTestWindow(plat::win::HWND window) {
  std::lock_guard<std::mutex> lock(plat::win::g_lock);
  plat::win::g_windows.erase(window);
}
}  // namespace plat::test
