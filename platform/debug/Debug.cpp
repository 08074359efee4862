/*
 * Passes debug text to an optional hook, then writes it to standard error as UTF-8 if the
 * environment variable asks for it.
 */
#include "platform/debug/Debug.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/cp/CodePage.h"

namespace plat::debug {

namespace {
std::mutex g_lock;
std::function<void(const std::wstring&)> g_hook;
}  // namespace

void Output(const std::wstring& text) {
  // The hook is copied under the lock and called after release, so it may itself call Output or
  // replace the hook without deadlock.
  std::function<void(const std::wstring&)> hook;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    hook = g_hook;
  }
  if (hook) hook(text);
  const char* env = std::getenv(kEnvVariable);
  if (env && std::strcmp(env, "1") == 0) {
    std::string bytes = plat::cp::Utf8(text);
    std::fwrite(bytes.data(), 1, bytes.size(), stderr);
    std::fflush(stderr);
  }
}

}  // namespace plat::debug

namespace plat::test {
void SetDebugOutputHook(std::function<void(const std::wstring&)> hook) {
  std::lock_guard<std::mutex> lock(plat::debug::g_lock);
  plat::debug::g_hook = std::move(hook);
}
}  // namespace plat::test
