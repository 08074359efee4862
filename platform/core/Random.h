#pragma once
// Random bytes from the kernel's generator (getrandom, the source behind
// /dev/urandom), for keys and identifiers.
//
// Faults honoured (plat::test::FailNext): "random.Fill".

#include <cstddef>

namespace plat::random {

// Fills `buffer` with `size` random bytes. False with the last error set
// when the generator cannot be read (nothing usable is left in the buffer).
bool Fill(void* buffer, size_t size);

}  // namespace plat::random
