#pragma once
#include <string>

#include "lib/Logging/TimeStamp.h"

namespace KC::Logging {

// Where a log entry comes from: the first five columns of a log line.
class Location {
 public:
  // Splits `stamp` at every "T" (empty pieces skipped): the first piece is
  // the Date, the second the Time.
  Location(const std::wstring& stamp, const std::wstring& file, const std::wstring& function,
           int line);

  std::wstring Date;
  std::wstring Time;
  std::wstring Filename;
  std::wstring Function;
  int Line = 0;
};

}  // namespace KC::Logging

// The location of the current line. Every source file that logs defines
// KC_SOURCE_FILE as its relative name, for example L"..\\..\\Com\\COM".
#define KC_HERE(function) \
  ::KC::Logging::Location(::KC::System::GetLocalTimeStamp(true), KC_SOURCE_FILE, function, __LINE__)
