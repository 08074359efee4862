#pragma once
// Serial ports: overlapped access to a COM port in three layers.
//
//   KC::CSerial     opens, configures, reads and writes a port;
//   KC::CSerialEx   adds a listener thread (ListenerThrd) that waits for
//                   communication events and hands each one to OnEvent;
//   KC::CSerialWnd  posts each event to a window as a message.
//
// CheckPort tells whether a port can be opened before anything touches it.
//
// A port name is "COMn", "\\.\COMn" (a doubled prefix is reduced to one) or
// a native path such as "/dev/ttyUSB0". COM names resolve through the machine
// model to the tty behind the port. Opening is exclusive: while one object
// (of this or another process) holds the port, Open fails with 5 and
// CheckPort answers 2.
//
// Every operation returns a Windows error number (0 = success) and keeps it
// as the object's last error (GetLastError()); nothing throws and nothing is
// logged. Numbers: 1 ERROR_INVALID_FUNCTION (overlapped structure or finite
// time-out on a port opened without overlapped I/O; a control code the
// driver does not handle), 2 no such port, 5 port
// held, 6 ERROR_INVALID_HANDLE (port closed), 87 an unsupported line
// setting, 123 a name too long for a device path, 995 an operation ended by
// Close, 1167 the device went away (hang-up), 1247 ERROR_ALREADY_INITIALIZED
// (Open of an open object), 1460 ERROR_TIMEOUT, 0x80070057 E_INVALIDARG (bad
// handshake type or read mode).
//
// Concurrency: the object has no lock of its own; its owner serialises
// Read, Write and configuration calls. The listener runs OnEvent on its own
// thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/sync/Event.h"
#include "platform/win/Window.h"

namespace KC {

constexpr uint32_t kInfinite = 0xFFFFFFFF;  // INFINITE

// Communication events (the event mask and the events a wait reports).
constexpr uint32_t EV_RXCHAR = 0x0001;  // a character was received
constexpr uint32_t EV_RXFLAG = 0x0002;  // the event character was received
constexpr uint32_t EV_BREAK = 0x0040;   // a break was detected on input
constexpr uint32_t EV_ERR = 0x0080;     // a line-status error (CE_FRAME, CE_OVERRUN, CE_RXPARITY)

// Line error flags (the high word of a CSerialWnd message).
constexpr uint32_t CE_RXOVER = 0x0001;
constexpr uint32_t CE_OVERRUN = 0x0002;
constexpr uint32_t CE_RXPARITY = 0x0004;
constexpr uint32_t CE_FRAME = 0x0008;
constexpr uint32_t CE_BREAK = 0x0010;

// Device control codes (CTL_CODE) of a port's driver: device type,
// function, transfer method, access.
constexpr uint32_t FILE_DEVICE_SERIAL_PORT = 0x1B;
constexpr uint32_t METHOD_BUFFERED = 0;
constexpr uint32_t FILE_ANY_ACCESS = 0;
constexpr uint32_t CtlCode(uint32_t deviceType, uint32_t function, uint32_t method,
                           uint32_t access) {
  return (deviceType << 16) | (access << 14) | (function << 2) | method;
}

// Error numbers of the operations beyond those of platform/core/Error.h.
constexpr uint32_t kErrorInsufficientBuffer = 122;   // ERROR_INSUFFICIENT_BUFFER
constexpr uint32_t kErrorInvalidName = 123;          // ERROR_INVALID_NAME
constexpr uint32_t kErrorIoPending = 997;            // ERROR_IO_PENDING
constexpr uint32_t kErrorOperationAborted = 995;     // ERROR_OPERATION_ABORTED
constexpr uint32_t kErrorDeviceNotConnected = 1167;  // ERROR_DEVICE_NOT_CONNECTED
constexpr uint32_t kErrorAlreadyInitialized = 1247;  // ERROR_ALREADY_INITIALIZED
constexpr uint32_t kErrorTimeout = 1460;             // ERROR_TIMEOUT
constexpr uint32_t kEInvalidArg = 0x80070057;        // E_INVALIDARG

// A caller's own overlapped structure. With it, WaitForEvent, Read and Write
// return 0 at once when the operation cannot complete at once; the caller
// then waits for `event`. When the operation has completed, `status` holds
// its result (kErrorIoPending while it runs) and `transferred` the bytes read
// or written; the events of WaitForEvent are then the object's (see
// CSerial::EventsOut). The structure must live until the operation has
// completed; Close ends every pending operation (995) and waits for it.
struct Overlapped {
  Overlapped() = default;
  explicit Overlapped(plat::sync::Event* e) : event(e) {}
  Overlapped(const Overlapped&) = delete;
  Overlapped& operator=(const Overlapped&) = delete;

