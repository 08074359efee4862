#pragma once
// The one case fold of the platform, as Windows compares names without regard
// to case (registry names, package entry names): it lower-cases the letters of
// Latin-1, Latin Extended-A and parts of B and Additional, Greek, Cyrillic,
// Armenian and the full-width Latin forms, one UTF-16 unit at a time, the same
// in every process. Other characters are left as they are.

#include <string>

namespace plat::text {

std::wstring FoldCase(const std::wstring& text);

}  // namespace plat::text
