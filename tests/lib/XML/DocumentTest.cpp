/*
 * Checks an XML reader by feeding it texts and files and comparing the resulting tree, parse error
 * and log entries with expected values. A text goes into a DocumentBase, its document node is the
 * way into the tree, and Node and NodeEnum walk it from there. Log entries count as part of the
 * behaviour, so a LogCapture is opened just before the calls whose entries are to be counted.
 * Parse errors are read back from the holder after the failed load. Two tests compare the reader's
 * verdict with that of the xmllint program, which must be installed for them to pass.
 */
#include "lib/XML/Document.h"

#include <string>
#include <vector>

#include "platform/cp/CodePage.h"
#include "tests/support/Support.h"

namespace {

using KC::Logging::Severity;
using KC::XML::DocumentBase;
using KC::XML::Node;
using KC::XML::NodeEnum;
namespace ParseCode = KC::XML::ParseCode;

// The test framework builds a new fixture for each test, so m_doc starts without a document every
// time. Within one test it is reused, and each load replaces the document of the load before.
class XmlDocumentTest : public kc::test::MachineTest {
 protected:
  // The root element of a parsed text.
  Node Root(const std::wstring& text) {
    // A fatal ASSERT needs a function returning void, so a failed load is only recorded here. The
    // document node is then empty, no children are collected, and the caller gets the empty node.
    EXPECT_TRUE(m_doc.LoadXMLFromString(text)) << text;
    std::vector<Node> children;
    m_doc.GetDocumentNode().GetChildNodes(children);
    // Comments and processing instructions outside the root are children of the document node too,
    // so the first child need not be the root.
    for (const auto& n : children)
      if (n.IsElement()) return n;
    return Node();
  }
  // Names of the children of a node, in order.
  static std::vector<std::wstring> ChildNames(const Node& node) {
    std::vector<Node> children;
    node.GetChildNodes(children);
    std::vector<std::wstring> names;
    for (const auto& c : children) names.push_back(c.GetName());
    return names;
  }
  // Root() loads into this holder, so calling it again replaces the document. Nodes handed out
  // earlier stay usable, because a node keeps its own document alive.
  DocumentBase m_doc;
};

// ---------------------------------------------------------------------------
// Walking a parsed tree.

TEST_F(XmlDocumentTest, FindsChildrenByLocalNameExactly) {
  // The match is on the local name and is case-sensitive: "Vars" finds ns:Vars but neither vars
  // nor VARS. It must be the whole name, so Var is passed over, and it must be an element, so a
  // comment, a processing instruction or text that says Vars does not match.
  struct Case {
    const wchar_t* text;
    const wchar_t* wanted;
    bool found;
    const wchar_t* name;  // the full name of the node found
  } cases[] = {
      {L"<Config><Vars/></Config>", L"Vars", true, L"Vars"},
      {L"<Config xmlns:ns=\"urn:x\"><ns:Vars/></Config>", L"Vars", true, L"ns:Vars"},
      {L"<Config><vars/></Config>", L"Vars", false, L""},
      {L"<Config><VARS/></Config>", L"Vars", false, L""},
      {L"<Config><Var/><Vars/></Config>", L"Vars", true, L"Vars"},
      {L"<Config><!--Vars--><?Vars x?><Vars/></Config>", L"Vars", true, L"Vars"},
      {L"<Config>Vars</Config>", L"Vars", false, L""},
  };
  for (const auto& c : cases) {
    // Opened before the parse, so the count below covers the load and the search as well as
    // GetName. A zero for the found cases shows that all three are silent.
    kc::test::LogCapture log;
    Node root = Root(c.text);
    Node found;
    EXPECT_EQ(root.GetChildNode(c.wanted, found), c.found) << c.text;
    EXPECT_EQ(found.GetName(), c.found ? std::wstring(c.name) : std::wstring()) << c.text;
    // Not finding is not a failure of the search.
    size_t expected = c.found ? 0u : 1u;  // GetName of the empty node
    EXPECT_EQ(log.Entries().size(), expected) << c.text;
  }
}

TEST_F(XmlDocumentTest, FullNameSearchSeesPrefixesAndNodeNames) {
  Node root = Root(L"<r xmlns:p=\"u\"><p:x/><x/><!--c--></r>");
  Node n;
  // The third argument chooses what is compared: false takes the full node name, true the local
  // name. The first child, p:x, is therefore skipped here, and the unprefixed x after it is found.
  ASSERT_TRUE(root.FindChildNode(L"x", n, false));
  EXPECT_EQ(n.GetName(), L"x");
  ASSERT_TRUE(root.FindChildNode(L"p:x", n, false));
  EXPECT_EQ(n.GetName(), L"p:x");
  // With full names, nodes that are not elements can be found by their fixed DOM names, which a
  // search for elements alone would miss.
  ASSERT_TRUE(root.FindChildNode(L"#comment", n, false));
  EXPECT_FALSE(n.IsElement());
  EXPECT_FALSE(root.FindChildNode(L"p:x", n, true));  // a local name has no prefix
}

TEST_F(XmlDocumentTest, ReadsAttributesAndLogsAsTheWrapperDoes) {
  // There are two ways to fail, and they log differently. An element without attributes gives
  // "get_length() failed" as an error; one that has attributes, but not the wanted one, gives an
  // Info entry. Names are compared in full and by case, so x does not find p:x, nor X find x. Tabs
  // and line breaks inside a value come back as blanks.
  struct Case {
    const wchar_t* text;
    const wchar_t* name;
    bool found;
    const wchar_t* value;
    const wchar_t* logged;  // the one entry written, or null
    Severity severity;
  } cases[] = {
      {L"<a x=\"1\"/>", L"x", true, L"1", nullptr, Severity::Info},
      {L"<a x=\"\"/>", L"x", true, L"", nullptr, Severity::Info},
      {L"<a/>", L"x", false, L"", L"get_length() failed", Severity::Error},
      {L"<a>text</a>", L"x", false, L"", L"get_length() failed", Severity::Error},
      {L"<a x=\"1\"/>", L"X", false, L"", L"Could not retrieve attribute value", Severity::Info},
      {L"<a x=\"1\"/>", L"y", false, L"", L"Could not retrieve attribute value", Severity::Info},
      {L"<a xmlns:p=\"u\" p:x=\"2\" x=\"1\"/>", L"p:x", true, L"2", nullptr, Severity::Info},
      {L"<a xmlns:p=\"u\" p:x=\"2\"/>", L"x", false, L"", L"Could not retrieve attribute value",
       Severity::Info},
      {L"<a x='&lt;&#x41;&quot;'/>", L"x", true, L"<A\"", nullptr, Severity::Info},
      {L"<a x=\"a\tb\nc\"/>", L"x", true, L"a b c", nullptr, Severity::Info},
  };
  for (const auto& c : cases) {
    Node root = Root(c.text);
    // Opened after the parse, so only the two reads below are counted.
    kc::test::LogCapture log;
    std::wstring value = L"unchanged";
    EXPECT_EQ(root.GetAttributeValue(c.name, value), c.found) << c.text;
    if (c.found) {
      EXPECT_EQ(value, c.value) << c.text;
    }
    // The overload that returns the value gives an empty string for a missing attribute. It cannot
    // tell x="" from no x at all; only the bool of the other overload can.
    EXPECT_EQ(root.GetAttributeValue(c.name), c.value) << c.text;
    auto entries = log.Entries();
    if (!c.logged) {
      EXPECT_TRUE(entries.empty()) << c.text;
      continue;
    }
    ASSERT_EQ(entries.size(), 2u) << c.text;  // one per call
    EXPECT_EQ(entries[0].description, c.logged);
    EXPECT_EQ(entries[0].severity, c.severity);
    EXPECT_EQ(entries[0].module, L"Core");
    EXPECT_EQ(entries[0].type, KC::Logging::Type::Trace);
    // The location is compared as literal text, so a change to the logged function or file name
    // breaks this test even if reading still works.
    EXPECT_EQ(entries[0].location.Function, L"KC::XML::Node::GetAttributeValue");
    EXPECT_EQ(entries[0].location.Filename, L"..\\..\\XML\\XML");
  }
}

TEST_F(XmlDocumentTest, TextConcatenatesDescendantsAndKeepsBlanks) {
  // Text is joined in document order, and comments and processing instructions inside an element
  // add nothing. In the second case " x ", "y", " <z> " and " w " join to " x y <z>  w ", with two
  // blanks before the w. Blanks survive next to other characters or inside CDATA, while a run of
  // white space between tags vanishes.
  struct Case {
    const wchar_t* text;
    const wchar_t* expected;
  } cases[] = {
      {L"<a>  ab  </a>", L"  ab  "},
      {L"<a> x <b>y<![CDATA[ <z> ]]></b><!--c--><?p q?> w </a>", L" x y <z>  w "},
      {L"<a><b><c>1</c></b><d>2</d>3</a>", L"123"},
      {L"<a>&amp;&lt;&gt;&quot;&apos;&#65;&#x42;</a>", L"&<>\"'AB"},
      {L"<a>line1\r\nline2\rline3</a>", L"line1\nline2\nline3"},
      {L"<a/>", L""},
      {L"<a>\n  <b/>\n</a>", L""},
      {L"<a> \t\r\n </a>", L""},  // white space alone is no text node
      {L"<a><![CDATA[   ]]></a>", L"   "},
      {L"<a>\u00e9\u20ac\U0001F600</a>", L"\u00e9\u20ac\U0001F600"},
  };
  for (const auto& c : cases) {
    Node root = Root(c.text);
    EXPECT_EQ(root.GetText(), c.expected) << c.text;
    // Each case has a single root and nothing beside it, so the document node must give the same
    // text as the root.
    EXPECT_EQ(m_doc.GetDocumentNode().GetText(), c.expected) << c.text;
  }
}

TEST_F(XmlDocumentTest, NodesAreTheDomNodes) {
  // White space alone is no node; comments, PIs and CDATA are; the XML
  // declaration is not.
  Node root = Root(
      L"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<!--top-->\r\n<a>\n  <b/>\n  "
      L"<!--c-->\n  <?pi data?>\n  <![CDATA[x]]>\n  text\n</a>");
  EXPECT_EQ(ChildNames(m_doc.GetDocumentNode()), (std::vector<std::wstring>{L"#comment", L"a"}));
  // The order is that of the source. The line breaks and indents between the children leave no
  // #text entries; only the run that contains "text" does.
  EXPECT_EQ(ChildNames(root),
            (std::vector<std::wstring>{L"b", L"#comment", L"pi", L"#cdata-section", L"#text"}));
  std::vector<Node> children;
  root.GetChildNodes(children);
  // Fatal on a mismatch, because the lines below index up to children[4].
  ASSERT_EQ(children.size(), 5u);
  EXPECT_TRUE(children[0].IsElement());
  for (size_t i = 1; i < children.size(); ++i) EXPECT_FALSE(children[i].IsElement()) << i;
  EXPECT_EQ(children[1].GetText(), L"c");
  // The text of a processing instruction is its data without the target, which is its name: "pi"
  // above, "data" here.
  EXPECT_EQ(children[2].GetText(), L"data");
  EXPECT_EQ(children[3].GetText(), L"x");
  // Once a run holds a character other than white space it is kept whole, including the line
  // breaks and indent around it.
  EXPECT_EQ(children[4].GetText(), L"\n  text\n");
  EXPECT_EQ(m_doc.GetDocumentNode().GetName(), L"#document");
  EXPECT_FALSE(m_doc.GetDocumentNode().IsElement());
  // A text node has no attribute map.
  kc::test::LogCapture log;
  std::wstring value;
  EXPECT_FALSE(children[4].GetAttributeValue(L"x", value));
  EXPECT_EQ(log.Count(L"get_attributes() failed"), 1u);
}

TEST_F(XmlDocumentTest, EmptyNodeAnswersFalseAndLogs) {
  Node empty;
  kc::test::LogCapture log;
  std::wstring text = L"kept";
  Node out;
  std::vector<Node> list;
  EXPECT_TRUE(empty.IsEmpty());
  EXPECT_EQ(empty.GetName(), L"");
  EXPECT_FALSE(empty.GetText(text));
  // Must be checked before the attribute read below, which is handed the same string. A failed
  // GetText leaves its argument untouched.
  EXPECT_EQ(text, L"kept");
  EXPECT_EQ(empty.GetText(), L"");
  EXPECT_FALSE(empty.GetChildNode(L"a", out));
  EXPECT_FALSE(empty.GetChildNodes(list));
  EXPECT_FALSE(empty.GetAttributeValue(L"a", text));
  EXPECT_FALSE(empty.IsElement());
  EXPECT_EQ(log.Count(L"Could not retrieve child node"), 1u);
  EXPECT_EQ(log.Count(L"get_text() failed"), 2u);
  // Two calls look at children, GetChildNode and GetChildNodes. The named search logs its own
  // "Could not retrieve child node" on top.
  EXPECT_EQ(log.Count(L"get_childNodes() failed"), 2u);
  EXPECT_EQ(log.Count(L"get_attributes() failed"), 1u);
  // Comparing with the whole list proves that no entry of a lower severity slipped in among the
  // errors counted above.
  EXPECT_EQ(log.Count(Severity::Error), log.Entries().size());
}

TEST_F(XmlDocumentTest, NodeEnumEdges) {
  Node root = Root(L"<a><b/><c/></a>");
  Node b, leaf;
  ASSERT_TRUE(root.GetChildNode(L"b", leaf));

  // An element without children is a valid thing to enumerate, but Reset already answers false
  // because there is nothing to visit.
  NodeEnum none(leaf);
  EXPECT_FALSE(none.Reset());
  // Given a known node first, so that the check after the failed Next can show the argument was
  // not overwritten.
  Node out = root;
  EXPECT_FALSE(none.Next(out));
  EXPECT_EQ(out.GetName(), L"a");  // left as it was

  NodeEnum two(root);
  ASSERT_TRUE(two.Reset());
  ASSERT_TRUE(two.Next(out));
  EXPECT_EQ(out.GetName(), L"b");
  ASSERT_TRUE(two.Next(out));
  EXPECT_EQ(out.GetName(), L"c");
  EXPECT_FALSE(two.Next(out));
  EXPECT_EQ(out.GetName(), L"c");
  // Asking again past the end stays false; the enumeration does not wrap round to b.
  EXPECT_FALSE(two.Next(out));
  // Reset starts over; a copy of the enumeration shares the position.
  ASSERT_TRUE(two.Reset());
  NodeEnum shared = two;
  ASSERT_TRUE(shared.Next(out));
  // The copy has already taken b, which moved the shared position, so the original continues with
  // c.
  ASSERT_TRUE(two.Next(out));
  EXPECT_EQ(out.GetName(), L"c");

  // The enumeration is a snapshot: it outlives the document holder.
  NodeEnum kept(root);
  m_doc.ReleaseDocument();
  ASSERT_TRUE(kept.Reset());
  ASSERT_TRUE(kept.Next(out));
  EXPECT_EQ(out.GetName(), L"b");

  kc::test::LogCapture log;
  // Braces are needed: with round ones, the line would declare a function taking a function that
  // returns a Node.
  NodeEnum broken{Node()};
  EXPECT_FALSE(broken.Reset());
  // Next on an enumeration that could not start is false as well, and adds no second "Cannot start
  // enumeration" entry.
  EXPECT_FALSE(broken.Next(out));
  EXPECT_EQ(log.Count(L"Cannot start enumeration"), 1u);
}

TEST_F(XmlDocumentTest, ASecondLoadReleasesTheFirst) {
  // The counter is not tied to this holder, so the checks compare with its value at the start
  // instead of with absolute numbers.
  size_t base = KC::XML::Impl::LiveDocuments();
  ASSERT_TRUE(m_doc.LoadXMLFromString(L"<first/>"));
  EXPECT_EQ(KC::XML::Impl::LiveDocuments(), base + 1);
  ASSERT_TRUE(m_doc.LoadXMLFromString(L"<second/>"));
  EXPECT_EQ(KC::XML::Impl::LiveDocuments(), base + 1);
  EXPECT_EQ(ChildNames(m_doc.GetDocumentNode()), std::vector<std::wstring>{L"second"});

  // A node keeps its document alive, as a reference to it would.
  Node kept = Root(L"<third><x/></third>");
  // A failed load still drops the holder's old document. The count stays at base + 1 only because
  // kept refers to the third document; clearing kept below brings it back to base.
  ASSERT_FALSE(m_doc.LoadXMLFromString(L"<broken>"));
  EXPECT_EQ(KC::XML::Impl::LiveDocuments(), base + 1);
  EXPECT_TRUE(m_doc.GetDocumentNode().IsEmpty());
  EXPECT_EQ(kept.GetName(), L"third");
  EXPECT_EQ(ChildNames(kept), std::vector<std::wstring>{L"x"});
  kept = Node();
  EXPECT_EQ(KC::XML::Impl::LiveDocuments(), base);

  // Copies of a holder share its document.
  ASSERT_TRUE(m_doc.LoadXMLFromString(L"<a/>"));
  DocumentBase copy = m_doc;
  EXPECT_EQ(ChildNames(copy.GetDocumentNode()), std::vector<std::wstring>{L"a"});
  // Releasing through the copy empties the original too: both refer to one shared state, not to a
  // document each.
  copy.ReleaseDocument();
  EXPECT_TRUE(m_doc.GetDocumentNode().IsEmpty());
  EXPECT_EQ(KC::XML::Impl::LiveDocuments(), base);
}

// ---------------------------------------------------------------------------
// Parse errors.

TEST_F(XmlDocumentTest, NotWellFormedTextLogsOneEntryWithLineAndPosition) {
  kc::test::LogCapture log;
  EXPECT_FALSE(m_doc.LoadXMLFromString(L"<a>\n  <b>x &nbsp; y</b>\n</a>"));
  auto entries = log.Entries();
  ASSERT_EQ(entries.size(), 1u);
  const auto& e = entries[0];
  // The two blanks after "file:" surround the place of the file path, which is empty when a text
  // is loaded directly.
  EXPECT_EQ(e.description,
            L"Error processing XML file:  . Error on line 2, position 8. Error code: 23. "
            L"Reason: The entity or character reference is not valid.\r\n\r\n");
  EXPECT_EQ(e.severity, Severity::Error);
  EXPECT_EQ(e.type, KC::Logging::Type::Trace);
  EXPECT_EQ(e.module, L"Core");
  EXPECT_EQ(e.location.Function, L"KC::XML::DocumentBase::LoadXMLFromString");
  EXPECT_EQ(e.location.Filename, L"..\\..\\XML\\XML");
  auto error = m_doc.GetParseError();
  EXPECT_EQ(error.code, ParseCode::kBadReference);
  EXPECT_EQ(error.line, 2);
  EXPECT_EQ(error.position, 8);
  EXPECT_TRUE(m_doc.GetDocumentNode().IsEmpty());
  // The parsed text itself never reaches the log.
  kc::test::LogCapture secret;
  EXPECT_FALSE(m_doc.LoadXMLFromString(L"<pin>1234</pin"));
  ASSERT_EQ(secret.Entries().size(), 1u);
  EXPECT_EQ(secret.Entries()[0].description.find(L"1234"), std::wstring::npos);
}

TEST_F(XmlDocumentTest, ErrorsPointAtLineAndCharacter) {
  // Lines and positions start at 1, "\r\n" counts as one line break and a letter such as U+00E9 as
  // one character. The place depends on the error: a second root or a duplicate attribute points
  // at the element name after the "<", so "<a/><b/>" gives 6, while a bad reference points at its
  // "&", so three characters of tag and two letters give 6 as well.
  struct Case {
    const wchar_t* text;
    long code, line, position;
  } cases[] = {
      {L"", ParseCode::kNoRootElement, 1, 1},
      {L"<a/><b/>", ParseCode::kSeveralRootElements, 1, 6},
      {L"<a/>\n\n  <b/>", ParseCode::kSeveralRootElements, 3, 4},
      {L"<a/>x", ParseCode::kTextOutsideRoot, 1, 5},
      {L" \r\n x<a/>", ParseCode::kTextOutsideRoot, 2, 2},
      {L"<a/><![CDATA[x]]>", ParseCode::kTextOutsideRoot, 1, 5},
      {L"<a>\u00e9\u00e9&x;</a>", ParseCode::kBadReference, 1, 6},
      {L"<a>\r\n\u00e9<b x=\"1\" x=\"2\"/></a>", ParseCode::kDuplicateAttribute, 2, 3},
      {L"<a>\r\n\r\n<b>\u0001</b></a>", ParseCode::kInvalidCharacter, 3, 4},
      {L"<!DOCTYPE a><a/>", ParseCode::kDtdProhibited, 1, 1},
      {L"<a b=\"<\"/>", ParseCode::kBadAttribute, 1, 7},
      {L"<a>]]></a>", ParseCode::kBadText, 1, 4},
      {L"<a><!-- x -- y --></a>", ParseCode::kBadComment, 1, 4},
      {L"<a/><?xml version=\"1.0\"?>", ParseCode::kMisplacedDeclaration, 1, 5},
      {L"<a>&#0;</a>", ParseCode::kBadReference, 1, 4},
      {L"<a>\n<b>\n</a>", ParseCode::kTagMismatch, 3, 0},
      {L"<\u00e9\u00e9>\n<b></c></\u00e9\u00e9>", ParseCode::kTagMismatch, 2, 0},
      {L"<a b=c/>", ParseCode::kBadAttribute, 1, 0},
      {L"<a>\n<!-- open", ParseCode::kBadComment, 2, 0},
  };
  for (const auto& c : cases) {
    kc::test::LogCapture log;
    EXPECT_FALSE(m_doc.LoadXMLFromString(c.text)) << c.text;
    auto error = m_doc.GetParseError();
    EXPECT_EQ(error.code, c.code) << c.text;
    EXPECT_EQ(error.line, c.line) << c.text;
    // A position of 0 in the table means that only the line is fixed for that case. The reader
    // must still report a position of at least 1.
    if (c.position) {
      EXPECT_EQ(error.position, c.position) << c.text;
    }
    EXPECT_GE(error.position, 1) << c.text;
    EXPECT_FALSE(error.reason.empty());
    EXPECT_EQ(log.Count(L"Error processing XML file"), 1u) << c.text;
  }
}

// Every proper prefix of a document is refused; the whole is read.
TEST_F(XmlDocumentTest, TruncatedTextsAreRefused) {
  const std::wstring text =
      L"<?xml version=\"1.0\"?><Translations><Category id=\"a\"><!--c--><Var id=\"b\">"
      L"<Lang id=\"EN\">x &amp; \u00e9<![CDATA[<y>]]></Lang></Var></Category></Translations>";
  // Starts with the empty text and ends one character short, where only the last ">" is missing.
  // Each cut leaves the root element absent or unclosed, so none may load.
  for (size_t n = 0; n < text.size(); ++n)
    EXPECT_FALSE(m_doc.LoadXMLFromString(text.substr(0, n))) << n;
  EXPECT_TRUE(m_doc.LoadXMLFromString(text));
}

TEST_F(XmlDocumentTest, HostileDocumentsAreRefusedCleanly) {
  // Builds depth elements, each inside the one before, with no other content.
  auto nested = [](int depth) {
    std::wstring s;
    for (int i = 0; i < depth; ++i) s += L"<a>";
    for (int i = 0; i < depth; ++i) s += L"</a>";
    return s;
  };
  // The limit is inclusive: kMaxDepth levels load, and one more is refused with kTooDeep.
  EXPECT_TRUE(m_doc.LoadXMLFromString(nested(KC::XML::kMaxDepth)));
  EXPECT_FALSE(m_doc.LoadXMLFromString(nested(KC::XML::kMaxDepth + 1)));
  EXPECT_EQ(m_doc.GetParseError().code, ParseCode::kTooDeep);
  EXPECT_FALSE(m_doc.LoadXMLFromString(nested(200000)));
  EXPECT_EQ(m_doc.GetParseError().code, ParseCode::kTooDeep);
  // Very deep and never closed.
  EXPECT_FALSE(m_doc.LoadXMLFromString(nested(100000).substr(0, 300000)));

  const wchar_t* refused[] = {
      // Entities are never declared, expanded or fetched.
      L"<!DOCTYPE a [<!ENTITY e \"v\">]><a>&e;</a>",
      L"<!DOCTYPE a [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><a>&x;</a>",
      L"<!DOCTYPE a SYSTEM \"http://127.0.0.1:9/a.dtd\"><a/>",
      L"<!DOCTYPE lolz [<!ENTITY lol \"lol\"><!ENTITY lol2 \"&lol;&lol;&lol;\">]><a>&lol2;</a>",
      L"<a>&e;</a>",
      L"<a>&#99999999999999999999;</a>",
      L"<a>&#xFFFFFFFFFFFFFFFFFFFF;</a>",
      L"<a>&#xD800;</a>",
      L"<a>&amp</a>",
      L"<a x=\"&foo;\"/>",
      L"<a>\uFFFE</a>",
      L"<a><![CDATA[\u0002]]></a>",
      L"<a><!--\u0002--></a>",
      L"<a>\u0000</a>",
  };
  for (const wchar_t* text : refused) {
    // A new capture per text, so each refusal has to log exactly one parse entry of its own.
    kc::test::LogCapture log;
    EXPECT_FALSE(m_doc.LoadXMLFromString(text)) << text;
    EXPECT_EQ(log.Count(L"Error processing XML file"), 1u) << text;
  }
  // Many attributes, one of them twice.
  std::wstring wide = L"<a";
  for (int i = 0; i < 5000; ++i) wide += L" a" + std::to_wstring(i) + L"=\"1\"";
  EXPECT_TRUE(m_doc.LoadXMLFromString(wide + L"/>"));
  // The attributes run from a0 to a4999, so the repeated name equals the very last one. A
  // duplicate check that compared only with the first few would miss it.
  EXPECT_FALSE(m_doc.LoadXMLFromString(wide + L" a4999=\"2\"/>"));
  EXPECT_EQ(m_doc.GetParseError().code, ParseCode::kDuplicateAttribute);
}

// xmllint is the independent judge of well-formedness. A document type
// declaration is the one thing it accepts and we refuse (above).
TEST_F(XmlDocumentTest, AgreesWithXmllintOnWellFormedness) {
  // Kept as bytes, not wide text, because xmllint reads them from a file. The same bytes are
  // converted for our reader.
  const char* corpus[] = {
      "<a/>",
      "<a></a>",
      "<a>x</a>",
      "<a/><b/>",
      "<a/>text",
      "text<a/>",
      "",
      "   ",
      "<!--c--><a/><!--d-->",
      "<?pi x?><a/><?q?>",
      "<?xml version=\"1.0\"?><a/>",
      " <?xml version=\"1.0\"?><a/>",
      "<a><?xml version=\"1.0\"?></a>",
      "<a><?XML x?></a>",
      "<?xml-stylesheet href=\"x\"?><a/>",
      "<a>&foo;</a>",
      "<a>&#0;</a>",
      "<a>&#x110000;</a>",
      "<a>&#xD800;</a>",
      "<a>&#xFFFE;</a>",
      "<a>&#65</a>",
      "<a>&#X41;</a>",
      "<a>&#x;</a>",
      "<a>&#;</a>",
      "<a>&amp</a>",
      "<a>&</a>",
      "<a>&lt;&gt;&amp;&apos;&quot;&#65;&#x42;</a>",
      "<a b=\"<\"/>",
      "<a b=\"x>y\"/>",
      "<a b=\"1\" b=\"2\"/>",
      "<a b=\"&lt;\"/>",
      "<a b='x\"y'/>",
      "<a b=c/>",
      "<a b=\"1\"c=\"2\"/>",
      "<a b=\"1'/>",
      "<a b  =  \"1\"/>",
      "<a><!-- x -- y --></a>",
      "<a><!---></a>",
      "<a><!----></a>",
      "<a><!-- x ---></a>",
      "<a>-->a</a>",
      "<a>]]></a>",
      "<a>x]]y</a>",
      "<a><![CDATA[]]]]><![CDATA[>]]></a>",
      "<a><![CDATA[x</a>",
      "<1a/>",
      "<-a/>",
      "<.a/>",
      "<a$b/>",
      "<a.b-c_d/>",
      "<_a/>",
      "<\xc3\xa9/>",
      "< a/>",
      "<a/ >",
      "<a >x</a >",
      "<a>x</a\t>",
      "<a></ a>",
      "<a>x</b>",
      "<a><b></a></b>",
      "<a>",
      "<a></a></a>",
      "<a><b/><c></a>",
      "<a><!ELEMENT x></a>",
      "<a x:y=\"1\" xmlns:x=\"u\"/>",
      "<a\tb=\"1\"/>",
      "<a>\x01</a>",
      "<a>\x1f</a>",
      "<a>\tx\r\ny</a>",
      "<a>\xef\xbf\xbe</a>",
      "<a/>&amp;",
      "<a/>&#32;",
      "<a/>\n\t \n",
      "<a><? x?></a>",
      "<a b=\"1\" xmlns:b=\"x\" b:c=\"1\" b:c=\"2\"/>",
      "<a><b>x</b>y<c/>z</a>",
  };
  kc::test::TempFolder folder;
  for (const char* text : corpus) {
    std::string path = folder / "doc.xml";
    kc::test::WriteBytes(path, text);
    int rc =
        kc::test::Run("xmllint --noout --nonet " + kc::test::ShellQuote(path) + " >/dev/null 2>&1");
    // xmllint answers through its exit code: 0 for a well-formed text, 1 for a refused one.
    // Another value means that it gave no verdict, and the test stops instead of taking that for a
    // refusal.
    ASSERT_TRUE(rc == 0 || rc == 1) << "xmllint missing? rc=" << rc;
    EXPECT_EQ(m_doc.LoadXMLFromString(kc::test::W(text)), rc == 0) << "text: " << text;
  }
}

// Names: the parser itself ends a name only at white space, "/", ">" and
// "="; the XML Name production decides, as xmllint does. Each name is tried
// as an element and as an attribute.
TEST_F(XmlDocumentTest, AgreesWithXmllintOnNames) {
  // Some names are split into two literals because a hex escape takes in all the hex digits that
  // follow. Written in one piece, "\xb7b" would be read as a single escape and not as a byte and
  // the letter b.
  const char* names[] = {
      "a",
      "A",
      "_a",
      "a1",
      "a-b",
      "a.b",
      "a:b",
      ":a",
      "a:",
      "a:b:c",
      "xmlfoo",
      "1a",
      "-a",
      ".a",
      "a~b",
      "a$b",
      "a@b",
      "a!b",
      "a;b",
      "a,b",
      "a(b",
      "a)b",
      "a[b",
      "a]b",
      "a{b",
      "a}b",
      "a|b",
      "a\\b",
      "a^b",
      "a`b",
      "a%b",
      "a#b",
      "a*b",
      "a+b",
      "a?b",
      "a&b",
      "\xc3\xa9",  // U+00E9, a letter
      "a\xc2\xb7"
      "b",  // U+00B7, a name character only
      "\xc2\xb7"
      "a",  // ... not at the start
      "a\xc3\x97"
      "b",  // U+00D7, the multiplication sign
      "\xc3\x97"
      "a",          //
      "a\xcc\x81",  // U+0301, a combining accent
      "\xcc\x81"
      "a",              // ... at the start
      "\xce\xa9",       // U+03A9
      "a\xcd\xbe",      // U+037E, the Greek question mark
      "a\xe2\x80\x8c",  // U+200C, zero-width non-joiner
      "a\xe2\x80\x8e",  // U+200E, left-to-right mark
      "a\xe2\x80\xbf",  // U+203F, undertie
      "\xe2\x80\xbf"
      "a",                  // ... at the start
      "\xef\xbc\xa1",       // U+FF21, fullwidth A
      "a\xef\xbf\xbd",      // U+FFFD
      "\xf0\x90\x80\x80",   // U+10000
      "a\xf3\xb0\x80\x80",  // U+F0000, past the last name character
  };
  kc::test::TempFolder folder;
  for (const char* name : names) {
    // For the name 1a the two texts are "<1a/>" and "<r 1a="1"/>". Both go through the same file,
    // which is overwritten each time.
    for (const std::string& text :
         {"<" + std::string(name) + "/>", "<r " + std::string(name) + "=\"1\"/>"}) {
      std::string path = folder / "doc.xml";
      kc::test::WriteBytes(path, text);
      int rc = kc::test::Run("xmllint --noout --nonet " + kc::test::ShellQuote(path) +
                             " >/dev/null 2>&1");
      ASSERT_TRUE(rc == 0 || rc == 1) << "xmllint missing? rc=" << rc;
      EXPECT_EQ(m_doc.LoadXMLFromString(kc::test::W(text)), rc == 0) << "text: " << text;
    }
  }
}

// ---------------------------------------------------------------------------
// Loading files.

TEST_F(XmlDocumentTest, LoadsFilesThroughTheTextReader) {
  kc::test::TempFolder folder;
  std::string utf8 = folder / "utf8.xml";
  // The first three bytes are the UTF-8 byte order mark. It must not reach the parser as text,
  // since characters before the root are refused.
  kc::test::WriteBytes(utf8, "\xef\xbb\xbf<a>\xc3\xa9</a>");
  ASSERT_TRUE(m_doc.LoadXMLDocument(kc::test::W(utf8)));
  EXPECT_EQ(m_doc.GetDocumentNode().GetText(), L"\u00e9");

  std::string utf16 = folder / "utf16.xml";
  // The length is given because the bytes contain zeros, at which a plain literal would end. Two
  // bytes of byte order mark and eight characters of two bytes each make 18.
  kc::test::WriteBytes(utf16, std::string("\xff\xfe<\0a\0>\0\xe9\0<\0/\0a\0>\0", 18));
  ASSERT_TRUE(m_doc.LoadXMLDocument(kc::test::W(utf16)));
  EXPECT_EQ(m_doc.GetDocumentNode().GetText(), L"\u00e9");

  // A text load: the entry ends with the two line breaks, not the path.
  std::string broken = folder / "broken.xml";
  kc::test::WriteBytes(broken, "<a>\n<b></a>");
  kc::test::LogCapture log;
  EXPECT_FALSE(m_doc.LoadXMLDocument(kc::test::W(broken)));
  ASSERT_EQ(log.Count(L"Error processing XML file"), 1u);
  std::wstring d = log.Entries().back().description;
  EXPECT_EQ(d.substr(d.size() - 4), L"\r\n\r\n");
  EXPECT_EQ(d.find(L"Error processing XML file:  . Error on line 2,"), 0u) << d;
}

TEST_F(XmlDocumentTest, LoadXMLDocument2DecodesTheFileItself) {
  kc::test::TempFolder folder;
  // The encoding is found in different ways: from a byte order mark, from the zero bytes of UTF-16
  // without one, or from the name in the XML declaration. Without any of these the bytes are read
  // as UTF-8. A declared name that is not supported refuses the file, even if its content is plain
  // ASCII.
  struct Case {
    const char* name;
    std::string bytes;
    const wchar_t* text;  // null: refused
  } cases[] = {
      {"plain.xml", "<a>\xc3\xa9</a>", L"\u00e9"},
      {"bom8.xml", "\xef\xbb\xbf<?xml version=\"1.0\" encoding=\"UTF-8\"?><a>\xc3\xa9</a>",
       L"\u00e9"},
      {"le.xml", std::string("\xff\xfe<\0a\0>\0\xac\x20<\0/\0a\0>\0", 18), L"\u20ac"},
      {"be.xml", std::string("\xfe\xff\0<\0a\0>\x20\xac\0<\0/\0a\0>", 18), L"\u20ac"},
      {"nobom16.xml", std::string("<\0a\0>\0x\0<\0/\0a\0>\0", 16), L"x"},
      {"latin1.xml", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\xe9</a>", L"\u00e9"},
      {"cp1252.xml", "<?xml version='1.0' encoding='windows-1252'?><a>\x80</a>", L"\u20ac"},
      {"ebcdic.xml", "<?xml version=\"1.0\" encoding=\"EBCDIC-US\"?><a/>", nullptr},
  };
  for (const auto& c : cases) {
    std::string path = folder / c.name;
    kc::test::WriteBytes(path, c.bytes);
    kc::test::LogCapture log;
    bool ok = m_doc.LoadXMLDocument2(kc::test::W(path));
    ASSERT_EQ(ok, c.text != nullptr) << c.name;
    if (ok) {
      EXPECT_EQ(m_doc.GetDocumentNode().GetText(), c.text) << c.name;
      EXPECT_TRUE(log.Entries().empty());
    } else {
      EXPECT_EQ(m_doc.GetParseError().code, ParseCode::kUnsupportedEncoding);
      ASSERT_EQ(log.Entries().size(), 1u);
      std::wstring d = log.Entries()[0].description;
      EXPECT_EQ(d.find(L"Error processing XML file: " + kc::test::W(path) + L" . Error on line 1"),
                0u)
          << d;
      // The tail is two line breaks, four characters, followed by the path, so the comparison
      // starts at the path's length plus four from the end.
      EXPECT_EQ(d.substr(d.size() - kc::test::W(path).size() - 4), L"\r\n\r\n" + kc::test::W(path));
    }
  }

  // A parse error names the file at both ends.
  std::string broken = folder / "broken.xml";
  kc::test::WriteBytes(broken, "<a>\n\n<b></a>");
  kc::test::LogCapture log;
  EXPECT_FALSE(m_doc.LoadXMLDocument2(kc::test::W(broken)));
  ASSERT_EQ(log.Count(L"Error processing XML file"), 1u);
  EXPECT_EQ(log.Entries().back().description.find(L"Error processing XML file: " +
                                                  kc::test::W(broken) + L" . Error on line 3,"),
            0u);
  EXPECT_EQ(log.Entries().back().location.Function, L"KC::XML::DocumentBase::LoadXMLDocument2");

  // A file that cannot be read has no line: no parse entry, a false answer.
  kc::test::LogCapture missing;
  EXPECT_FALSE(m_doc.LoadXMLDocument2(kc::test::W(folder / "missing.xml")));
  EXPECT_EQ(missing.Count(L"Error processing XML file"), 0u);
  EXPECT_EQ(m_doc.GetParseError().code, ParseCode::kReadFailed);
  EXPECT_EQ(m_doc.GetParseError().line, 0);
  EXPECT_TRUE(m_doc.GetDocumentNode().IsEmpty());
}

// The text load is virtual: LoadXMLDocument reaches a subclass's parser.
TEST_F(XmlDocumentTest, FileLoadCallsTheOverriddenTextLoad) {
  // Records the text and passes it on to the base class, so the document is still built and the
  // load can succeed.
  struct Counting : DocumentBase {
    bool LoadXMLFromString(const std::wstring& text) override {
      seen = text;
      return DocumentBase::LoadXMLFromString(text);
    }
    std::wstring seen;
  } doc;
  kc::test::TempFolder folder;
  kc::test::WriteBytes(folder / "a.xml", "<a>1</a>");
  EXPECT_TRUE(doc.LoadXMLDocument(kc::test::W(folder / "a.xml")));
  // The override receives the decoded content of the file, not its path.
  EXPECT_EQ(doc.seen, L"<a>1</a>");
}

}  // namespace
