// KC::CSerial, KC::CSerialEx, KC::CSerialWnd and CheckPort over the
// platform's serial ports.

#include "lib/Serial/Serial.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/clock/Clock.h"
#include "platform/core/Error.h"
#include "platform/serial/Serial.h"
#include "platform/thread/Thread.h"

namespace KC {

namespace {

// The device path is formatted into a buffer of this many characters,
// terminator included.
constexpr size_t kDevicePathBuffer = 512;
const char kDevicePrefix[] = "\\\\.\\";

// How often StopListener repeats its wake-up while it waits: a wake that
// comes just before the listener starts its next wait would otherwise be
// lost.
constexpr uint64_t kStopKickMs = 50;

void Complete(Overlapped* overlapped, uint32_t status, uint32_t transferred) {
  plat::sync::Event* event = overlapped->event;
  overlapped->transferred = transferred;
  overlapped->status = status;
  if (event) event->Set();
}

// The operations Impl::CSerial::Issue carries out. Each one has
//   Start(port)        begins it: 0, or the error that ends the call;
//   Run(port, waitMs)  carries it on for up to waitMs: 0 when it has ended,
//                      plat::err::kTimeout while it goes on (what it did so
//                      far stays done), any other number when it failed;
//   Moved()            the bytes it has moved so far;
//   Cancel(port)       withdraws it when it is given up (CancelIo).
// A copy made after a Run goes on from where that Run stopped.

// A read or a write: `io` (plat::serial::Read or plat::serial::Write) moves
// the bytes at `data` (char* for a read, const char* for a write).
template <typename Io, typename Data>
struct Transfer {
  Transfer(Io io, Data data, size_t length) : io(io), data(data), length(length) {}

  uint32_t Start(const plat::serial::PortHandle&) { return 0; }
  uint32_t Run(const plat::serial::PortHandle& port, uint32_t waitMs) {
    size_t more = 0;
    uint32_t rc = io(port, data + done, length - done, more, waitMs);
    done += more;
    return rc;
  }
  uint32_t Moved() const { return static_cast<uint32_t>(done); }
  void Cancel(const plat::serial::PortHandle&) {}

  Io io;
  Data data;
  size_t length;
  size_t done = 0;
};

// A wait for communication events; the events it reports become eventOut.
struct EventWait {
  explicit EventWait(std::atomic<uint32_t>& eventOut) : eventOut(&eventOut) {}

  uint32_t Start(const plat::serial::PortHandle& port) {
    return plat::serial::StartWait(port, ticket);
  }
  uint32_t Run(const plat::serial::PortHandle& port, uint32_t waitMs) {
    uint32_t events = 0;
    uint32_t rc = plat::serial::CompleteWait(port, ticket, events, waitMs);
    if (rc == 0) *eventOut = events;
    return rc;
  }
  uint32_t Moved() const { return 0; }
  void Cancel(const plat::serial::PortHandle& port) { plat::serial::EndWait(port, ticket); }

  std::atomic<uint32_t>* eventOut;
  plat::serial::WaitTicket ticket;
};

}  // namespace

namespace Impl {

class CSerial {
 public:
  std::atomic<uint32_t> m_lastError{0};
  plat::serial::PortHandle m_handle;
  std::atomic<uint32_t> m_eventOut{0};
  std::atomic<uint32_t> m_eventMask{0};
  std::unique_ptr<plat::sync::Event> m_overlappedEvent;

  // Operations pending on callers' overlapped structures, each on a thread
  // of its own until it completes.
  struct Pending {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex m_pendingLock;
  std::list<Pending> m_pending;

