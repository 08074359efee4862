// The log file: Initialize (folder, name, header) and the per-entry append.
#include <string>

#include "lib/Logging/LogFolder.h"
#include "lib/Logging/Logger.h"
#include "lib/Logging/WindowsVersion.h"
#include "platform/clock/Clock.h"
#include "platform/core/Error.h"
#include "platform/cp/CodePage.h"
#include "platform/debug/Debug.h"
#include "platform/fs/FileSystem.h"
#include "platform/sec/Security.h"
#include "platform/shell/Folders.h"
#include "platform/win/Window.h"

namespace KC {
namespace Logger {

bool CreateCommonUserDirectory(const std::wstring& path) {
  plat::sec::Acl acl;
  const plat::sec::Acl* descriptor = nullptr;
  if (plat::sec::ConvertStringSecurityDescriptor(plat::sec::kCommonUserSddl, acl))
    descriptor = &acl;
  if (plat::fs::CreateDirectory(path, descriptor)) return true;
  uint32_t error = plat::GetLastError();
  if (error != plat::err::kAlreadyExists) {
    plat::debug::Output(L"KC::Logger::CreateCommonUserDirectory - CreateDirectory failed: " +
                        std::to_wstring(error) + L"\r\n");
  }
  return false;
}

}  // namespace Logger
}  // namespace KC

namespace KC::Logging::Impl {

namespace {

constexpr size_t kFolderBuffer = 2048;  // wide characters, with the terminating zero
constexpr int kMaxNameTries = 100;
const wchar_t* const kCrLf = L"\r\n";
const wchar_t* const kViewerClass = L"KDbgTool2";
constexpr uintptr_t kViewerLogPath = 101;

// UTF-16 little-endian bytes of the text.
std::string Utf16Le(const std::wstring& text) {
  std::u16string units = plat::cp::ToUtf16(text);
  std::string bytes;
  bytes.reserve(units.size() * 2);
  for (char16_t u : units) {
    bytes.push_back(static_cast<char>(u & 0xFF));
    bytes.push_back(static_cast<char>(u >> 8));
  }
  return bytes;
}

void ReplaceAll(std::wstring& text, const std::wstring& what, const std::wstring& with) {
  for (size_t pos = text.find(what); pos != std::wstring::npos;
       pos = text.find(what, pos + with.size()))
    text.replace(pos, what.size(), with);
}

// Only the description is escaped, so that an entry stays one line of nine
// columns.
std::wstring EscapeDescription(std::wstring text) {
  ReplaceAll(text, L"|", L"&pipe;");
  ReplaceAll(text, L"\r", L"\\r");
  ReplaceAll(text, L"\n", L"\\n");
  return text;
}

std::wstring EntryLine(const Record& r) {
  std::wstring line;
  line += r.location.Date + L" | " + r.location.Time + L" | " + r.location.Filename + L" | " +
          r.location.Function + L" | " + std::to_wstring(r.location.Line) + L" | ";
  line += ToString(r.type) + L" | " + ToString(r.severity) + L" | " + r.module + L" | ";
  line += EscapeDescription(r.description) + kCrLf;
  return line;
}

std::wstring Header(const std::map<std::wstring, std::wstring>& settings) {
  const std::wstring dashes(71, L'-');
  auto value = [&](const wchar_t* key) {
    auto it = settings.find(key);
    return it == settings.end() ? std::wstring() : it->second;
  };
  std::wstring text = value(L"ProductName") + L" (" + value(L"ProductID") + L") " + kCrLf + kCrLf;
  text += dashes + kCrLf;
  text += std::wstring(L"Environment Variable | Value") + kCrLf;
  for (const auto& [key, val] : settings) text += key + L" | " + val + kCrLf;
  text += kCrLf;
  text += dashes + kCrLf;
  text += std::wstring(
              L"Date | Time | Filename | Function | Line | Type | Severity | Module | "
              L"Description") +
          kCrLf;
  return text;
}

std::wstring Join(const std::wstring& folder, const std::wstring& name) {
  if (name.empty()) return folder;
  if (!folder.empty() && folder.back() == L'/') return folder + name;
  return folder + L"/" + name;
}

// Creates a folder of the log path; when the all-users folder cannot be
// made, one plain attempt with default security follows. An existing
// folder is fine.
void MakeLogFolder(const std::wstring& path) {
  if (!KC::Logger::CreateCommonUserDirectory(path)) plat::fs::CreateDirectory(path, nullptr);
}

// Tells an outside log viewer, when one runs, where this run's log is.
void TellViewer(const std::wstring& path) {
  plat::win::HWND viewer = plat::win::FindWindow(kViewerClass, nullptr);
  if (viewer == plat::win::kNoWindow) return;
  std::string bytes = Utf16Le(path);
  bytes.append(2, '\0');  // the terminating zero travels with the text
  plat::win::SendCopyData(viewer, plat::win::kNoWindow, kViewerLogPath, bytes.data(),
                          static_cast<uint32_t>(bytes.size()));
}

}  // namespace

bool Logger::Initialize(std::map<std::wstring, std::wstring>& settings, bool enable) {
  if (!enable) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_enabled = false;
    return false;
  }

