#pragma once
// The application's services as its connection objects and shell parts see
// them. Any thread may call them unless said otherwise.

#include <string>

#include "platform/win/Window.h"

namespace Halvo {

class IConnectionManager {
 public:
  virtual ~IConnectionManager() = default;
  // The mobile connection's connected flag; its internet state is 2.
  virtual bool IsMobileConnected() = 0;
  virtual bool IsMobileConnecting() = 0;
  // The folder of the database files (no trailing "/").
  virtual std::wstring GetDataFolder() = 0;
  // The value "Brand" under the application's registry key (empty when
  // missing).
  virtual std::wstring GetBrand() = 0;
  virtual void IncrementUsage(const std::wstring& id) = 0;
  // Asks the UI thread to close the application (WM_CLOSE to the main
  // window).
  virtual void Quit() = 0;
  // The language changed: the application quits one second later and starts
  // again once it has shut down.
  virtual void RestartForLanguage() = 0;
  virtual plat::win::HWND GetAppWindowHandle() = 0;
  // Runs `script` in the main frame of the open page window `windowId`
  // ("ConnectionManager", ...); dropped (and the fact logged) when that
  // window is not open. Outside text goes into a script only as a
  // plat::text::ScriptString literal.
  virtual void ExecuteJavaScript(const std::wstring& script, const std::wstring& windowId) {
    (void)script, (void)windowId;
  }
  // One diagnostic entry (type Log, severity Info) under `module`, written
  // only while debug logging is on. Never given a secret.
  virtual void WriteLog(const std::wstring& module, const std::wstring& text) {
    (void)module, (void)text;
  }
};

}  // namespace Halvo
