#include "platform/env/Env.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>

#include "platform/core/Machine.h"
#include "platform/cp/CodePage.h"
#include "platform/shell/Folders.h"
#include "platform/sys/SysInfo.h"

namespace plat::env {

namespace {

// Names compare as Windows compares them: ASCII letters without case.
std::wstring Fold(const std::wstring& name) {
  std::wstring out = name;
  for (auto& c : out)
    if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
  return out;
}

struct Simulated {
  std::mutex lock;
  // machine folder -> folded name -> value (nullopt: unset)
  std::map<std::string, std::map<std::wstring, std::optional<std::wstring>>> vars;
};

Simulated& Sim() {
  static Simulated s;
  return s;
}

// 1: a variable a test set or unset for this machine folder.
bool FromTest(const std::wstring& folded, std::optional<std::wstring>& value) {
  auto& s = Sim();
  std::lock_guard<std::mutex> guard(s.lock);
  if (s.vars.empty()) return false;
  auto machine = s.vars.find(plat::machine::Root());
  if (machine == s.vars.end()) return false;
  auto it = machine->second.find(folded);
  if (it == machine->second.end()) return false;
  value = it->second;
  return true;
}

// The special folder of a CSIDL value; nothing when it cannot be had.
std::optional<std::wstring> Folder(int csidl) {
  std::wstring path;
  if (plat::shell::GetFolderPath(csidl, path) != 0) return std::nullopt;
  return path;
}

// 2: the machine's own variables. `known` tells whether the name is one of
// them; the value is missing when its folder cannot be had.
std::optional<std::wstring> FromMachine(const std::wstring& folded, bool& known) {
  known = true;
  if (folded == L"SYSTEMROOT" || folded == L"WINDIR") return plat::shell::GetWindowsDirectory();
  if (folded == L"PROGRAMDATA" || folded == L"ALLUSERSPROFILE")
    return Folder(plat::shell::CSIDL_COMMON_APPDATA);
  if (folded == L"USERPROFILE") return Folder(plat::shell::CSIDL_PROFILE);
  if (folded == L"APPDATA") return Folder(plat::shell::CSIDL_APPDATA);
  if (folded == L"LOCALAPPDATA") return Folder(plat::shell::CSIDL_LOCAL_APPDATA);
  if (folded == L"TEMP" || folded == L"TMP") {
    std::wstring temp = plat::shell::GetTempPath();
    while (temp.size() > 1 && temp.back() == L'/') temp.pop_back();
    return temp;
  }
  if (folded == L"USERNAME") return plat::sys::GetUserName();
  if (folded == L"COMPUTERNAME") return plat::sys::GetComputerName();
  known = false;
  return std::nullopt;
}

}  // namespace

bool Get(const std::wstring& name, std::wstring& value) {
  if (name.empty() || name.find(L'=') != std::wstring::npos) return false;
  const std::wstring folded = Fold(name);
  std::optional<std::wstring> simulated;
  if (FromTest(folded, simulated)) {
    if (!simulated) return false;
    value = *simulated;
    return true;
  }
  bool known = false;
  std::optional<std::wstring> machine = FromMachine(folded, known);
  if (known) {
    if (!machine) return false;
    value = *machine;
    return true;
  }
  const char* real = std::getenv(plat::cp::Utf8(name).c_str());
  if (!real) return false;
  value = plat::cp::Wide(real);
  return true;
}

}  // namespace plat::env

namespace plat::test {

void SetEnvVariable(const std::wstring& name, const std::wstring& value) {
  auto& s = plat::env::Sim();
  std::string machine = plat::machine::Root();
  std::lock_guard<std::mutex> guard(s.lock);
  s.vars[machine][plat::env::Fold(name)] = value;
}

void UnsetEnvVariable(const std::wstring& name) {
  auto& s = plat::env::Sim();
  std::string machine = plat::machine::Root();
  std::lock_guard<std::mutex> guard(s.lock);
  s.vars[machine][plat::env::Fold(name)] = std::nullopt;
}

void ClearEnvVariables() {
  auto& s = plat::env::Sim();
  std::lock_guard<std::mutex> guard(s.lock);
  s.vars.clear();
}

}  // namespace plat::test
