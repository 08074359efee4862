/*
 * Turns CFlashValue trees into XML text and back. Reading runs from CFlashCall::LoadXMLFromString
 * over the parsed document into ReadList and ReadValue, which recurse through nested arrays and
 * objects. Writing runs through CFlashValue::AppendXML, which passes one output string down the
 * tree. Each value carries its own recursive lock for its fields, while CFlashCall has none, so a
 * call shared between threads needs a lock outside it.
 */
#include "lib/XML/Flash.h"

#include <functional>
#include <limits>

#include "platform/text/Xml.h"

namespace KC {

namespace {

// Walks a wide text as UTF-16 code units.
class Utf16Units {
 public:
  explicit Utf16Units(const std::wstring& text) : m_text(text) {}
  // Hands out the low half left by the previous call before reading on, so a character beyond
  // U+FFFF takes two calls. At the end `unit` is left as it was.
  bool Next(char32_t& unit) {
    if (m_low) {
      unit = m_low;
      m_low = 0;
      return true;
    }
    if (m_index >= m_text.size()) return false;
    auto c = static_cast<char32_t>(m_text[m_index++]);
    // Splits into a surrogate pair: U+1F600 less 0x10000 is 0xF600, which gives 0xD83D now and
    // 0xDE00 on the next call. Where wchar_t has 16 bits the text already holds such units and
    // they pass unchanged.
    if (c >= 0x10000 && c <= 0x10FFFF) {
      c -= 0x10000;
      unit = 0xD800 + (c >> 10);
      m_low = 0xDC00 + (c & 0x3FF);
    } else {
      unit = c;
    }
    return true;
  }

