#include "platform/shell/Execute.h"

#include <spawn.h>
#include <sys/stat.h>

#include <cerrno>
#include <mutex>

#include "platform/core/Error.h"
#include "platform/core/Fault.h"
#include "platform/cp/CodePage.h"
#include "platform/shell/CommandLine.h"

extern char** environ;

namespace plat::shell {

namespace {
std::mutex g_lock;
std::vector<std::wstring> g_executed;
}  // namespace

bool Execute(const std::wstring& program, const std::wstring& parameters) {
  uint32_t fault = 0;
  if (plat::fault::Take("shell.Execute", fault)) {
    plat::SetLastError(fault);
    return false;
  }
  if (program.empty() || program[0] != L'/') {
    plat::SetLastError(plat::err::kInvalidParameter);
    return false;
  }
  std::vector<std::string> args{plat::cp::Utf8(program)};
  if (!parameters.empty()) {
    for (const auto& a : CommandLineToArgv(L"x " + parameters)) args.push_back(plat::cp::Utf8(a));
    args.erase(args.begin() + 1);  // the stand-in program name
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // A double fork would hide the child from nobody here; the child is left to
  // init when this process ends, which a restart does at once.
  pid_t pid = 0;
  const int error = ::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  if (error != 0) {
    plat::SetLastError(plat::FromErrno(error));
    return false;
  }
  std::lock_guard<std::mutex> lock(g_lock);
  g_executed.push_back(program + L"|" + parameters);
  return true;
}

}  // namespace plat::shell

namespace plat::test {
std::vector<std::wstring> ExecutedPrograms() {
  std::lock_guard<std::mutex> lock(plat::shell::g_lock);
  return plat::shell::g_executed;
}
void ClearExecutedPrograms() {
  std::lock_guard<std::mutex> lock(plat::shell::g_lock);
  plat::shell::g_executed.clear();
}
}  // namespace plat::test
