#pragma once
// Text functions used all over the family: code-page conversions,
// replacement, splitting, byte-order marks, Base64, GUID text and URL
// encoding. None of them throws; a failure gives an empty or unchanged
// result.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/String/Guid.h"

namespace KC::String {

// The Windows code page numbers the family converts with.
constexpr uint32_t kAnsiCodePage = 0;      // CP_ACP (Windows-1252 here)
constexpr uint32_t kUtf8CodePage = 65001;  // CP_UTF8

// The whole wide text in the code page `codePage`; characters the code page
// lacks become "?". Empty for a code page that is not supported.
std::string WStringToString(uint32_t codePage, const std::wstring& text);

// The narrow text, up to its first zero byte, converted from `codePage`.
// Invalid UTF-8 becomes U+FFFD. Empty for a code page that is not supported.
std::wstring StringToWString(uint32_t codePage, const std::string& text);

// Replaces every occurrence of `search` from left to right; the search goes
// on behind each inserted replacement, so a replacement is never searched
// again. An empty `search` leaves the text unchanged.
void ReplaceAll(std::wstring& text, const std::wstring& search, const std::wstring& replacement);
void ReplaceAll(std::string& text, const std::string& search, const std::string& replacement);

// Appends to `tokens` every maximal run of characters of `text` that holds
// none of the characters of `delimiters`; empty tokens are never produced.
void Tokenize(const std::wstring& text, const std::wstring& delimiters,
              std::vector<std::wstring>& tokens);
// The same, as a new list.
std::vector<std::wstring> Tokenize(const std::wstring& text, const std::wstring& delimiters);

// The byte-order mark at the start of a text's bytes.
enum BOM {
  NoBOM = 1,       // none of the marks below
  UTF8BOM = 2,     // EF BB BF
  UTF16LEBOM = 3,  // FF FE (also the start of the UTF-32 little-endian mark)
  UTF16BEBOM = 4,  // FE FF
  UTF32BEBOM = 5,  // 00 00 FE FF
};
// Looks at the first bytes of `bytes` (a shorter text has no mark).
BOM DetectBOM(const std::string& bytes);

// Removes one leading U+FEFF or U+FFFE (the mark left in a text read as
// UTF-16). Always answers true.
bool StripBOM(std::wstring& text);

// RFC 4648 Base64 (basic alphabet, "=" fill, no line breaks).
std::string Base64Encode(const unsigned char* bytes, size_t count);
std::string Base64Encode(const std::string& bytes);
// The same, appended to `out`.
void Base64EncodeAppend(const unsigned char* bytes, size_t count, std::string& out);

// Decodes Base64 up to the first "=" or the first character outside the
// alphabet (a line break, a blank, ...), silently ignoring the rest. Every
// four characters give three bytes; a final group of two or three characters
// gives one or two bytes, a final single character gives none. The bytes are
// returned in a std::string.
std::string Base64Decode(const std::string& text);
// The same for the `size` characters at `text`; the Append form appends the
// bytes to `bytes`.
std::string Base64Decode(const char* text, size_t size);
void Base64DecodeAppend(const char* text, size_t size, std::string& bytes);

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" with upper-case digits (38
// characters). Should the text not come out whole, the failure is logged
// ("Could not convert GUID to string") and the result is empty.
std::wstring GuidToWString(const GUID& guid);

// The inverse of GuidToWString: reads exactly 38 characters, a GUID in
// braces with its four hyphens in place and hexadecimal digits of either
// case. Any other text is a failure: it is logged ("Could not convert GUID to
// string. Return = %1%"), the result is the null GUID and `*ok` (when given)
// is set to false; on success `*ok` is set to true.
GUID WStringToGuid(const std::wstring& text, bool* ok = nullptr);

// Percent-encodes the UTF-8 bytes of `text`: A-Z, a-z and 0-9 stay, every
// other byte (the blank and "-", "_", ".", "~" included) becomes "%" and two
// upper-case hexadecimal digits.
std::wstring UrlEncode(const std::wstring& text);

}  // namespace KC::String