 private:
  // Only a reference is kept, so the text must outlive the walker.
  const std::wstring& m_text;
  size_t m_index = 0;
  // 0 means nothing is pending; a real low half is at least 0xDC00.
  char32_t m_low = 0;
};

// Like the C library's atoi: leading white space, an optional sign, the
// decimal digits up to the first other character (none: 0). Values beyond
// the 32-bit range saturate at its ends.
int32_t ReadNumber(const std::wstring& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == L' ' || (text[i] >= L'\t' && text[i] <= L'\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) negative = text[i++] == L'-';
  // The negative limit, 2147483648, does not fit in 32 bits, hence the 64-bit arithmetic.
  // "-2147483649" is cut to that limit and gives -2147483648.
  const int64_t limit = negative ? -static_cast<int64_t>(std::numeric_limits<int32_t>::min())
                                 : std::numeric_limits<int32_t>::max();
  int64_t value = 0;
  for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
    // `value` is at most `limit` here, so ten times it plus a digit cannot overflow 64 bits.
    value = value * 10 + (text[i] - L'0');
    if (value > limit) value = limit;  // saturated; later digits keep it there
  }
  return static_cast<int32_t>(negative ? -value : value);
}

bool IsElementNamed(const XML::Node& node, const wchar_t* name) {
  return node.IsElement() && node.GetName() == name;
}

// Declared early because ReadList and ReadValue call each other. The depth of that recursion is
// bounded by kMaxDepth, beyond which the parser refuses the text.
CFlashValue ReadValue(const XML::Node& node);

// White space between elements is not a value. (The parser keeps it only
// where it is an element's whole content, for strings such as " ".)
bool IsBlankText(const XML::Node& node) {
  // A CDATA section has a different node name, so even a blank one counts as a value.
  if (node.IsElement() || node.GetName() != L"#text") return false;
  for (wchar_t c : node.GetText())
    if (c != L' ' && c != L'\t' && c != L'\r' && c != L'\n') return false;
  return true;
}

// The child nodes of `container` that carry values.
std::vector<XML::Node> ValueNodes(const XML::Node& container) {
  std::vector<XML::Node> children;
  container.GetChildNodes(children);
  std::vector<XML::Node> nodes;
  for (auto& child : children)
    if (!IsBlankText(child)) nodes.push_back(child);
  return nodes;
}

// Appends one value per child node of `container`.
void ReadList(const XML::Node& container, std::vector<CFlashValue>& values) {
  for (const auto& child : ValueNodes(container)) values.push_back(ReadValue(child));
}

CFlashValue ReadValue(const XML::Node& node) {
  // Comments, processing instructions and loose text reach this point and become Undefined, so
  // they take up a position in an array or argument list.
  if (!node.IsElement()) return CFlashValue();
  std::wstring name = node.GetName();
  if (name == L"number") return CFlashValue(ReadNumber(node.GetText()));
  if (name == L"true") return CFlashValue(true);
  if (name == L"false") return CFlashValue(false);
  if (name == L"string") return CFlashValue(node.GetText());
  if (name == L"array") {
    // The id attributes are not read: items are numbered by document order, so a first property
    // with id="5" becomes item 0. A property with two values adds two items, an empty one adds
    // none.
    CFlashValue array(CFlashValue::Array);
    std::vector<XML::Node> children;
    node.GetChildNodes(children);
    for (const auto& property : children) {
      if (!IsElementNamed(property, L"property")) continue;
      std::vector<CFlashValue> items;
      ReadList(property, items);
      for (const auto& item : items) array.AddArrayItem(item);
    }
    return array;
  }
  if (name == L"object") {
    CFlashValue::PropertyMap properties;
    std::vector<XML::Node> children;
    node.GetChildNodes(children);
    for (const auto& property : children) {
      if (!IsElementNamed(property, L"property")) continue;
      std::wstring id = property.GetAttributeValue(L"id");
      // Every child stores its value under the name: the last one wins.
      for (const auto& value : ValueNodes(property)) properties[id] = ReadValue(value);
    }
    return CFlashValue(properties);
  }
  return CFlashValue();
}

}  // namespace

// Comparing whole characters would give another order: U+1F600 starts with the unit 0xD83D and so
// sorts before U+FF5E, although its code point is higher.
bool Utf16Less::operator()(const std::wstring& a, const std::wstring& b) const {
  Utf16Units ua(a), ub(b);
  for (;;) {
    char32_t x, y;
    bool hasX = ua.Next(x);
    bool hasY = ub.Next(y);
    // A text that is the beginning of the other sorts first; equal texts give false, as std::map
    // requires of its ordering.
    if (!hasX || !hasY) return !hasX && hasY;
    if (x != y) return x < y;
  }
}

// ---------------------------------------------------------------------------
// CFlashValue

CFlashValue::CFlashValue() = default;
// An enumerator selects this overload, a plain int the number one: CFlashValue(3) is the number 3,
// not an Array.
CFlashValue::CFlashValue(Type type) : m_type(type) {}
CFlashValue::CFlashValue(bool value) : m_bool(value), m_type(Boolean) {}
CFlashValue::CFlashValue(const std::wstring& value) : m_type(String), m_string(value) {}
// Without this overload a wide literal would convert to bool in preference to std::wstring and
// become a Boolean.
CFlashValue::CFlashValue(const wchar_t* value) : m_type(String), m_string(value ? value : L"") {}
CFlashValue::CFlashValue(int32_t value) : m_number(value), m_type(Number) {}
CFlashValue::CFlashValue(const PropertyMap& properties)
    : m_type(Object), m_properties(properties) {}

// The fields are assigned in the body, not in an initialiser list, so that they are read under the
// other value's lock.
CFlashValue::CFlashValue(const CFlashValue& other) {
  std::lock_guard<std::recursive_mutex> lock(other.m_lock);
  m_type = other.m_type;
  m_number = other.m_number;
  m_bool = other.m_bool;
  m_string = other.m_string;
  m_array = other.m_array;
  m_properties = other.m_properties;
}

// Takes no lock itself and leaves m_lock out, since a lock stays with its object.
void CFlashValue::SwapFields(CFlashValue& other) {
  std::swap(m_type, other.m_type);
  std::swap(m_number, other.m_number);
  std::swap(m_bool, other.m_bool);
  m_string.swap(other.m_string);
  m_array.swap(other.m_array);
  m_properties.swap(other.m_properties);
}

CFlashValue& CFlashValue::operator=(const CFlashValue& other) {
  if (this == &other) return *this;
  // The old fields land here and are destroyed only after both locks are
  // released: `other` may live inside them (v = v.GetProperty(L"x")).
  CFlashValue old;
  {
    std::recursive_mutex* first = &m_lock;
    std::recursive_mutex* second = &other.m_lock;
    // std::less gives a total order even for unrelated pointers, which the plain operator does not
    // promise.
    if (std::less<std::recursive_mutex*>()(second, first)) std::swap(first, second);
    std::lock_guard<std::recursive_mutex> lock1(*first);
    std::lock_guard<std::recursive_mutex> lock2(*second);
    // The copy is completed before our fields are touched, so an allocation failure leaves this
    // value unchanged.
    CFlashValue copy;
    copy.m_type = other.m_type;
    copy.m_string = other.m_string;
    copy.m_number = other.m_number;
    copy.m_bool = other.m_bool;
    copy.m_array = other.m_array;
    copy.m_properties = other.m_properties;
    SwapFields(copy);
    // After the first swap `copy` holds our old fields, and it is destroyed before the locks are
    // released. Moving them on to `old` keeps a locked mutex inside them from being destroyed.
    old.SwapFields(copy);
  }
  return *this;
}

CFlashValue::Type CFlashValue::GetType() const {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  return m_type;
}

int32_t CFlashValue::GetNumber() const {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  return m_number;
}

bool CFlashValue::GetBool() const {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  return m_bool;
}

std::wstring CFlashValue::GetString() const {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  return m_string;
}

std::vector<CFlashValue> CFlashValue::GetArray() const {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  return m_array;
}

CFlashValue::PropertyMap CFlashValue::GetProperties() const {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  return m_properties;
}

// The lock covers only the lookup; the returned value is then guarded by its own lock. Adding
// other names does not move it, because std::map keeps its nodes in place.
CFlashValue& CFlashValue::GetProperty(const std::wstring& name) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  return m_properties[name];
}

