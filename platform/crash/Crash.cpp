#include "platform/crash/Crash.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <typeinfo>

namespace plat::crash {

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr int kMaxFrames = 64;
constexpr size_t kAltStackSize = 64 * 1024;
constexpr size_t kMaxWhat = 200;

// The dump path. Install writes the slot the handler does not read and then
// switches `g_current`, so the handler always sees a whole path.
char g_paths[2][PATH_MAX];
std::atomic<int> g_current{-1};
std::mutex g_installLock;

// Set by the terminate handler before it aborts: what was thrown.
char g_exceptionType[256];
char g_exceptionWhat[kMaxWhat + 1];
std::atomic<bool> g_haveException{false};

// Claimed by the first crash; later ones (another thread, or a fault inside
// the handler) do not write.
std::atomic<bool> g_writing{false};

// ---- writing without the heap ------------------------------------------

class Writer {
 public:
  explicit Writer(int fd) : m_fd(fd) {}
  ~Writer() { Flush(); }

  Writer& Text(const char* s) {
    while (*s) Char(*s++);
    return *this;
  }
  Writer& Char(char c) {
    if (m_used == sizeof(m_buffer)) Flush();
    m_buffer[m_used++] = c;
    return *this;
  }
  Writer& Decimal(long long value) {
    char digits[24];
    int n = 0;
    unsigned long long v = value < 0 ? 0ULL - static_cast<unsigned long long>(value)
                                     : static_cast<unsigned long long>(value);
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v);
    if (value < 0) Char('-');
    while (n) Char(digits[--n]);
    return *this;
  }
  // "0x" and 16 hex digits.
  Writer& Hex(uint64_t value) {
    Text("0x");
    for (int shift = 60; shift >= 0; shift -= 4) Char("0123456789abcdef"[(value >> shift) & 0xF]);
    return *this;
  }
  void Flush() {
    size_t done = 0;
    while (done < m_used) {
      ssize_t n = ::write(m_fd, m_buffer + done, m_used - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    m_used = 0;
  }

 private:
  int m_fd;
  char m_buffer[512];
  size_t m_used = 0;
};

const char* SignalName(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGILL:
      return "SIGILL";
    case SIGFPE:
      return "SIGFPE";
    case SIGABRT:
      return "SIGABRT";
    default:
      return "?";
  }
}

// The faulting instruction's address in the context, 0 when unknown.
uintptr_t ContextPc(const ucontext_t* uc) {
#if defined(__x86_64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__i386__)
  return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_EIP]);
#elif defined(__aarch64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.pc);
#else
  (void)uc;
  return 0;
#endif
}

void WriteRegisters(Writer& w, const ucontext_t* uc) {
  auto reg = [&w](const char* name, uint64_t value) {
    w.Text("register ").Text(name).Char(' ').Hex(value).Char('\n');
  };
#if defined(__x86_64__)
  const greg_t* g = uc->uc_mcontext.gregs;
  static const struct {
    const char* name;
    int index;
  } kRegs[] = {
      {"rip", REG_RIP}, {"rsp", REG_RSP},    {"rbp", REG_RBP}, {"rax", REG_RAX},
      {"rbx", REG_RBX}, {"rcx", REG_RCX},    {"rdx", REG_RDX}, {"rsi", REG_RSI},
      {"rdi", REG_RDI}, {"r8", REG_R8},      {"r9", REG_R9},   {"r10", REG_R10},
      {"r11", REG_R11}, {"r12", REG_R12},    {"r13", REG_R13}, {"r14", REG_R14},
      {"r15", REG_R15}, {"eflags", REG_EFL}, {"err", REG_ERR}, {"trapno", REG_TRAPNO},
      {"cr2", REG_CR2},
  };
  for (const auto& r : kRegs) reg(r.name, static_cast<uint64_t>(g[r.index]));
#elif defined(__i386__)
  const greg_t* g = uc->uc_mcontext.gregs;
  static const struct {
    const char* name;
    int index;
  } kRegs[] = {
      {"eip", REG_EIP}, {"esp", REG_ESP},    {"ebp", REG_EBP}, {"eax", REG_EAX},
      {"ebx", REG_EBX}, {"ecx", REG_ECX},    {"edx", REG_EDX}, {"esi", REG_ESI},
      {"edi", REG_EDI}, {"eflags", REG_EFL}, {"err", REG_ERR}, {"trapno", REG_TRAPNO},
  };
  for (const auto& r : kRegs) reg(r.name, static_cast<uint32_t>(g[r.index]));
#elif defined(__aarch64__)
  static const char* const kNames[] = {"x0",  "x1",  "x2",  "x3",  "x4",  "x5",  "x6",  "x7",
                                       "x8",  "x9",  "x10", "x11", "x12", "x13", "x14", "x15",
                                       "x16", "x17", "x18", "x19", "x20", "x21", "x22", "x23",
                                       "x24", "x25", "x26", "x27", "x28", "x29", "x30"};
  reg("pc", uc->uc_mcontext.pc);
  reg("sp", uc->uc_mcontext.sp);
  reg("pstate", uc->uc_mcontext.pstate);
  for (int i = 0; i < 31; ++i) reg(kNames[i], uc->uc_mcontext.regs[i]);
#else
  (void)reg;
  (void)uc;
#endif
}