  plat::sync::Event* event = nullptr;  // set on completion (may be null)
  std::atomic<uint32_t> status{0};
  std::atomic<uint32_t> transferred{0};
};

// 0 the port can be opened, 1 no such port, 2 held by another program, -1
// any other error. `path` is "\\.\COM5", "COM5" or a native path.
int CheckPort(const std::string& path);

namespace Impl {
class CSerial;
class CSerialEx;
class CSerialWnd;
}  // namespace Impl

class CSerial {
 public:
  CSerial();
  virtual ~CSerial();
  CSerial(const CSerial&) = delete;
  CSerial& operator=(const CSerial&) = delete;

  // Opens the port for reading and writing, alone. Afterwards the event
  // mask is 0xC1 (EV_RXCHAR | EV_BREAK | EV_ERR) and reads do not block
  // (read mode 0). Queue sizes are kept (the tty has its own buffers).
  virtual uint32_t Open(const std::string& name, uint32_t inQueue = 0, uint32_t outQueue = 0,
                        bool overlapped = false);
  // Ends pending operations and closes the port; 0 when it was closed.
  virtual uint32_t Close();

  // parity: 0 none, 1 odd, 2 even, 3 mark, 4 space; stopBits: 0 one, 1 one
  // and a half, 2 two. Byte sizes 5..8; standard baud rates.
  virtual uint32_t SetLineFormat(uint32_t baudRate, uint8_t byteSize, uint8_t parity,
                                 uint8_t stopBits);
  // Sets the event character; with addToMask the mask gains EV_RXFLAG.
  virtual uint32_t SetEventCharacter(char character, bool addToMask = true);
  // Sets the event mask. Setting it (even to the same value) completes a
  // pending wait with no events.
  virtual uint32_t SetEventMask(uint32_t mask);
  // Waits for one of the events of the mask; the events are kept (eventOut)
  // for the listener. With a caller's structure the call may return 0 while
  // the wait is pending.
  virtual uint32_t WaitForEvent(Overlapped* overlapped = nullptr, uint32_t timeout = kInfinite);
  // 0 off, 1 hardware (CTS/DSR, DTR/RTS handshake), 2 software (XON/XOFF);
  // any other type: E_INVALIDARG and nothing changes.
  virtual uint32_t SetHandshaking(int type);
  // 0 non-blocking (a read returns at once with what has arrived), 1 blocking
  // (a read waits for all the bytes asked for); any other: E_INVALIDARG.
  virtual uint32_t SetReadTimeoutMode(int mode);

  // The line settings as set; -1 (last error 6 when closed) on failure.
  virtual int32_t QueryBaudRate();
  virtual int32_t QueryByteSize();
  // The parity when parity checking is on (fParity), else 0.
  virtual int32_t QueryParity();
  virtual int32_t QueryStopBits();
  // 1 when DTR and RTS are both handshake lines, else 2 when XON/XOFF runs
  // both ways, else 0.
  virtual int32_t QueryHandshaking();
  // 0 on failure.
  virtual uint32_t QueryEventMask();
  virtual char QueryEventCharacter();

