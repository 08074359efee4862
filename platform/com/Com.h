#pragma once
// COM apartments of the calling thread.
//
// There is no COM here: each thread carries a simulated apartment (its
// concurrency mode and how often it was entered), so that the family's
// apartment guards behave as they do on Windows: the first entry answers
// S_OK, a nested entry in the same mode S_FALSE, an entry in the other mode
// RPC_E_CHANGED_MODE (plat::hr::kChangedMode) without entering anything.
//
// Faults: "com.CoInitializeEx" (the armed code is the HRESULT to answer, as
// its 32-bit pattern; the apartment is left unchanged).

#include <cstdint>

namespace plat::com {

// Concurrency modes (the apartment bit of the flags).
constexpr uint32_t COINIT_MULTITHREADED = 0;
constexpr uint32_t COINIT_APARTMENTTHREADED = 2;

// CurrentApartment() of a thread that has not entered one.
constexpr uint32_t kNoApartment = 0xFFFFFFFF;

// Enters (or enters again) the calling thread's apartment. `reserved` must be
// null. Answers an HRESULT.
long CoInitializeEx(void* reserved, uint32_t mode);

// Leaves the apartment once; the last balanced call leaves it for good. A
// call on a thread without an apartment does nothing.
void CoUninitialize();

// The mode of the calling thread's apartment, or kNoApartment.
uint32_t CurrentApartment();

}  // namespace plat::com

namespace plat::test {
// How many CoInitializeEx calls of the calling thread are not yet balanced
// by CoUninitialize.
int ComInitCount();
}  // namespace plat::test
