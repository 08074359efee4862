#pragma once
// Serial ports on Linux ttys (termios), in the manner of the Windows comm
// API: exclusive open, a device control block, time-outs, an event mask with
// waits for communication events, line error flags.
//
// Names: "COMn", "\\.\COMn" and the doubled prefix "\\.\\\.\COMn" (any case,
// an optional ':' at the end) resolve through the machine model
// (plat::model::ResolvePort) to the tty behind the port; any other name is
// a native path ("/dev/ttyUSB0", a pty slave). A name longer than a device
// path may be (kMaxName bytes) is refused with 123 (ERROR_INVALID_NAME).
//
// Exclusive open: the tty is opened (O_RDWR | O_NOCTTY | O_NONBLOCK |
// O_CLOEXEC) and locked with flock(LOCK_EX | LOCK_NB); a port held by
// another open (of this or any process, root included) gives 5. The line is
// put into raw mode (no echo, no translation, CLOCAL | CREAD), as Windows
// ports are.
//
// The device control block (Dcb): termios holds speed, byte size, parity,
// stop bits, CRTSCTS and IXON/IXOFF; the rest (DSR handshake, DTR/RTS
// control, fParity, EvtChar, ...) lives in a per-port shadow. GetState
// answers what SetState was given (drivers such as the pty's refuse some
// termios values silently); the shadow starts from the tty's termios at
// Open.
//
// Input: a reader thread per port moves what arrives from the tty into the
// port's input queue (kQueueLimit bytes at most; beyond that the tty's own
// buffer and flow control take over) and records the events of the mask:
// EV_RXCHAR for any byte, EV_RXFLAG for the event character. A wait for
// events completes when an event of the mask has occurred since the last
// wait completed (bytes left unread do not count again), when the mask is set
// again (with no events), when Abort/Close ends it (995) or when the line
// hangs up. A hang-up (POLLHUP, EIO, end of file: the modem
// was unplugged, the pty's master closed) is reported as 1167
// (ERROR_DEVICE_NOT_CONNECTED) by waits, reads (once the queue is empty) and
// writes; it is never a busy loop.
//
// Time-outs of waits, reads and writes are in milliseconds of scaled time
// (plat::clock); kInfinite waits without limit. A finite wait that runs out
// answers 1460 (ERROR_TIMEOUT).
//
// Line errors: ClearError answers the CE_* flags collected since the last
// call: the deltas of the driver's counters (TIOCGICOUNT: frame, overrun,
// parity, break, buffer overrun) where the driver has them (0 on a pty),
// plus flags a test injected (plat::test::InjectLineErrors). New errors also
// count as the events EV_ERR and EV_BREAK.
//
// Device control (DeviceIoControl on the open port): the modem's driver
// answers control codes of its own (a connection state, for example). A
// Linux tty has none, so the driver is simulated per tty: it knows the codes
// a test gave it an answer for (plat::test::SetControlAnswer) and answers
// every other code with 1 (ERROR_INVALID_FUNCTION), as a driver does with a
// request it does not handle.
//
// Faults honoured (plat::test::FailNext): "serial.Open", "serial.SetupQueues",
// "serial.SetState", "serial.SetTimeouts", "serial.SetMask",
// "serial.WaitEvent", "serial.Read", "serial.Write", "serial.ClearError",
// "serial.DeviceControl".

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace plat::serial {

constexpr uint32_t kInfinite = 0xFFFFFFFF;
constexpr uint32_t kMaxDword = 0xFFFFFFFF;
// The longest device path a name may make (the family formats it into a
// buffer of 512 characters).
constexpr size_t kMaxName = 511;
// The most bytes the input queue holds.
constexpr size_t kQueueLimit = 64 * 1024;

// Error numbers of this layer beyond platform/core/Error.h.
constexpr uint32_t kInvalidName = 123;          // ERROR_INVALID_NAME
constexpr uint32_t kOperationAborted = 995;     // ERROR_OPERATION_ABORTED
constexpr uint32_t kDeviceNotConnected = 1167;  // ERROR_DEVICE_NOT_CONNECTED

// Events.
constexpr uint32_t kEvRxChar = 0x0001;
constexpr uint32_t kEvRxFlag = 0x0002;
constexpr uint32_t kEvBreak = 0x0040;
constexpr uint32_t kEvErr = 0x0080;
constexpr uint32_t kEvAll = 0x01FF;

// Line error flags.
constexpr uint32_t kCeRxOver = 0x0001;
constexpr uint32_t kCeOverrun = 0x0002;
constexpr uint32_t kCeRxParity = 0x0004;
constexpr uint32_t kCeFrame = 0x0008;
constexpr uint32_t kCeBreak = 0x0010;

// Dcb values.
constexpr uint8_t kNoParity = 0, kOddParity = 1, kEvenParity = 2, kMarkParity = 3, kSpaceParity = 4;
constexpr uint8_t kOneStopBit = 0, kOne5StopBits = 1, kTwoStopBits = 2;
constexpr uint8_t kDtrControlDisable = 0, kDtrControlEnable = 1, kDtrControlHandshake = 2;
constexpr uint8_t kRtsControlDisable = 0, kRtsControlEnable = 1, kRtsControlHandshake = 2,
                  kRtsControlToggle = 3;

// The device control block (the fields the family uses).
struct Dcb {
  uint32_t baudRate = 9600;
  uint8_t byteSize = 8;        // 5..8
  uint8_t parity = kNoParity;  // 0..4
  uint8_t stopBits = kOneStopBit;
  bool fBinary = true;
  bool fParity = false;  // parity checking on input
  bool fOutxCtsFlow = false;
  bool fOutxDsrFlow = false;
  uint8_t fDtrControl = kDtrControlEnable;
  uint8_t fRtsControl = kRtsControlEnable;
  bool fOutX = false;  // XON/XOFF on output
  bool fInX = false;   // XON/XOFF on input
  char xonChar = 0x11;
  char xoffChar = 0x13;
  char evtChar = 0;
};

struct CommTimeouts {
  uint32_t readIntervalTimeout = 0;
  uint32_t readTotalTimeoutMultiplier = 0;
  uint32_t readTotalTimeoutConstant = 0;
  uint32_t writeTotalTimeoutMultiplier = 0;
  uint32_t writeTotalTimeoutConstant = 0;
};

// An open port. Shared by the calls that use it; Close ends it.
class Port;
using PortHandle = std::shared_ptr<Port>;

// The native path of a port name: COM names through the machine model (2
// when no present, enabled device has that port), others as given. 123 for
// an empty or over-long name.
uint32_t ResolveName(const std::string& name, std::string& path);

// Tries the exclusive open and closes again: 0 free, 1 no such port (2 from
// the open), 2 held (5), -1 any other error.
int CheckPort(const std::string& name);

// Opens the port exclusively. 2 no such port, 5 held by another open (or no
// permission), 123 a bad name, else the errno's number.
uint32_t Open(const std::string& name, PortHandle& out);
// Ends every pending wait, read and write (995), stops the reader and closes
// the tty; the handle is reset. A null handle is left alone.
void Close(PortHandle& port);
// Ends every pending and later wait, read and write of the port with 995;
// only Close remains useful.
void Abort(const PortHandle& port);

// SetupComm: keeps the queue sizes (0 keeps the former one).
uint32_t SetupQueues(const PortHandle& port, uint32_t inQueue, uint32_t outQueue);

uint32_t GetState(const PortHandle& port, Dcb& out);
// 87 for a value the port cannot take (byte size, parity, stop bits, an
// unknown baud rate); the tty and the shadow stay as they were.
uint32_t SetState(const PortHandle& port, const Dcb& dcb);

uint32_t GetTimeouts(const PortHandle& port, CommTimeouts& out);
uint32_t SetTimeouts(const PortHandle& port, const CommTimeouts& timeouts);

// Sets the event mask and completes a pending wait (with no events). The
// events recorded before are forgotten.
uint32_t SetMask(const PortHandle& port, uint32_t mask);
uint32_t GetMask(const PortHandle& port, uint32_t& mask);

// A wait for events, registered by StartWait: from then on a SetMask
// completes it. One wait per port at a time (87 for a second one).
struct WaitTicket {
  uint64_t generation = 0;
  bool active = false;
};
uint32_t StartWait(const PortHandle& port, WaitTicket& ticket);
// Waits up to `timeoutMs` for the registered wait to complete; 0 with the
// events (0 when the mask was set), 995, 1167 or the injected fault end the
// wait. 1460 when the time ran out: the wait stays registered (EndWait
// withdraws it).
uint32_t CompleteWait(const PortHandle& port, WaitTicket& ticket, uint32_t& events,
                      uint32_t timeoutMs);
void EndWait(const PortHandle& port, WaitTicket& ticket);
// StartWait, CompleteWait and, on a time-out, EndWait.
uint32_t WaitEvent(const PortHandle& port, uint32_t& events, uint32_t timeoutMs);

// Reads under the port's time-outs: readIntervalTimeout kMaxDword with both
// totals 0 returns at once with what has arrived (maybe nothing); all read
// values 0 waits until `length` bytes came; otherwise the total (multiplier
// * length + constant) and interval limits apply. `waitMs` bounds the whole
// call (1460 when it runs out; `got` then counts the bytes already in the
// buffer).
uint32_t Read(const PortHandle& port, void* buffer, size_t length, size_t& got, uint32_t waitMs);
// Writes all bytes unless the write total time-out (multiplier * length +
// constant, 0: none) or `waitMs` runs out (1460, `put` counts the bytes
// written).
uint32_t Write(const PortHandle& port, const void* buffer, size_t length, size_t& put,
               uint32_t waitMs);

// ClearCommError: the CE_* flags since the last call.
uint32_t ClearError(const PortHandle& port, uint32_t& errors);

// Control codes (CTL_CODE): device type, function, transfer method, access.
constexpr uint32_t kDeviceTypeSerialPort = 0x1B;  // FILE_DEVICE_SERIAL_PORT
constexpr uint32_t kMethodBuffered = 0;
constexpr uint32_t kAnyAccess = 0;
constexpr uint32_t ControlCode(uint32_t deviceType, uint32_t function,
                               uint32_t method = kMethodBuffered, uint32_t access = kAnyAccess) {
  return (deviceType << 16) | (access << 14) | (function << 2) | method;
}
// The most bytes a simulated driver answers with.
constexpr size_t kMaxControlAnswer = 4096;

// DeviceIoControl: sends `code` with `inSize` bytes of input to the port's
// driver and copies its answer to `out`; `returned` counts the bytes copied.
// 1 for a code the driver does not know, 122 (ERROR_INSUFFICIENT_BUFFER,
// nothing copied) when the answer does not fit in `outSize`, 87 for a null
// buffer with a size, 6 or 995 for a closed or aborted port, 1167 after a
// hang-up. The simulated driver ignores the input.
uint32_t DeviceControl(const PortHandle& port, uint32_t code, const void* in, size_t inSize,
                       void* out, size_t outSize, size_t& returned);

}  // namespace plat::serial

