// The script-literal escaper against node, an independent JavaScript engine:
// each literal must read back, both as JavaScript and as JSON, to exactly
// the text it was made from, and must hold nothing that ends a script
// element or a line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/cp/CodePage.h"
#include "platform/text/Script.h"
#include "tests/support/Support.h"

namespace {

TEST(ScriptStringTest, EveryTextReadsBackUnchangedInNode) {
  const std::vector<std::wstring> texts = {
      L"",
      L"plain",
      L"quote \" backslash \\ apostrophe ' slash /",
      L"</script><script>alert(1)</script>",
      L"<!-- comment --> & &amp;",
      L"line\nfeed\rreturn\ttab\x0b\x0c\x01\x1f\x7f",
      L"separators \u2028 and \u2029",
      L"caf\u00e9 \u4e2d\u6587 \u0401",
      L"emoji \U0001F600 beyond the basic plane",
      L"\"; window.hacked = true; \"",
      L"${template} `backtick`",
      std::wstring(L"nul \0 inside", 12),
  };
  std::vector<std::string> args;
  for (const auto& text : texts) {
    const std::wstring literal = plat::text::ScriptString(text);
    for (const wchar_t* bad : {L"</", L"<!--", L"\n", L"\r", L"\u2028", L"\u2029", L"'"})
      EXPECT_EQ(std::wstring::npos, literal.find(bad)) << plat::cp::Utf8(literal);
    args.push_back(plat::cp::Utf8(literal));
  }
  // node prints, per literal, the code points that JavaScript and JSON read.
  std::string out;
  ASSERT_EQ(0, kc::test::Run(
                   "node -e " + kc::test::ShellQuote(R"(
for (const lit of process.argv.slice(1)) {
  const js = eval(lit), json = JSON.parse(lit);
  if (js !== json) { console.log('differ'); continue; }
  console.log(Array.from(js, c => c.codePointAt(0).toString(16)).join(' '));
}
)") + " --" +
                       [&] {
                         std::string quoted;
                         for (const auto& a : args) quoted += " " + kc::test::ShellQuote(a);
                         return quoted;
                       }(),
                   &out));
  const auto lines = kc::test::Lines(out);
  ASSERT_EQ(texts.size(), lines.size()) << out;
  for (size_t i = 0; i < texts.size(); ++i) {
    std::string expected;
    for (wchar_t c : texts[i]) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "%s%x", expected.empty() ? "" : " ", static_cast<unsigned>(c));
      expected += buf;
    }
    EXPECT_EQ(expected, lines[i]) << "text " << i;
  }
}

}  // namespace
