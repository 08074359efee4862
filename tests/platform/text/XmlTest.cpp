// The XML text escaper against python3's XML modules.

#include "platform/text/Xml.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/cp/CodePage.h"
#include "tests/support/Support.h"

namespace {

using plat::text::EscapeXml;
using plat::text::UnescapeXml;

// Per case (arguments: hex of the UTF-8 text, of its content form and of its
// attribute form): the content form as xml.sax.saxutils writes it with the
// two quotes added, and whether a parser reads the attribute form back
// unchanged.
const char* const kPeer = R"PY(
import sys, xml.etree.ElementTree as ET
from xml.sax.saxutils import escape
args = sys.argv[1:]
for i in range(0, len(args), 3):
    text, content, attribute = (bytes.fromhex(a).decode('utf-8') for a in args[i:i + 3])
    peer = escape(text, {'"': '&quot;', "'": '&apos;'})
    read = ET.fromstring('<a v="' + attribute + '">' + content + '</a>').get('v')
    print('same' if peer == content else 'differs: ' + peer.encode('utf-8').hex(),
          'read' if read == text else 'misread')
)PY";

TEST(XmlText, EscapesAsPythonDoesAndReadsBack) {
  const std::vector<std::wstring> kTexts = {
      L"",
      L"plain text",
      L"&<>\"'",
      L"&amp; is already a reference",
      L"x=\"1\" y='2' ]]> <!-- -->",
      L"tab\there, line\nfeed, carriage\rreturn, both\r\n",
      L"\u00c4rger \u20ac \U0001F600 caf\u00e9",
      L"<Name>Profile & Co</Name>",
  };
  std::vector<std::string> args;
  for (const auto& text : kTexts) {
    args.push_back(kc::test::Hex(plat::cp::Utf8(text)));
    args.push_back(kc::test::Hex(plat::cp::Utf8(EscapeXml(text))));
    args.push_back(kc::test::Hex(plat::cp::Utf8(EscapeXml(text, true))));
  }
  std::string out;
  ASSERT_EQ(kc::test::RunPython(kPeer, args, &out), 0) << out;
  std::vector<std::string> lines = kc::test::Lines(out);
  ASSERT_EQ(lines.size(), kTexts.size()) << out;
  for (size_t i = 0; i < kTexts.size(); ++i) {
    EXPECT_EQ(lines[i], "same read") << plat::cp::Utf8(kTexts[i]);
    EXPECT_EQ(UnescapeXml(EscapeXml(kTexts[i])), kTexts[i]) << plat::cp::Utf8(kTexts[i]);
  }
}

TEST(XmlText, ExactForms) {
  EXPECT_EQ(EscapeXml(L"&<>\"'"), L"&amp;&lt;&gt;&quot;&apos;");
  EXPECT_EQ(EscapeXml(L"&amp; \u00e4\t\r\n"), L"&amp;amp; \u00e4\t\r\n");
  EXPECT_EQ(EscapeXml(L"a\tb\nc\rd\"", true), L"a&#9;b&#10;c&#13;d&quot;");
  std::wstring out = L"<x>";
  plat::text::AppendXml(out, L"1 < 2");
  EXPECT_EQ(out, L"<x>1 &lt; 2");
  // The reader resolves the five entity references only.
  EXPECT_EQ(UnescapeXml(L"&amp;lt; &lt;&gt;&quot;&apos; &#65; &nbsp; &amp"),
            L"&lt; <>\"' &#65; &nbsp; &amp");
}

}  // namespace
