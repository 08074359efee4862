#pragma once
// Reading one value of an INI text, in the manner of
// GetPrivateProfileString: sections and keys without regard to case, blanks
// around names and values trimmed, the first matching key of the first
// matching section wins; `fallback` when there is none.

#include <string>

namespace KC::String {

std::wstring GetIniString(const std::wstring& text, const std::wstring& section,
                          const std::wstring& key, const std::wstring& fallback);

}  // namespace KC::String