  // Writes the text without its terminator.
  virtual uint32_t WriteString(const char* text, uint32_t* written = nullptr,
                               Overlapped* overlapped = nullptr, uint32_t timeout = kInfinite);
  virtual uint32_t Write(const void* buffer, uint32_t length, uint32_t* written = nullptr,
                         Overlapped* overlapped = nullptr, uint32_t timeout = kInfinite);
  // On ERROR_TIMEOUT `read` still tells how many bytes reached the buffer.
  virtual uint32_t Read(void* buffer, uint32_t length, uint32_t* read = nullptr,
                        Overlapped* overlapped = nullptr, uint32_t timeout = kInfinite);

  // DeviceIoControl on the open port: sends `code` (CtlCode) with `inSize`
  // bytes of input to the port's driver; its answer goes to `out` and
  // `returned` counts the bytes. 6 on a closed port; 1 a code the driver
  // does not handle; 122 an answer longer than `outSize` (nothing copied);
  // 87 a null buffer with a size.
  virtual uint32_t DeviceControl(uint32_t code, const void* in, uint32_t inSize, void* out,
                                 uint32_t outSize, uint32_t* returned = nullptr);

  uint32_t GetLastError() const;
  bool IsOpen() const;
  // The events the last completed wait reported (eventOut).
  uint32_t EventsOut() const;

 protected:
  // The line error flags (CE_*) collected since the last call
  // (ClearCommError); 0 when the port is closed.
  uint32_t ClearErrors(uint32_t& errors);
  // Hands the events of the last wait over: answers eventOut and clears it.
  uint32_t TakeEventsOut();
  // The event mask last set (eventMask), without touching the last error.
  uint32_t CurrentEventMask() const;
  void SetLastErrorValue(uint32_t code);

 private:
  std::shared_ptr<Impl::CSerial> m_impl;
};

class CSerialEx : public CSerial {
 public:
  CSerialEx();
  ~CSerialEx() override;

  // Always overlapped; with `startListener` the listener starts too (its
  // result is returned).
  uint32_t Open(const std::string& name, uint32_t inQueue = 0, uint32_t outQueue = 0,
                bool startListener = false) override;
  // Stops the listener (waiting without limit), then closes the port.
  uint32_t Close() override;
  // Starts the listener; a running listener is left alone (0).
  virtual uint32_t StartListener();
  // Asks the listener to stop, wakes its wait and waits for it up to
  // `timeout` milliseconds. When it has not ended in time: ERROR_TIMEOUT,
  // and the listener stays this object's (it stops at its next turn; Close
  // or a later StopListener waits for it).
  virtual uint32_t StopListener(uint32_t timeout = kInfinite);
  // Called on the listener thread for every wait that reported events of the
  // mask; `errors` are the line error flags (CE_*) collected with them.
  virtual void OnEvent(uint32_t events, uint32_t errors) = 0;

  bool IsListening() const;

 protected:
  // The listener thread's body; answers the code it ends with.
  uint32_t ListenerThrd();

 private:
  std::shared_ptr<Impl::CSerialEx> m_ex;
};

class CSerialWnd : public CSerialEx {
 public:
  CSerialWnd();
  ~CSerialWnd() override;

  uint32_t Close() override;
  // PostMessage(window, message, events | errors << 16, lParam).
  void OnEvent(uint32_t events, uint32_t errors) override;
  // Opens the port, keeps window, message (0: DefaultMessage()) and lParam,
  // and starts the listener; when the listener cannot start the port is
  // closed again. Answers the error of the first failing step.
  virtual uint32_t OpenForWindow(const std::string& name, plat::win::HWND window,
                                 plat::win::UINT message = 0, plat::win::LPARAM lParam = 0,
                                 uint32_t inQueue = 0, uint32_t outQueue = 0);
  // The registered message "CSerialWnd_DefaultComMsg" (one number per
  // process, the same in every process).
  static plat::win::UINT DefaultMessage();

 private:
  std::shared_ptr<Impl::CSerialWnd> m_wnd;
};

}  // namespace KC
