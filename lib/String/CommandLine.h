#pragma once
// The command-line options of a program: every option ("-" and at least one
// more character, the second not a decimal digit) with the values that follow
// it, in command-line order. Options are compared case-sensitively.

#include <memory>
#include <string>
#include <vector>

namespace KC {

namespace Impl {
class CommandLine;
}

class CommandLine {
 public:
  CommandLine();

  // Reads the arguments after the first (the program path is skipped):
  // - an option takes the next argument as its first value when that is not
  //   an option; an option seen again keeps its first entry and the values
  //   given with the repetition are dropped;
  // - any other argument is appended to the values of the latest option;
  //   before the first option it is ignored.
  // A later call adds to what earlier calls found.
  void Parse(int argc, const wchar_t* const* argv);
  // The same for an argument list as plat::shell::CommandLineToArgv gives it.
  void Parse(const std::vector<std::wstring>& args);

  bool HasOption(const std::wstring& option) const;

  // Value number `index` (from 0) of `option`; `defaultValue` when the option
  // is missing or has fewer values.
  std::wstring GetValue(const std::wstring& option, size_t index,
                        const std::wstring& defaultValue = std::wstring()) const;

  // True for "-x" and longer; "-", "-5" and texts not starting with "-" are
  // values.
  static bool IsOption(const std::wstring& argument);

 private:
  std::shared_ptr<Impl::CommandLine> m_impl;
};

}  // namespace KC
