#pragma once
// The process's memory as the system sees it.

#include <cstddef>

namespace plat::mem {

// Hands the free pages the allocator keeps back to the system, so that a
// burst of large buffers does not stay resident once they are freed. Costs
// a walk over the allocator's heaps: call it after a large buffer went, not
// after every small one.
void ReturnFreeMemory();

// The resident set of this process in bytes; 0 when it cannot be read.
size_t ResidentBytes();

}  // namespace plat::mem
