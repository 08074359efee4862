#pragma once
// The COM apartment of a thread, held for a scope.
//
//   KC::COM::Init com(COINIT_APARTMENTTHREADED);
//
// enters an apartment of the given mode for the calling thread and leaves it
// again when the last copy of the guard goes. A thread that already has an
// apartment of the other mode keeps it (RPC_E_CHANGED_MODE is accepted and
// nothing is left at the end). Any other failure is logged and thrown as a
// KC::Exception.

#include <cstdint>
#include <memory>

#include "platform/com/Com.h"
#include "platform/core/Error.h"

namespace KC::COM {

using plat::com::COINIT_APARTMENTTHREADED;
using plat::com::COINIT_MULTITHREADED;

namespace Impl {
// The shared state of a guard: the result of entering the apartment. Leaves
// the apartment when it goes, after a success result only.
class Init {
 public:
  Init() = default;
  ~Init();
  Init(const Init&) = delete;
  Init& operator=(const Init&) = delete;

  long m_result = plat::hr::kFail;  // E_FAIL until CoInitializeEx has answered
};
}  // namespace Impl

class Init {
 public:
  // Enters an apartment of `dwCoInit` (COINIT_MULTITHREADED or
  // COINIT_APARTMENTTHREADED) for the calling thread. Throws KC::Exception
  // when the apartment can be neither entered nor kept.
  explicit Init(uint32_t dwCoInit);
  virtual ~Init();

  // Copies share the one result; the apartment is left once, with the last.
  Init(const Init&) = default;
  Init& operator=(const Init&) = default;

  // The result of CoInitializeEx: S_OK, S_FALSE or RPC_E_CHANGED_MODE.
  long GetResult() const;

 private:
  std::shared_ptr<Impl::Init> m_impl;
};

}  // namespace KC::COM
