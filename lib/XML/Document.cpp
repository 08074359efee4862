// Loads XML text into a pugixml tree and hands out nodes that read it. The text passes through
// PreScan, the pugixml parser and PostCheck in that order; a failure in one of them leaves the
// holder without a tree but with an error code, line and position. LoadXMLDocument2 also decodes
// the file's bytes itself before that. A node shares ownership of its tree, so it stays usable
// after the holder loads something else or is released. A holder's tree and error are replaced
// without a lock, so calls on one holder must not overlap across threads.
#define KC_SOURCE_FILE L"..\\..\\XML\\XML"

#include "lib/XML/Document.h"

#include <pugixml.hpp>

#include <atomic>
#include <boost/format.hpp>
#include <cstring>
#include <string_view>
#include <unordered_set>

#include "lib/File/File.h"
#include "lib/Logging/Logger.h"
#include "platform/core/Error.h"
#include "platform/cp/CodePage.h"
#include "platform/fs/FileSystem.h"

namespace KC::XML {

namespace {
// Trees alive in the process. It is atomic because the last reference to a tree may be dropped on
// a different thread from the one that loaded it.
std::atomic<size_t> g_liveDocuments{0};

// parse_default drops comments and processing instructions, so both are asked for here; the XML
// declaration still gets no node.
constexpr unsigned int kParseOptions = pugi::parse_default | pugi::parse_comments | pugi::parse_pi;
}  // namespace

namespace Impl {

// Counts trees, not holders: a released document is still counted while a node keeps its tree.
size_t LiveDocuments() {
  return g_liveDocuments.load();
}

// One parsed document; nodes share it with the holder.
class Dom {
 public:
  Dom() { ++g_liveDocuments; }
  ~Dom() { --g_liveDocuments; }
  // A copy would be destroyed without having been counted, and the counter would run below zero.
  Dom(const Dom&) = delete;
  Dom& operator=(const Dom&) = delete;
  pugi::xml_document doc;
};

class DocumentBase {
 public:
  // Null until a load succeeds, and again after a failed load or a release.
  std::shared_ptr<Dom> dom;
  ParseError error;
  // Read at parse time, so a change does not touch a tree that is already loaded.
  bool keepWhiteSpaceContent = false;
};

class Node {
 public:
  Node(std::shared_ptr<Dom> d, pugi::xml_node n) : dom(std::move(d)), node(n) {}
  // The pugixml handle below is a bare pointer into this tree's memory; without this reference it
  // would dangle once the holder lets go.
  std::shared_ptr<Dom> dom;
  pugi::xml_node node;
};

class NodeEnum {
 public:
  std::vector<KC::XML::Node> nodes;
  // Index of the node that Next hands out next; equal to the size when the enumeration is over.
  size_t position = 0;
};

}  // namespace Impl

namespace {

// ---------------------------------------------------------------------------
// Well-formedness beyond what the parser itself checks.

struct Issue {
  long code = ParseCode::kNone;
  size_t index = 0;  // where, as an index into the checked text
};

// The surrogate values 0xD800 to 0xDFFF fall between two ranges and are refused, so a wide
// character is expected to be a whole code point. Zero is refused too.
bool IsXmlChar(unsigned long c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

bool StartsWith(const std::wstring& t, size_t i, const wchar_t* what) {
  // Text shorter than `what` at this place simply compares unequal. `i` may equal the size of the
  // text but not exceed it, or compare throws.
  return t.compare(i, std::wcslen(what), what) == 0;
}

// A reference at t[i] == '&': one of the five predefined entities or a
// character reference to a character XML allows. Sets `end` past the ';'.
bool CheckReference(const std::wstring& t, size_t i, size_t& end) {
  size_t j = i + 1;
  if (j < t.size() && t[j] == L'#') {
    ++j;
    // Only a lower-case x introduces hexadecimal: in "&#X41;" the X is no digit, the digit count
    // stays 0 and the reference is refused.
    bool hex = j < t.size() && t[j] == L'x';
    if (hex) ++j;
    unsigned long value = 0;
    size_t digits = 0;
    for (; j < t.size(); ++j, ++digits) {
      wchar_t c = t[j];
      unsigned long d;
      if (c >= L'0' && c <= L'9')
        d = static_cast<unsigned long>(c - L'0');
      else if (hex && c >= L'a' && c <= L'f')
        d = static_cast<unsigned long>(c - L'a' + 10);
      else if (hex && c >= L'A' && c <= L'F')
        d = static_cast<unsigned long>(c - L'A' + 10);
      else
        break;
      value = value * (hex ? 16 : 10) + d;
      // Any value above 0x10FFFF is pinned to 0x110000, and the next digit gives at most 0x110000
      // * 16 + 15, which still fits 32 bits and is pinned again. A very long number therefore
      // cannot wrap round to an allowed character.
      if (value > 0x10FFFF) value = 0x110000;  // stays out of range, never wraps
    }
    // "&#65;" passes with two digits and the value 65; "&#;" fails for lack of digits, "&#65" for
    // the missing semicolon and "&#0;" because XML does not allow that character.
    if (digits == 0 || j >= t.size() || t[j] != L';' || !IsXmlChar(value)) return false;
    end = j + 1;
    return true;
  }
  // Each name carries its semicolon, so "&ltx;" does not pass as "&lt;".
  static const wchar_t* const kNames[] = {L"lt;", L"gt;", L"amp;", L"apos;", L"quot;"};
  for (const wchar_t* name : kNames) {
    if (StartsWith(t, j, name)) {
      end = j + std::wcslen(name);
      return true;
    }
  }
  return false;
}

bool IsXmlSpace(wchar_t c) {
  return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n';
}

// Scans the raw text for what the parser lets pass: characters XML does not
// allow, unknown or broken references, "<" in attribute values, "]]>" in
// text, "--" in comments, a declaration that is not at the start, any
// document type declaration, and text outside the root element. Stops
// quietly where the parser will fail anyway (an unclosed comment, CDATA
// section or processing instruction).
Issue PreScan(const std::wstring& t) {
  enum class State { Text, Tag };
  State state = State::Text;
  // The quote character that opened the current attribute value, or 0 outside one. Inside a value
  // ">" does not end the tag and the other kind of quote is plain text.
  wchar_t quote = 0;
  bool endTag = false;
  wchar_t previous = 0;  // in a tag: the last character outside quotes
  long depth = 0;        // elements open at this point
  size_t i = 0;
  while (i < t.size()) {
    wchar_t c = t[i];
    // Covers text and tags character by character. Comments, CDATA sections and processing
    // instructions are skipped as a block further down, so each of those branches runs this check
    // over its own content.
    if (!IsXmlChar(static_cast<unsigned long>(c))) return {ParseCode::kInvalidCharacter, i};
    if (state == State::Tag) {
      if (!quote && c == L'>') {
        // An end tag closes a level, a start tag opens one and "<a/>" leaves the depth alone. For
        // "<a><b/></a>" the depth runs 1, 1, 0.
        if (endTag)
          --depth;
        else if (previous != L'/')
          ++depth;
        state = State::Text;
        ++i;
        continue;
      }
      // Must come before the quote handling: a slash inside a value is then not recorded, so "<a
      // b='/'>" still counts as a start tag, while the slash in "<a b='x'/>" is seen.
      if (!quote) previous = c;
      if (quote) {
        if (c == quote) {
          quote = 0;
        } else if (c == L'<') {
          return {ParseCode::kBadAttribute, i};
        } else if (c == L'&') {
          size_t end;
          // On success `end` lies past the semicolon, so the reference is skipped as a whole.
          if (!CheckReference(t, i, end)) return {ParseCode::kBadReference, i};
          i = end;
          continue;
        }
      } else if (c == L'"' || c == L'\'') {
        quote = c;
      }
      ++i;
      continue;
    }
    // Stands before the reference check, so "&amp;" beside the root is reported as text outside
    // the root and not accepted as a good reference.
    if (depth <= 0 && c != L'<' && !IsXmlSpace(c)) return {ParseCode::kTextOutsideRoot, i};
    if (c == L'&') {
      size_t end;
      if (!CheckReference(t, i, end)) return {ParseCode::kBadReference, i};
      i = end;
      continue;
    }
    if (c == L']' && StartsWith(t, i, L"]]>")) return {ParseCode::kBadText, i};
    if (c != L'<') {
      ++i;
      continue;
    }
    if (StartsWith(t, i, L"<!--")) {
      size_t close = t.find(L"-->", i + 4);
      if (close == std::wstring::npos) return {};
      // The search finds the closing "--" itself at `close`, so a smaller result means an earlier
      // one. "<!-- a --->" is refused this way: its first two dashes come one place before the
      // "-->".
      if (t.find(L"--", i + 4) < close) return {ParseCode::kBadComment, i};
      for (size_t k = i + 4; k < close; ++k)
        if (!IsXmlChar(static_cast<unsigned long>(t[k]))) return {ParseCode::kInvalidCharacter, k};
      i = close + 3;
    } else if (StartsWith(t, i, L"<![CDATA[")) {
      // CDATA is character data, so outside the root it is refused like plain text, even when it
      // is empty.
      if (depth <= 0) return {ParseCode::kTextOutsideRoot, i};
      size_t close = t.find(L"]]>", i + 9);
      if (close == std::wstring::npos) return {};
      for (size_t k = i + 9; k < close; ++k)
        if (!IsXmlChar(static_cast<unsigned long>(t[k]))) return {ParseCode::kInvalidCharacter, k};
      i = close + 3;
    } else if (StartsWith(t, i, L"<!DOCTYPE")) {
      return {ParseCode::kDtdProhibited, i};
    } else if (StartsWith(t, i, L"<!")) {
      // Comments, CDATA and DOCTYPE have been tried above, so the order of these branches matters:
      // earlier in the chain this test would swallow them.
      return {ParseCode::kBadTag, i};
    } else if (StartsWith(t, i, L"<?")) {
      size_t close = t.find(L"?>", i + 2);
      if (close == std::wstring::npos) return {};
      // The target ends at the first white space or at the "?>".
      size_t k = i + 2;
      while (k < close && t[k] != L' ' && t[k] != L'\t' && t[k] != L'\r' && t[k] != L'\n') ++k;
      std::wstring target = t.substr(i + 2, k - i - 2);
      // Setting bit 0x20 folds ASCII letters to lower case, so "XML" or "Xml" is refused
      // everywhere and "xml" is accepted at index 0 alone; even one space before the declaration
      // makes it misplaced. Longer targets such as "xml-stylesheet" pass because of the length
      // test.
      if (target.size() == 3 && (target[0] | 0x20) == L'x' && (target[1] | 0x20) == L'm' &&
          (target[2] | 0x20) == L'l' && !(i == 0 && target == L"xml"))
        return {ParseCode::kMisplacedDeclaration, i};
      for (k = i + 2; k < close; ++k)
        if (!IsXmlChar(static_cast<unsigned long>(t[k]))) return {ParseCode::kInvalidCharacter, k};
      i = close + 2;
    } else {
      // Only the "<" is stepped over, so for an end tag the slash is read as the first character
      // of the tag; `endTag` is what tells it from an empty element.
      state = State::Tag;
      quote = 0;
      previous = 0;
      endTag = StartsWith(t, i, L"</");
      ++i;
    }
  }
  // Also reached when the text ends inside a tag; the parser then reports the error.
  return {};
}

// Line and position (both from 1) of a place in the text; a line ends at
// LF, at CR LF or at a lone CR.
template <typename Char, typename IsLead>
void LineAndPosition(const std::basic_string<Char>& t, size_t index, IsLead isLead, long& line,
                     long& position) {
  line = 1;
  position = 1;
  // An index past the end gives the place just after the last character.
  if (index > t.size()) index = t.size();
  for (size_t i = 0; i < index; ++i) {
    Char c = t[i];
    if (c == '\n' || (c == '\r' && (i + 1 >= t.size() || t[i + 1] != '\n'))) {
      ++line;
      position = 1;
    } else if (c != '\r' && isLead(c)) {
      ++position;
    }
  }
}

// Maps pugixml's status to this library's codes; a status without a case of its own becomes
// kInternal.
long CodeOf(pugi::xml_parse_status status) {
  switch (status) {
    case pugi::status_ok:
      return ParseCode::kNone;
    case pugi::status_file_not_found:
    case pugi::status_io_error:
      return ParseCode::kReadFailed;
    case pugi::status_out_of_memory:
      return ParseCode::kOutOfMemory;
    case pugi::status_unrecognized_tag:
      return ParseCode::kBadTag;
    case pugi::status_bad_pi:
      return ParseCode::kBadProcessingInstruction;
    case pugi::status_bad_comment:
      return ParseCode::kBadComment;
    case pugi::status_bad_cdata:
      return ParseCode::kBadCData;
    case pugi::status_bad_doctype:
      return ParseCode::kDtdProhibited;
    case pugi::status_bad_pcdata:
      return ParseCode::kBadText;
    case pugi::status_bad_start_element:
      return ParseCode::kBadStartTag;
    case pugi::status_bad_attribute:
      return ParseCode::kBadAttribute;
    case pugi::status_bad_end_element:
      return ParseCode::kBadEndTag;
    case pugi::status_end_element_mismatch:
      return ParseCode::kTagMismatch;
    case pugi::status_no_document_element:
      return ParseCode::kNoRootElement;
    default:
      return ParseCode::kInternal;
  }
}

// The text goes into the error record and the log. A code without a case, kInternal among them,
// reads as an internal error.
const wchar_t* ReasonOf(long code) {
  switch (code) {
    case ParseCode::kReadFailed:
      return L"The file could not be read.";
    case ParseCode::kUnsupportedEncoding:
      return L"The encoding of the document is not supported.";
    case ParseCode::kOutOfMemory:
      return L"Out of memory.";
    case ParseCode::kNoRootElement:
      return L"The document has no root element.";
    case ParseCode::kSeveralRootElements:
      return L"Only one top level element is allowed.";
    case ParseCode::kTextOutsideRoot:
      return L"Text is not allowed outside the root element.";
    case ParseCode::kBadTag:
      return L"The tag is not valid.";
    case ParseCode::kBadProcessingInstruction:
      return L"The processing instruction is not valid.";
    case ParseCode::kBadComment:
      return L"The comment is not valid.";
    case ParseCode::kBadCData:
      return L"The CDATA section is not valid.";
    case ParseCode::kDtdProhibited:
      return L"Document type declarations are not allowed.";
    case ParseCode::kBadText:
      return L"The text is not valid.";
    case ParseCode::kBadStartTag:
      return L"The start tag is not valid.";
    case ParseCode::kBadAttribute:
      return L"The attribute is not valid.";
    case ParseCode::kBadEndTag:
      return L"The end tag is not valid.";
    case ParseCode::kTagMismatch:
      return L"The end tag does not match the start tag.";
    case ParseCode::kBadReference:
      return L"The entity or character reference is not valid.";
    case ParseCode::kInvalidCharacter:
      return L"The character is not allowed in XML.";
    case ParseCode::kDuplicateAttribute:
      return L"An attribute appears twice in one tag.";
    case ParseCode::kTooDeep:
      return L"The elements are nested too deeply.";
    case ParseCode::kMisplacedDeclaration:
      return L"The XML declaration is allowed only at the start of the document.";
    default:
      return L"Internal error.";
  }
}

bool IsUtf8Lead(char c) {
  // Bytes of the form 10xxxxxx continue a character. Counting the others makes positions count
  // characters: 0xC3 0xA9 is two bytes but one position.
  return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
}
bool IsAnyChar(wchar_t) {
  return true;
}

// Compares names as written, prefix included; two prefixes bound to the same namespace are not
// seen as equal.
bool HasDuplicateAttribute(pugi::xml_node element) {
  size_t count = 0;
  for (auto a = element.first_attribute(); a; a = a.next_attribute()) ++count;
  if (count < 2) return false;
  // Up to 16 attributes need at most 120 comparisons and no allocation. Beyond that a hash set
  // keeps a tag with thousands of attributes from costing quadratic time.
  if (count <= 16) {
    for (auto a = element.first_attribute(); a; a = a.next_attribute())
      for (auto b = a.next_attribute(); b; b = b.next_attribute())
        if (std::strcmp(a.name(), b.name()) == 0) return true;
    return false;
  }
  // The views point at names stored in the tree, which outlives this call.
  std::unordered_set<std::string_view> seen;
  for (auto a = element.first_attribute(); a; a = a.next_attribute())
    if (!seen.insert(a.name()).second) return true;
  return false;
}

// The Name production of XML 1.0 (fifth edition), as xmllint applies it.
bool IsNameStartChar(unsigned long c) {
  // The colon is accepted, so prefixed names pass as one name; prefixes are not checked any
  // further.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
         (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) ||
         (c >= 0x370 && c <= 0x37D) || (c >= 0x37F && c <= 0x1FFF) ||
         (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) ||
         (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) ||
         (c >= 0xF900 && c <= 0xFDCF) || (c >= 0xFDF0 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0xEFFFF);
}

bool IsNameChar(unsigned long c) {
  return IsNameStartChar(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7 ||
         (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

// `utf8` is a name of the parsed tree (the parser ends a name only at white
// space, "/", ">" and "=", and lets any other character in).
bool IsXmlName(const char* utf8) {
  // Converted to wide text first because the ranges are code points, not UTF-8 bytes.
  const std::wstring name = plat::cp::Wide(utf8);
  if (name.empty() || !IsNameStartChar(static_cast<unsigned long>(name[0]))) return false;
  for (size_t i = 1; i < name.size(); ++i)
    if (!IsNameChar(static_cast<unsigned long>(name[i]))) return false;
  return true;
}

// The code for the first name of `element` (its own, then its attributes')
// that XML does not allow, or kNone.
long CheckNames(pugi::xml_node element) {
  if (!IsXmlName(element.name())) return ParseCode::kBadStartTag;
  for (auto a = element.first_attribute(); a; a = a.next_attribute())
    if (!IsXmlName(a.name())) return ParseCode::kBadAttribute;
  return ParseCode::kNone;
}

// The checks that need the tree: one root element and no text beside it,
// names that XML allows, attributes unique per element, nesting within
// kMaxDepth. Iterative, so a
// deep document cannot exhaust the stack. `where` gets the node's offset.
long PostCheck(const pugi::xml_document& doc, ptrdiff_t& where) {
  int elements = 0;
  for (pugi::xml_node n = doc.first_child(); n; n = n.next_sibling()) {
    // Comments and processing instructions may stand beside the root, so they pass; only text,
    // CDATA and a second element are refused.
    if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) {
      where = n.offset_debug();
      return ParseCode::kTextOutsideRoot;
    }
    if (n.type() == pugi::node_element && ++elements > 1) {
      where = n.offset_debug();
      return ParseCode::kSeveralRootElements;
    }
  }
  int depth = 0;
  pugi::xml_node n = doc.first_child();
  while (n) {
    if (n.type() == pugi::node_element) {
      // `depth` is 0 at the root, so the root counts as level 1. An element at level kMaxDepth
      // passes and one at the next level is refused.
      if (depth + 1 > kMaxDepth) {
        where = n.offset_debug();
        return ParseCode::kTooDeep;
      }
      if (const long code = CheckNames(n)) {
        where = n.offset_debug();
        return code;
      }
      if (HasDuplicateAttribute(n)) {
        where = n.offset_debug();
        return ParseCode::kDuplicateAttribute;
      }
      // Going down skips the climb below, so `depth` grows by one for each level entered and the
      // climb takes off one for each level left.
      if (n.first_child()) {
        n = n.first_child();
        ++depth;
        continue;
      }
    }
    // Climbs from a last sibling until some ancestor has a next one. Reaching the document node
    // means the whole tree has been visited; without that test the climb would go on past the top.
    while (n && !n.next_sibling()) {
      n = n.parent();
      --depth;
      if (n == doc) return ParseCode::kNone;
    }
    if (n) n = n.next_sibling();
  }
  return ParseCode::kNone;
}

// ---------------------------------------------------------------------------
// Decoding a file's bytes for LoadXMLDocument2.

std::wstring Lower(std::wstring s) {
  // Folds ASCII letters only, so the result does not depend on a locale.
  for (auto& c : s)
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  return s;
}

// `start` is the number of byte-order-mark bytes to skip and must not exceed the size, or the
// reserve arithmetic wraps. With little-endian order the bytes 41 00 give 0x0041; an odd last byte
// is dropped.
std::wstring FromUtf16Bytes(const std::string& bytes, size_t start, bool bigEndian) {
  std::u16string units;
  units.reserve((bytes.size() - start) / 2);
  for (size_t i = start; i + 1 < bytes.size(); i += 2) {
    auto a = static_cast<unsigned char>(bytes[i]);
    auto b = static_cast<unsigned char>(bytes[i + 1]);
    units.push_back(static_cast<char16_t>(bigEndian ? (a << 8) | b : (b << 8) | a));
  }
  return plat::cp::FromUtf16(units);
}

// The encoding named by an XML declaration at the start of `bytes`, in
// lower case; empty when there is none.
std::wstring DeclaredEncoding(const std::string& bytes) {
  if (bytes.compare(0, 5, "<?xml") != 0) return L"";
  size_t close = bytes.find("?>");
  // The limit of 1024 bytes keeps a stray "?>" far into the file from being taken as the end of a
  // declaration.
  if (close == std::string::npos || close > 1024) return L"";
  std::string decl = bytes.substr(0, close);
  size_t at = decl.find("encoding");
  if (at == std::string::npos) return L"";
  // Takes the first quote of either kind after the word and then looks for the same kind again, so
  // encoding='UTF-8' and encoding="UTF-8" both give "utf-8".
  at = decl.find_first_of("\"'", at);
  if (at == std::string::npos) return L"";
  size_t end = decl.find(decl[at], at + 1);
  if (end == std::string::npos) return L"";
  return Lower(plat::cp::Wide(decl.substr(at + 1, end - at - 1)));
}

// Decodes a file's bytes; false when the declared encoding is not one we read.
bool DecodeFile(const std::string& bytes, std::wstring& text) {
  auto byte = [&](size_t i) {
    // Past the end the answer is 0x100, which equals no byte value, so files shorter than a mark
    // fail the tests below without a length check.
    return i < bytes.size() ? static_cast<unsigned char>(bytes[i]) : 0x100;
  };
  if (byte(0) == 0xEF && byte(1) == 0xBB && byte(2) == 0xBF) {
    // The mark is cut off here and in the two UTF-16 cases below; left in, it would be a character
    // before the root and PreScan would refuse the text.
    text = plat::cp::Wide(bytes.substr(3));
    return true;
  }
  if (byte(0) == 0xFF && byte(1) == 0xFE) {
    text = FromUtf16Bytes(bytes, 2, false);
    return true;
  }
  if (byte(0) == 0xFE && byte(1) == 0xFF) {
    text = FromUtf16Bytes(bytes, 2, true);
    return true;
  }
  // No byte order mark, but "<" followed or preceded by a zero byte shows UTF-16 and its byte
  // order.
  if (byte(0) == 0x3C && byte(1) == 0x00) {
    text = FromUtf16Bytes(bytes, 0, false);
    return true;
  }
  if (byte(0) == 0x00 && byte(1) == 0x3C) {
    text = FromUtf16Bytes(bytes, 0, true);
    return true;
  }
  // Asked only when the leading bytes decided nothing, so a byte order mark wins over a differing
  // declaration. No declaration means UTF-8.
  std::wstring encoding = DeclaredEncoding(bytes);
  if (encoding.empty() || encoding == L"utf-8" || encoding == L"utf8" || encoding == L"us-ascii" ||
      encoding == L"ascii") {
    text = plat::cp::Wide(bytes);
    return true;
  }
  if (encoding == L"iso-8859-1" || encoding == L"latin1" || encoding == L"latin-1" ||
      encoding == L"iso_8859-1") {
    // ISO-8859-1 byte values are the code points themselves. The cast to unsigned char below keeps
    // bytes from 0x80 up from turning negative where char is signed.
    text.assign(bytes.size(), L'\0');
    for (size_t i = 0; i < bytes.size(); ++i)
      text[i] = static_cast<wchar_t>(static_cast<unsigned char>(bytes[i]));
    return true;
  }
  if (encoding == L"windows-1252" || encoding == L"cp1252") {
    text = plat::cp::ToWide(plat::cp::kWindows1252, bytes);
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Node helpers.

std::wstring NodeName(pugi::xml_node n) {
  // Nodes without a name of their own get the fixed names of the DOM; elements keep their prefix
  // and a processing instruction gives its target.
  switch (n.type()) {
    case pugi::node_document:
      return L"#document";
    case pugi::node_pcdata:
      return L"#text";
    case pugi::node_cdata:
      return L"#cdata-section";
    case pugi::node_comment:
      return L"#comment";
    default:
      return plat::cp::Wide(n.name());
  }
}

// The name without its prefix: elements and processing instructions have
// one; text, comments and the document have none.
std::string LocalName(pugi::xml_node n) {
  if (n.type() != pugi::node_element && n.type() != pugi::node_pi) return std::string();
  const char* name = n.name();
  // Cuts at the first colon: "x:item" gives "item", and a name without a colon comes back whole.
  const char* colon = std::strchr(name, ':');
  return colon ? std::string(colon + 1) : std::string(name);
}

// Text and CDATA of the node and all its descendants, in document order.
std::string CollectText(pugi::xml_node start) {
  // A node without children answers its own value, so a comment asked directly gives its text,
  // while a comment inside an element is left out below.
  switch (start.type()) {
    case pugi::node_pcdata:
    case pugi::node_cdata:
    case pugi::node_comment:
    case pugi::node_pi:
      return start.value();
    default:
      break;
  }
  // Walks without recursion. For "<a>x<b>y</b><!--c-->z</a>" the result is "xyz".
  std::string out;
  pugi::xml_node n = start.first_child();
  while (n) {
    if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) out += n.value();
    if (n.type() == pugi::node_element && n.first_child()) {
      n = n.first_child();
      continue;
    }
    while (n && n != start && !n.next_sibling()) n = n.parent();
    // The climb stops at `start`, so siblings of the starting node are not collected.
    if (!n || n == start) break;
    n = n.next_sibling();
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// DocumentBase

namespace {

// Records a failed load; logs it when there is a line to point at.
void Fail(Impl::DocumentBase& impl, long code, long line, long position, const wchar_t* function) {
  // `error.url` is not set here; callers store it before they call, since the log line prints it.
  impl.dom.reset();
  impl.error.code = code;
  impl.error.line = line;
  impl.error.position = position;
  impl.error.reason = ReasonOf(code);
  if (line > 0) {
    Logging::Logger().TraceCoreError(
        KC_HERE(function),
        (boost::wformat(L"Error processing XML file: %1% . Error on line %2%, position %3%. "
                        L"Error code: %4%. Reason: %5%\r\n\r\n%6%") %
         impl.error.url % line % position % code % impl.error.reason % impl.error.url)
            .str());
  }
}

// Parses `text` into `impl`; logs a parse error with a line. `url` is the
// path of a file load, `function` the qualified name for the log.
bool Parse(Impl::DocumentBase& impl, const std::wstring& text, const std::wstring& url,
           const wchar_t* function) {
  // The old tree goes before the new text is looked at, so a failed load leaves the holder empty
  // instead of with the previous document.
  impl.dom.reset();
  impl.error = ParseError();
  impl.error.url = url;

  long code = ParseCode::kNone;
  long line = 0;
  long position = 0;
  Issue issue = PreScan(text);
  if (issue.code != ParseCode::kNone) {
    code = issue.code;
    // This index counts wide characters; the offset used after parsing counts UTF-8 bytes. Each is
    // measured against its own text.
    LineAndPosition(text, issue.index, IsAnyChar, line, position);
  } else {
    std::string utf8 = plat::cp::Utf8(text);
    // Built aside and moved into the holder only after PostCheck, so a tree that failed a check is
    // not reachable through the holder.
    auto dom = std::make_shared<Impl::Dom>();
    // load_buffer works on its own copy, so the tree does not depend on `utf8`. With
    // parse_ws_pcdata_single, white-space-only text is kept just where it is the sole child: "<a>
    // </a>" keeps its space, the indentation between elements goes.
    pugi::xml_parse_result result = dom->doc.load_buffer(
        utf8.data(), utf8.size(),
        kParseOptions | (impl.keepWhiteSpaceContent ? pugi::parse_ws_pcdata_single : 0u),
        pugi::encoding_utf8);
    // Starts as the parser's offset; PostCheck overwrites it when it refuses a node.
    ptrdiff_t where = result.offset;
    code = CodeOf(result.status);
    if (code == ParseCode::kNone) code = PostCheck(dom->doc, where);
    if (code == ParseCode::kNone) {
      impl.dom = std::move(dom);
      return true;
    }
    LineAndPosition(utf8, where < 0 ? 0 : static_cast<size_t>(where), IsUtf8Lead, line, position);
  }

  Fail(impl, code, line, position, function);
  return false;
}

}  // namespace

DocumentBase::DocumentBase() : m_impl(std::make_shared<Impl::DocumentBase>()) {}

DocumentBase::~DocumentBase() = default;

// Goes through the string load, so the error's url stays empty and the log names
// LoadXMLFromString. The decoding is ReadFileText's, not DecodeFile's.
bool DocumentBase::LoadXMLDocument(const std::wstring& path) {
  return LoadXMLFromString(KC::File::ReadFileText(path));
}

bool DocumentBase::LoadXMLDocument2(const std::wstring& path) {
  const wchar_t* function = L"KC::XML::DocumentBase::LoadXMLDocument2";
  // Cleared before the read, because a read failure returns without reaching Parse, which does its
  // own clearing.
  m_impl->dom.reset();
  m_impl->error = ParseError();
  m_impl->error.url = path;
  std::string bytes;
  if (!plat::fs::ReadAll(path, bytes)) {
    Logging::Logger().TraceCoreError(
        KC_HERE(function),
        Logging::FailedCall(L"ReadFile()", L"GetLastError", plat::GetLastError()));
    Fail(*m_impl, ParseCode::kReadFailed, 0, 0, function);
    return false;
  }
  std::wstring text;
  if (!DecodeFile(bytes, text)) {
    // There is no decoded text to measure, so the start of the file stands for the place; a line
    // above 0 also makes Fail log the error.
    Fail(*m_impl, ParseCode::kUnsupportedEncoding, 1, 1, function);
    return false;
  }
  return Parse(*m_impl, text, path, function);
}

bool DocumentBase::LoadXMLFromString(const std::wstring& text) {
  return Parse(*m_impl, text, std::wstring(), L"KC::XML::DocumentBase::LoadXMLFromString");
}

// Drops the holder's reference only: nodes already handed out keep the tree alive, and the last
// parse error stays readable.
void DocumentBase::ReleaseDocument() {
  m_impl->dom.reset();
}

// Answers the document node, not the root element; the root is one of its children, possibly
// beside comments. Without a loaded document the node is empty.
Node DocumentBase::GetDocumentNode() const {
  if (!m_impl->dom) return Node();
  return Node(std::make_shared<Impl::Node>(m_impl->dom, m_impl->dom->doc));
}

ParseError DocumentBase::GetParseError() const {
  return m_impl->error;
}

void DocumentBase::KeepWhiteSpaceContent(bool keep) {
  m_impl->keepWhiteSpaceContent = keep;
}

// ---------------------------------------------------------------------------
// Node

Node::Node() = default;
Node::Node(std::shared_ptr<Impl::Node> impl) : m_impl(std::move(impl)) {}
Node::~Node() = default;

bool Node::IsEmpty() const {
  // Empty either because it was default-constructed or because its pugixml handle is null.
  return !m_impl || !m_impl->node;
}

// Looks at direct children and takes the first match in document order. When nothing matches,
// `node` keeps its old value and nothing is logged; only an empty node logs an error.
bool Node::FindChildNode(const std::wstring& name, Node& node, bool byLocalName) const {
  if (IsEmpty()) {
    Logging::Logger().TraceCoreError(KC_HERE(L"KC::XML::Node::FindChildNode"),
                                     L"get_childNodes() failed");
    return false;
  }
  std::string wanted = plat::cp::Utf8(name);
  for (pugi::xml_node c = m_impl->node.first_child(); c; c = c.next_sibling()) {
    // The local-name mode ignores the child's prefix. The other compares the full name, so
    // "x:item" must be given as written, and "#text" or "#comment" finds such a child.
    bool match = byLocalName ? LocalName(c) == wanted : NodeName(c) == name;
    if (match) {
      node = Node(std::make_shared<Impl::Node>(m_impl->dom, c));
      return true;
    }
  }
  return false;
}

// Matches by local name: "item" finds "<x:item>", but asking for "x:item" does not.
bool Node::GetChildNode(const std::wstring& name, Node& node) const {
  return FindChildNode(name, node, true);
}

bool Node::GetChildNodes(std::vector<Node>& nodes) const {
  if (IsEmpty()) {
    Logging::Logger().TraceCoreError(KC_HERE(L"KC::XML::Node::GetChildNodes"),
                                     L"get_childNodes() failed");
    return false;
  }
  // Appends without clearing `nodes`, and takes text and comments as well as elements. A node
  // without children adds nothing and still answers true.
  for (pugi::xml_node c = m_impl->node.first_child(); c; c = c.next_sibling())
    nodes.emplace_back(std::make_shared<Impl::Node>(m_impl->dom, c));
  return true;
}

std::wstring Node::GetName() const {
  if (IsEmpty()) {
    Logging::Logger().TraceCoreError(KC_HERE(L"KC::XML::Node::GetName"),
                                     L"Could not retrieve child node");
    return std::wstring();
  }
  return NodeName(m_impl->node);
}

// The name must match exactly, prefix included. `value` is written only on success. A node that is
// no element, or has no attributes, is logged as an error; a missing name among others is logged
// as information.
bool Node::GetAttributeValue(const std::wstring& name, std::wstring& value) const {
  Logging::Logger log;
  if (IsEmpty() || m_impl->node.type() != pugi::node_element) {
    log.TraceCoreError(KC_HERE(L"KC::XML::Node::GetAttributeValue"), L"get_attributes() failed");
    return false;
  }
  if (!m_impl->node.first_attribute()) {
    log.TraceCoreError(KC_HERE(L"KC::XML::Node::GetAttributeValue"), L"get_length() failed");
    return false;
  }
  std::string wanted = plat::cp::Utf8(name);
  for (auto a = m_impl->node.first_attribute(); a; a = a.next_attribute()) {
    if (wanted == a.name()) {
      value = plat::cp::Wide(a.value());
      return true;
    }
  }
  log.TraceCoreInfo(KC_HERE(L"KC::XML::Node::GetAttributeValue"),
                    L"Could not retrieve attribute value");
  return false;
}

// An attribute that is missing and one that is empty give the same answer here; use the overload
// with `value` to tell them apart.
std::wstring Node::GetAttributeValue(const std::wstring& name) const {
  std::wstring value;
  if (!GetAttributeValue(name, value)) return std::wstring();
  return value;
}

bool Node::GetText(std::wstring& text) const {
  if (IsEmpty()) {
    Logging::Logger().TraceCoreError(KC_HERE(L"KC::XML::Node::GetText"), L"get_text() failed");
    return false;
  }
  // Replaces `text`; an element without text gives an empty string and still answers true.
  text = plat::cp::Wide(CollectText(m_impl->node));
  return true;
}

std::wstring Node::GetText() const {
  std::wstring text;
  if (!GetText(text)) return std::wstring();
  return text;
}

bool Node::IsElement() const {
  return !IsEmpty() && m_impl->node.type() == pugi::node_element;
}

// ---------------------------------------------------------------------------
// NodeEnum

NodeEnum::NodeEnum(const Node& node) : m_impl(std::make_shared<Impl::NodeEnum>()) {
  // The children are collected once, here, and each holds its tree, so a later load or release of
  // the document does not change a running enumeration. An empty node gives an empty list, and
  // Next answers false at once.
  if (!node.GetChildNodes(m_impl->nodes)) {
    m_impl->nodes.clear();
    Logging::Logger().TraceCoreError(KC_HERE(L"KC::XML::NodeEnum::NodeEnum"),
                                     L"Cannot start enumeration");
  }
}

NodeEnum::~NodeEnum() = default;

// Goes back to the first child; the answer tells whether there is one.
bool NodeEnum::Reset() {
  m_impl->position = 0;
  return !m_impl->nodes.empty();
}

bool NodeEnum::Next(Node& node) {
  // At the end `node` is left as it was, and further calls keep answering false until Reset.
  if (m_impl->position >= m_impl->nodes.size()) return false;
  node = m_impl->nodes[m_impl->position++];
  return true;
}

}  // namespace KC::XML
