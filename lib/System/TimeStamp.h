#pragma once
#include <string>

namespace KC::System {

// The local time as "2012-02-03T09:05:07", followed by "." and the
// milliseconds without leading zeros when `milliseconds` is true
// ("2012-02-03T09:05:07.5" for 5 ms).
std::wstring GetLocalTimeStamp(bool milliseconds);

}  // namespace KC::System
