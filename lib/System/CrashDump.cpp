#include "lib/System/CrashDump.h"

#include <mutex>

#include "platform/cp/CodePage.h"
#include "platform/crash/Crash.h"
#include "platform/env/Env.h"
#include "platform/shell/Folders.h"

namespace KC::CrashDump {

namespace {

std::mutex g_lock;
std::wstring g_baseName = L"Halvo";

// The folder of the dump: "TEMP", or the system drive's root when the
// variable is missing or empty (a path that begins with a backslash lies in
// the root of the current drive).
std::wstring Folder() {
  std::wstring temp;
  if (plat::env::Get(L"TEMP", temp) && !temp.empty()) return temp;
  std::wstring windows = plat::shell::GetWindowsDirectory();
  const size_t slash = windows.find_last_of(L'/');
  return slash == std::wstring::npos ? std::wstring() : windows.substr(0, slash);
}

}  // namespace

std::wstring GetBaseName() {
  std::lock_guard<std::mutex> guard(g_lock);
  return g_baseName;
}

void SetBaseName(const std::wstring& name) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_baseName = name;
}

void Install() {
  // The path is built here, not when the process crashes: by then the heap,
  // the environment and the locks may be what is broken.
  const std::wstring path = Folder() + L"/" + GetBaseName() + L".dmp";
  // The dump can hold what was on the crashing thread's stack (a PIN, a
  // password): plat::crash creates it readable by the user alone, and the
  // folder is the user's own.
  plat::crash::Install(plat::cp::Utf8(path));
}

void Install(const std::wstring& name) {
  SetBaseName(name);
  Install();
}

std::wstring GetDumpPath() {
  return plat::cp::Wide(plat::crash::DumpPath());
}

}  // namespace KC::CrashDump
