#pragma once
// Splitting a command line into its arguments the way Windows programs do
// (CommandLineToArgvW), and the command line of a program's arguments.

#include <string>
#include <vector>

namespace plat::shell {

// Splits `commandLine` into arguments; the first one is the program name.
//
// The program name ends at the first blank or tab outside quotes; each
// double quote in it toggles quoting and is dropped; backslashes are taken as
// they are.
//
// The other arguments are separated by runs of blanks and tabs outside
// quotes. Within them:
//   2n backslashes and a quote   -> n backslashes; the quote toggles quoting
//   2n+1 backslashes and a quote -> n backslashes and a literal quote
//   backslashes before anything else are literal
//   two quotes inside a quoted run -> one literal quote, still quoted
// A quoted empty run ("") gives an empty argument; blanks at the end give
// none.
//
// An empty command line gives one argument: the path of the running program.
std::vector<std::wstring> CommandLineToArgv(const std::wstring& commandLine);

// The command line that the program's arguments (argv[1] on, UTF-8) stand
// for, as a Windows program gets it after its own name: the arguments
// separated by one blank, each quoted by the rules above when it holds a
// blank, a tab or a quote or is empty, so that splitting the line again gives
// the same arguments. Empty without arguments.
std::wstring ArgvToCommandLine(int argc, char** argv);

}  // namespace plat::shell