  // The course WaitForEvent, Write and Read share, for the operation `op`
  // (see the operations above Transfer). `count` (may be null) gets the
  // bytes moved when this call ends the operation. Without the caller's
  // structure the call waits up to `timeout`; with it, an operation that
  // cannot end at once goes on, from a copy of `op`, on a thread of its
  // own, and the call returns 0.
  template <typename Op>
  uint32_t Issue(Op op, uint32_t* count, Overlapped* overlapped, uint32_t timeout) {
    m_lastError = 0;
    uint32_t local = 0;
    if (count == nullptr) count = &local;
    *count = 0;
    if (!m_handle) return m_lastError = plat::err::kInvalidHandle;
    const bool isOverlapped = static_cast<bool>(m_overlappedEvent);
    if (!isOverlapped && (overlapped != nullptr || timeout != kInfinite))
      return m_lastError = plat::err::kInvalidFunction;
    uint32_t rc = op.Start(m_handle);
    if (rc != 0) return m_lastError = rc;
    if (overlapped != nullptr) {
      rc = op.Run(m_handle, 0);
      if (rc == 0) {  // at once
        *count = op.Moved();
        Complete(overlapped, 0, op.Moved());
        return 0;
      }
      if (rc != plat::err::kTimeout) return m_lastError = rc;
      // Pending: the caller waits for its structure's event.
      overlapped->status = kErrorIoPending;
      overlapped->transferred = 0;
      rc = Spawn([port = m_handle, op, overlapped]() mutable {
        uint32_t result = op.Run(port, kInfinite);
        Complete(overlapped, result, op.Moved());
      });
      if (rc != 0) {
        op.Cancel(m_handle);
        return m_lastError = rc;
      }
      return 0;
    }
    // No structure of the caller's: wait here.
    rc = op.Run(m_handle, timeout);
    *count = op.Moved();
    if (rc == plat::err::kTimeout) op.Cancel(m_handle);
    if (rc == 0 && m_overlappedEvent) m_overlappedEvent->Set();
    return m_lastError = rc;  // kTimeout is ERROR_TIMEOUT
  }

  uint32_t Spawn(std::function<void()> body) {
    std::lock_guard<std::mutex> lock(m_pendingLock);
    Reap(false);
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
      std::thread t([body = std::move(body), done] {
        body();
        done->store(true);
      });
      m_pending.push_back(Pending{std::move(t), done});
    } catch (const std::system_error&) {
      return plat::err::kNotEnoughMemory;
    }
    return 0;
  }

  // Joins the threads of completed operations (all: every one).
  void Reap(bool all) {
    for (auto it = m_pending.begin(); it != m_pending.end();) {
      if (all || it->done->load()) {
        it->thread.join();
        it = m_pending.erase(it);
      } else {
        ++it;
      }
    }
  }

