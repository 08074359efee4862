#pragma once
// The time stamp of every log entry. It is part of KC::System's interface
// (lib/System/System.h offers it) and lives here, below System, because
// the logger stamps every entry with it.

#include <string>

namespace KC::System {

// The local time as "2012-02-03T09:05:07", followed by "." and the
// milliseconds without leading zeros when `milliseconds` is true
// ("2012-02-03T09:05:07.5" for 5 ms).
std::wstring GetLocalTimeStamp(bool milliseconds);

}  // namespace KC::System
