/*
 * Holds one process-wide string behind a mutex: the setter replaces it, the getter hands out a
 * copy made under the lock, and the test hook empties it.
 */
#include "platform/shell/AppUserModel.h"

#include <mutex>

#include "platform/core/Error.h"
#include "platform/core/Fault.h"

namespace plat::shell {

namespace {
constexpr size_t kMaxLength = 128;  // SetCurrentProcessExplicitAppUserModelID's limit

std::mutex g_lock;
std::wstring g_id;
}  // namespace

bool SetAppUserModelID(const std::wstring& id) {
  uint32_t code = 0;
  if (plat::fault::Take("shell.SetAppUserModelID", code)) {
    plat::SetLastError(code);
    return false;
  }
  // Counts wchar_t units: 128 pass, 129 are refused, and a refusal leaves the earlier id in place.
  // An empty id is accepted.
  if (id.size() > kMaxLength) {
    plat::SetLastError(plat::err::kInvalidParameter);
    return false;
  }
  std::lock_guard<std::mutex> guard(g_lock);
  g_id = id;
  return true;
}

std::wstring GetAppUserModelID() {
  std::lock_guard<std::mutex> guard(g_lock);
  return g_id;
}

}  // namespace plat::shell

namespace plat::test {
void ClearAppUserModelID() {
  std::lock_guard<std::mutex> guard(plat::shell::g_lock);
  plat::shell::g_id.clear();
}
}  // namespace plat::test
