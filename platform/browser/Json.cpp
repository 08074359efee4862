/*
 * Turns JSON text into a tree of Value nodes and writes such a tree back as text, with number and
 * Base64 helpers beside it. Parse runs one Parser over the text: Document calls ParseValue, which
 * recurses through ParseArray and ParseObject and fills the nodes in place, and the first Fail
 * ends the whole descent. Writing goes the other way, with WriteTo recursing into one output
 * string through QuoteTo and FormatNumber. Reader and writer share Utf8Length as their test for
 * valid UTF-8.
 */
#include "platform/browser/Json.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace plat::browser::json {

namespace {
// At, Get and AsString return references, so a miss needs an object that outlives the call. This
// also lets reads be chained: Get("a").Get("b").AsInt() on a value without "a" passes through
// kNull and ends at the fallback.
const Value kNull;
const std::string kEmpty;

// Expects a code point up to 0x10FFFF that is not a surrogate and does not check it; ParseString
// replaces lone surrogates first. Bytes after the first carry six bits each: U+20AC becomes E2 82
// AC.
void AppendUtf8(uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Length of the valid UTF-8 sequence at `p` (1..4), or 0 when it is not one.
size_t Utf8Length(const unsigned char* p, size_t left, uint32_t* cp) {
  unsigned char c = p[0];
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  size_t n;
  uint32_t v;
  uint32_t min;
  // C0 and C1 could only start an overlong form, and F5 and above would go past 0x10FFFF, so none
  // of them counts as a lead byte. Neither does a continuation byte, 80 to BF.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, v = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, v = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, v = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (left < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    v = (v << 6) | (p[i] & 0x3F);
  }
  // The minimum catches overlong forms that the lead byte lets through: E0 80 80 gives v = 0,
  // below 0x800. F4 90 80 80 gives 0x110000, past the last code point, and ED A0 80 gives the
  // surrogate 0xD800.
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return n;
}
}  // namespace

// ---------------------------------------------------------------------------
// Value

Value::Value(int64_t i)
    : m_type(Type::Number), m_integer(true), m_int(i), m_double(static_cast<double>(i)) {}

// The limit lies just under 2^53 (about 9.007e15), up to which a double holds each whole number
// exactly, so 3.0 becomes an integer and is written as 3. NaN and infinities fail isfinite before
// the cast is reached.
Value::Value(double d) : m_type(Type::Number), m_double(d) {
  // Whole numbers that fit keep their integer form.
  if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.0e15) {
    m_integer = true;
    m_int = static_cast<int64_t>(d);
  }
}

Value Value::Array() {
  Value v;
  v.m_type = Type::Array;
  return v;
}

Value Value::Object() {
  Value v;
  v.m_type = Type::Object;
  return v;
}

bool Value::AsBool(bool fallback) const {
  return m_type == Type::Bool ? m_bool : fallback;
}

double Value::AsDouble(double fallback) const {
  return m_type == Type::Number ? m_double : fallback;
}

int64_t Value::AsInt(int64_t fallback) const {
  if (m_type != Type::Number) return fallback;
  if (m_integer) return m_int;
  // 2^63 is about 9.22e18, and casting a double outside the int64_t range is undefined, so
  // magnitudes from 9.2e18 up give the fallback. Below that the cast cuts toward zero: -2.9 gives
  // -2.
  if (!std::isfinite(m_double) || std::fabs(m_double) >= 9.2e18) return fallback;
  return static_cast<int64_t>(m_double);
}

const std::string& Value::AsString() const {
  return m_type == Type::String ? m_string : kEmpty;
}

const Value& Value::At(size_t index) const {
  return m_type == Type::Array && index < m_items.size() ? m_items[index] : kNull;
}

// A value that is not an array is replaced by an empty one first and loses what it held. The
// returned reference points into m_items, so a later Push may invalidate it.
Value& Value::Push(Value v) {
  if (m_type != Type::Array) *this = Array();
  m_items.push_back(std::move(v));
  return m_items.back();
}

const Value* Value::Find(std::string_view key) const {
  if (m_type != Type::Object) return nullptr;
  // Runs backwards to meet the last occurrence of a name first. The test comes before the
  // decrement, so the unsigned i ends the loop at 0 and an empty object does not enter it.
  for (size_t i = m_keys.size(); i-- > 0;)
    if (m_keys[i] == key) return &m_items[i];
  return nullptr;
}

const Value& Value::Get(std::string_view key) const {
  const Value* v = Find(key);
  return v ? *v : kNull;
}

