#pragma once
// Runs a piece of a test in a forked child that is expected to crash, and
// reads the dump it leaves.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace kc::test::crash {

struct Outcome {
  bool finished = false;  // false: the watchdog killed the child
  bool signaled = false;
  int signal = 0;     // when signaled
  int exitCode = -1;  // when it exited
  pid_t pid = 0;
  std::string output;  // what the child wrote to its report pipe
};

// Forks; the child turns core dumps off, runs `body` (which may write to the
// report descriptor it is given) and exits with 0 when the body returns.
// An exception that leaves the body is not caught (it ends the child as an
// uncaught exception would). The parent waits at most `limitMs` real
// milliseconds; a child that is still alive then is killed.
Outcome RunChild(const std::function<void(int report)>& body, int limitMs = 60000);

// Writes all of `text` to a descriptor.
void Report(int fd, const std::string& text);

// A dump as plat::crash writes it.
struct Dump {
  bool exists = false;
  unsigned mode = 0;
  std::string magic;
  std::map<std::string, std::string> fields;  // key -> rest of the line
  std::map<std::string, uint64_t> registers;
  std::vector<uint64_t> frames;
  std::vector<std::string> symbols;
  bool complete = false;  // ends with "end"
  std::string text;

  long Number(const std::string& key) const;  // -1 when missing
};

Dump ReadDump(const std::string& path);

}  // namespace kc::test::crash
