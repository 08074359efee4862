/*
 * Sorts a program's arguments into a map from option text to the values that followed it, and
 * answers lookups from that map. Both public Parse forms end in the one inner parser, and the
 * lookups go through Find. The state sits behind a shared pointer, so copies of the public object
 * share one set of options.
 */
#include "lib/String/CommandLine.h"

#include <map>

namespace KC {

namespace Impl {

class CommandLine {
 public:
  void Parse(const std::vector<std::wstring>& args);
  const std::vector<std::wstring>* Find(const std::wstring& option) const;

 private:
  // Option text -> its values in command-line order.
  std::map<std::wstring, std::vector<std::wstring>> m_options;
};

void CommandLine::Parse(const std::vector<std::wstring>& args) {
  // The entry the free arguments go to.
  std::vector<std::wstring>* current = nullptr;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::wstring& arg = args[i];
    if (KC::CommandLine::IsOption(arg)) {
      // With "-a 1 -a 2 3" the entry of -a ends as 1 and 3: the 2 is dropped, but the 3 goes to
      // the entry that current points at.
      std::vector<std::wstring> values;
      if (i + 1 < args.size() && !KC::CommandLine::IsOption(args[i + 1])) {
        // Advancing i here keeps the loop from appending the value a second time.
        values.push_back(args[++i]);
      }
      // An option already present keeps its entry; these values are dropped.
      current = &m_options.emplace(arg, std::move(values)).first->second;
    } else if (current) {
      current->push_back(arg);
    }
  }
}

const std::vector<std::wstring>* CommandLine::Find(const std::wstring& option) const {
  auto it = m_options.find(option);
  return it == m_options.end() ? nullptr : &it->second;
}

}  // namespace Impl

CommandLine::CommandLine() : m_impl(std::make_shared<Impl::CommandLine>()) {}

void CommandLine::Parse(int argc, const wchar_t* const* argv) {
  std::vector<std::wstring> args;
  if (argv) {
    // A null entry becomes an empty text, so the later arguments keep their positions.
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : L"");
  }
  m_impl->Parse(args);
}

void CommandLine::Parse(const std::vector<std::wstring>& args) {
  m_impl->Parse(args);
}

bool CommandLine::HasOption(const std::wstring& option) const {
  return m_impl->Find(option) != nullptr;
}

std::wstring CommandLine::GetValue(const std::wstring& option, size_t index,
                                   const std::wstring& defaultValue) const {
  const std::vector<std::wstring>* values = m_impl->Find(option);
  if (values && index < values->size()) return (*values)[index];
  return defaultValue;
}

bool CommandLine::IsOption(const std::wstring& argument) {
  return argument.size() >= 2 && argument[0] == L'-' &&
         !(argument[1] >= L'0' && argument[1] <= L'9');
}

}  // namespace KC
