/*
 * Fills a log location, splitting its stamp at each letter T into date and time.
 */
#include "lib/Logging/Location.h"

namespace KC::Logging {

Location::Location(const std::wstring& stamp, const std::wstring& file,
                   const std::wstring& function, int line)
    : Filename(file), Function(function), Line(line) {
  int piece = 0;
  size_t pos = 0;
  // Empty pieces are skipped and a third is ignored: "12T34" gives 12 and 34, but "T34" puts 34 in
  // Date.
  while (pos <= stamp.size() && piece < 2) {
    size_t next = stamp.find(L'T', pos);
    if (next == std::wstring::npos) next = stamp.size();
    if (next > pos) {
      (piece == 0 ? Date : Time) = stamp.substr(pos, next - pos);
      ++piece;
    }
    pos = next + 1;
  }
}

}  // namespace KC::Logging