Value& Value::Set(std::string_view key, Value v) {
  if (m_type != Type::Object) *this = Object();
  for (size_t i = m_keys.size(); i-- > 0;) {
    if (m_keys[i] == key) {
      m_items[i] = std::move(v);
      return m_items[i];
    }
  }
  m_keys.emplace_back(key);
  m_items.push_back(std::move(v));
  return m_items.back();
}

std::string Value::Write() const {
  std::string out;
  WriteTo(out);
  return out;
}

void Value::WriteTo(std::string& out) const {
  switch (m_type) {
    case Type::Null:
      out += "null";
      break;
    case Type::Bool:
      out += m_bool ? "true" : "false";
      break;
    case Type::Number:
      // The integer form keeps digits that a double loses: 9007199254740993 read from text is
      // written back unchanged, although m_double holds 9007199254740992.
      if (m_integer)
        out += std::to_string(m_int);
      else
        out += FormatNumber(m_double);
      break;
    case Type::String:
      QuoteTo(m_string, out);
      break;
    case Type::Array:
      out.push_back('[');
      for (size_t i = 0; i < m_items.size(); ++i) {
        if (i) out.push_back(',');
        m_items[i].WriteTo(out);
      }
      out.push_back(']');
      break;
    case Type::Object:
      out.push_back('{');
      for (size_t i = 0; i < m_items.size(); ++i) {
        if (i) out.push_back(',');
        QuoteTo(m_keys[i], out);
        out.push_back(':');
        m_items[i].WriteTo(out);
      }
      out.push_back('}');
      break;
  }
}

// ---------------------------------------------------------------------------
// Parser

class Parser {
 public:
  Parser(std::string_view text, int maxDepth)
      : m_p(text.data()), m_end(text.data() + text.size()), m_maxDepth(maxDepth) {}

  bool Document(Value& out) {
    SkipSpace();
    if (!ParseValue(out, 0)) return false;
    SkipSpace();
    // ParseValue stops right after the value, so leftovers show up only here: for 01 it takes the
    // 0, and this test fails on the 1.
    if (m_p != m_end) return Fail("text after the value");
    return true;
  }

  std::string error;

 private:
  bool Fail(const char* why) {
    if (error.empty()) error = why;
    return false;
  }

  void SkipSpace() {
    while (m_p < m_end && (*m_p == ' ' || *m_p == '\t' || *m_p == '\n' || *m_p == '\r')) ++m_p;
  }

  bool Literal(const char* word) {
    size_t n = std::strlen(word);
    // The length is compared first so that memcmp stays inside the text. What follows the word is
    // left to the caller: in [nullx] the array then fails at the x.
    if (static_cast<size_t>(m_end - m_p) < n || std::memcmp(m_p, word, n) != 0)
      return Fail("unknown literal");
    m_p += n;
    return true;
  }

  // Sets out before the rest of the value is checked, so a failure can leave it half built. Parse
  // keeps that from its caller by parsing into a value of its own.
  bool ParseValue(Value& out, int depth) {
    if (m_p == m_end) return Fail("unexpected end");
    switch (*m_p) {
      case 'n':
        out = Value();
        return Literal("null");
      case 't':
        out = Value(true);
        return Literal("true");
      case 'f':
        out = Value(false);
        return Literal("false");
      case '"':
        out = Value(std::string());
        return ParseString(out.m_string);
      case '[':
        return ParseArray(out, depth + 1);
      case '{':
        return ParseObject(out, depth + 1);
      default:
        if (*m_p == '-' || (*m_p >= '0' && *m_p <= '9')) return ParseNumber(out);
        return Fail("unexpected character");
    }
  }

  bool ParseArray(Value& out, int depth) {
    // The outermost array or object has depth 1, so a maxDepth of 1 accepts [1] and refuses [[1]].
    // The limit bounds the recursion and with it the stack that nested text can use.
    if (depth > m_maxDepth) return Fail("nested too deeply");
    out = Value::Array();
    ++m_p;
    SkipSpace();
    // An empty array is accepted only here. After a comma the loop goes straight to ParseValue,
    // which fails on the bracket, and that is how [1,] is refused.
    if (m_p < m_end && *m_p == ']') {
      ++m_p;
      return true;
    }
    for (;;) {
      SkipSpace();
      // The item is added first and then filled in place. The reference from back() stays good
      // during the recursion, because that grows the child's vectors and not this one.
      out.m_items.emplace_back();
      if (!ParseValue(out.m_items.back(), depth)) return false;
      SkipSpace();
      if (m_p == m_end) return Fail("unterminated array");
      if (*m_p == ',') {
        ++m_p;
        continue;
      }
      if (*m_p == ']') {
        ++m_p;
        return true;
      }
      return Fail("expected , or ]");
    }
  }

