#pragma once
// COM apartments of the calling thread.
//
// There is no COM here: each thread carries a simulated apartment (its
// concurrency mode and how often it was entered), so that the family's
// apartment guards behave as they do on Windows: the first entry answers
// S_OK, a nested entry in the same mode S_FALSE, an entry in the other mode
// RPC_E_CHANGED_MODE (plat::hr::kChangedMode) without entering anything.
//
// In-process servers, in the manner of CoCreateInstance: a class id names
// its server library through the registry (the default value of
// HKEY_CLASSES_ROOT\CLSID\{clsid}\InprocServer32, an absolute path); the
// library is loaded through plat::dl, so only a library that nobody but its
// owner can have changed is ever mapped, and it stays loaded for the rest of
// the process (the objects it handed out run its code). The library hands
// out its objects through one exported C entry point, kCreateObjectEntry:
//
//   extern "C" int32_t KcCreateObject(const plat::Guid* clsid,
//                                     const plat::Guid* iid, void** object);
//
// which answers an HRESULT and, on success, an object of the interface
// `iid` with one reference for the caller. Interfaces are C++ abstract
// classes derived from IUnknown, with named methods; a server declares them
// exactly as its callers do. There are no proxies: an object is called on
// whatever thread calls it, so a server that is called from several threads
// guards itself (the registry's ThreadingModel "Both").
//
// Faults: "com.CoInitializeEx", "com.CoCreateInstance", "com.OleRun" (the
// armed code is the HRESULT to answer, as its 32-bit pattern; nothing else
// happens).

#include <cstdint>
#include <utility>

#include "platform/core/Guid.h"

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

// --- In-process servers ------------------------------------------------------

// HRESULTs of activation.
constexpr int32_t kNoInterface = static_cast<int32_t>(0x80004002);         // E_NOINTERFACE
constexpr int32_t kPointer = static_cast<int32_t>(0x80004003);             // E_POINTER
constexpr int32_t kNoAggregation = static_cast<int32_t>(0x80040110);       // CLASS_E_NOAGGREGATION
constexpr int32_t kClassNotRegistered = static_cast<int32_t>(0x80040154);  // REGDB_E_CLASSNOTREG
constexpr int32_t kNotInitialized = static_cast<int32_t>(0x800401F0);      // CO_E_NOTINITIALIZED
constexpr int32_t kErrorInDll = static_cast<int32_t>(0x800401F9);          // CO_E_ERRORINDLL

// Server contexts (CLSCTX); only in-process servers exist here.
constexpr uint32_t CLSCTX_INPROC_SERVER = 0x1;
constexpr uint32_t CLSCTX_INPROC_HANDLER = 0x2;
constexpr uint32_t CLSCTX_LOCAL_SERVER = 0x4;
constexpr uint32_t CLSCTX_REMOTE_SERVER = 0x10;
constexpr uint32_t CLSCTX_ALL =
    CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;

// {00000000-0000-0000-C000-000000000046}
extern const Guid IID_IUnknown;

// The base of every interface (vtable positions 0 to 2).
class IUnknown {
 public:
  // 0: `object` gets the interface `iid` with a reference of its own, or
  // null and kNoInterface.
  virtual int32_t QueryInterface(const Guid& iid, void** object) = 0;
  virtual uint32_t AddRef() = 0;   // 1
  virtual uint32_t Release() = 0;  // 2: the object goes at the last one

 protected:
  ~IUnknown() = default;
};

// Holds one reference to an interface and releases it when it goes (or is
// reset); a copy takes a reference of its own.
template <typename T>
class Ptr {
 public:
  Ptr() = default;
  ~Ptr() { Reset(); }
  Ptr(const Ptr& other) : m_object(other.m_object) {
    if (m_object) m_object->AddRef();
  }
  Ptr(Ptr&& other) noexcept : m_object(std::exchange(other.m_object, nullptr)) {}
  Ptr& operator=(Ptr other) noexcept {
    std::swap(m_object, other.m_object);
    return *this;
  }
  // Takes over a reference the caller owns (an object CoCreateInstance or
  // QueryInterface handed out).
  void Attach(T* object) {
    Reset();
    m_object = object;
  }
  void Reset() {
    if (T* object = std::exchange(m_object, nullptr)) object->Release();
  }
  T* Get() const { return m_object; }
  T* operator->() const { return m_object; }
  explicit operator bool() const { return m_object != nullptr; }

 private:
  T* m_object = nullptr;
};

// The server library's entry point.
constexpr const char* kCreateObjectEntry = "KcCreateObject";
using CreateObjectFunction = int32_t (*)(const Guid* clsid, const Guid* iid, void** object);

// Creates an object of class `clsid` and answers its interface `iid` in
// `object` (null on failure). `outer` must be null (no aggregation) and the
// calling thread must have entered an apartment. Answers S_OK or:
//   kPointer             `object` is null
//   kNoAggregation       `outer` is not null
//   kNotInitialized      no apartment on the calling thread
//   kClassNotRegistered  `context` has no in-process server, or no server
//                        path is registered for the class
//   FromWin32(n)         the library could not be loaded: 126 not there or
//                        not a library, 5 refused by plat::dl, 87 not an
//                        absolute path
//   kErrorInDll          the library has no kCreateObjectEntry
//   what the entry point answers otherwise.
int32_t CoCreateInstance(const Guid& clsid, IUnknown* outer, uint32_t context, const Guid& iid,
                         void** object);

// Puts an object into its running state: every object here runs once
// created, so this only checks its argument (kInvalidArg for null).
int32_t OleRun(IUnknown* object);

}  // namespace plat::com

namespace plat::test {
// How many CoInitializeEx calls of the calling thread are not yet balanced
// by CoUninitialize.
int ComInitCount();
}  // namespace plat::test
