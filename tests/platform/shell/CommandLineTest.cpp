/*
 * Checks the splitting of a Windows command line into arguments and the joining of arguments into
 * a line. Tables of lines with their expected arguments cover the general quoting rules and the
 * different rules for the program name, which is the first argument. Two further tests go round in
 * a circle: lines quoted by Python, and lines built by ArgvToCommandLine, must split back into the
 * arguments they were made from. Lists are mostly compared as text made by Show, so that a failure
 * prints readable arguments.
 */
#include "platform/shell/CommandLine.h"

#include <unistd.h>

#include <random>
#include <sstream>

#include "platform/cp/CodePage.h"
#include "tests/support/Support.h"

namespace {

using plat::shell::CommandLineToArgv;
using Args = std::vector<std::wstring>;

// The brackets keep the bounds of the arguments visible: {"a", ""} gives "[a][]", while {"a"}
// gives "[a]".
std::string Show(const Args& args) {
  std::string out;
  for (const auto& a : args) out += "[" + plat::cp::Utf8(a) + "]";
  return out;
}

struct Case {
  const wchar_t* line;
  Args args;
};

TEST(CommandLineToArgvTest, ArgumentsFollowTheBackslashAndQuoteRules) {
  // Before a quote, each pair of backslashes gives one backslash, and an odd one left over makes
  // the quote literal. In a\\\"b the first two give one backslash and the third escapes the quote,
  // so the result is a\"b. In a\\\\"b c" the four give two and the quote opens a run that keeps
  // the blank. Each line starts with the plain program name p, as other rules hold for that
  // position.
  const Case cases[] = {
      // The examples Windows documents.
      {LR"(p "a b c" d e)", {L"p", L"a b c", L"d", L"e"}},
      {LR"(p "ab\"c" "\\" d)", {L"p", LR"(ab"c)", LR"(\)", L"d"}},
      {LR"(p a\\\b d"e f"g h)", {L"p", LR"(a\\\b)", L"de fg", L"h"}},
      {LR"(p a\\\"b c d)", {L"p", LR"(a\"b)", L"c", L"d"}},
      {LR"(p a\\\\"b c" d e)", {L"p", LR"(a\\b c)", L"d", L"e"}},
      // Two quotes inside a quoted run: one literal quote, still quoted.
      {LR"(p a"b"" c d)", {L"p", LR"(ab" c d)"}},
      {LR"(p "a""b" c)", {L"p", LR"(a"b)", L"c"}},
      {LR"(p """")", {L"p", LR"(")"}},
      {LR"(p """ x)", {L"p", LR"(" x)"}},
      // Outside quotes "" is an empty quoted run.
      {LR"(p a""b)", {L"p", L"ab"}},
      {LR"(p "")", {L"p", L""}},
      {LR"(p "" "")", {L"p", L"", L""}},
      {LR"(p "" x)", {L"p", L"", L"x"}},
      // Backslashes not before a quote are literal, also at the end.
      {LR"(p C:\dir\ x)", {L"p", LR"(C:\dir\)", L"x"}},
      {LR"(p a\\)", {L"p", LR"(a\\)"}},
      {LR"(p \\server\share)", {L"p", LR"(\\server\share)"}},
      {LR"(p "C:\dir\\" x)", {L"p", LR"(C:\dir\)", L"x"}},
      {LR"(p \")", {L"p", LR"(")"}},
      // Separators: runs of blanks and tabs; other white space is text.
      {L"p\ta \t  b   ", {L"p", L"a", L"b"}},
      {L"p   ", {L"p"}},
      {L"p a\nb\rc", {L"p", L"a\nb\rc"}},
      {L"p \"a\tb\"", {L"p", L"a\tb"}},
      // An open quote runs to the end.
      {LR"(p "a b)", {L"p", L"a b"}},
      {L"p \u00E4\U0001F600 \"x\u00E4 y\"", {L"p", L"\u00E4\U0001F600", L"x\u00E4 y"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Show(CommandLineToArgv(c.line)), Show(c.args)) << plat::cp::Utf8(c.line);
}

TEST(CommandLineToArgvTest, ProgramNameTogglesQuotesAndEscapesNothing) {
  // In the program name a quote only switches quoting on or off, and a backslash before it stays
  // as it is. So "C:\dir\" ends at its second quote and keeps the last backslash, where a later
  // argument would take that quote as text.
  const Case cases[] = {
      {LR"("C:\Program Files\App\app.exe" -a)", {LR"(C:\Program Files\App\app.exe)", L"-a"}},
      {LR"(C:\Program" "Files\app.exe -a)", {LR"(C:\Program Files\app.exe)", L"-a"}},
      {LR"("C:\dir\\" x)", {LR"(C:\dir\\)", L"x"}},
      {LR"("C:\dir\" x)", {LR"(C:\dir\)", L"x"}},  // no escaping in the program name
      {LR"(app.exe"" x)", {L"app.exe", L"x"}},
      {LR"("app"x y)", {L"appx", L"y"}},
      {LR"("a b)", {L"a b"}},
      {L"app", {L"app"}},
      {L"app\t-x", {L"app", L"-x"}},
      // Leading white space leaves the program name empty.
      {L" a b", {L"", L"a", L"b"}},
      {L"\t", {L""}},
      {LR"("")", {L""}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Show(CommandLineToArgv(c.line)), Show(c.args)) << plat::cp::Utf8(c.line);
}

TEST(CommandLineToArgvTest, EmptyCommandLineGivesTheRunningProgram) {
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path);
  ASSERT_GT(n, 0);
  Args args = CommandLineToArgv(L"");
  ASSERT_EQ(args.size(), 1u);
  // readlink does not end its result with a zero, so the string is built from the returned length.
  EXPECT_EQ(args[0], plat::cp::Wide(std::string(path, static_cast<size_t>(n))));
}

// python3's subprocess.list2cmdline quotes arguments for the C runtime's
// rules; splitting its output must give the arguments back.
TEST(CommandLineToArgvTest, InvertsPythonsListToCommandLine) {
  // Each output line holds the quoted command line and then its arguments, all in hex, so blanks
  // and tabs inside them cannot upset the splitting below. The "x" in front keeps an empty
  // argument visible as a field. The fixed seed repeats the same cases, and the backslash is
  // listed twice to make runs of it more frequent.
  std::string out;
  ASSERT_EQ(
      kc::test::RunPython(
          "import random, subprocess\n"
          "random.seed(1234)\n"
          "alphabet = ['a', 'b', ' ', '\\t', '\"', '\\\\', '\\\\', '-', '\\u00e4', '\\U0001f600']\n"
          "for _ in range(300):\n"
          "    args = [''.join(random.choice(alphabet) for _ in range(random.randint(0, 8)))\n"
          "            for _ in range(random.randint(0, 5))]\n"
          "    line = subprocess.list2cmdline(['prog.exe'] + args)\n"
          "    print(' '.join(['x' + line.encode().hex()] + ['x' + a.encode().hex() for a in "
          "args]))\n",
          {}, &out),
      0);
  std::istringstream lines(out);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string field;
    std::vector<std::string> decoded;
    while (fields >> field) {
      std::string bytes;
      // Starts at 1 to skip the "x" and takes two hex digits for each byte: "x6162" gives "ab",
      // and a lone "x" gives an empty string.
      for (size_t i = 1; i + 1 < field.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(field.substr(i, 2), nullptr, 16)));
      decoded.push_back(bytes);
    }
    ASSERT_FALSE(decoded.empty());
    Args expected = {L"prog.exe"};
    // Field 0 is the command line itself, so the arguments start at 1, behind the program name
    // that the script put in front.
    for (size_t i = 1; i < decoded.size(); ++i) expected.push_back(plat::cp::Wide(decoded[i]));
    EXPECT_EQ(Show(CommandLineToArgv(plat::cp::Wide(decoded[0]))), Show(expected)) << decoded[0];
    ++count;
  }
  // Without this count, empty or shortened output would pass unnoticed.
  EXPECT_EQ(count, 300);
}

