#pragma once
// An application object for connection objects under test: it keeps every
// script run (with its window) and every diagnostic entry, in order. And the
// small helpers of those tests: GUIDs from text, a page of the recording
// browser that calls the natives.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/Code/IConnectionManager.h"
#include "platform/browser/Browser.h"
#include "platform/model/Model.h"

namespace kc::test {

class RecordingManager : public Halvo::IConnectionManager {
 public:
  struct Entry {
    std::wstring where;  // the window of a script, the module of a log entry
    std::wstring text;
  };

  bool IsMobileConnected() override { return false; }
  bool IsMobileConnecting() override { return false; }
  std::wstring GetDataFolder() override { return L""; }
  std::wstring GetBrand() override { return L""; }
  void IncrementUsage(const std::wstring&) override {}
  void Quit() override {}
  void RestartForLanguage() override {}
  plat::win::HWND GetAppWindowHandle() override { return plat::win::kNoWindow; }
  bool IsEthernetConnected() override { return false; }
  bool IsWirelessConnected() override { return false; }
  void SetLanguage(const std::wstring&) override {}
  std::wstring GetLanguage() override { return L"EN"; }
  int ConnectMobile() override { return 0; }
  bool StartMessagesRefresh() override { return true; }
  bool StartAdvertisementUpdate() override { return true; }
  void ClearAdvertisements() override {}
  std::wstring GetInstalledVersion() override { return L""; }
  void RegisterWithUpdateService() override {}
  void SetUpdateServiceRoamingStatus(int) override {}
  void UpdateApplicationDetails(const std::map<std::wstring, std::wstring>&) override {}
  void ExecuteJavaScript(const std::wstring& script, const std::wstring& windowId) override {
    std::lock_guard<std::mutex> lock(m_lock);
    m_scripts.push_back({windowId, script});
  }
  bool WriteLog(const KC::Logging::Location&, KC::Logging::Type, KC::Logging::Severity,
                const std::wstring& module, const std::wstring& text) override {
    std::lock_guard<std::mutex> lock(m_lock);
    m_logs.push_back({module, text});
    return true;
  }

  std::vector<Entry> Scripts() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_scripts;
  }
  std::vector<Entry> Logs() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_logs;
  }
  // The scripts' texts alone.
  std::vector<std::wstring> ScriptTexts() const {
    std::vector<std::wstring> out;
    for (const auto& e : Scripts()) out.push_back(e.text);
    return out;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_scripts.clear();
    m_logs.clear();
  }

 private:
  mutable std::mutex m_lock;
  std::vector<Entry> m_scripts;
  std::vector<Entry> m_logs;
};

inline plat::Guid G(const wchar_t* text) {
  plat::Guid g{};
  plat::model::ParseGuid(text, g);
  return g;
}

// Starts the recording browser; the extensions registered from now on are
// in the pages it opens.
inline bool StartRecordingBrowser() {
  plat::browser::Settings settings;
  settings.backend = plat::browser::Backend::Recording;
  return plat::browser::Start(settings);
}

// Opens a page of the internal origin (null when none opened).
inline std::shared_ptr<plat::browser::Browser> OpenRecordedPage() {
  auto client = std::make_shared<plat::browser::Client>();
  if (!plat::browser::CreateBrowser(plat::browser::WindowInfo(), client,
                                    plat::browser::InternalOrigin() + L"/main.html"))
    return nullptr;
  plat::test::WaitBrowserIdle();
  auto browsers = plat::test::RecordedBrowsers();
  return browsers.empty() ? nullptr : browsers.back();
}

}  // namespace kc::test
