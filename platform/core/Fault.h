#pragma once
// Fault injection: tests make the next call(s) of a named operation of the
// layer fail with a chosen error number. Operation names are "<module>.<Call>",
// for example "reg.SetValue", "fs.Open", "com.CoInitializeEx"; each module's
// header lists the names it honours.

#include <cstdint>
#include <string>

namespace plat {

namespace fault {
// Called by the layer at the start of an operation. When a fault is armed for
// `op`, consumes one use of it, stores its code and answers true.
bool Take(const char* op, uint32_t& code);
}  // namespace fault

namespace test {
// Arms a fault: the next `times` calls of `op` fail with `code`.
void FailNext(const std::string& op, uint32_t code, int times = 1);
// Disarms every fault.
void ClearFaults();
}  // namespace test

}  // namespace plat
