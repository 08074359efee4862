// wintool: looks at and talks to the windows of the machine folder's desktop
// ($KC_MACHINE) from the command line, for tests and debugging.
//
//   wintool find CLASS [TITLE]              prints the window's handle (hex)
//   wintool list                            "handle<TAB>pid<TAB>class<TAB>title" lines
//   wintool copydata CLASS DWDATA TEXT      sends WM_COPYDATA with TEXT as UTF-16
//                                           and its zero; prints the result
//   wintool post CLASS MESSAGE WPARAM LPARAM
//   wintool send CLASS MESSAGE WPARAM LPARAM  prints the result
//   wintool close CLASS                     posts WM_CLOSE
//   wintool register NAME                   prints the registered message number
//   wintool tray                            "pid<TAB>window<TAB>id<TAB>flags<TAB>tip" lines
//   wintool click CLASS ID MOUSEMESSAGE     the user acts on a tray icon
//   wintool restart-taskbar                 the taskbar restarts
//   wintool serve CLASS [TITLE] [--echo] [--hang] [--tray TIP]
//       runs a window of the class and prints "ready HANDLE", then one line
//       per message it gets: "copydata DWDATA TEXT", "message MSG WPARAM
//       LPARAM" (integers only), "close"; ends when the window is closed.
//       --echo: answers WM_COPYDATA by sending the text back to the sender's
//       window (wParam) with DWDATA + 1 first; the result is that answer + 1.
//       --hang: never answers WM_COPYDATA. --tray: adds a tray icon (id 1).
//
// Numbers are decimal or 0x hex. Exit status: 0 on success, 1 when no
// window of the class exists, 2 when a call failed ("error N" on standard
// error), 87 for bad arguments.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "platform/core/Error.h"
#include "platform/cp/CodePage.h"
#include "platform/win/Shell.h"
#include "platform/win/Window.h"

using namespace plat::win;

namespace {

constexpr int kUsage = 87;

bool g_echo = false;
bool g_hang = false;

unsigned long long Number(const std::string& text) {
  return std::strtoull(text.c_str(), nullptr, 0);
}

std::string Hex(uintptr_t value) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(value));
  return buf;
}

int Failed(const char* call) {
  std::cerr << call << " failed: error " << plat::GetLastError() << std::endl;
  return 2;
}

std::vector<uint8_t> Utf16Bytes(const std::wstring& text) {
  std::vector<uint8_t> bytes;
  for (char16_t u : plat::cp::ToUtf16(text)) {
    bytes.push_back(static_cast<uint8_t>(u & 0xFF));
    bytes.push_back(static_cast<uint8_t>(u >> 8));
  }
  bytes.push_back(0);
  bytes.push_back(0);
  return bytes;
}

std::string TextOf(const CopyDataStruct& cds) {
  const auto* p = static_cast<const uint8_t*>(cds.lpData);
  std::u16string units;
  for (DWORD i = 0; p && i + 1 < cds.cbData; i += 2) {
    char16_t u = static_cast<char16_t>(p[i] | (p[i + 1] << 8));
    if (u == 0) break;
    units.push_back(u);
  }
  return plat::cp::Utf8(plat::cp::FromUtf16(units));
}

LRESULT ServeProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_COPYDATA: {
      const auto& cds = *reinterpret_cast<const CopyDataStruct*>(lParam);
      std::cout << "copydata " << cds.dwData << " " << TextOf(cds) << std::endl;
      if (g_hang) {
        for (;;) ::pause();
      }
      if (g_echo) {
        LRESULT answer =
            SendCopyData(static_cast<HWND>(wParam), hwnd, cds.dwData + 1, cds.lpData, cds.cbData);
        return answer + 1;
      }
      return static_cast<LRESULT>(cds.dwData) * 2;
    }
    case WM_CLOSE:
      std::cout << "close" << std::endl;
      DestroyWindow(hwnd);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      if (message == WM_NULL || message >= kFirstRegisteredMessage || message == WM_COMMAND ||
          message == WM_USER + 1)
        std::cout << "message " << message << " " << wParam << " " << lParam << std::endl;
      return DefWindowProc(hwnd, message, wParam, lParam);
  }
}