void CFlashValue::AddArrayItem(const CFlashValue& value) {
  // Copied before taking our lock: `value` may be this value itself.
  CFlashValue copy(value);
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  // Growing the vector may relocate its items, which would also break a `value` that refers to one
  // of them; the copy above prevents that. Swapping then avoids a second deep copy.
  m_array.emplace_back();
  m_array.back().SwapFields(copy);
}

// The text is written by GetXML only when the type is String; on an Undefined value SetType must
// be called as well.
void CFlashValue::SetString(const std::wstring& value) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  m_string = value;
}

void CFlashValue::SetBool(bool value) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  m_bool = value;
}

void CFlashValue::SetNumber(int32_t value) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  m_number = value;
}

// The fields of the former kind stay stored and show again if the type is set back.
void CFlashValue::SetType(Type type) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  m_type = type;
}

std::wstring CFlashValue::GetXML() const {
  std::wstring out;
  AppendXML(out);
  return out;
}

// Holds this value's lock while it descends, so locks are taken from parent to child.
void CFlashValue::AppendXML(std::wstring& out) const {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  switch (m_type) {
    case String:
      out += L"<string>";
      plat::text::AppendXml(out, m_string);
      out += L"</string>";
      break;
    case Number:
      out += L"<number>";
      out += std::to_wstring(m_number);
      out += L"</number>";
      break;
    case Boolean:
      out += m_bool ? L"<true/>" : L"<false/>";
      break;
    case Array:
      out += L"<array>";
      for (size_t i = 0; i < m_array.size(); ++i) {
        out += L"<property id=\"";
        out += std::to_wstring(i);
        out += L"\">";
        m_array[i].AppendXML(out);
        out += L"</property>";
      }
      out += L"</array>";
      break;
    case Object:
      out += L"<object>";
      // The map's order makes equal property sets give the same text, whatever order they were
      // added in.
      for (const auto& [name, value] : m_properties) {
        out += L"<property id=\"";
        plat::text::AppendXml(out, name, true);
        out += L"\">";
        value.AppendXML(out);
        out += L"</property>";
      }
      out += L"</object>";
      break;
    default:
      out += L"<undefined/>";
  }
}

// ---------------------------------------------------------------------------
// CFlashCall

CFlashCall::CFlashCall() {
  // Must be set before a load, or "<string> </string>" would read back as an empty string.
  KeepWhiteSpaceContent(true);
}

CFlashCall::CFlashCall(const std::wstring& name) : Name(name) {
  KeepWhiteSpaceContent(true);
}

bool CFlashCall::AddArgument(const CFlashValue& value) {
  Arguments.push_back(value);
  return true;
}

CFlashValue CFlashCall::GetArgument(size_t index) const {
  if (index >= Arguments.size()) return CFlashValue();
  return Arguments[index];
}

std::wstring CFlashCall::GetXML() const {
  std::wstring out = L"<invoke name=\"";
  plat::text::AppendXml(out, Name, true);
  out += L"\" returntype=\"xml\"><arguments>";
  for (const auto& argument : Arguments) out += argument.GetXML();
  out += L"</arguments></invoke>";
  return out;
}

bool CFlashCall::LoadXMLFromString(const std::wstring& text) {
  // The qualified name is essential: an unqualified call would come back to this override and
  // recurse without end. A failed parse leaves Name and Arguments untouched.
  if (!XML::DocumentBase::LoadXMLFromString(text)) return false;
  XML::Node document = GetDocumentNode();
  XML::Node invoke;
  XML::Node arguments;
  bool found = false;
  // Success is judged by growth, as arguments are appended: a call that already holds two and
  // loads an empty list still returns false.
  size_t before = Arguments.size();
  if (document.FindChildNode(L"invoke", invoke, false) && invoke.IsElement()) {
    Name = invoke.GetAttributeValue(L"name");
    if (invoke.FindChildNode(L"arguments", arguments, false) && arguments.IsElement()) {
      found = true;
      ReadList(arguments, Arguments);
    }
  }
  // The local nodes still keep the tree alive until this method returns.
  ReleaseDocument();
  return found && Arguments.size() > before;
}

// Only the first value counts: "<true/><false/>" gives true. Empty text fails because no argument
// results, while an unknown element succeeds with Undefined.
bool CFlashCall::ParseValueXML(const std::wstring& text, CFlashValue& value) {
  CFlashCall call;
  if (!call.LoadXMLFromString(L"<invoke name=\"AAA\" returntype=\"xml\"><arguments>" + text +
                              L"</arguments></invoke>"))
    return false;
  value = call.GetArgument(0);
  return true;
}

}  // namespace KC
