/*
 * Checks how KC::CommandLine sorts arguments into options and the values that follow them, and how
 * lookups answer for what is not there. Many tests parse a list and compare the text that Dump
 * builds from HasOption and GetValue, so one string covers presence, values and their order. The
 * rest call the lookups or IsOption directly, and the last two tests feed Parse from an argument
 * vector and from a split command line.
 */
#include "lib/String/CommandLine.h"

#include "platform/cp/CodePage.h"
#include "platform/shell/CommandLine.h"
#include "tests/support/Support.h"

namespace {

using Args = std::vector<std::wstring>;

// The options of `options` that were found, each with all its values:
// "-a=[x][y] -b=" (-b has no values; "[]" would be one empty value).
std::string Dump(const KC::CommandLine& cl, const Args& options) {
  std::string out;
  // The output follows the order of `options`, not that of the command line.
  for (const auto& o : options) {
    if (!cl.HasOption(o)) continue;
    out += (out.empty() ? "" : " ") + plat::cp::Utf8(o) + "=";
    for (size_t i = 0;; ++i) {
      // GetValue returns this default past the last value, which is the only sign of the end the
      // loop has. An empty default would not do, since an empty argument is a real value.
      const std::wstring missing = L"\x01missing";
      std::wstring v = cl.GetValue(o, i, missing);
      if (v == missing) break;
      out += "[" + plat::cp::Utf8(v) + "]";
    }
  }
  return out;
}

TEST(CommandLineTest, OptionsCollectTheValuesThatFollowThem) {
  struct Case {
    Args args;
    std::string options;
  } cases[] = {
      {{L"program", L"-language", L"fi"}, "-language=[fi]"},
      {{L"program", L"-a", L"-b"}, "-a= -b="},
      {{L"program", L"-x", L"1", L"2", L"3"}, "-x=[1][2][3]"},
      {{L"program", L"-x", L"-5"}, "-x=[-5]"},
      {{L"program", L"free", L"-a"}, "-a="},
      {{L"program", L"-x", L"-", L"-1"}, "-x=[-][-1]"},
      {{L"program", L"-x", L""}, "-x=[]"},
      {{L"program", L"--long", L"v"}, "--long=[v]"},
      {{L"program", L"-a", L"1", L"-b", L"2", L"3", L"-c"}, "-a=[1] -b=[2][3] -c="},
      {{L"program", L"-\u00E4", L"\U0001F600"}, "-\xC3\xA4=[\xF0\x9F\x98\x80]"},
      // The program path is never read, even when it looks like an option.
      {{L"-a", L"x"}, ""},
      {{L"program"}, ""},
      {{}, ""},
  };
  // Dump shows only the options listed here, so a new case with another option must add it, or the
  // option goes unnoticed.
  const Args all = {L"-language", L"-a", L"-b", L"-c", L"-x", L"--long", L"-\u00E4"};
  for (const auto& c : cases) {
    KC::CommandLine cl;
    cl.Parse(c.args);
    std::string dump = Dump(cl, all);
    EXPECT_EQ(dump, c.options);
  }
}

TEST(CommandLineTest, ARepeatedOptionKeepsItsFirstEntry) {
  KC::CommandLine cl;
  cl.Parse(Args{L"program", L"-a", L"first", L"-a", L"second"});
  EXPECT_EQ(Dump(cl, {L"-a"}), "-a=[first]");

  // The repetition's own value is dropped, but free arguments after it still
  // go to the first entry.
  KC::CommandLine more;
  // -b is the newest option when "third" arrives, yet it stays empty: the repeated -a makes the
  // first -a entry current again.
  more.Parse(Args{L"program", L"-a", L"first", L"-b", L"-a", L"second", L"third", L"fourth"});
  EXPECT_EQ(Dump(more, {L"-a", L"-b"}), "-a=[first][third][fourth] -b=");
}

TEST(CommandLineTest, OptionsMatchCaseSensitively) {
  KC::CommandLine cl;
  cl.Parse(Args{L"program", L"-autorun", L"-Lang", L"fi"});
  EXPECT_TRUE(cl.HasOption(L"-autorun"));
  EXPECT_FALSE(cl.HasOption(L"-AUTORUN"));
  EXPECT_FALSE(cl.HasOption(L"-Autorun"));
  EXPECT_FALSE(cl.HasOption(L"autorun"));
  EXPECT_EQ(cl.GetValue(L"-Lang", 0), L"fi");
  EXPECT_EQ(cl.GetValue(L"-lang", 0, L"en"), L"en");
}

TEST(CommandLineTest, GetValueFallsBackToTheDefault) {
  KC::CommandLine cl;
  cl.Parse(Args{L"program", L"-a", L"-x", L"1", L"2"});
  EXPECT_EQ(cl.GetValue(L"-a", 0, L"default"), L"default");
  // Without a default, an option that has no value reads the same as one with an empty value.
  EXPECT_EQ(cl.GetValue(L"-a", 0), L"");
  EXPECT_EQ(cl.GetValue(L"-x", 1, L"default"), L"2");
  EXPECT_EQ(cl.GetValue(L"-x", 2, L"default"), L"default");
  // The largest size_t, where a bounds check that adds one to the index would wrap to 0.
  EXPECT_EQ(cl.GetValue(L"-x", static_cast<size_t>(-1), L"default"), L"default");
  EXPECT_EQ(cl.GetValue(L"-missing", 0, L"default"), L"default");
  EXPECT_EQ(cl.GetValue(L"-missing", 0), L"");
}

TEST(CommandLineTest, IsOptionNeedsADashAndANonDigit) {
  struct Case {
    const wchar_t* argument;
    // Only the character after the dash decides, so "-.5" is an option while "-9x" is not. The
    // digit must be an ASCII one (U+0665 is an Arabic-Indic five) and the dash a plain hyphen, not
    // the minus sign U+2212.
    bool option;
  } cases[] = {
      {L"-a", true},   {L"-autorun", true}, {L"--", true},       {L"-.5", true}, {L"-\u0665", true},
      {L"-", false},   {L"-1", false},      {L"-9x", false},     {L"-0", false}, {L"", false},
      {L"a-b", false}, {L"/a", false},      {L"\u2212a", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(KC::CommandLine::IsOption(c.argument), c.option) << plat::cp::Utf8(c.argument);
}

TEST(CommandLineTest, ParsesAnArgumentVector) {
  const wchar_t* argv[] = {L"C:\\Program Files\\App\\app.exe", L"-language", L"fi", L"-autorun"};
  KC::CommandLine cl;
  cl.Parse(4, argv);
  EXPECT_EQ(Dump(cl, {L"-language", L"-autorun"}), "-language=[fi] -autorun=");

  KC::CommandLine none;
  none.Parse(0, nullptr);
  // A null vector counts as no arguments, even with a count of 3.
  none.Parse(3, nullptr);
  EXPECT_FALSE(none.HasOption(L"-language"));
}

TEST(CommandLineTest, ParsesWhatCommandLineToArgvGives) {
  KC::CommandLine cl;
  // The doubled backslash before the closing quote stands for one backslash, and the quote still
  // ends the argument. The quotes around -y are removed in the split, so it is parsed as an option
  // like the others.
  cl.Parse(plat::shell::CommandLineToArgv(
      LR"("C:\Program Files\App\app.exe" -installationsource "C:\My Files\\" -x -5 "-y" "")"));
  EXPECT_EQ(cl.GetValue(L"-installationsource", 0), LR"(C:\My Files\)");
  EXPECT_EQ(Dump(cl, {L"-x", L"-y"}), "-x=[-5] -y=[]");
  EXPECT_EQ(cl.GetValue(L"-y", 0, L"d"), L"");  // the empty argument is -y's value
  EXPECT_TRUE(cl.HasOption(L"-y"));
}

}  // namespace