  bool ParseObject(Value& out, int depth) {
    if (depth > m_maxDepth) return Fail("nested too deeply");
    out = Value::Object();
    ++m_p;
    SkipSpace();
    if (m_p < m_end && *m_p == '}') {
      ++m_p;
      return true;
    }
    for (;;) {
      SkipSpace();
      if (m_p == m_end || *m_p != '"') return Fail("expected a member name");
      std::string key;
      if (!ParseString(key)) return false;
      SkipSpace();
      if (m_p == m_end || *m_p != ':') return Fail("expected :");
      ++m_p;
      SkipSpace();
      out.m_keys.push_back(std::move(key));
      out.m_items.emplace_back();
      if (!ParseValue(out.m_items.back(), depth)) return false;
      SkipSpace();
      if (m_p == m_end) return Fail("unterminated object");
      if (*m_p == ',') {
        ++m_p;
        continue;
      }
      if (*m_p == '}') {
        ++m_p;
        return true;
      }
      return Fail("expected , or }");
    }
  }

  bool Hex4(uint32_t& v) {
    if (m_end - m_p < 4) return Fail("short \\u escape");
    v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = *m_p++;
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= c - '0';
      else if (c >= 'a' && c <= 'f')
        v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        v |= c - 'A' + 10;
      else
        return Fail("bad \\u escape");
    }
    return true;
  }

  // Appends the decoded text, so callers pass an empty string. m_p must stand on the opening quote
  // and ends up just past the closing one.
  bool ParseString(std::string& out) {
    ++m_p;  // the opening quote
    for (;;) {
      if (m_p == m_end) return Fail("unterminated string");
      unsigned char c = static_cast<unsigned char>(*m_p);
      if (c == '"') {
        ++m_p;
        return true;
      }
      if (c < 0x20) return Fail("control character in a string");
      if (c == '\\') {
        ++m_p;
        if (m_p == m_end) return Fail("unterminated escape");
        char e = *m_p++;
        switch (e) {
          case '"':
            out.push_back('"');
            break;
          case '\\':
            out.push_back('\\');
            break;
          case '/':
            out.push_back('/');
            break;
          case 'b':
            out.push_back('\b');
            break;
          case 'f':
            out.push_back('\f');
            break;
          case 'n':
            out.push_back('\n');
            break;
          case 'r':
            out.push_back('\r');
            break;
          case 't':
            out.push_back('\t');
            break;
          case 'u': {
            uint32_t u;
            if (!Hex4(u)) return false;
            if (u >= 0xD800 && u <= 0xDBFF) {
              // A high surrogate: a low one must follow to make a pair.
              if (m_end - m_p >= 6 && m_p[0] == '\\' && m_p[1] == 'u') {
                const char* save = m_p;
                m_p += 2;
                uint32_t low;
                if (!Hex4(low)) return false;
                if (low >= 0xDC00 && low <= 0xDFFF) {
                  AppendUtf8(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00), out);
                  break;
                }
                m_p = save;
              }
              AppendUtf8(0xFFFD, out);
            } else if (u >= 0xDC00 && u <= 0xDFFF) {
              AppendUtf8(0xFFFD, out);
            } else {
              AppendUtf8(u, out);
            }
            break;
          }
          default:
            return Fail("unknown escape");
        }
        continue;
      }
      uint32_t cp;
      size_t n = Utf8Length(reinterpret_cast<const unsigned char*>(m_p), m_end - m_p, &cp);
      if (n == 0) return Fail("invalid UTF-8");
      out.append(m_p, n);
      m_p += n;
    }
  }

  bool ParseNumber(Value& out) {
    const char* start = m_p;
    bool integer = true;
    if (*m_p == '-') ++m_p;
    if (m_p == m_end) return Fail("bad number");
    if (*m_p == '0') {
      ++m_p;
    } else if (*m_p >= '1' && *m_p <= '9') {
      while (m_p < m_end && *m_p >= '0' && *m_p <= '9') ++m_p;
    } else {
      return Fail("bad number");
    }
    if (m_p < m_end && *m_p == '.') {
      integer = false;
      ++m_p;
      if (m_p == m_end || *m_p < '0' || *m_p > '9') return Fail("bad fraction");
      while (m_p < m_end && *m_p >= '0' && *m_p <= '9') ++m_p;
    }
    if (m_p < m_end && (*m_p == 'e' || *m_p == 'E')) {
      integer = false;
      ++m_p;
      if (m_p < m_end && (*m_p == '+' || *m_p == '-')) ++m_p;
      if (m_p == m_end || *m_p < '0' || *m_p > '9') return Fail("bad exponent");
      while (m_p < m_end && *m_p >= '0' && *m_p <= '9') ++m_p;
    }
    // strtod and strtoll need a terminating zero, which a string_view does not promise.
    std::string text(start, m_p);
    out = Value();
    out.m_type = Value::Type::Number;
    out.m_double = std::strtod(text.c_str(), nullptr);
    if (integer) {
      // strtoll reports overflow only through errno and does not reset it on success, hence the
      // clearing. 9223372036854775808 is one too large for int64_t and stays a plain double.
      errno = 0;
      char* end = nullptr;
      long long v = std::strtoll(text.c_str(), &end, 10);
      if (errno == 0 && end && *end == '\0') {
        out.m_integer = true;
        out.m_int = v;
      }
    }
    return true;
  }

  const char* m_p;
  const char* m_end;
  int m_maxDepth;
};

