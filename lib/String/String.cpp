/*
 * Converts text between wide and narrow forms, Base64, GUID text and percent-encoded bytes, with
 * replacing, splitting and mark detection beside them. The work sits in one core per task, such as
 * ReplaceAllIn, ParseGuid and the two Append functions of Base64, and the other overloads wrap
 * these. Both Base64 directions rest on the same alphabet, from which the decoding table is built
 * at compile time. No state is kept between calls, and of the functions here only the GUID
 * conversions call the logger.
 */
#include "lib/String/String.h"

#include <boost/format.hpp>
#include <cwchar>

#include "lib/Logging/Logger.h"
#include "platform/cp/CodePage.h"

#define KC_SOURCE_FILE L"..\\..\\String\\String"

namespace KC::String {

namespace {

// CO_E_CLASSSTRING: the text is not a GUID in braces.
constexpr int32_t kInvalidClassString = static_cast<int32_t>(0x800401F3);

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The 6-bit value of every byte as a Base64 character, -1 outside the
// alphabet.
struct Base64Values {
  int8_t value[256];
  constexpr Base64Values() : value() {
    // Every entry starts at -1 because zero is a real value, that of 'A'.
    for (int c = 0; c < 256; ++c) value[c] = -1;
    for (int v = 0; v < 64; ++v) value[static_cast<unsigned char>(kBase64Alphabet[v])] = v;
  }
};
constexpr Base64Values kBase64Values;

int HexValue(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  return -1;
}

// Reads `digits` hexadecimal digits at `pos`; false when one is missing.
bool ReadHex(const std::wstring& text, size_t pos, int digits, uint32_t& value) {
  // Each digit shifts the earlier ones up by four bits: "1F" gives 1, then 0x1F. The caller must
  // ensure that pos + digits lies within the text.
  value = 0;
  for (int i = 0; i < digits; ++i) {
    int v = HexValue(text[pos + i]);
    if (v < 0) return false;
    value = (value << 4) | static_cast<uint32_t>(v);
  }
  return true;
}

// The length and punctuation test comes first, because ReadHex indexes without a bounds check. A
// bad digit found later leaves the fields already read in guid, so the caller must discard it on
// false.
bool ParseGuid(const std::wstring& text, GUID& guid) {
  // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}
  if (text.size() != 38 || text[0] != L'{' || text[37] != L'}' || text[9] != L'-' ||
      text[14] != L'-' || text[19] != L'-' || text[24] != L'-') {
    return false;
  }
  uint32_t v = 0;
  if (!ReadHex(text, 1, 8, v)) return false;
  guid.Data1 = v;
  if (!ReadHex(text, 10, 4, v)) return false;
  guid.Data2 = static_cast<uint16_t>(v);
  if (!ReadHex(text, 15, 4, v)) return false;
  guid.Data3 = static_cast<uint16_t>(v);
  // The gap from 22 to 25 steps over the hyphen at 24.
  const size_t bytePos[8] = {20, 22, 25, 27, 29, 31, 33, 35};
  for (int i = 0; i < 8; ++i) {
    if (!ReadHex(text, bytePos[i], 2, v)) return false;
    guid.Data4[i] = static_cast<uint8_t>(v);
  }
  return true;
}

template <class Text>
void ReplaceAllIn(Text& text, const Text& search, const Text& replacement) {
  // An empty search text matches at every position, so the loop would not end.
  if (search.empty()) return;
  size_t pos = 0;
  while ((pos = text.find(search, pos)) != Text::npos) {
    text.replace(pos, search.size(), replacement);
    // Stepping past the inserted text lets the loop end even when the replacement contains the
    // search text, as in "a" to "aa".
    pos += replacement.size();
  }
}

}  // namespace

std::string WStringToString(uint32_t codePage, const std::wstring& text) {
  return plat::cp::FromWide(codePage, text);
}

std::wstring StringToWString(uint32_t codePage, const std::string& text) {
  return plat::cp::ToWide(codePage, text.substr(0, text.find('\0')));
}

void ReplaceAll(std::wstring& text, const std::wstring& search, const std::wstring& replacement) {
  ReplaceAllIn(text, search, replacement);
}

void ReplaceAll(std::string& text, const std::string& search, const std::string& replacement) {
  ReplaceAllIn(text, search, replacement);
}

void Tokenize(const std::wstring& text, const std::wstring& delimiters,
              std::vector<std::wstring>& tokens) {
  size_t pos = 0;
  // With ",a,,b" and the delimiter "," the starts found are 1 and 4, giving "a" and "b".
  while ((pos = text.find_first_not_of(delimiters, pos)) != std::wstring::npos) {
    size_t end = text.find_first_of(delimiters, pos);
    if (end == std::wstring::npos) end = text.size();
    tokens.push_back(text.substr(pos, end - pos));
    pos = end;
  }
}

std::vector<std::wstring> Tokenize(const std::wstring& text, const std::wstring& delimiters) {
  std::vector<std::wstring> tokens;
  Tokenize(text, delimiters, tokens);
  return tokens;
}

BOM DetectBOM(const std::string& bytes) {
  auto starts = [&bytes](const char* mark, size_t size) {
    // The explicit size matters for the UTF-32 mark, whose leading zero bytes would end a C string
    // at once.
    return bytes.size() >= size && bytes.compare(0, size, mark, size) == 0;
  };
  if (starts("\xEF\xBB\xBF", 3)) return UTF8BOM;
  if (starts("\xFF\xFE", 2)) return UTF16LEBOM;
  if (starts("\xFE\xFF", 2)) return UTF16BEBOM;
  if (starts("\x00\x00\xFE\xFF", 4)) return UTF32BEBOM;
  return NoBOM;
}

bool StripBOM(std::wstring& text) {
  if (!text.empty() && (text[0] == 0xFEFF || text[0] == 0xFFFE)) text.erase(0, 1);
  return true;
}

void Base64EncodeAppend(const unsigned char* bytes, size_t count, std::string& out) {
  if (count == 0) return;
  const size_t at = out.size();
  // Four characters for every started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8. The
  // resize may move the storage, so the write pointer is taken after it and the input must not lie
  // inside out.
  out.resize(at + (count + 2) / 3 * 4);
  char* o = &out[at];
  size_t i = 0;
  for (; i + 3 <= count; i += 3, o += 4) {
    const uint32_t n = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    o[0] = kBase64Alphabet[(n >> 18) & 0x3F];
    o[1] = kBase64Alphabet[(n >> 12) & 0x3F];
    o[2] = kBase64Alphabet[(n >> 6) & 0x3F];
    o[3] = kBase64Alphabet[n & 0x3F];
  }
  const size_t rest = count - i;
  // The missing bytes count as zero bits. The single byte 0x4D gives the 6-bit values 19 and 16,
  // thus "TQ==".
  if (rest > 0) {
    uint32_t n = uint32_t{bytes[i]} << 16;
    if (rest == 2) n |= uint32_t{bytes[i + 1]} << 8;
    o[0] = kBase64Alphabet[(n >> 18) & 0x3F];
    o[1] = kBase64Alphabet[(n >> 12) & 0x3F];
    o[2] = rest == 2 ? kBase64Alphabet[(n >> 6) & 0x3F] : '=';
    o[3] = '=';
  }
}

std::string Base64Encode(const unsigned char* bytes, size_t count) {
  std::string out;
  Base64EncodeAppend(bytes, count, out);
  return out;
}

std::string Base64Encode(const std::string& bytes) {
  return Base64Encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

void Base64DecodeAppend(const char* text, size_t size, std::string& bytes) {
  const auto* in = reinterpret_cast<const unsigned char*>(text);
  // The text up to its first character outside the alphabet.
  size_t length = 0;
  while (length < size && kBase64Values.value[in[length]] >= 0) ++length;
  const size_t groups = length / 4;
  const size_t rest = length % 4;
  const size_t at = bytes.size();
  // A rest of 2 or 3 characters adds 1 or 2 bytes: 7 characters give 1 * 3 + 2 = 5.
  bytes.resize(at + groups * 3 + (rest > 1 ? rest - 1 : 0));
  char* o = &bytes[0] + at;
  size_t i = 0;
  for (; i < groups * 4; i += 4, o += 3) {
    // The scan above admitted only alphabet characters, so no -1 reaches these casts.
    const uint32_t group = static_cast<uint32_t>(kBase64Values.value[in[i]]) << 18 |
                           static_cast<uint32_t>(kBase64Values.value[in[i + 1]]) << 12 |
                           static_cast<uint32_t>(kBase64Values.value[in[i + 2]]) << 6 |
                           static_cast<uint32_t>(kBase64Values.value[in[i + 3]]);
    o[0] = static_cast<char>((group >> 16) & 0xFF);
    o[1] = static_cast<char>((group >> 8) & 0xFF);
    o[2] = static_cast<char>(group & 0xFF);
  }
  if (rest >= 2) {
    uint32_t group = 0;
    for (size_t k = 0; k < rest; ++k)
      group = group << 6 | static_cast<uint32_t>(kBase64Values.value[in[i + k]]);
    // Two characters hold 12 bits and three hold 18, so the low 4 or 2 fill bits are shifted out:
    // "TQ" gives 19 * 64 + 16 = 1232, and 1232 >> 4 is 0x4D.
    if (rest == 2) {
      o[0] = static_cast<char>((group >> 4) & 0xFF);
    } else {
      o[0] = static_cast<char>((group >> 10) & 0xFF);
      o[1] = static_cast<char>((group >> 2) & 0xFF);
    }
  }
}

std::string Base64Decode(const char* text, size_t size) {
  std::string bytes;
  Base64DecodeAppend(text, size, bytes);
  return bytes;
}

std::string Base64Decode(const std::string& text) {
  return Base64Decode(text.data(), text.size());
}

std::wstring GuidToWString(const GUID& guid) {
  wchar_t buffer[39];
  const int written =
      std::swprintf(buffer, 39, L"{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                    static_cast<unsigned long>(guid.Data1), static_cast<unsigned>(guid.Data2),
                    static_cast<unsigned>(guid.Data3), static_cast<unsigned>(guid.Data4[0]),
                    static_cast<unsigned>(guid.Data4[1]), static_cast<unsigned>(guid.Data4[2]),
                    static_cast<unsigned>(guid.Data4[3]), static_cast<unsigned>(guid.Data4[4]),
                    static_cast<unsigned>(guid.Data4[5]), static_cast<unsigned>(guid.Data4[6]),
                    static_cast<unsigned>(guid.Data4[7]));
  if (written != 38) {
    KC::Logging::Logger().TraceCoreError(KC_HERE(L"KC::String::GuidToWString"),
                                         L"Could not convert GUID to string");
    return std::wstring();
  }
  return std::wstring(buffer, 38);
}

GUID WStringToGuid(const std::wstring& text, bool* ok) {
  GUID guid{};
  const bool parsed = ParseGuid(text, guid);
  if (!parsed) {
    // ParseGuid may have filled some fields before it failed.
    guid = GUID{};
    KC::Logging::Logger().TraceCoreError(
        KC_HERE(L"KC::String::WStringToGuid"),
        (boost::wformat(L"Could not convert GUID to string. Return = %1%") % kInvalidClassString)
            .str());
  }
  if (ok) *ok = parsed;
  return guid;
}

std::wstring UrlEncode(const std::wstring& text) {
  static const wchar_t kHex[] = L"0123456789ABCDEF";
  const std::string bytes = plat::cp::Utf8(text);
  std::wstring out;
  // Three characters per byte is the worst case, so the loop never reallocates.
  out.reserve(bytes.size() * 3);
  // unsigned char keeps bytes from 0x80 up positive, so b >> 4 is a valid index from 0 to 15:
  // U+00E9 becomes the bytes C3 A9 and thus "%C3%A9".
  for (unsigned char b : bytes) {
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9')) {
      out.push_back(static_cast<wchar_t>(b));
    } else {
      out.push_back(L'%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0x0F]);
    }
  }
  return out;
}

}  // namespace KC::String
