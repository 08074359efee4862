#pragma once
// AutoPlay of the simulated desktop, and the objects that may cancel it.
//
// When a medium arrives (a CD-ROM node of the machine model becomes present)
// the Windows shell offers AutoPlay for it, unless a program has asked to
// cancel it. A program asks by two things: a string value named by its
// class id (the bare CLSID text) under kCancelAutoplayKey of
// HKEY_LOCAL_MACHINE (64-bit view), and an object registered in the running
// object table under that class id, whose AllowAutoPlay answers S_FALSE.
// This layer keeps the three parts of that:
//
//   - the running object table (RotRegister, RotRevoke), across processes:
//       run/rot/r<pid>-<n>.entry  one registration: "clsid=", "pid=",
//                                 "flags=" lines; locked (flock) by the
//                                 registering process for the entry's life,
//                                 so a free lock means its process has gone
//                                 and the entry is stale (whoever finds it
//                                 removes it)
//       run/rot/r<pid>-<n>.sock   the registration's call socket (Unix
//                                 stream socket, mode 0600, folder 0700),
//                                 served by a thread of the registering
//                                 process
//   - the shell's call of a registered object (QueryCancelAutoPlay): one
//     request line, one answer line. An object registered from a
//     single-threaded apartment (plat::com) is called on the registering
//     thread through its message loop (plat::win), as COM does: when that
//     thread does not run its loop within kCallTimeoutMs (plat::clock), the
//     call answers kCallTimeout. Other objects are called on the serving
//     thread. Each side waits for the other process kCallTimeoutMs of
//     scaled time but at least 5 s of real time (the other process runs in
//     real time).
//   - the desktop's AutoPlay (HandleArrival, and Desktop, which follows the
//     machine model's device arrivals): for an arriving CD-ROM it asks every
//     live object whose class id has a cancel value; AutoPlay is cancelled
//     when one answers S_FALSE, else raised. Each outcome is one line of
//     "autoplay.log" in the machine folder (mode 0600):
//       raised <instance id>
//       cancelled <instance id> <CLSID in braces>
//     (fields in the record text of platform/text/Record.h).
//
// Faults honoured (plat::test::FailNext): "autoplay.RotRegister" (the
// armed code is the HRESULT to answer, as its 32-bit pattern).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/com/Com.h"
#include "platform/core/Guid.h"

namespace plat::model {
struct Device;
}

namespace plat::autoplay {

// The key of the cancel values (HKEY_LOCAL_MACHINE, 64-bit view).
constexpr const wchar_t* kCancelAutoplayKey =
    L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\explorer\\AutoplayHandlers\\CancelAutoplay"
    L"\\CLSID";

// Running-object-table flags.
constexpr uint32_t ROTFLAGS_REGISTRATIONKEEPSALIVE = 1;
constexpr uint32_t ROTFLAGS_ALLOWANYCLIENT = 2;

// HRESULTs beyond platform/core/Error.h.
constexpr int32_t kUnavailable = static_cast<int32_t>(0x800401E3);   // MK_E_UNAVAILABLE
constexpr int32_t kCallTimeout = static_cast<int32_t>(0x8001011F);   // RPC_E_TIMEOUT
constexpr int32_t kDisconnected = static_cast<int32_t>(0x80010108);  // RPC_E_DISCONNECTED

// How long the shell waits for an object's answer (scaled milliseconds).
constexpr uint64_t kCallTimeoutMs = 5000;

// Content types of a medium (ARCONTENT_*): what the shell found on it.
constexpr uint32_t ARCONTENT_AUTORUNINF = 0x00000002;

// {DDEFE873-6997-4E68-BE26-39B633ADBE12}
extern const Guid IID_IQueryCancelAutoPlay;

// The interface the shell asks.
class IQueryCancelAutoPlay : public plat::com::IUnknown {
 public:
  // S_OK: AutoPlay goes ahead; S_FALSE: it is cancelled.
  virtual int32_t AllowAutoPlay(const std::wstring& path, uint32_t contentType,
                                const std::wstring& label, uint32_t serialNumber) = 0;

 protected:
  ~IQueryCancelAutoPlay() = default;
};

// Registers `object` under `clsid` (a class moniker) for this process's
// life or until RotRevoke; the table holds a reference to it. `flags`:
// ROTFLAGS_*, only recorded (the table's files are the user's alone). An
// object of a single-threaded apartment is called through the registering
// thread's loop, so revoke it on that thread. Answers S_OK and the cookie,
// or kInvalidArg (null object or cookie) or FromWin32(error) when the
// entry cannot be made.
int32_t RotRegister(uint32_t flags, IQueryCancelAutoPlay* object, const Guid& clsid,
                    uint32_t* cookie);
// Removes the registration and releases the object, after a call under way
// has been answered. kInvalidArg for an unknown cookie.
int32_t RotRevoke(uint32_t cookie);
// Whether a live registration of `clsid` exists (stale ones are removed).
bool RotIsRunning(const Guid& clsid);

// The shell's call: asks the live objects registered under `clsid`, in turn,
// until one answers. Their answer (S_OK or S_FALSE); kUnavailable when none
// is registered; kCallTimeout or kDisconnected when the last one asked did
// not answer.
int32_t QueryCancelAutoPlay(const Guid& clsid, const std::wstring& path, uint32_t contentType,
                            const std::wstring& label, uint32_t serialNumber);

// One outcome of the desktop's AutoPlay.
struct Outcome {
  std::wstring instanceId;
  bool raised = false;
  std::wstring cancelledBy;  // the braced CLSID of the object that cancelled it
};

// The shell's rule for an arriving medium of `device`: nothing for a node
// that is not a present CD-ROM (false); otherwise the outcome is recorded
// and `raised` tells whether AutoPlay was raised.
bool HandleArrival(const plat::model::Device& device, bool* raised = nullptr);
// Every outcome recorded so far, oldest first.
std::vector<Outcome> Outcomes();

namespace Impl {
class Desktop;
}

// The desktop's AutoPlay while it lives: every CD-ROM node of the machine
// model that arrives (in any process) goes through HandleArrival, on the
// model's notification thread.
class Desktop {
 public:
  Desktop();
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;
  // False when the model's changes cannot be followed.
  bool Watching() const;
  // Arrivals handled so far.
  size_t Handled() const;

 private:
  std::unique_ptr<Impl::Desktop> m_impl;
};

}  // namespace plat::autoplay