bool Parse(std::string_view text, Value& out, std::string* error, int maxDepth) {
  Parser parser(text, maxDepth);
  // Parsing into a local leaves out untouched on failure and lets text view a string held inside
  // out.
  Value v;
  if (!parser.Document(v)) {
    if (error) *error = parser.error;
    return false;
  }
  out = std::move(v);
  return true;
}

// ---------------------------------------------------------------------------
// Writing

void QuoteTo(std::string_view utf8, std::string& out) {
  static const char* kHex = "0123456789abcdef";
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
  size_t left = utf8.size();
  while (left > 0) {
    unsigned char c = *p;
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '<':
          out += "\\u003c";
          break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++p;
      --left;
      continue;
    }
    uint32_t cp;
    size_t n = Utf8Length(p, left, &cp);
    // Only one byte is skipped, so a valid character after a broken sequence survives: E2 82 41
    // gives two replacement characters and then A.
    if (n == 0) {
      out += "\\ufffd";
      ++p;
      --left;
      continue;
    }
    if (cp == 0x2028)
      out += "\\u2028";
    else if (cp == 0x2029)
      out += "\\u2029";
    else
      out.append(reinterpret_cast<const char*>(p), n);
    p += n;
    left -= n;
  }
  out.push_back('"');
}

std::string Quote(std::string_view utf8) {
  std::string out;
  QuoteTo(utf8, out);
  return out;
}

std::string FormatNumber(double d) {
  if (!std::isfinite(d)) return "null";
  if (d == std::trunc(d) && std::fabs(d) < 1e15) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0f", d);
    return std::string(buf) == "-0" ? "0" : buf;
  }
  char buf[40];
  // Seventeen significant digits are enough to restore a finite double, so the last round yields
  // an exact text at the latest. 0.1 stops at precision 1, 1.0 / 3 at 16.
  for (int precision = 1; precision <= 17; ++precision) {
    std::snprintf(buf, sizeof buf, "%.*g", precision, d);
    if (std::strtod(buf, nullptr) == d) break;
  }
  return buf;
}

std::string Base64Encode(std::string_view bytes) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  // One or two bytes are left, and the missing ones count as zero bits. "Ma" gives v = 0x4D6100
  // and TWE=, while "M" alone gives TQ==.
  if (i < bytes.size()) {
    uint32_t v = p[i] << 16;
    if (i + 1 < bytes.size()) v |= p[i + 1] << 8;
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

bool Base64Decode(std::string_view text, std::string& out) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  out.clear();
  if (text.size() % 4 != 0) return false;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    int a = value(text[i]);
    int b = value(text[i + 1]);
    if (a < 0 || b < 0) return false;
    bool last = i + 4 == text.size();
    // -2 marks padding, which is accepted only in the last group. An = anywhere else goes to
    // value, gives -1 and refuses the text.
    int c = text[i + 2] == '=' && last ? -2 : value(text[i + 2]);
    int d = text[i + 3] == '=' && last ? -2 : value(text[i + 3]);
    if (c == -1 || d == -1 || (c == -2 && d != -2)) return false;
    // For TWE= the digits are a = 19, b = 22 and c = 4: 19 << 2 | 22 >> 4 is 77 (M), and 6 << 4 |
    // 4 >> 2 is 97 (a). d is -2, so no third byte follows.
    out.push_back(static_cast<char>((a << 2) | (b >> 4)));
    if (c >= 0) out.push_back(static_cast<char>(((b & 15) << 4) | (c >> 2)));
    if (d >= 0) out.push_back(static_cast<char>(((c & 3) << 6) | d));
  }
  return true;
}

}  // namespace plat::browser::json
