/*
 * Splits a command line into arguments and builds one from argv. The splitter moves a single index
 * through the line, first over the program name with its simpler quoting, then over the other
 * arguments. The joiner leaves out argv[0], so its result needs a program name in front before it
 * is split again.
 */
#include "platform/shell/CommandLine.h"

#include <unistd.h>

#include "platform/cp/CodePage.h"

namespace plat::shell {

namespace {

bool IsBlank(wchar_t c) {
  return c == L' ' || c == L'\t';
}

// readlink writes no terminator, so the buffer is cut to the returned length; a failure gives an
// empty name.
std::wstring RunningProgram() {
  std::string path(4096, '\0');
  ssize_t n = readlink("/proc/self/exe", &path[0], path.size());
  if (n <= 0) return std::wstring();
  path.resize(static_cast<size_t>(n));
  return plat::cp::Wide(path);
}

}  // namespace

std::vector<std::wstring> CommandLineToArgv(const std::wstring& commandLine) {
  std::vector<std::wstring> args;
  if (commandLine.empty()) {
    args.push_back(RunningProgram());
    return args;
  }

  const size_t n = commandLine.size();
  size_t i = 0;

  // The program name: quotes toggle, nothing is escaped.
  std::wstring program;
  bool quoted = false;
  for (; i < n; ++i) {
    const wchar_t c = commandLine[i];
    if (c == L'"') {
      quoted = !quoted;
    } else if (!quoted && IsBlank(c)) {
      break;
    } else {
      program.push_back(c);
    }
  }
  // Added even when empty: a line that starts with a blank has an empty program name.
  args.push_back(program);

  quoted = false;
  for (;;) {
    while (i < n && IsBlank(commandLine[i])) ++i;
    if (i >= n) break;

    std::wstring arg;
    while (i < n) {
      // Backslashes are counted first because their meaning depends on what follows: three and a
      // quote give one backslash (3 / 2) and a literal quote.
      size_t backslashes = 0;
      while (i < n && commandLine[i] == L'\\') {
        ++backslashes;
        ++i;
      }
      if (i < n && commandLine[i] == L'"') {
        arg.append(backslashes / 2, L'\\');
        if (backslashes % 2 == 1) {
          arg.push_back(L'"');
        } else if (quoted && i + 1 < n && commandLine[i + 1] == L'"') {
          // Inside quotes, "a""b" gives a"b: one quote of the pair is skipped here, the other
          // below, and quoting stays on.
          arg.push_back(L'"');
          ++i;
        } else {
          quoted = !quoted;
        }
        ++i;
        continue;
      }
      arg.append(backslashes, L'\\');
      if (i >= n || (!quoted && IsBlank(commandLine[i]))) break;
      arg.push_back(commandLine[i]);
      ++i;
    }
    args.push_back(arg);
  }
  return args;
}

std::wstring ArgvToCommandLine(int argc, char** argv) {
  std::wstring line;
  for (int i = 1; i < argc; ++i) {
    const std::wstring arg = plat::cp::Wide(argv[i]);
    if (i > 1) line += L' ';
    if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) {
      line += arg;
      continue;
    }
    line += L'"';
    // Held back until the next character is known: one backslash before a quote is written as
    // three (1 * 2 + 1), which the splitter turns back into one and a literal quote.
    size_t slashes = 0;
    for (wchar_t c : arg) {
      if (c == L'\\') {
        ++slashes;
        continue;
      }
      // Backslashes before a quote are doubled, and the quote escaped.
      line.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
      slashes = 0;
      line += c;
    }
    line.append(slashes * 2, L'\\');  // before the closing quote
    line += L'"';
  }
  return line;
}

}  // namespace plat::shell
