#include "lib/Logging/TimeStamp.h"

#include <boost/format.hpp>

#include "platform/clock/Clock.h"

namespace KC::System {

std::wstring GetLocalTimeStamp(bool milliseconds) {
  const plat::clock::LocalTime t = plat::clock::Now();
  std::wstring stamp = (boost::wformat(L"%|d|-%|02d|-%|02d|T%|02d|:%|02d|:%|02d|") % t.year %
                        t.month % t.day % t.hour % t.minute % t.second)
                           .str();
  if (milliseconds) stamp += (boost::wformat(L".%|d|") % t.millisecond).str();
  return stamp;
}

}  // namespace KC::System
