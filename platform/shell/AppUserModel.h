#pragma once
// The explicit application user model id of the process (what the taskbar
// groups windows by). It is kept per process: a child starts without one.
//
// Faults honoured (plat::test::FailNext): "shell.SetAppUserModelID".

#include <string>

namespace plat::shell {

// At most 128 characters, as Windows allows; false (and the last error set)
// when the id is refused.
bool SetAppUserModelID(const std::wstring& id);
// The id set last, empty while none was set.
std::wstring GetAppUserModelID();

}  // namespace plat::shell

namespace plat::test {
// Forgets the id, as in a freshly started process.
void ClearAppUserModelID();
}  // namespace plat::test
