#pragma once
// The update service's vocabulary, shared by the service's clients: the
// application record the core registers, and the enumerations whose values
// travel as their names (upper-case texts) in the invoke-XML requests and
// replies. Each enumeration has a two-way table: Name(value) gives the name
// ("" for a value without one) and Value<E>(name) the value, names compared
// exactly (case matters). A name not in a table reads as 0, except for
// ReasonCode, whose 0 is a real reason ("NEWER_UPDATE"): there an unknown
// name reads as ReasonCode::Unnamed, a value of its own.
//
// The tables are constants; every function may run on any thread.

#include <cstdint>
#include <map>
#include <string>

#include "lib/XML/Flash.h"

namespace KSUS::Data {

enum class ApplicationStatus : int32_t { None = 0, Installed = 1, Uninstalled = 2, Remove = 3 };

enum class UpdateState : int32_t { None = 0, Online = 1, Offline = 2 };

// 1 to 9 are the states of a BITS download job, one above the job's own
// numbers (BitsJobState).
enum class DownloadState : int32_t {
  None = 0,
  BgJobStateQueued = 1,
  BgJobStateConnecting = 2,
  BgJobStateTransferring = 3,
  BgJobStateSuspended = 4,
  BgJobStateError = 5,
  BgJobStateTransientError = 6,
  BgJobStateTransferred = 7,
  BgJobStateAcknowledged = 8,
  BgJobStateCancelled = 9,
  InstructionReceived = 10,
  ServerInformed = 11,
  InstructionHandled = 12,
  Cancelled = 13,
  CancelInformed = 14,
  UserCancelled = 15,
  ErrorInformed = 16,
};

enum class InstallState : int32_t {
  None = 0,
  ApplicationBusy = 1,
  InstallationRunning = 2,
  VerificationFailedNoInternet = 3,
  VerificationFailed = 4,
  ApplicationUninstalled = 5,
  Installing = 6,
  Error = 7,
  InstructionReceived = 8,
  RebootRequired = 9,
  Complete = 10,
  ServerInformed = 11,
  InstructionHandled = 12,
  Cancelled = 13,
  CancelInformed = 14,
  UserCancelled = 15,
  ErrorInformed = 16,
};

enum class RetryAction : int32_t { None = 0, Retry = 1, Abort = 2, NewDownload = 3 };

enum class ReasonCode : int32_t {
  Unnamed = -1,  // a name the table does not know
  NewerUpdate = 0,
  ExternallyUpdated = 1,
  ServerInstruction = 2,
  ApplicationUninstalled = 3,
  Unknown = 4,
};

enum class ServiceState : int32_t {
  None = 0,
  Normal = 1,
  Paused = 2,
  Down = 3,
  Updating = 4,
  Uninstalled = 5,
};

std::wstring Name(ApplicationStatus value);
std::wstring Name(UpdateState value);
std::wstring Name(DownloadState value);
std::wstring Name(InstallState value);
std::wstring Name(RetryAction value);
std::wstring Name(ReasonCode value);
std::wstring Name(ServiceState value);

// The value of a name (see above for names not in the table).
template <class E>
E Value(const std::wstring& name);

// BITS job states (queued 0 to cancelled 8) and download states: job state
// k is download state k + 1. A number outside the table gives
// DownloadState::None, and a download state that is no job state -1.
DownloadState FromBitsJobState(int32_t bitsState);
int32_t ToBitsJobState(DownloadState state);

// The application record the core registers with the update service.
struct Application {
  std::wstring InstallationID;
  std::wstring ProductID;
  std::wstring Username;
  std::wstring MobileNo;
  std::wstring CustomerNo;
  std::wstring Country;
  std::wstring Brand;
  std::wstring Version;
  std::wstring Name;
  std::wstring Region;
  std::map<std::wstring, std::wstring> AdditionalInfo;
  bool AutoUpdate = true;
  bool AutoDownload = false;
  bool ThirdPartyApplication = false;
  ApplicationStatus Status = ApplicationStatus::Installed;

  // The record as an invoke-XML object of 15 properties, written in the
  // order of their names: the ten texts, "Status" as its name, the three
  // flags as booleans and "AdditionalInfo" as an object of strings.
  void ToFlashValue(KC::CFlashValue& out) const;
};

}  // namespace KSUS::Data
