#pragma once
// The process's memory as the system sees it.

#include <cstddef>

namespace plat::mem {

// Makes every block of at least `bytes` a mapping of its own, handed back
// to the system as soon as it is freed (the allocator otherwise raises that
// bound after each large block it frees, and keeps later ones in its heaps).
// For a process that takes large buffers from peers it does not trust.
void ReturnLargeBlocksAtOnce(size_t bytes);

// The resident set of this process in bytes; 0 when it cannot be read.
size_t ResidentBytes();

}  // namespace plat::mem
