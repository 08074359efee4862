#include "platform/com/Com.h"

#include "platform/core/Error.h"
#include "platform/core/Fault.h"

namespace plat::com {

namespace {
struct Apartment {
  uint32_t mode = kNoApartment;
  int count = 0;
};
thread_local Apartment t_apartment;

uint32_t Kind(uint32_t mode) {
  return mode & COINIT_APARTMENTTHREADED;
}
}  // namespace

long CoInitializeEx(void* reserved, uint32_t mode) {
  uint32_t code = 0;
  if (fault::Take("com.CoInitializeEx", code)) return static_cast<int32_t>(code);
  if (reserved != nullptr) return hr::kInvalidArg;
  Apartment& a = t_apartment;
  if (a.count == 0) {
    a.mode = Kind(mode);
    a.count = 1;
    return hr::kOk;
  }
  if (a.mode != Kind(mode)) return hr::kChangedMode;
  ++a.count;
  return hr::kFalse;
}

void CoUninitialize() {
  Apartment& a = t_apartment;
  if (a.count == 0) return;
  if (--a.count == 0) a.mode = kNoApartment;
}

uint32_t CurrentApartment() {
  return t_apartment.mode;
}

}  // namespace plat::com

namespace plat::test {
int ComInitCount() {
  return plat::com::t_apartment.count;
}
}  // namespace plat::test
