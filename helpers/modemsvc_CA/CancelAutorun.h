#pragma once
// modemsvc_CA: cancels the shell's AutoPlay for a short while.
//
// The modem service starts it in the user's session when a modem arrives
// that first shows a virtual CD-ROM. It keeps an object in the running
// object table under kClsid that answers every AutoPlay question with
// "cancel" (the service writes the machine's cancel value for that class id)
// and ends on its own: kLifeMs after its start when nobody asks, or
// kAfterQueryMs after the last question. One instance runs at a time.
//
// Everything runs on the calling thread, in its single-threaded apartment:
// the shell's questions arrive through its message loop. Times are those of
// the platform's clock.

#include <cstdint>
#include <string>

#include "lib/Com/AutoPlayInterceptor.h"
#include "platform/win/Window.h"

namespace KC::CancelAutorun {

constexpr const wchar_t* kSemaphoreName = L"Tarvel.Halvo.MobileServiceCancelAutorun.1_0_0_0";
constexpr const wchar_t* kWindowClass = L"modemsvc_CA";
constexpr const wchar_t* kClsid = L"{5ABD22FB-BD78-4a93-9D0E-85C9E6EC9F76}";
constexpr uintptr_t kTimerId = 1233;
constexpr uint32_t kLifeMs = 60000;
constexpr uint32_t kAfterQueryMs = 5000;

// Exit codes: another instance runs; the window could not be made.
constexpr int kAlreadyRunning = -1;
constexpr int kNoWindow = 0;

// The cancelling object: answers S_FALSE and keeps the helper alive for
// kAfterQueryMs more.
class AutorunHandler : public KC::AutoPlayInterceptor {
 public:
  explicit AutorunHandler(plat::win::HWND window) : m_window(window) {}
  int32_t AllowAutoPlay(const std::wstring& path, uint32_t contentType, const std::wstring& label,
                        uint32_t serialNumber) override;

 private:
  plat::win::HWND m_window;
};

// Runs the helper on the calling thread until it ends; its exit code.
// `executablePath` names the program (its file name is the one registered).
int Run(const std::wstring& executablePath);

}  // namespace KC::CancelAutorun
