#pragma once
// Code-page conversions between wide text (std::wstring, UTF-32 here) and
// narrow text.
//
// UTF-8 (65001) is converted by our own codec: invalid bytes and lone
// surrogates become U+FFFD, as Windows does without MB_ERR_INVALID_CHARS (one
// U+FFFD for each maximal run of bytes that begins a sequence but cannot be
// completed, and for each other stray byte).
// The ANSI code page (0) is Windows-1252; characters it lacks become the
// default character ("?" unless the caller names another). Its five unassigned
// bytes (81 8D 8F 90 9D) read as the C1 controls of the same number and back.
// Other code pages are not supported: the conversion gives an empty result
// and sets the last error to 87 (ERROR_INVALID_PARAMETER).

#include <cstdint>
#include <string>

namespace plat::cp {

constexpr uint32_t kAnsi = 0;      // CP_ACP
constexpr uint32_t kUtf8 = 65001;  // CP_UTF8
constexpr uint32_t kWindows1252 = 1252;

std::wstring ToWide(uint32_t codePage, const std::string& bytes);
std::string FromWide(uint32_t codePage, const std::wstring& text, char defaultChar = '?');

// The ANSI code page of the simulated machine (1252).
uint32_t AnsiCodePage();

// True for the code pages ToWide and FromWide convert: 0, 1252 and 65001.
bool IsSupported(uint32_t codePage);

// Shorthands for UTF-8, used everywhere a path or a wire text crosses.
inline std::wstring Wide(const std::string& utf8) {
  return ToWide(kUtf8, utf8);
}
inline std::string Utf8(const std::wstring& text) {
  return FromWide(kUtf8, text);
}

// UTF-16 at the edges that fix it (the log file, counts of UTF-16 units).
std::u16string ToUtf16(const std::wstring& text);
std::wstring FromUtf16(const std::u16string& text);

}  // namespace plat::cp
