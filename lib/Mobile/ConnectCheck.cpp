/*
 * Judges each text in one pass without changing it or telling why it was refused; a dot restarts
 * the count of the current label, which finds empty labels.
 */
#include "lib/Mobile/ConnectCheck.h"

#include <algorithm>
#include <cstdint>

namespace KC::Mobile {

namespace {

bool IsApnCharacter(wchar_t c) {
  return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') ||
         c == L'-';
}

bool IsControl(wchar_t c) {
  const auto code = static_cast<uint32_t>(c);
  return code < 0x20 || (code >= 0x7F && code <= 0x9F);
}

}  // namespace

bool IsSafeApn(const std::wstring& apn) {
  if (apn.size() > kMaxApnLength) return false;
  if (apn.empty()) return true;
  size_t label = 0;
  for (wchar_t c : apn) {
    if (c == L'.') {
      if (label == 0) return false;  // leading or doubled dot
      label = 0;
      continue;
    }
    // The count goes up before the test: character 63 of a label passes, character 64 fails.
    if (!IsApnCharacter(c) || ++label > kMaxApnLabelLength) return false;
  }
  return label != 0;  // no trailing dot
}

bool IsSafeCredential(const std::wstring& text) {
  return std::none_of(text.begin(), text.end(),
                      [](wchar_t c) { return c == L'"' || IsControl(c); });
}

}  // namespace KC::Mobile
