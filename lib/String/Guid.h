#pragma once
// KC::GUID: the library's name for a GUID (Windows layout). The null GUID is
// GUID{}.

#include "platform/core/Guid.h"

namespace KC {

using GUID = plat::Guid;

}  // namespace KC