void WriteDump(int fd, int sig, const siginfo_t* info, const ucontext_t* uc) {
  Writer w(fd);
  w.Text(kMagic).Char('\n');
  w.Text("signal ").Decimal(sig).Char(' ').Text(SignalName(sig)).Char('\n');
  w.Text("code ").Decimal(info ? info->si_code : 0).Char('\n');
  if (info && info->si_code > 0) {
    w.Text("address ").Hex(reinterpret_cast<uintptr_t>(info->si_addr)).Char('\n');
  } else if (info) {
    w.Text("sender ").Decimal(info->si_pid).Char('\n');
  }
  w.Text("pid ").Decimal(::getpid()).Char('\n');
  w.Text("tid ").Decimal(static_cast<long long>(::syscall(SYS_gettid))).Char('\n');
  char name[17] = {};
  if (::prctl(PR_GET_NAME, name, 0, 0, 0) == 0) w.Text("thread ").Text(name).Char('\n');
  struct timespec now {};
  if (::clock_gettime(CLOCK_REALTIME, &now) == 0)
    w.Text("time ").Decimal(static_cast<long long>(now.tv_sec)).Char('\n');
  if (g_haveException.load()) {
    w.Text("exception ").Text(g_exceptionType).Char('\n');
    if (g_exceptionWhat[0]) w.Text("what ").Text(g_exceptionWhat).Char('\n');
  }
  if (uc) WriteRegisters(w, uc);

  void* frames[kMaxFrames];
  int count = ::backtrace(frames, kMaxFrames);
  if (count < 0) count = 0;
  // Leave out the handler's own frames: start at the crash site when the
  // unwinder found it.
  int first = 0;
  const uintptr_t pc = uc ? ContextPc(uc) : 0;
  for (int i = 0; pc && i < count; ++i) {
    if (reinterpret_cast<uintptr_t>(frames[i]) == pc) {
      first = i;
      break;
    }
  }
  w.Text("frames ").Decimal(count - first).Char('\n');
  for (int i = first; i < count; ++i)
    w.Text("frame ")
        .Decimal(i - first)
        .Char(' ')
        .Hex(reinterpret_cast<uintptr_t>(frames[i]))
        .Char('\n');
  w.Text("symbols\n");
  w.Flush();
  if (count > first) ::backtrace_symbols_fd(frames + first, count - first, fd);
  w.Text("end\n");
}

void Default(int sig) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(sig, &action, nullptr);
}

void Handler(int sig, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  // The disposition is back to the default already (SA_RESETHAND); make
  // sure of it, as some systems keep SIGILL's handler.
  Default(sig);

  bool expected = false;
  if (g_writing.compare_exchange_strong(expected, true)) {
    const int slot = g_current.load();
    if (slot >= 0) {
      int fd = ::open(g_paths[slot], O_CREAT | O_TRUNC | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd >= 0) {
        ::fchmod(fd, 0600);
        WriteDump(fd, sig, info, static_cast<const ucontext_t*>(context));
        ::close(fd);
      }
    }
  }

  // A fault raised by the processor comes back when the instruction runs
  // again, now with the default action. A signal that was sent (abort, raise,
  // kill) is sent again; it stays pending until the handler returns.
  if (sig == SIGABRT || !info || info->si_code <= 0) {
    ::syscall(SYS_tgkill, ::getpid(), ::syscall(SYS_gettid), sig);
  }
  errno = savedErrno;
}