  // Every key the logger reads is listed in the header, if only empty.
  const std::wstring base = settings[L"LogBasePath"];
  const std::wstring productId = settings[L"ProductID"];
  settings[L"ProductName"];

  std::wstring tarvel, logs, folder;
  if (!base.empty()) {
    folder = Join(base, productId);
  } else {
    // The root of the Windows drive: the Windows folder's parent.
    std::wstring windows = plat::shell::GetWindowsDirectory();
    size_t slash = windows.find_last_of(L'/');
    std::wstring driveRoot = slash == std::wstring::npos ? windows : windows.substr(0, slash);
    tarvel = Join(driveRoot, L"Tarvel");
    logs = Join(tarvel, L"Logs");
    folder = Join(logs, productId);
  }
  if (folder.size() >= kFolderBuffer) {
    plat::debug::Output(L"KC::Logging::Impl::Logger::Initialize - log folder path too long\r\n");
    std::lock_guard<std::mutex> lock(m_lock);
    m_enabled = false;
    m_path.clear();
    return false;
  }
  if (base.empty()) {
    MakeLogFolder(tarvel);
    MakeLogFolder(logs);
  }
  if (folder != logs) MakeLogFolder(folder);

  const plat::clock::LocalTime now = plat::clock::Now();
  const std::wstring stem =
      Join(folder, productId + L"_" + plat::clock::FormatDate(now, L"yyyyMMdd") + L"_" +
                       plat::clock::FormatTime(now, L"hhmmss", true));
  // The system facts are gathered before the lock: they may log.
  const std::wstring osName = KC::System::GetOSName(KC::System::GetOSVersion());
  const std::wstring servicePack = std::to_wstring(KC::System::GetServicePackMajor());

  std::wstring path;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_enabled = false;
    m_path.clear();
    // A log of the same second (a second start, a restart) is kept: the new
    // one takes the next free name. Creating only new files also means a
    // planted link is never followed.
    plat::fs::File file;
    for (int n = 1; n <= kMaxNameTries && !file.IsOpen(); ++n) {
      path = stem + (n == 1 ? std::wstring() : L"_" + std::to_wstring(n)) + L".klt";
      if (file.Open(path, plat::fs::kGenericWrite, plat::fs::kShareRead, plat::fs::kCreateNew))
        break;
      if (plat::GetLastError() != plat::err::kFileExists) break;
    }
    if (!file.IsOpen()) {
      uint32_t error = plat::GetLastError();
      plat::debug::Output(L"KC::Logging::Impl::Logger::Initialize - CreateFile failed: " +
                          std::to_wstring(error) + L"\r\n");
      return false;
    }
    settings[L"OperatingSystem"] = osName;
    settings[L"ServicePack"] = servicePack;
    std::string bytes = "\xFF\xFE" + Utf16Le(Header(settings));
    bool written = file.Write(bytes.data(), bytes.size());
    if (!file.Close() || !written) {
      uint32_t error = plat::GetLastError();
      plat::debug::Output(L"KC::Logging::Impl::Logger::Initialize - WriteFile failed: " +
                          std::to_wstring(error) + L"\r\n");
      return false;
    }
    m_path = path;
    m_enabled = true;
  }
  // Outside the lock: the viewer's answer must not wait on our own entries.
  TellViewer(path);
  return true;
}

bool Logger::WriteEntry(const Record& record) {
  {
    // The sink is called under its own lock, so that once SetTestSink has
    // replaced it no call into the old one is still running.
    std::lock_guard<std::mutex> sinkLock(m_sinkLock);
    if (m_sink) m_sink(record);
  }

  std::lock_guard<std::mutex> lock(m_lock);
  if (!m_enabled || m_path.empty()) return false;
  // Opened for every entry and never created again: a log that was deleted
  // stays deleted, and its entries are lost.
  plat::fs::File file;
  if (!file.Open(m_path, plat::fs::kGenericWrite | plat::fs::kAppendData, plat::fs::kShareRead,
                 plat::fs::kOpenExisting))
    return false;
  std::string bytes = Utf16Le(EntryLine(record));
  bool written = file.Write(bytes.data(), bytes.size());
  return file.Close() && written;
}

}  // namespace KC::Logging::Impl
