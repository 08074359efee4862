#pragma once
// A small JSON value with a strict parser and a writer, for the browser's
// DevTools protocol and the calls of native functions.
//
// The parser accepts exactly RFC 8259 text: no comments, no trailing commas,
// no leading zeros, no NaN, no control characters in strings, valid UTF-8
// only. Escaped lone surrogates (which JSON.stringify writes for broken
// UTF-16) become U+FFFD. Nesting is bounded (the parse fails beyond
// maxDepth arrays and objects). Object members keep their order; a repeated
// name keeps every occurrence and Find answers the last one, as JSON.parse
// would.
//
// Numbers are doubles; a number written without fraction and exponent that
// fits in 64 bits also keeps its exact integer value (IsInteger).
//
// Strings are UTF-8. The writer escapes what JSON requires and also "<",
// U+2028 and U+2029, so its text can be placed inside a <script> element or
// a JavaScript source as it stands.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace plat::browser::json {

class Value {
 public:
  enum class Type { Null, Bool, Number, String, Array, Object };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : m_type(Type::Bool), m_bool(b) {}
  Value(int i) : Value(static_cast<int64_t>(i)) {}
  Value(int64_t i);
  Value(uint32_t i) : Value(static_cast<int64_t>(i)) {}
  Value(double d);
  Value(const char* s) : m_type(Type::String), m_string(s) {}
  Value(std::string s) : m_type(Type::String), m_string(std::move(s)) {}
  Value(std::string_view s) : m_type(Type::String), m_string(s) {}
  static Value Array();
  static Value Object();

  Type GetType() const { return m_type; }
  bool IsNull() const { return m_type == Type::Null; }
  bool IsBool() const { return m_type == Type::Bool; }
  bool IsNumber() const { return m_type == Type::Number; }
  bool IsString() const { return m_type == Type::String; }
  bool IsArray() const { return m_type == Type::Array; }
  bool IsObject() const { return m_type == Type::Object; }
  // A number written as an integer that fits in int64_t.
  bool IsInteger() const { return m_type == Type::Number && m_integer; }

  // Typed reads answer the fallback for a value of another type.
  bool AsBool(bool fallback = false) const;
  double AsDouble(double fallback = 0) const;
  int64_t AsInt(int64_t fallback = 0) const;  // integers; other numbers truncated
  const std::string& AsString() const;        // empty for a non-string

  // Arrays.
  size_t Size() const { return m_items.size(); }
  const Value& At(size_t index) const;  // null when out of range
  Value& Push(Value v);
  const std::vector<Value>& Items() const { return m_items; }

  // Objects.
  const Value* Find(std::string_view key) const;
  const Value& Get(std::string_view key) const;  // null when missing
  // Replaces the last member of that name, or appends one.
  Value& Set(std::string_view key, Value v);
  const std::vector<std::string>& Keys() const { return m_keys; }
  const std::vector<Value>& Values() const { return m_items; }

  std::string Write() const;
  void WriteTo(std::string& out) const;

 private:
  friend class Parser;
  Type m_type = Type::Null;
  bool m_bool = false;
  bool m_integer = false;
  int64_t m_int = 0;
  double m_double = 0;
  std::string m_string;
  std::vector<std::string> m_keys;  // objects: names, parallel to m_items
  std::vector<Value> m_items;       // arrays: items; objects: member values
};

constexpr int kDefaultMaxDepth = 200;

// Parses the whole text (white space around the value is allowed). False
// with a short reason in `error` for text that is not strict JSON.
bool Parse(std::string_view text, Value& out, std::string* error = nullptr,
           int maxDepth = kDefaultMaxDepth);

// A JSON string literal (with its quotes) of UTF-8 text. Invalid UTF-8
// bytes are written as U+FFFD.
std::string Quote(std::string_view utf8);
void QuoteTo(std::string_view utf8, std::string& out);

// Numbers as JSON writes them: integers exactly, other values in the
// shortest form that reads back the same; NaN and infinities as null.
std::string FormatNumber(double d);

// Base64 (RFC 4648, with padding).
std::string Base64Encode(std::string_view bytes);
// False for text that is not Base64 (white space is not allowed).
bool Base64Decode(std::string_view text, std::string& out);

}  // namespace plat::browser::json
