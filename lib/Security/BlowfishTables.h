#pragma once
// The initial Blowfish tables: the fractional hexadecimal digits of pi
// (BlowfishTables.cpp, written by GenerateTables.py).

#include <cstdint>

namespace KC::Security::Impl {

extern const uint32_t kInitialP[18];
extern const uint32_t kInitialS0[256];
extern const uint32_t kInitialS1[256];
extern const uint32_t kInitialS2[256];
extern const uint32_t kInitialS3[256];

}  // namespace KC::Security::Impl