// Arguments joined into a command line split back into the same arguments,
// whatever they hold.
TEST(ArgvToCommandLineTest, SplitsBackIntoTheSameArguments) {
  const std::vector<std::string> args = {
      "plain",         "with blank",        "",     "tab\there",  "quote\"inside", "trail\\",
      "back\\\"slash", "\\\\server\\share", "-run", "caf\xc3\xa9"};
  // The pointers refer to the strings in args, which must stay unchanged and alive while argv is
  // in use.
  std::vector<char*> argv{const_cast<char*>("program")};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  const std::wstring line =
      plat::shell::ArgvToCommandLine(static_cast<int>(argv.size()), argv.data());
  // The 22 characters are plain with its blank (6), the quoted "with blank" with its blank (13)
  // and the empty pair of quotes with its blank (3).
  EXPECT_EQ(L"plain \"with blank\" \"\" ", line.substr(0, 22));
  // ArgvToCommandLine leaves out argv[0], so a program name is put in front again. Otherwise the
  // first argument would be split by the program name's rules.
  const auto split = plat::shell::CommandLineToArgv(L"program " + line);
  ASSERT_EQ(args.size() + 1, split.size());
  for (size_t i = 0; i < args.size(); ++i) EXPECT_EQ(plat::cp::Wide(args[i]), split[i + 1]) << i;
  EXPECT_EQ(L"", plat::shell::ArgvToCommandLine(1, argv.data()));
}

}  // namespace
