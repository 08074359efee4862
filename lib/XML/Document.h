#pragma once
// The XML document wrapper: a document holder that parses a file or a text,
// and two small value classes for walking the parsed tree.
//
// Nothing here throws: failures are logged and answered with false or an
// empty text. Documents are read-only once parsed. A node keeps its document
// alive, so nodes stay valid after the holder released or replaced it.
//
// What counts as well-formed: one root element; comments and processing
// instructions anywhere; the five predefined entities and character
// references only. A document type declaration is refused (no DTD is ever
// read and no entity is ever resolved or fetched), as are elements nested
// deeper than kMaxDepth.
//
// The tree: text that is only white space is not a node; comments,
// processing instructions and CDATA sections are nodes; an XML declaration
// is not a node. Node names are those of the DOM ("#text", "#comment",
// "#cdata-section", "#document", the target of a processing instruction).

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace KC::XML {

// Elements nested deeper than this make a document not well-formed.
constexpr int kMaxDepth = 256;

// The codes of parse errors written to the log ("Error code: %4%").
namespace ParseCode {
constexpr long kNone = 0;
constexpr long kReadFailed = 1;           // the file could not be read
constexpr long kUnsupportedEncoding = 2;  // the file names an encoding we do not read
constexpr long kOutOfMemory = 3;
constexpr long kInternal = 4;
constexpr long kNoRootElement = 10;
constexpr long kSeveralRootElements = 11;
constexpr long kTextOutsideRoot = 12;
constexpr long kBadTag = 13;
constexpr long kBadProcessingInstruction = 14;
constexpr long kBadComment = 15;
constexpr long kBadCData = 16;
constexpr long kDtdProhibited = 17;
constexpr long kBadText = 18;
constexpr long kBadStartTag = 19;
constexpr long kBadAttribute = 20;
constexpr long kBadEndTag = 21;
constexpr long kTagMismatch = 22;
constexpr long kBadReference = 23;
constexpr long kInvalidCharacter = 24;
constexpr long kDuplicateAttribute = 25;
constexpr long kTooDeep = 26;
constexpr long kMisplacedDeclaration = 27;
}  // namespace ParseCode

// The outcome of the last load of a document holder.
struct ParseError {
  long code = ParseCode::kNone;  // 0 after a successful load
  long line = 0;                 // from 1; 0 when there is no place to point at
  long position = 0;             // the character in the line, from 1
  std::wstring url;              // the path of a file load, empty for a text
  std::wstring reason;
};

class Node;

namespace Impl {
class DocumentBase;
class Node;
class NodeEnum;
// Parsed documents alive in the process (held by holders or nodes).
size_t LiveDocuments();
}  // namespace Impl

class DocumentBase {
 public:
  DocumentBase();
  virtual ~DocumentBase();
  DocumentBase(const DocumentBase&) = default;  // copies share the document
  DocumentBase& operator=(const DocumentBase&) = default;

  // Reads the file with KC::File::ReadFileText and passes the text to the
  // (virtual) text load.
  virtual bool LoadXMLDocument(const std::wstring& path);
  // Reads the file's bytes and decodes them itself: a byte-order mark
  // (UTF-8, UTF-16), else the encoding named by the XML declaration (UTF-8,
  // UTF-16, ISO-8859-1, Windows-1252, US-ASCII), else UTF-8.
  virtual bool LoadXMLDocument2(const std::wstring& path);
  virtual bool LoadXMLFromString(const std::wstring& text);

  // Drops the held document at once.
  void ReleaseDocument();

  // The root from which readers walk: the document node, or an empty node
  // when no document is held.
  Node GetDocumentNode() const;
  // The outcome of the last load.
  ParseError GetParseError() const;

 protected:
  // Keeps text that is only white space when it is the whole content of an
  // element ("<s> </s>" then holds a text node " "); such text is dropped
  // everywhere else. Off unless a reader asks for it.
  void KeepWhiteSpaceContent(bool keep);

 private:
  std::shared_ptr<Impl::DocumentBase> m_impl;
};

class Node {
 public:
  Node();
  explicit Node(std::shared_ptr<Impl::Node> impl);
  virtual ~Node();
  Node(const Node&) = default;  // copies share the node
  Node& operator=(const Node&) = default;

  // The first child whose local name (the name without its prefix) equals
  // `name` exactly.
  bool GetChildNode(const std::wstring& name, Node& node) const;
  // Appends every child in document order.
  bool GetChildNodes(std::vector<Node>& nodes) const;
  std::wstring GetName() const;
  // The attribute whose full name equals `name` exactly.
  std::wstring GetAttributeValue(const std::wstring& name) const;
  bool GetAttributeValue(const std::wstring& name, std::wstring& value) const;
  // The text of the node and its descendants (text and CDATA, blanks kept).
  std::wstring GetText() const;
  bool GetText(std::wstring& text) const;
  bool IsElement() const;
  bool IsEmpty() const;

  // The search behind GetChildNode: the first child whose local name
  // (`byLocalName` true) or full node name equals `name`.
  bool FindChildNode(const std::wstring& name, Node& node, bool byLocalName) const;

 private:
  std::shared_ptr<Impl::Node> m_impl;
};

class NodeEnum {
 public:
  explicit NodeEnum(const Node& node);
  virtual ~NodeEnum();
  NodeEnum(const NodeEnum&) = default;
  NodeEnum& operator=(const NodeEnum&) = default;

  // To the first child; false when there are none.
  bool Reset();
  // The child at the position, then advances; false at the end (the out
  // node is left as it was).
  bool Next(Node& node);

 private:
  std::shared_ptr<Impl::NodeEnum> m_impl;
};

}  // namespace KC::XML