int Serve(const std::vector<std::string>& args) {
  std::wstring cls = plat::cp::Wide(args[0]);
  std::wstring title;
  std::wstring tip;
  bool tray = false;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--echo") {
      g_echo = true;
    } else if (args[i] == "--hang") {
      g_hang = true;
    } else if (args[i] == "--tray" && i + 1 < args.size()) {
      tray = true;
      tip = plat::cp::Wide(args[++i]);
    } else {
      title = plat::cp::Wide(args[i]);
    }
  }
  WndClassEx wc;
  wc.lpfnWndProc = ServeProc;
  wc.lpszClassName = cls.c_str();
  if (!RegisterClassEx(wc)) return Failed("RegisterClassEx");
  HWND hwnd =
      CreateWindowEx(0, cls, title, WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, kNoWindow, 0, 0, nullptr);
  if (!hwnd) return Failed("CreateWindowEx");
  if (tray) {
    NotifyIconData data;
    data.cbSize = kNotifyIconDataSize;
    data.hWnd = hwnd;
    data.uID = 1;
    data.uFlags = NIF_MESSAGE | NIF_TIP;
    data.uCallbackMessage = WM_USER + 1;
    for (size_t i = 0; i < tip.size() && i + 1 < kTipChars; ++i) data.szTip[i] = tip[i];
    if (!NotifyIcon(NIM_ADD, data)) return Failed("NotifyIcon");
  }
  std::cout << "ready " << Hex(hwnd) << std::endl;
  Msg msg;
  while (GetMessage(&msg, kNoWindow, 0, 0) > 0) DispatchMessage(msg);
  return 0;
}

HWND Target(const std::string& cls) {
  return FindWindow(plat::cp::Wide(cls), nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return kUsage;
  std::string command = args[0];
  args.erase(args.begin());

  if (command == "find" && (args.size() == 1 || args.size() == 2)) {
    std::wstring title = args.size() == 2 ? plat::cp::Wide(args[1]) : std::wstring();
    HWND h = FindWindow(plat::cp::Wide(args[0]), args.size() == 2 ? &title : nullptr);
    if (!h) return 1;
    std::cout << Hex(h) << std::endl;
    return 0;
  }
  if (command == "list" && args.empty()) {
    EnumWindows([](HWND h) {
      DWORD pid = 0;
      GetWindowThreadProcessId(h, &pid);
      std::cout << Hex(h) << "\t" << pid << "\t" << plat::cp::Utf8(GetClassName(h)) << "\t"
                << plat::cp::Utf8(GetWindowText(h)) << "\n";
      return true;
    });
    return 0;
  }
  if (command == "register" && args.size() == 1) {
    UINT n = RegisterWindowMessage(plat::cp::Wide(args[0]));
    if (!n) return Failed("RegisterWindowMessage");
    std::cout << n << std::endl;
    return 0;
  }
  if (command == "tray" && args.empty()) {
    for (const auto& i : plat::test::TrayIcons())
      std::cout << i.process << "\t" << Hex(i.window) << "\t" << i.id << "\t" << i.flags << "\t"
                << plat::cp::Utf8(i.tip) << "\n";
    return 0;
  }
  if (command == "restart-taskbar" && args.empty()) {
    plat::test::RestartTaskbar();
    return 0;
  }
  if (command == "serve" && !args.empty()) return Serve(args);

  if (args.empty()) return kUsage;
  HWND target = Target(args[0]);
  if (command == "copydata" && args.size() == 3) {
    if (!target) return 1;
    auto bytes = Utf16Bytes(plat::cp::Wide(args[2]));
    plat::SetLastError(0);
    LRESULT r = SendCopyData(target, kNoWindow, static_cast<uintptr_t>(Number(args[1])),
                             bytes.data(), static_cast<uint32_t>(bytes.size()));
    if (plat::GetLastError() != 0) return Failed("SendCopyData");
    std::cout << r << std::endl;
    return 0;
  }
  if ((command == "post" || command == "send") && args.size() == 4) {
    if (!target) return 1;
    auto message = static_cast<UINT>(Number(args[1]));
    auto wParam = static_cast<WPARAM>(Number(args[2]));
    auto lParam = static_cast<LPARAM>(Number(args[3]));
    if (command == "post") {
      if (!PostMessage(target, message, wParam, lParam)) return Failed("PostMessage");
      return 0;
    }
    uintptr_t result = 0;
    if (!SendMessageTimeout(target, message, wParam, lParam, SMTO_NORMAL, kInfinite, &result))
      return Failed("SendMessage");
    std::cout << static_cast<LRESULT>(result) << std::endl;
    return 0;
  }
  if (command == "close" && args.size() == 1) {
    if (!target) return 1;
    if (!PostMessage(target, WM_CLOSE, 0, 0)) return Failed("PostMessage");
    return 0;
  }
  if (command == "click" && args.size() == 3) {
    if (!target) return 1;
    if (!plat::test::ClickTrayIcon(target, static_cast<UINT>(Number(args[1])),
                                   static_cast<UINT>(Number(args[2]))))
      return Failed("ClickTrayIcon");
    return 0;
  }
  return kUsage;
}
