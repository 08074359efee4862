#pragma once
// The exceptions of a modem device. Both carry no text (only where they were
// thrown); every device operation may throw them:
//   DeviceNotFoundException  the modem's port interface is gone (unplugged);
//   DeviceInUseException     the modem is there, but its port was found busy
//                            (held by another program) or missing.

#include "lib/System/Exception.h"

namespace KC::Mobile {

class DeviceNotFoundException : public KC::Exception {
 public:
  using KC::Exception::Exception;
};

class DeviceInUseException : public KC::Exception {
 public:
  using KC::Exception::Exception;
};

}  // namespace KC::Mobile
