/*
 * Scans the text line by line on each call, remembering only whether the last section header
 * matched, and returns at the first matching key.
 */
#include "lib/String/Ini.h"

#include <boost/algorithm/string.hpp>

namespace KC::String {

std::wstring GetIniString(const std::wstring& text, const std::wstring& section,
                          const std::wstring& key, const std::wstring& fallback) {
  using boost::algorithm::iequals;
  using boost::algorithm::trim_copy;
  bool inSection = false;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(L'\n', start);
    if (end == std::wstring::npos) end = text.size();
    // Trimming also removes the carriage return of a CRLF line end.
    const std::wstring line = trim_copy(text.substr(start, end - start));
    start = end + 1;
    // Front and back differ, so the line has at least two characters and size() - 2 cannot wrap.
    if (!line.empty() && line.front() == L'[' && line.back() == L']') {
      inSection = iequals(trim_copy(line.substr(1, line.size() - 2)), section);
      continue;
    }
    const size_t equals = line.find(L'=');
    if (!inSection || equals == std::wstring::npos) continue;
    if (iequals(trim_copy(line.substr(0, equals)), key)) return trim_copy(line.substr(equals + 1));
  }
  return fallback;
}

}  // namespace KC::String
