#pragma once
// Windows across processes.
//
// For now there is no desktop of windows: finding a window answers "none"
// unless a test has put a window of its own in this process. Such a window
// receives WM_COPYDATA messages through its handler.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace plat::win {

using HWND = uintptr_t;
using LRESULT = intptr_t;
constexpr HWND kNoWindow = 0;
constexpr uint32_t kInvalidWindowHandle = 1400;  // ERROR_INVALID_WINDOW_HANDLE

// The top-level window of the class (compared without regard to case) and,
// when `title` is given, that exact title; kNoWindow when there is none.
HWND FindWindow(const std::wstring& cls, const std::wstring* title);

// Sends WM_COPYDATA synchronously: `data` (`size` bytes) with `dwData`, from
// the window `from` (may be kNoWindow). Answers the receiver's result, or 0
// with the last error 1400 when `to` is not a window.
LRESULT SendCopyData(HWND to, HWND from, uintptr_t dwData, const void* data, uint32_t size);

}  // namespace plat::win

namespace plat::test {
// The handler of a test window: (sender, dwData, the bytes) -> result.
using CopyDataHandler =
    std::function<plat::win::LRESULT(plat::win::HWND, uintptr_t, const std::vector<uint8_t>&)>;
// Puts a top-level window of the class and title into this process.
plat::win::HWND RegisterTestWindow(const std::wstring& cls, const std::wstring& title,
                                   CopyDataHandler handler);
void UnregisterTestWindow(plat::win::HWND window);
}  // namespace plat::test
