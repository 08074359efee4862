#pragma once
// The folder helper of the log writer. (`KC::Logger` is a namespace of its
// own, apart from the class KC::Logging::Logger; it is declared only here so
// that code inside namespace KC that says `Logger` is not confused by it.)

#include <string>

namespace KC {
namespace Logger {

// Creates one folder (its parent must exist) with the all-users descriptor,
// or with default security when the descriptor cannot be built. Answers true
// only when the folder was created now. A failure other than "already
// exists" is reported to the debugger output.
bool CreateCommonUserDirectory(const std::wstring& path);

}  // namespace Logger
}  // namespace KC
