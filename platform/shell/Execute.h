#pragma once
// Starting a program in the manner of ShellExecute with the verb "open": the
// program at an absolute path is started as a new process of this user, with
// the arguments split by the Windows rules (CommandLineToArgv), this
// process's environment and no inherited descriptors, and is not waited for.
//
// Faults honoured (plat::test::FailNext): "shell.Execute".

#include <string>
#include <vector>

namespace plat::shell {

// True when the process started; false with the last error (2 no such
// program, 87 a path that is not absolute).
bool Execute(const std::wstring& program, const std::wstring& parameters);

}  // namespace plat::shell

namespace plat::test {
// The programs this process started with Execute, as "program|parameters".
std::vector<std::wstring> ExecutedPrograms();
void ClearExecutedPrograms();
}  // namespace plat::test