  void JoinPending() {
    std::lock_guard<std::mutex> lock(m_pendingLock);
    Reap(true);
  }
};

class CSerialEx {
 public:
  std::atomic<bool> m_stopRequested{false};
  std::thread m_listenerThread;
  std::unique_ptr<plat::sync::Event> m_listenerEvent;
  // Set when the listener's body has returned.
  plat::sync::Event m_listenerDone{true, L""};
};

class CSerialWnd {
 public:
  std::atomic<plat::win::HWND> m_window{plat::win::kNoWindow};
  std::atomic<plat::win::UINT> m_message{0};
  std::atomic<plat::win::LPARAM> m_lParam{0};
};

}  // namespace Impl

int CheckPort(const std::string& path) {
  return plat::serial::CheckPort(path);
}

// ---------------------------------------------------------------------------
// CSerial

CSerial::CSerial() : m_impl(std::make_shared<Impl::CSerial>()) {}

CSerial::~CSerial() {
  if (m_impl->m_handle) CSerial::Close();
}

uint32_t CSerial::GetLastError() const {
  return m_impl->m_lastError;
}

bool CSerial::IsOpen() const {
  return static_cast<bool>(m_impl->m_handle);
}

uint32_t CSerial::EventsOut() const {
  return m_impl->m_eventOut;
}

uint32_t CSerial::TakeEventsOut() {
  return m_impl->m_eventOut.exchange(0);
}

uint32_t CSerial::CurrentEventMask() const {
  return m_impl->m_eventMask;
}

void CSerial::SetLastErrorValue(uint32_t code) {
  m_impl->m_lastError = code;
}

uint32_t CSerial::ClearErrors(uint32_t& errors) {
  errors = 0;
  if (!m_impl->m_handle) return m_impl->m_lastError = plat::err::kInvalidHandle;
  uint32_t rc = plat::serial::ClearError(m_impl->m_handle, errors);
  if (rc != 0) m_impl->m_lastError = rc;
  return rc;
}

uint32_t CSerial::DeviceControl(uint32_t code, const void* in, uint32_t inSize, void* out,
                                uint32_t outSize, uint32_t* returned) {
  if (returned) *returned = 0;
  if (!m_impl->m_handle) return m_impl->m_lastError = plat::err::kInvalidHandle;
  size_t got = 0;
  const uint32_t rc =
      plat::serial::DeviceControl(m_impl->m_handle, code, in, inSize, out, outSize, got);
  if (returned) *returned = static_cast<uint32_t>(got);
  return m_impl->m_lastError = rc;
}

uint32_t CSerial::Open(const std::string& name, uint32_t inQueue, uint32_t outQueue,
                       bool overlapped) {
  Impl::CSerial& s = *m_impl;
  s.m_lastError = 0;
  if (s.m_handle) return s.m_lastError = kErrorAlreadyInitialized;
  // "\\.\" and the name must fit the device path buffer.
  if (name.size() + std::strlen(kDevicePrefix) >= kDevicePathBuffer)
    return s.m_lastError = kErrorInvalidName;
  const std::string path = kDevicePrefix + name;
  uint32_t rc = plat::serial::Open(path, s.m_handle);
  if (rc != 0) return s.m_lastError = rc;
  if (overlapped) s.m_overlappedEvent = std::make_unique<plat::sync::Event>(true, L"");
  if (inQueue != 0 || outQueue != 0) {
    rc = plat::serial::SetupQueues(s.m_handle, inQueue, outQueue);
    if (rc != 0) {
      Close();
      return s.m_lastError = rc;
    }
  }
  rc = SetEventMask(EV_RXCHAR | EV_BREAK | EV_ERR);
  if (rc == 0) rc = SetReadTimeoutMode(0);
  if (rc != 0) {
    Close();
    return s.m_lastError = rc;
  }
  // The port's default configuration is already the tty's own.
  return s.m_lastError = 0;
}

uint32_t CSerial::Close() {
  Impl::CSerial& s = *m_impl;
  s.m_lastError = 0;
  if (!s.m_handle) return 0;
  // Operations still pending on callers' structures end with 995.
  plat::serial::Abort(s.m_handle);
  s.JoinPending();
  plat::serial::Close(s.m_handle);
  s.m_overlappedEvent.reset();
  s.m_eventOut = 0;
  return 0;
}

uint32_t CSerial::SetLineFormat(uint32_t baudRate, uint8_t byteSize, uint8_t parity,
                                uint8_t stopBits) {
  Impl::CSerial& s = *m_impl;
  s.m_lastError = 0;
  if (!s.m_handle) return s.m_lastError = plat::err::kInvalidHandle;
  plat::serial::Dcb dcb;
  uint32_t rc = plat::serial::GetState(s.m_handle, dcb);
  if (rc != 0) return s.m_lastError = rc;
  dcb.baudRate = baudRate;
  dcb.byteSize = byteSize;
  dcb.parity = parity;
  dcb.stopBits = stopBits;
  dcb.fParity = parity != 0;
  return s.m_lastError = plat::serial::SetState(s.m_handle, dcb);
}

uint32_t CSerial::SetEventCharacter(char character, bool addToMask) {
  Impl::CSerial& s = *m_impl;
  s.m_lastError = 0;
  if (!s.m_handle) return s.m_lastError = plat::err::kInvalidHandle;
  plat::serial::Dcb dcb;
  uint32_t rc = plat::serial::GetState(s.m_handle, dcb);
  if (rc != 0) return s.m_lastError = rc;
  dcb.evtChar = character;
  if (addToMask) {
    rc = SetEventMask(s.m_eventMask | EV_RXFLAG);
    if (rc != 0) return s.m_lastError = rc;
  }
  return s.m_lastError = plat::serial::SetState(s.m_handle, dcb);
}

uint32_t CSerial::SetEventMask(uint32_t mask) {
  Impl::CSerial& s = *m_impl;
  s.m_lastError = 0;
  if (!s.m_handle) return s.m_lastError = plat::err::kInvalidHandle;
  uint32_t rc = plat::serial::SetMask(s.m_handle, mask);
  if (rc != 0) return s.m_lastError = rc;
  s.m_eventMask = mask;
  return 0;
}

uint32_t CSerial::WaitForEvent(Overlapped* overlapped, uint32_t timeout) {
  return m_impl->Issue(EventWait(m_impl->m_eventOut), nullptr, overlapped, timeout);
}

uint32_t CSerial::SetHandshaking(int type) {
  Impl::CSerial& s = *m_impl;
  s.m_lastError = 0;
  if (!s.m_handle) return s.m_lastError = plat::err::kInvalidHandle;
  if (type < 0 || type > 2) return s.m_lastError = kEInvalidArg;
  plat::serial::Dcb dcb;
  uint32_t rc = plat::serial::GetState(s.m_handle, dcb);
  if (rc != 0) return s.m_lastError = rc;
  switch (type) {
    case 0:
      dcb.fOutxCtsFlow = false;
      dcb.fOutxDsrFlow = false;
      dcb.fDtrControl = plat::serial::kDtrControlDisable;
      dcb.fRtsControl = plat::serial::kRtsControlDisable;
      dcb.fOutX = false;
      dcb.fInX = false;
      break;
    case 1:
      dcb.fOutxCtsFlow = true;
      dcb.fOutxDsrFlow = true;
      dcb.fDtrControl = plat::serial::kDtrControlHandshake;
      dcb.fRtsControl = plat::serial::kRtsControlHandshake;
      dcb.fOutX = false;
      dcb.fInX = false;
      break;
    default:
      dcb.fOutxCtsFlow = false;
      dcb.fOutxDsrFlow = false;
      dcb.fDtrControl = plat::serial::kDtrControlDisable;
      dcb.fRtsControl = plat::serial::kRtsControlDisable;
      dcb.fOutX = true;
      dcb.fInX = true;
      break;
  }
  return s.m_lastError = plat::serial::SetState(s.m_handle, dcb);
}

uint32_t CSerial::SetReadTimeoutMode(int mode) {
  Impl::CSerial& s = *m_impl;
  s.m_lastError = 0;
  if (!s.m_handle) return s.m_lastError = plat::err::kInvalidHandle;
  if (mode != 0 && mode != 1) return s.m_lastError = kEInvalidArg;
  plat::serial::CommTimeouts timeouts;
  uint32_t rc = plat::serial::GetTimeouts(s.m_handle, timeouts);
  if (rc != 0) return s.m_lastError = rc;
  timeouts.readIntervalTimeout = mode == 0 ? plat::serial::kMaxDword : 0;
  timeouts.readTotalTimeoutMultiplier = 0;
  timeouts.readTotalTimeoutConstant = 0;
  return s.m_lastError = plat::serial::SetTimeouts(s.m_handle, timeouts);
}

namespace {

// Reads the port's control block for a query; false (and the last error)
// on failure.
bool QueryState(std::atomic<uint32_t>& lastError, const plat::serial::PortHandle& port,
                plat::serial::Dcb& dcb) {
  lastError = 0;
  if (!port) {
    lastError = plat::err::kInvalidHandle;
    return false;
  }
  uint32_t rc = plat::serial::GetState(port, dcb);
  if (rc != 0) {
    lastError = rc;
    return false;
  }
  return true;
}

}  // namespace

int32_t CSerial::QueryBaudRate() {
  plat::serial::Dcb dcb;
  if (!QueryState(m_impl->m_lastError, m_impl->m_handle, dcb)) return -1;
  return static_cast<int32_t>(dcb.baudRate);
}

int32_t CSerial::QueryByteSize() {
  plat::serial::Dcb dcb;
  if (!QueryState(m_impl->m_lastError, m_impl->m_handle, dcb)) return -1;
  return dcb.byteSize;
}

int32_t CSerial::QueryParity() {
  plat::serial::Dcb dcb;
  if (!QueryState(m_impl->m_lastError, m_impl->m_handle, dcb)) return -1;
  return dcb.fParity ? dcb.parity : 0;
}

int32_t CSerial::QueryStopBits() {
  plat::serial::Dcb dcb;
  if (!QueryState(m_impl->m_lastError, m_impl->m_handle, dcb)) return -1;
  return dcb.stopBits;
}

int32_t CSerial::QueryHandshaking() {
  plat::serial::Dcb dcb;
  if (!QueryState(m_impl->m_lastError, m_impl->m_handle, dcb)) return -1;
  if (dcb.fDtrControl == plat::serial::kDtrControlHandshake &&
      dcb.fRtsControl == plat::serial::kRtsControlHandshake)
    return 1;
  if (dcb.fOutX && dcb.fInX) return 2;
  return 0;
}

uint32_t CSerial::QueryEventMask() {
  Impl::CSerial& s = *m_impl;
  s.m_lastError = 0;
  if (!s.m_handle) {
    s.m_lastError = plat::err::kInvalidHandle;
    return 0;
  }
  return s.m_eventMask;
}

char CSerial::QueryEventCharacter() {
  plat::serial::Dcb dcb;
  if (!QueryState(m_impl->m_lastError, m_impl->m_handle, dcb)) return 0;
  return dcb.evtChar;
}

uint32_t CSerial::WriteString(const char* text, uint32_t* written, Overlapped* overlapped,
                              uint32_t timeout) {
  const size_t length = text ? std::strlen(text) : 0;
  return Write(text, static_cast<uint32_t>(length), written, overlapped, timeout);
}

uint32_t CSerial::Write(const void* buffer, uint32_t length, uint32_t* written,
                        Overlapped* overlapped, uint32_t timeout) {
  Transfer op(plat::serial::Write, static_cast<const char*>(buffer), length);
  return m_impl->Issue(op, written, overlapped, timeout);
}

uint32_t CSerial::Read(void* buffer, uint32_t length, uint32_t* read, Overlapped* overlapped,
                       uint32_t timeout) {
  Transfer op(plat::serial::Read, static_cast<char*>(buffer), length);
  return m_impl->Issue(op, read, overlapped, timeout);
}

// ---------------------------------------------------------------------------
// CSerialEx

CSerialEx::CSerialEx() : m_ex(std::make_shared<Impl::CSerialEx>()) {}

CSerialEx::~CSerialEx() {
  if (m_ex->m_listenerThread.joinable()) CSerialEx::Close();
}

uint32_t CSerialEx::Open(const std::string& name, uint32_t inQueue, uint32_t outQueue,
                         bool startListener) {
  uint32_t rc = CSerial::Open(name, inQueue, outQueue, true);
  if (rc != 0) return rc;
  m_ex->m_listenerEvent = std::make_unique<plat::sync::Event>(true, L"");
  if (!startListener) return 0;
  rc = StartListener();
  if (rc != 0) {
    Close();
    SetLastErrorValue(rc);
  }
  return rc;
}

uint32_t CSerialEx::Close() {
  StopListener(kInfinite);
  // The base close ends the operations still pending on the listener's
  // event before the event goes.
  uint32_t rc = CSerial::Close();
  m_ex->m_listenerEvent.reset();
  return rc;
}

bool CSerialEx::IsListening() const {
  return m_ex->m_listenerThread.joinable() && !m_ex->m_listenerDone.Wait(0);
}

uint32_t CSerialEx::StartListener() {
  SetLastErrorValue(0);
  if (!IsOpen() || !m_ex->m_listenerEvent) {
    SetLastErrorValue(plat::err::kInvalidHandle);
    return plat::err::kInvalidHandle;
  }
  Impl::CSerialEx& x = *m_ex;
  if (x.m_listenerThread.joinable()) {
    if (!x.m_listenerDone.Wait(0)) return 0;  // running: left alone
    x.m_listenerThread.join();                // ended by itself
  }
  x.m_stopRequested = false;
  x.m_listenerDone.Reset();
  try {
    x.m_listenerThread = std::thread([this] {
      plat::thread::SetName(plat::thread::kSelf, "SerialListener");
      ListenerThrd();
      m_ex->m_listenerDone.Set();
    });
  } catch (const std::system_error&) {
    SetLastErrorValue(plat::err::kNotEnoughMemory);
    return plat::err::kNotEnoughMemory;
  }
  return 0;
}

uint32_t CSerialEx::StopListener(uint32_t timeout) {
  SetLastErrorValue(0);
  Impl::CSerialEx& x = *m_ex;
  if (!x.m_listenerThread.joinable()) return 0;
  x.m_stopRequested = true;
  const uint64_t deadline =
      timeout == kInfinite ? UINT64_MAX : plat::clock::Ticks() + static_cast<uint64_t>(timeout);
  for (;;) {
    // Setting the mask again completes the listener's pending wait.
    if (IsOpen()) SetEventMask(CurrentEventMask());
    uint64_t slice = kStopKickMs;
    if (deadline != UINT64_MAX) {
      uint64_t now = plat::clock::Ticks();
      slice = now >= deadline ? 0 : std::min(slice, deadline - now);
    }
    if (x.m_listenerDone.Wait(slice)) break;
    if (deadline != UINT64_MAX && plat::clock::Ticks() >= deadline) {
      // Still running: it stays ours, and it stops at its next turn.
      SetLastErrorValue(kErrorTimeout);
      return kErrorTimeout;
    }
  }
  x.m_listenerThread.join();
  x.m_stopRequested = false;
  SetLastErrorValue(0);
  return 0;
}

uint32_t CSerialEx::ListenerThrd() {
  Impl::CSerialEx& x = *m_ex;
  for (;;) {
    x.m_listenerEvent->Reset();
    Overlapped overlapped(x.m_listenerEvent.get());
    uint32_t rc = WaitForEvent(&overlapped, kInfinite);
    if (rc != 0) return rc;
    x.m_listenerEvent->Wait(plat::sync::kInfinite);
    if (x.m_stopRequested) break;
    const uint32_t events = TakeEventsOut() & CurrentEventMask();
    uint32_t errors = 0;
    ClearErrors(errors);
    if (events != 0) OnEvent(events, errors);
    if (x.m_stopRequested) break;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// CSerialWnd

CSerialWnd::CSerialWnd() : m_wnd(std::make_shared<Impl::CSerialWnd>()) {}

CSerialWnd::~CSerialWnd() {
  if (IsListening()) CSerialWnd::Close();
}

uint32_t CSerialWnd::Close() {
  m_wnd->m_window = plat::win::kNoWindow;
  m_wnd->m_message = 0;
  return CSerialEx::Close();
}

void CSerialWnd::OnEvent(uint32_t events, uint32_t errors) {
  const plat::win::HWND window = m_wnd->m_window;
  if (window == plat::win::kNoWindow) return;  // being closed
  const plat::win::WPARAM wParam = (events & 0xFFFF) | ((errors & 0xFFFF) << 16);
  plat::win::PostMessage(window, m_wnd->m_message, wParam, m_wnd->m_lParam);
}

uint32_t CSerialWnd::OpenForWindow(const std::string& name, plat::win::HWND window,
                                   plat::win::UINT message, plat::win::LPARAM lParam,
                                   uint32_t inQueue, uint32_t outQueue) {
  uint32_t rc = Open(name, inQueue, outQueue, false);
  if (rc != 0) return rc;
  m_wnd->m_window = window;
  m_wnd->m_message = message != 0 ? message : DefaultMessage();
  m_wnd->m_lParam = lParam;
  rc = StartListener();
  if (rc != 0) {
    Close();
    SetLastErrorValue(rc);
  }
  return rc;
}

plat::win::UINT CSerialWnd::DefaultMessage() {
  // The window system gives the same number for the name every time.
  return plat::win::RegisterWindowMessage(L"CSerialWnd_DefaultComMsg");
}

}  // namespace KC
