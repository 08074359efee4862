#pragma once
// Failure codes of the platform layer.
//
// Every call of the layer that can fail reports a Windows-style error number,
// either as its return value or through plat::GetLastError(), so that callers
// can log "%1% failed. %2% = %3%" and test for codes such as 183 ("already
// exists") or 10035 ("would block") as the family's programs always have.

#include <cstdint>

namespace plat {

namespace err {
constexpr uint32_t kSuccess = 0;
constexpr uint32_t kInvalidFunction = 1;
constexpr uint32_t kFileNotFound = 2;
constexpr uint32_t kPathNotFound = 3;
constexpr uint32_t kTooManyOpenFiles = 4;
constexpr uint32_t kAccessDenied = 5;
constexpr uint32_t kInvalidHandle = 6;
constexpr uint32_t kNotEnoughMemory = 8;
constexpr uint32_t kInvalidData = 13;
constexpr uint32_t kWriteFault = 29;
constexpr uint32_t kReadFault = 30;
constexpr uint32_t kGenFailure = 31;
constexpr uint32_t kSharingViolation = 32;
constexpr uint32_t kHandleEof = 38;
constexpr uint32_t kNotSupported = 50;
constexpr uint32_t kFileExists = 80;
constexpr uint32_t kInvalidParameter = 87;
constexpr uint32_t kBrokenPipe = 109;
constexpr uint32_t kDiskFull = 112;
constexpr uint32_t kInsufficientBuffer = 122;
constexpr uint32_t kModNotFound = 126;
constexpr uint32_t kProcNotFound = 127;
constexpr uint32_t kDirNotEmpty = 145;
constexpr uint32_t kBusy = 170;
constexpr uint32_t kAlreadyExists = 183;
constexpr uint32_t kFilenameExcedRange = 206;
constexpr uint32_t kMoreData = 234;
constexpr uint32_t kWaitTimeout = 258;
constexpr uint32_t kNoMoreItems = 259;
constexpr uint32_t kDirectory = 267;
constexpr uint32_t kNotFound = 1168;
constexpr uint32_t kBadKey = 1010;
constexpr uint32_t kRegistryCorrupt = 1015;   // a store file is unusable
constexpr uint32_t kRegistryIoFailed = 1016;  // reading or writing a store file failed
constexpr uint32_t kCantOpenAnonymous = 1347;
constexpr uint32_t kTimeout = 1460;

// Socket errors (the Winsock numbering).
constexpr uint32_t kWsaInterrupted = 10004;
constexpr uint32_t kWsaBadFile = 10009;
constexpr uint32_t kWsaAccess = 10013;
constexpr uint32_t kWsaFault = 10014;
constexpr uint32_t kWsaInvalid = 10022;
constexpr uint32_t kWsaTooManyFiles = 10024;
constexpr uint32_t kWsaWouldBlock = 10035;
constexpr uint32_t kWsaInProgress = 10036;
constexpr uint32_t kWsaNotSocket = 10038;
constexpr uint32_t kWsaMessageSize = 10040;
constexpr uint32_t kWsaAddressInUse = 10048;
constexpr uint32_t kWsaAddressNotAvailable = 10049;
constexpr uint32_t kWsaNetDown = 10050;
constexpr uint32_t kWsaNetUnreachable = 10051;
constexpr uint32_t kWsaConnectionAborted = 10053;
constexpr uint32_t kWsaConnectionReset = 10054;
constexpr uint32_t kWsaNoBuffers = 10055;
constexpr uint32_t kWsaNotConnected = 10057;
constexpr uint32_t kWsaShutdown = 10058;
constexpr uint32_t kWsaTimedOut = 10060;
constexpr uint32_t kWsaConnectionRefused = 10061;
constexpr uint32_t kWsaHostUnreachable = 10065;
constexpr uint32_t kWsaHostNotFound = 11001;
}  // namespace err

// COM result codes the layer hands out.
namespace hr {
constexpr int32_t kOk = 0;
constexpr int32_t kFalse = 1;
constexpr int32_t kFail = static_cast<int32_t>(0x80004005);
constexpr int32_t kOutOfMemory = static_cast<int32_t>(0x8007000E);
constexpr int32_t kInvalidArg = static_cast<int32_t>(0x80070057);
constexpr int32_t kChangedMode = static_cast<int32_t>(0x80010106);  // RPC_E_CHANGED_MODE
constexpr int32_t kNotImplemented = static_cast<int32_t>(0x80004001);
inline constexpr bool Succeeded(int32_t hr) {
  return hr >= 0;
}
// HRESULT_FROM_WIN32
inline constexpr int32_t FromWin32(uint32_t code) {
  return code == 0 ? 0 : static_cast<int32_t>((code & 0xFFFF) | 0x80070000u);
}
}  // namespace hr

// The calling thread's last error, as the layer's calls leave it.
uint32_t GetLastError();
void SetLastError(uint32_t code);

// errno of a file or process call -> Windows error number.
uint32_t FromErrno(int e);
// errno of a socket call -> Winsock error number.
uint32_t FromSocketErrno(int e);

// Sets the last error from errno (FromErrno) and returns it.
uint32_t SetLastErrorFromErrno(int e);

}  // namespace plat