namespace plat::test {
// Line errors on the tty at `path` (as opened: the native path): every open
// port of this process on it gets the CE_* flags for its next ClearError and
// the events EV_ERR (and EV_BREAK with kCeBreak) for its waits. Answers the
// number of ports reached.
int InjectLineErrors(const std::string& path, uint32_t errors);

// The simulated driver of the tty at `path` (the native path) answers
// control code `code` with `answer` from now on, on ports open now and
// later; false (nothing changes) for an answer longer than
// kMaxControlAnswer. ClearControlAnswer forgets one code (the driver then
// answers it with 1), ClearControlAnswers every code of every tty.
bool SetControlAnswer(const std::string& path, uint32_t code, const std::vector<uint8_t>& answer);
void ClearControlAnswer(const std::string& path, uint32_t code);
void ClearControlAnswers();

// A driver whose answer follows a simulated device (the modem simulator's
// connection state, for example): from now on the driver of the tty at
// `path` answers control code `code` by calling `handler`, which answers 0
// with the bytes in `answer`, or the error number of the call (1 for a
// request it does not handle). It runs on the thread that calls
// DeviceControl, without the layer's locks held; a call under way may still
// run it after ClearControlHandler has returned, so what it reaches must be
// kept alive by the handler itself. The length and buffer checks apply to
// its answer as to a fixed one. A handler stands before a fixed answer of the
// same code. ClearControlAnswer and ClearControlAnswers forget handlers too.
using ControlHandler = std::function<uint32_t(std::vector<uint8_t>& answer)>;
void SetControlHandler(const std::string& path, uint32_t code, ControlHandler handler);
void ClearControlHandler(const std::string& path, uint32_t code);
}  // namespace plat::test
