/*
 * Pins down the XML form of flash values and calls: the exact text written, what the reader makes
 * of odd or broken text, round trips through UTF-8 and Python, and assignment between threads and
 * within one value. Small builders make nested arrays and objects, and one sample value is shared
 * by several tests. Values are mostly compared by their written text, so the table of exact texts
 * underpins the other tests.
 */
#include "lib/XML/Flash.h"

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/cp/CodePage.h"
#include "tests/support/Support.h"

namespace {

using KC::CFlashCall;
using KC::CFlashValue;

class FlashTest : public kc::test::MachineTest {};

CFlashValue Array(std::vector<CFlashValue> items) {
  CFlashValue v(CFlashValue::Array);
  for (const auto& i : items) v.AddArrayItem(i);
  return v;
}

// GetProperty adds a missing name and returns a reference, so the assignment fills the new entry.
// A name given twice keeps its last value, and the order of the list does not matter because the
// map sorts by name.
CFlashValue Object(std::vector<std::pair<std::wstring, CFlashValue>> properties) {
  CFlashValue v(CFlashValue::Object);
  for (const auto& [name, value] : properties) v.GetProperty(name) = value;
  return v;
}

// A nested value with every kind, escapes and characters beyond ASCII.
CFlashValue Sample() {
  // A new name that sorts before apn would break the Python test, which expects the value of apn
  // as the first string in the text. A raw carriage return in a string would break the round
  // trips, since it comes back as a line feed.
  return Object({
      {L"apn", CFlashValue(L"  internet.example  ")},
      {L"specials", CFlashValue(L"&<>\"'&amp;]]>")},
      {L"unicode", CFlashValue(L"\u00e9\u20ac\U0001F600 \u4e2d")},
      {L"empty", CFlashValue(L"")},
      {L"min", CFlashValue(std::numeric_limits<int32_t>::min())},
      {L"max", CFlashValue(std::numeric_limits<int32_t>::max())},
      {L"yes", CFlashValue(true)},
      {L"no", CFlashValue(false)},
      {L"nothing", CFlashValue()},
      {L"noArray", CFlashValue(CFlashValue::Array)},
      {L"noObject", CFlashValue(CFlashValue::Object)},
      {L"networks",
       Array({Object({{L"name", CFlashValue(L"Op\u00e9rateur")}, {L"id", CFlashValue(24405)}}),
              Array({CFlashValue(1), Array({CFlashValue(L"deep")})}), CFlashValue()})},
  });
}

// ---------------------------------------------------------------------------
// Writing.

TEST_F(FlashTest, WritesTheExactText) {
  CFlashValue numberWithString(7);
  numberWithString.SetString(L"ignored");  // the kind decides what is written
  CFlashValue stringMadeBoolean(L"x");
  stringMadeBoolean.SetType(CFlashValue::Boolean);
  stringMadeBoolean.SetBool(true);
  CFlashValue unknownKind(L"x");
  unknownKind.SetType(static_cast<CFlashValue::Type>(9));
  CFlashValue asked(CFlashValue::Object);
  // Asking for a missing property is not a pure read: it adds the name with an undefined value,
  // and the entry then appears in the XML.
  asked.GetProperty(L"missing");

  // Names are escaped further than string content. Tab, line feed and carriage return in a
  // property id become the references 9, 10 and 13, since an XML reader turns raw ones in an
  // attribute into spaces; in string content tab and line feed are written as they are.
  struct Case {
    CFlashValue value;
    const wchar_t* text;
  } cases[] = {
      {CFlashValue(L"&<>\"'"), L"<string>&amp;&lt;&gt;&quot;&apos;</string>"},
      {CFlashValue(L""), L"<string></string>"},
      {CFlashValue(L"  a\tb  "), L"<string>  a\tb  </string>"},
      {CFlashValue(std::wstring(L"\u00e9")), L"<string>\u00e9</string>"},
      {CFlashValue(-12), L"<number>-12</number>"},
      {CFlashValue(0), L"<number>0</number>"},
      {CFlashValue(std::numeric_limits<int32_t>::min()), L"<number>-2147483648</number>"},
      {CFlashValue(true), L"<true/>"},
      {CFlashValue(false), L"<false/>"},
      {CFlashValue(), L"<undefined/>"},
      {CFlashValue(CFlashValue::Undefined), L"<undefined/>"},
      {unknownKind, L"<undefined/>"},
      {CFlashValue(CFlashValue::String), L"<string></string>"},
      {CFlashValue(CFlashValue::Number), L"<number>0</number>"},
      {CFlashValue(CFlashValue::Boolean), L"<false/>"},
      {CFlashValue(CFlashValue::Array), L"<array></array>"},
      {CFlashValue(CFlashValue::Object), L"<object></object>"},
      {Array({CFlashValue(L"a"), CFlashValue(2)}),
       L"<array><property id=\"0\"><string>a</string></property>"
       L"<property id=\"1\"><number>2</number></property></array>"},
      {Object({{L"b", CFlashValue(1)}, {L"a", CFlashValue(2)}, {L"B", CFlashValue(3)}}),
       L"<object><property id=\"B\"><number>3</number></property>"
       L"<property id=\"a\"><number>2</number></property>"
       L"<property id=\"b\"><number>1</number></property></object>"},
      {asked, L"<object><property id=\"missing\"><undefined/></property></object>"},
      {numberWithString, L"<number>7</number>"},
      {stringMadeBoolean, L"<true/>"},
      // A name that is no plain identifier is escaped, never written raw.
      {Object({{L"a\"b<&'>", CFlashValue(true)}}),
       L"<object><property id=\"a&quot;b&lt;&amp;&apos;&gt;\"><true/></property></object>"},
      {Object({{L"t\tn\nr\r", CFlashValue(L"t\tn\n")}}),
       L"<object><property id=\"t&#9;n&#10;r&#13;\"><string>t\tn\n</string></property></object>"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value.GetXML(), c.text);
}

TEST_F(FlashTest, ConstructorsMakeTheirKind) {
  // A wide literal is a pointer, and C++ prefers the built-in conversion from pointer to bool over
  // building a std::wstring. Without a constructor that takes the pointer itself, the text would
  // become a Boolean.
  EXPECT_EQ(CFlashValue(L"text").GetType(), CFlashValue::String);  // not a Boolean
  // A null pointer gives an empty string; handing it on to std::wstring would be undefined
  // behaviour.
  EXPECT_EQ(CFlashValue(static_cast<const wchar_t*>(nullptr)).GetString(), L"");
  EXPECT_EQ(CFlashValue(true).GetType(), CFlashValue::Boolean);
  EXPECT_EQ(CFlashValue(5).GetType(), CFlashValue::Number);
  EXPECT_EQ(CFlashValue(CFlashValue::Array).GetType(), CFlashValue::Array);
  // This form compiles only as long as the constructor that takes a kind is not explicit.
  CFlashValue copyInitialised = CFlashValue::Object;
  EXPECT_EQ(copyInitialised.GetType(), CFlashValue::Object);
  CFlashValue::PropertyMap map;
  map[L"x"] = CFlashValue(1);
  CFlashValue object(map);
  EXPECT_EQ(object.GetType(), CFlashValue::Object);
  EXPECT_EQ(object.GetProperties().at(L"x").GetNumber(), 1);
  // Readers give the slots whatever the kind.
  CFlashValue d;
  EXPECT_EQ(d.GetNumber(), 0);
  EXPECT_FALSE(d.GetBool());
  EXPECT_EQ(d.GetString(), L"");
  EXPECT_TRUE(d.GetArray().empty());
  EXPECT_TRUE(d.GetProperties().empty());
}

TEST_F(FlashTest, PropertiesAreInUtf16Order) {
  // U+10000 is D800 DC00 in UTF-16 and so sorts before U+E000 and U+FF00,
  // although its code point is larger.
  CFlashValue v = Object({{L"\uFF00", CFlashValue(1)},
                          {L"\U00010000", CFlashValue(2)},
                          {L"\uE000", CFlashValue(3)},
                          {L"z", CFlashValue(4)},
                          {L"", CFlashValue(5)},
                          {L"zz", CFlashValue(6)}});
  // Each number stands for one name, so the list shows the order of the map: empty, z, zz,
  // U+10000, U+E000, U+FF00. Where wchar_t has 32 bits, a plain comparison of the strings would
  // put U+10000 last and give 5, 4, 6, 3, 1, 2.
  std::vector<int32_t> order;
  for (const auto& [name, value] : v.GetProperties()) order.push_back(value.GetNumber());
  EXPECT_EQ(order, (std::vector<int32_t>{5, 4, 6, 2, 3, 1}));
}

TEST_F(FlashTest, WritesACall) {
  CFlashCall call(L"Sample");
  EXPECT_TRUE(call.AddArgument(CFlashValue(L"ab<c")));
  EXPECT_TRUE(call.AddArgument(CFlashValue(5)));
  EXPECT_EQ(call.GetXML(),
            L"<invoke name=\"Sample\" returntype=\"xml\"><arguments><string>ab&lt;c</string>"
            L"<number>5</number></arguments></invoke>");
  EXPECT_EQ(CFlashCall(L"GetGlobalInfo").GetXML(),
            L"<invoke name=\"GetGlobalInfo\" returntype=\"xml\"><arguments></arguments></invoke>");
  EXPECT_EQ(CFlashCall(L"a\"b").GetXML(),
            L"<invoke name=\"a&quot;b\" returntype=\"xml\"><arguments></arguments></invoke>");
  EXPECT_EQ(call.GetArgumentCount(), 2u);
  EXPECT_EQ(call.GetArgument(1).GetNumber(), 5);
  EXPECT_EQ(call.GetArgument(2).GetType(), CFlashValue::Undefined);
  EXPECT_EQ(call.GetArgument(1000).GetType(), CFlashValue::Undefined);
}

// ---------------------------------------------------------------------------
// Reading.

TEST_F(FlashTest, ReadsValues) {
  const int32_t kMax = std::numeric_limits<int32_t>::max();
  const int32_t kMin = std::numeric_limits<int32_t>::min();
  // Each text is read into a value and the value is written again. Numbers take leading blanks,
  // one optional sign and then digits up to the first other character: blanks followed by -7x give
  // -7, 3.9 gives 3, and 0x10 gives 0 because x ends the digits. Having no digit right after the
  // sign gives 0, as in --5.
  struct Case {
    const wchar_t* text;
    // Kind names are matched with their case, so String with a capital reads as undefined; so does
    // a comment, bare text or CDATA in the place of a value. Blank content is kept when it is all
    // a string holds, but two blanks with a comment between them are dropped and leave an empty
    // string.
    const wchar_t* expected;  // the value's text after reading
  } cases[] = {
      {L"<number>12abc</number>", L"<number>12</number>"},
      {L"<number>abc</number>", L"<number>0</number>"},
      {L"<number></number>", L"<number>0</number>"},
      {L"<number/>", L"<number>0</number>"},
      {L"<number> \t\n-7x</number>", L"<number>-7</number>"},
      {L"<number>+5</number>", L"<number>5</number>"},
      {L"<number>- 5</number>", L"<number>0</number>"},
      {L"<number>--5</number>", L"<number>0</number>"},
      {L"<number>3.9</number>", L"<number>3</number>"},
      {L"<number>0x10</number>", L"<number>0</number>"},
      {L"<number>007</number>", L"<number>7</number>"},
      {L"<number>2147483647</number>", L"<number>2147483647</number>"},
      {L"<number>-2147483648</number>", L"<number>-2147483648</number>"},
      // Beyond the 32-bit range the value saturates.
      {L"<number>2147483648</number>", L"<number>2147483647</number>"},
      {L"<number>-2147483649</number>", L"<number>-2147483648</number>"},
      {L"<number>1000000000000000000000000000000</number>", L"<number>2147483647</number>"},
      {L"<number>-1000000000000000000000000000000</number>", L"<number>-2147483648</number>"},
      {L"<number>99999999999999999999999999999999999999999999999999</number>",
       L"<number>2147483647</number>"},
      {L"<number><!--c-->4<![CDATA[2]]></number>", L"<number>42</number>"},
      {L"<true/>", L"<true/>"},
      {L"<true>ignored</true>", L"<true/>"},
      {L"<false/>", L"<false/>"},
      {L"<string/>", L"<string></string>"},
      {L"<string></string>", L"<string></string>"},
      {L"<string>&amp;&lt;&gt;&quot;&apos;</string>",
       L"<string>&amp;&lt;&gt;&quot;&apos;</string>"},
      {L"<string>&#65;&#x20AC;</string>", L"<string>A\u20ac</string>"},
      {L"<string>a<![CDATA[<b>]]>c</string>", L"<string>a&lt;b&gt;c</string>"},
      {L"<string>a<b>x</b>c</string>", L"<string>axc</string>"},
      // Blanks survive, also a string of nothing but blanks.
      {L"<string>  a  </string>", L"<string>  a  </string>"},
      {L"<string> </string>", L"<string> </string>"},
      {L"<string>\t\n </string>", L"<string>\t\n </string>"},
      {L"<string> <!--c--> </string>", L"<string></string>"},
      {L"<undefined/>", L"<undefined/>"},
      {L"<String>x</String>", L"<undefined/>"},
      {L"<foo/>", L"<undefined/>"},
      {L"<!--c-->", L"<undefined/>"},
      {L"text", L"<undefined/>"},
      {L"<?number 5?>", L"<undefined/>"},
      {L"<![CDATA[<true/>]]>", L"<undefined/>"},
      // Array ids are not read; other children are skipped; each property
      // adds all its values.
      {L"<array><property id=\"7\"><number>1</number></property><junk/>text"
       L"<property><true/><false/></property><property/></array>",
       L"<array><property id=\"0\"><number>1</number></property>"
       L"<property id=\"1\"><true/></property><property id=\"2\"><false/></property></array>"},
      {L"<array/>", L"<array></array>"},
      // In an object the last child of a property wins, a property without
      // children adds nothing, a later property replaces an earlier one.
      {L"<object><property id=\"a\"><number>1</number><number>2</number></property>"
       L"<property id=\"b\"></property><property id=\"c\"><number>1</number><!--x--></property>"
       L"<property id=\"d\"><true/></property><property id=\"d\"><false/></property>"
       L"<junk id=\"e\"><true/></junk></object>",
       L"<object><property id=\"a\"><number>2</number></property>"
       L"<property id=\"c\"><undefined/></property><property "
       L"id=\"d\"><false/></property></object>"},
      {L"<object><property><true/></property></object>",
       L"<object><property id=\"\"><true/></property></object>"},
      {L"<object/>", L"<object></object>"},
      {L"<object><property id=\"a\"> </property></object>", L"<object></object>"},
      {L"<array><property id=\"0\">\n</property></array>", L"<array></array>"},
      // Indented text reads like compact text.
      {L"<object>\n  <property id=\"x\">\n    <array>\n      <property id=\"0\">\n"
       L"        <number>1</number>\n      </property>\n    </array>\n  </property>\n</object>",
       L"<object><property id=\"x\"><array><property id=\"0\"><number>1</number></property>"
       L"</array></property></object>"},
  };
  for (const auto& c : cases) {
    // The value starts as a string so that a reading which reports success but stores nothing
    // would show, also where the expected result is undefined.
    CFlashValue v(L"before");
    EXPECT_TRUE(CFlashCall::ParseValueXML(c.text, v)) << c.text;
    EXPECT_EQ(v.GetXML(), c.expected) << c.text;
  }
  CFlashValue v;
  ASSERT_TRUE(CFlashCall::ParseValueXML(L"<number>1e30</number>", v));
  EXPECT_EQ(v.GetNumber(), 1);
  ASSERT_TRUE(CFlashCall::ParseValueXML(L"<number>-99999999999</number>", v));
  EXPECT_EQ(v.GetNumber(), kMin);
  ASSERT_TRUE(CFlashCall::ParseValueXML(L"<number>99999999999</number>", v));
  EXPECT_EQ(v.GetNumber(), kMax);
}

TEST_F(FlashTest, ReadsCalls) {
  // The result tells whether at least one argument was read: an invoke without a name returns true
  // with one argument, and one with an empty arguments element returns false but keeps its name. A
  // text that lacks the last closing tag leaves even the name empty. A comment between two
  // arguments takes a place of its own as an undefined value, which moves the later ones up by one
  // index.
  struct Case {
    const wchar_t* text;
    bool result;
    const wchar_t* name;
    std::vector<std::wstring> arguments;  // their texts
  } cases[] = {
      {L"<invoke name=\"Sample\" returntype=\"xml\"><arguments><string>ab&lt;c</string>"
       L"<number>5</number></arguments></invoke>",
       true,
       L"Sample",
       {L"<string>ab&lt;c</string>", L"<number>5</number>"}},
      {L"<invoke name=\"E\"><arguments><true/><!-- note --><false/></arguments></invoke>",
       true,
       L"E",
       {L"<true/>", L"<undefined/>", L"<false/>"}},
      // No arguments: false, and the name is set all the same.
      {L"<invoke name=\"GetGlobalInfo\" returntype=\"xml\"><arguments></arguments></invoke>",
       false,
       L"GetGlobalInfo",
       {}},
      {L"<invoke name=\"GetGlobalInfo\" returntype=\"xml\"><arguments/></invoke>",
       false,
       L"GetGlobalInfo",
       {}},
      {L"<invoke name=\"NoArgs\" returntype=\"xml\"></invoke>", false, L"NoArgs", {}},
      {L"<invoke name=\"Blank\"><arguments>\r\n  </arguments></invoke>", false, L"Blank", {}},
      {L"<call name=\"X\"><arguments><true/></arguments></call>", false, L"", {}},
      {L"<Invoke name=\"X\"><arguments><true/></arguments></Invoke>", false, L"", {}},
      {L"<invoke name=\"X\"><Arguments><true/></Arguments></invoke>", false, L"X", {}},
      {L"<invoke><arguments><true/></arguments></invoke>", true, L"", {L"<true/>"}},
      {L"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<!--x--><invoke name=\"a&amp;b\">\r\n"
       L"  <arguments>\r\n    <number>1</number>\r\n  </arguments>\r\n</invoke>",
       true,
       L"a&b",
       {L"<number>1</number>"}},
      {L"<invoke name=\"X\"><arguments><true/></arguments>", false, L"", {}},
      {L"", false, L"", {}},
  };
  for (const auto& c : cases) {
    CFlashCall call;
    EXPECT_EQ(call.LoadXMLFromString(c.text), c.result) << c.text;
    EXPECT_EQ(call.Name, c.name) << c.text;
    std::vector<std::wstring> texts;
    for (const auto& a : call.Arguments) texts.push_back(a.GetXML());
    EXPECT_EQ(texts, c.arguments) << c.text;
    // The call keeps only the name and the values.
    EXPECT_TRUE(call.GetDocumentNode().IsEmpty()) << c.text;
  }
}

TEST_F(FlashTest, ParseValueFailureLeavesTheValue) {
  // The fourth text would balance if it were put between the tags of a call, yet it is no value of
  // its own.
  const wchar_t* refused[] = {
      L"",
      L"<true>",
      L"<string>&foo;</string>",
      L"</arguments></invoke><invoke><arguments><true/>",
      L"<string>a</string><!DOCTYPE x>",
      L"<number>1</number",
  };
  for (const wchar_t* text : refused) {
    CFlashValue v(L"kept");
    EXPECT_FALSE(CFlashCall::ParseValueXML(text, v)) << text;
    EXPECT_EQ(v.GetXML(), L"<string>kept</string>") << text;
  }
  // Several values: the first is taken.
  CFlashValue v;
  ASSERT_TRUE(CFlashCall::ParseValueXML(L"<false/><true/>", v));
  EXPECT_EQ(v.GetXML(), L"<false/>");
}

// ---------------------------------------------------------------------------
// Round trips and an independent reader.

TEST_F(FlashTest, NestedValuesRoundTripOverUtf8) {
  std::vector<CFlashValue> values = {
      Sample(),
      Array({Sample(), Sample()}),
      CFlashValue(L"\r\n"),
      CFlashValue(L"a\tb"),
      CFlashValue(L" "),
      CFlashValue(L"\t \n"),
      Array({CFlashValue(L" "), CFlashValue(L"")}),
      Object({{L"a\"b<&'>", Sample()},
              {L"\u00e9", CFlashValue(L"x")},
              {L" t\tn\nr\r ", CFlashValue(1)}}),
  };
  for (const auto& value : values) {
    std::wstring text = value.GetXML();
    // Over the wire as UTF-8.
    std::wstring received = plat::cp::Wide(plat::cp::Utf8(text));
    CFlashValue back;
    ASSERT_TRUE(CFlashCall::ParseValueXML(received, back)) << text;
    // Only the string made of CR and LF has a raw carriage return in its text. The property name
    // with one is written as a character reference, so its text has none and has to come back
    // unchanged.
    if (text.find(L'\r') == std::wstring::npos) {
      EXPECT_EQ(back.GetXML(), text);
    } else {
      // XML reads every line end as LF.
      EXPECT_EQ(back.GetString(), L"\n");
    }
  }
  // The name goes into an attribute as character references, so its CR comes back exactly, unlike
  // a raw CR in string content.
  CFlashCall call(L"Event \"\t\r\n<&>");
  call.AddArgument(CFlashValue(L"Type"));
  call.AddArgument(Sample());
  CFlashCall back;
  ASSERT_TRUE(back.LoadXMLFromString(plat::cp::Wide(plat::cp::Utf8(call.GetXML()))));
  EXPECT_EQ(back.Name, L"Event \"\t\r\n<&>");
  EXPECT_EQ(back.GetXML(), call.GetXML());
  // The two texts could agree even if the writer spoiled both in the same way, so some strings are
  // also compared directly with their source.
  EXPECT_EQ(back.GetArgument(1).GetProperty(L"apn").GetString(), L"  internet.example  ");
  EXPECT_EQ(back.GetArgument(1).GetProperty(L"specials").GetString(), L"&<>\"'&amp;]]>");
}

TEST_F(FlashTest, PythonReadsWhatWeWrite) {
  // Each text with the string python should find in its first <string>
  // element (or "-" when there is none).
  std::vector<std::pair<std::wstring, std::wstring>> texts;
  const wchar_t* strings[] = {L"&<>\"'",  L"",        L"]]>",   L"\u00e9\u20ac\U0001F600",
                              L"a&amp;b", L"--><!--", L"<?x?>", L"\ttab"};
  for (const wchar_t* s : strings) texts.emplace_back(CFlashValue(s).GetXML(), s);
  // The same string is used in the call name, as an argument and as a property name and value. The
  // argument comes first in the text, so it is the string element that Python finds.
  for (const wchar_t* s : strings) {
    CFlashCall call(std::wstring(L"N") + s);
    call.AddArgument(CFlashValue(s));
    call.AddArgument(Object({{s, CFlashValue(s)}}));
    texts.emplace_back(call.GetXML(), s);
  }
  texts.emplace_back(Sample().GetXML(), L"  internet.example  ");
  texts.emplace_back(Array({Sample()}).GetXML(), L"  internet.example  ");
  texts.emplace_back(CFlashValue(-12).GetXML(), L"-");
  texts.emplace_back(CFlashValue().GetXML(), L"-");
  texts.emplace_back(CFlashValue(CFlashValue::Object).GetXML(), L"-");

  kc::test::TempFolder folder;
  std::vector<std::string> args;
  // The files have no XML declaration, so the parser takes them as UTF-8, the default. The paths
  // are passed in the order of the texts, so line i of the output belongs to text i.
  for (size_t i = 0; i < texts.size(); ++i) {
    std::string path = folder / ("t" + std::to_string(i) + ".xml");
    kc::test::WriteBytes(path, plat::cp::Utf8(texts[i].first));
    args.push_back(path);
  }
  std::string out;
  // The root is checked apart because the search looks only below it. ElementTree gives None as
  // the text of an empty element, which counts as an empty string here. The result goes out as hex
  // so that tabs and characters beyond ASCII cannot be changed on the way or be taken for line
  // ends.
  ASSERT_EQ(kc::test::RunPython(
                "import sys, xml.etree.ElementTree as ET\n"
                "for p in sys.argv[1:]:\n"
                "    root = ET.parse(p).getroot()\n"
                "    s = root if root.tag == 'string' else root.find('.//string')\n"
                "    t = '-' if s is None else (s.text or '')\n"
                "    sys.stdout.buffer.write((t.encode('utf-8').hex() + '\\n').encode())\n",
                args, &out),
            0)
      << out;
  std::vector<std::string> lines;
  size_t pos = 0;
  // The split relies on the script ending each line with a line feed. An empty string arrives as
  // an empty line and still counts.
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    lines.push_back(out.substr(pos, nl - pos));
    pos = nl + 1;
  }
  ASSERT_EQ(lines.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    std::string hex;
    // Bytes are taken as unsigned char so that those above 127 give an index from 0 to 15: U+00E9,
    // in UTF-8 the bytes C3 and A9, becomes c3a9.
    for (unsigned char c : plat::cp::Utf8(texts[i].second)) {
      static const char* digits = "0123456789abcdef";
      hex += digits[c >> 4];
      hex += digits[c & 15];
    }
    EXPECT_EQ(lines[i], hex) << plat::cp::Utf8(texts[i].first);
  }
}

// ---------------------------------------------------------------------------
// Hostile input.

TEST_F(FlashTest, HostileTextsAreRefusedCleanly) {
  auto deepArrays = [](int depth) {
    std::wstring s;
    for (int i = 0; i < depth; ++i) s += L"<array><property id=\"0\">";
    s += L"<true/>";
    for (int i = 0; i < depth; ++i) s += L"</property></array>";
    return s;
  };
  CFlashValue v;
  EXPECT_TRUE(CFlashCall::ParseValueXML(deepArrays(100), v));
  // Each level opens an array and a property, so depth 100 means 200 open elements. The reader has
  // a nesting limit somewhere between the two depths; recursion without one could use up the
  // stack.
  EXPECT_FALSE(CFlashCall::ParseValueXML(deepArrays(100000), v));

  // Entities are refused whether they are declared in a DOCTYPE or not at all. The reference with
  // number 1 names a character that XML 1.0 does not allow.
  const wchar_t* calls[] = {
      L"<!DOCTYPE invoke [<!ENTITY e \"x\">]><invoke name=\"A\"><arguments><string>&e;"
      L"</string></arguments></invoke>",
      L"<!DOCTYPE invoke [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><invoke name=\"A\">"
      L"<arguments><string>&e;</string></arguments></invoke>",
      L"<invoke name=\"A\"><arguments><string>&e;</string></arguments></invoke>",
      L"<invoke name=\"A\"><arguments><string>&#1;</string></arguments></invoke>",
      L"<invoke name=\"A\"><arguments><string>x</string></arguments></invoke><invoke/>",
      L"<invoke name=\"A\"><arguments><number>5</number></arguments></invoke>trailing",
  };
  for (const wchar_t* text : calls) {
    CFlashCall call;
    EXPECT_FALSE(call.LoadXMLFromString(text)) << text;
    EXPECT_TRUE(call.Arguments.empty()) << text;
  }

  // Every proper prefix of a call is refused.
  CFlashCall full(L"Event");
  full.AddArgument(Sample());
  std::wstring text = full.GetXML();
  // The bound leaves out the complete text, which would be accepted. The longest prefix lacks only
  // the last character, and its root element is still not closed.
  for (size_t n = 0; n < text.size(); ++n) {
    CFlashCall call;
    EXPECT_FALSE(call.LoadXMLFromString(text.substr(0, n))) << n;
  }
}

// Random damage to a call text never crashes the reader (run under the
// sanitizers), and whatever it reads can be written again.
TEST_F(FlashTest, DamagedTextsNeverCrash) {
  CFlashCall full(L"Event");
  full.AddArgument(CFlashValue(L"x"));
  full.AddArgument(Sample());
  const std::wstring text = full.GetXML();
  const wchar_t alphabet[] = L"<>/&;#x\"'=!-[]?a \u00e9\U0001F600";
  // The seed is fixed and the output of mt19937 is set by the C++ standard, so a failing round can
  // be repeated.
  std::mt19937 random(20120203);
  int read = 0;
  for (int round = 0; round < 3000; ++round) {
    std::wstring damaged = text;
    int edits = 1 + static_cast<int>(random() % 4);
    for (int e = 0; e < edits; ++e) {
      size_t at = random() % damaged.size();
      // The array also holds the terminating zero, and the minus 1 keeps it out of the choice.
      wchar_t c = alphabet[random() % (sizeof alphabet / sizeof alphabet[0] - 1)];
      switch (random() % 3) {
        case 0:
          damaged[at] = c;
          break;
        case 1:
          damaged.insert(damaged.begin() + static_cast<ptrdiff_t>(at), c);
          break;
        default:
          damaged.erase(at, 1 + random() % 8);
          break;
      }
      // The next edit takes a remainder by the length, so an emptied text gets one character back.
      if (damaged.empty()) damaged = L"<";
    }
    CFlashCall call;
    // A refused text is a valid outcome. An accepted one has at least one argument, so its
    // rewritten form has to be accepted too.
    if (call.LoadXMLFromString(damaged)) {
      ++read;
      CFlashCall again;
      EXPECT_TRUE(again.LoadXMLFromString(call.GetXML())) << plat::cp::Utf8(damaged);
    }
  }
  EXPECT_GT(read, 0);  // some damage leaves a readable call
}

// ---------------------------------------------------------------------------
// Locks.

TEST_F(FlashTest, AssignmentAcrossThreadsNeverDeadlocks) {
  CFlashValue a = Object({{L"v", CFlashValue(L"a")}, {L"n", Array({CFlashValue(1)})}});
  CFlashValue b = Array({CFlashValue(L"b"), Object({{L"x", CFlashValue(2)}})});
  const std::wstring textA = a.GetXML();
  const std::wstring textB = b.GetXML();
  constexpr int kRounds = 20000;
  // The threads assign in opposite directions. If each locked its target first and then its
  // source, one could hold a while waiting for b and the other the reverse, and the joins would
  // never return.
  std::thread one([&] {
    for (int i = 0; i < kRounds; ++i) a = b;
  });
  std::thread two([&] {
    for (int i = 0; i < kRounds; ++i) b = a;
  });
  std::thread reader([&] {
    for (int i = 0; i < kRounds / 10; ++i) {
      std::wstring t = a.GetXML();
      EXPECT_TRUE(t == textA || t == textB);
    }
  });
  one.join();
  two.join();
  reader.join();
  // Each assignment was whole: both hold one of the two original values.
  EXPECT_TRUE(a.GetXML() == textA || a.GetXML() == textB);
  EXPECT_TRUE(b.GetXML() == textA || b.GetXML() == textB);
  // The last assignment to take effect makes both values equal and nothing follows it. This needs
  // source and target to stay fixed together for the whole assignment: if each thread copied its
  // source first and stored it later, a and b could swap their values and end up different.
  EXPECT_EQ(a.GetXML(), b.GetXML());
}

TEST_F(FlashTest, AssigningWithinOneValueIsSafe) {
  CFlashValue v = Sample();
  const std::wstring before = v.GetXML();
  const CFlashValue& self = v;
  v = self;  // nothing happens, no deadlock
  EXPECT_EQ(v.GetXML(), before);

  // A value takes one of its own parts ...
  CFlashValue tree = Object({{L"child", Object({{L"leaf", CFlashValue(7)}})}});
  // The source lives inside the target, so replacing the properties of tree destroys it. The
  // assignment has to take its copy before it lets go of the old content.
  tree = tree.GetProperty(L"child");
  EXPECT_EQ(tree.GetXML(), L"<object><property id=\"leaf\"><number>7</number></property></object>");
  // ... a part takes the whole value (asking for the part added it first),
  // and a value is appended to itself.
  tree.GetProperty(L"copy") = tree;
  EXPECT_EQ(tree.GetXML(),
            L"<object><property id=\"copy\"><object><property id=\"copy\"><undefined/>"
            L"</property><property id=\"leaf\"><number>7</number></property></object>"
            L"</property><property id=\"leaf\"><number>7</number></property></object>");
  CFlashValue list = Array({CFlashValue(1)});
  // The new item is the list as it was before the call, with one element, so the result has two
  // items and does not contain itself.
  list.AddArrayItem(list);
  EXPECT_EQ(list.GetXML(),
            L"<array><property id=\"0\"><number>1</number></property><property id=\"1\"><array>"
            L"<property id=\"0\"><number>1</number></property></array></property></array>");
}

}  // namespace