// Copies `text` into `out` (size `size`), line breaks and other control
// characters as spaces, cut to fit.
void CopyLine(char* out, size_t size, const char* text) {
  size_t n = 0;
  for (; text && text[n] && n + 1 < size; ++n) {
    const unsigned char c = static_cast<unsigned char>(text[n]);
    out[n] = c < 0x20 || c == 0x7F ? ' ' : static_cast<char>(c);
  }
  out[n] = '\0';
}

[[noreturn]] void Terminate() {
  // Runs in the thread that let the exception escape, as a normal call:
  // remember what was thrown for the dump, then abort into the handler.
  if (std::type_info* type = abi::__cxa_current_exception_type()) {
    CopyLine(g_exceptionType, sizeof(g_exceptionType), type->name());
    g_exceptionWhat[0] = '\0';
    if (std::exception_ptr current = std::current_exception()) {
      try {
        std::rethrow_exception(current);
      } catch (const std::exception& e) {
        CopyLine(g_exceptionWhat, sizeof(g_exceptionWhat), e.what());
      } catch (...) {
      }
    }
    g_haveException.store(true);
  }
  std::abort();
}

// The calling thread's alternate signal stack, when Install made it.
struct AltStack {
  void* memory = nullptr;  // guard page, then the stack
  size_t size = 0;

  ~AltStack() {
    if (!memory) return;
    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 &&
        current.ss_sp == static_cast<char*>(memory) + Page()) {
      stack_t off{};
      off.ss_flags = SS_DISABLE;
      if (::sigaltstack(&off, nullptr) != 0) return;  // still in use: keep it
    }
    ::munmap(memory, size + Page());
  }

  static size_t Page() { return static_cast<size_t>(::sysconf(_SC_PAGESIZE)); }
};

thread_local AltStack t_altStack;

void EnsureAltStack() {
  stack_t current{};
  if (::sigaltstack(nullptr, &current) != 0) return;
  if (!(current.ss_flags & SS_DISABLE)) return;  // the thread has one: keep it
  const size_t page = AltStack::Page();
  size_t size = kAltStackSize;
  if (size < static_cast<size_t>(SIGSTKSZ) * 4) size = static_cast<size_t>(SIGSTKSZ) * 4;
  size = (size + page - 1) / page * page;
  void* memory =
      ::mmap(nullptr, size + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return;
  // The lowest page stays inaccessible, so that the handler running out of
  // stack faults instead of writing over other memory.
  ::mprotect(memory, page, PROT_NONE);
  stack_t stack{};
  stack.ss_sp = static_cast<char*>(memory) + page;
  stack.ss_size = size;
  if (::sigaltstack(&stack, nullptr) != 0) {
    ::munmap(memory, size + page);
    return;
  }
  t_altStack.memory = memory;
  t_altStack.size = size;
}

}  // namespace

bool Install(const std::string& dumpPath) {
  if (dumpPath.empty() || dumpPath.size() >= PATH_MAX || dumpPath.find('\0') != std::string::npos)
    return false;

  std::lock_guard<std::mutex> guard(g_installLock);
  const int slot = g_current.load() == 0 ? 1 : 0;
  std::memcpy(g_paths[slot], dumpPath.c_str(), dumpPath.size() + 1);

  // Load the unwinder now: its first call may allocate and open libraries.
  void* warm[4];
  (void)::backtrace(warm, 4);

  EnsureAltStack();

  struct sigaction action {};
  action.sa_sigaction = Handler;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  // Signals sent from outside wait until the dump is written.
  for (int sig : kSignals) sigaddset(&action.sa_mask, sig);
  constexpr size_t kCount = sizeof(kSignals) / sizeof(kSignals[0]);
  struct sigaction previous[kCount];
  for (size_t i = 0; i < kCount; ++i) {
    if (::sigaction(kSignals[i], &action, &previous[i]) != 0) {
      while (i--) ::sigaction(kSignals[i], &previous[i], nullptr);
      return false;
    }
  }
  g_current.store(slot);
  std::set_terminate(Terminate);
  return true;
}

std::string DumpPath() {
  std::lock_guard<std::mutex> guard(g_installLock);
  const int slot = g_current.load();
  return slot < 0 ? std::string() : std::string(g_paths[slot]);
}

}  // namespace plat::crash
