#pragma once
// Threads: names that debuggers and process tools show, and thread ids.
//
// Linux keeps at most 15 bytes of a thread's name; longer names are cut there
// (never inside a UTF-8 sequence). Naming never fails visibly: a thread that
// does not exist (or has ended) is simply left alone.

#include <cstdint>
#include <string>

namespace plat::thread {

// The id that stands for the calling thread.
constexpr uint32_t kSelf = 0xFFFFFFFF;
// The longest name the system keeps, in bytes.
constexpr size_t kMaxName = 15;

// Names the thread `tid` (an id from CurrentId() of a thread of this
// process, or kSelf).
void SetName(uint32_t tid, const std::string& name);

// The calling thread's id (the kernel's thread id).
uint32_t CurrentId();

}  // namespace plat::thread
