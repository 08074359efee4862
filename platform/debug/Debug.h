#pragma once
// Debugger output (what a debugger or a viewer of debug strings shows).
//
// The text goes to standard error when the environment variable
// KC_DEBUG_OUTPUT is "1"; otherwise it is dropped. Tests can watch every
// text, whether or not it is shown.

#include <functional>
#include <string>

namespace plat::debug {

constexpr const char* kEnvVariable = "KC_DEBUG_OUTPUT";

void Output(const std::wstring& text);

}  // namespace plat::debug

namespace plat::test {
// Receives every debugger text of this process; an empty function removes it.
void SetDebugOutputHook(std::function<void(const std::wstring&)> hook);
}  // namespace plat::test
