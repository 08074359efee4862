/*
 * Turns the update service's enumerations into texts and back, and builds the property object of
 * an application record. One constant table per enumeration serves both directions: the Name
 * overloads index it by value, while the Value specializations search it by text and fall back to
 * a value chosen for each type. The position of a text in its table is its number, so the texts
 * must stay in step with the enumerators in Data.h.
 */
#include "lib/KSUS/Data.h"

#include <utility>
#include <vector>

namespace KSUS::Data {

namespace {

// One enumeration's names, indexed by value from `first`.
template <class E>
struct Table {
  int32_t first;
  std::vector<const wchar_t*> names;

  std::wstring NameOf(E value) const {
    // The 64-bit subtraction cannot overflow, and a value below `first` becomes a negative index.
    // ReasonCode::Unnamed (-1) thus gives the empty text, as does 17 in the download table, whose
    // 17 names end at index 16.
    const auto index = static_cast<int64_t>(value) - first;
    if (index < 0 || index >= static_cast<int64_t>(names.size())) return {};
    return names[static_cast<size_t>(index)];
  }
  // Leaves `value` untouched when nothing matches, which ValueOr relies on for its default.
  // "ABORT" is the third retry action, so it gives 0 + 2 = 2.
  bool ValueOf(const std::wstring& name, E& value) const {
    int32_t v = first;
    for (const wchar_t* candidate : names) {
      if (name == candidate) {
        value = static_cast<E>(v);
        return true;
      }
      ++v;
    }
    return false;
  }
};

const Table<ApplicationStatus> kApplicationStatus{
    0, {L"NONE", L"INSTALLED", L"UNINSTALLED", L"REMOVE"}};
const Table<UpdateState> kUpdateState{0, {L"NONE", L"ONLINE", L"OFFLINE"}};
const Table<DownloadState> kDownloadState{
    0,
    {L"NONE", L"BG_JOB_STATE_QUEUED", L"BG_JOB_STATE_CONNECTING", L"BG_JOB_STATE_TRANSFERRING",
     L"BG_JOB_STATE_SUSPENDED", L"BG_JOB_STATE_ERROR", L"BG_JOB_STATE_TRANSIENT_ERROR",
     L"BG_JOB_STATE_TRANSFERRED", L"BG_JOB_STATE_ACKNOWLEDGED", L"BG_JOB_STATE_CANCELLED",
     L"INSTRUCTION_RECEIVED", L"SERVER_INFORMED", L"INSTRUCTION_HANDLED", L"CANCELLED",
     L"CANCEL_INFORMED", L"USER_CANCELLED", L"ERROR_INFORMED"}};
const Table<InstallState> kInstallState{
    0,
    {L"NONE", L"APPLICATION_BUSY", L"INSTALLATION_RUNNING", L"VERIFICATION_FAILED_NO_INTERNET",
     L"VERIFICATION_FAILED", L"APPLICATION_UNINSTALLED", L"INSTALLING", L"ERROR",
     L"INSTRUCTION_RECEIVED", L"REBOOT_REQUIRED", L"COMPLETE", L"SERVER_INFORMED",
     L"INSTRUCTION_HANDLED", L"CANCELLED", L"CANCEL_INFORMED", L"USER_CANCELLED",
     L"ERROR_INFORMED"}};
const Table<RetryAction> kRetryAction{0, {L"NONE", L"RETRY", L"ABORT", L"NEW_DOWNLOAD"}};
const Table<ReasonCode> kReasonCode{0,
                                    {L"NEWER_UPDATE", L"EXTERNALLY_UPDATED", L"SERVER_INSTRUCTION",
                                     L"APPLICATION_UNINSTALLED", L"UNKNOWN"}};
const Table<ServiceState> kServiceState{
    0, {L"NONE", L"NORMAL", L"PAUSED", L"DOWN", L"UPDATING", L"UNINSTALLED"}};

template <class E>
E ValueOr(const Table<E>& table, const std::wstring& name, E missing) {
  E value = missing;
  table.ValueOf(name, value);
  return value;
}

}  // namespace

std::wstring Name(ApplicationStatus value) {
  return kApplicationStatus.NameOf(value);
}
std::wstring Name(UpdateState value) {
  return kUpdateState.NameOf(value);
}
std::wstring Name(DownloadState value) {
  return kDownloadState.NameOf(value);
}
std::wstring Name(InstallState value) {
  return kInstallState.NameOf(value);
}
std::wstring Name(RetryAction value) {
  return kRetryAction.NameOf(value);
}
std::wstring Name(ReasonCode value) {
  return kReasonCode.NameOf(value);
}
std::wstring Name(ServiceState value) {
  return kServiceState.NameOf(value);
}

// The parameter does not reveal the enumeration, so callers name it, as in
// Value<UpdateState>(name). The header's template has no body: a further enumeration needs its own
// specialization.
template <>
ApplicationStatus Value(const std::wstring& name) {
  return ValueOr(kApplicationStatus, name, ApplicationStatus::None);
}
template <>
UpdateState Value(const std::wstring& name) {
  return ValueOr(kUpdateState, name, UpdateState::None);
}
template <>
DownloadState Value(const std::wstring& name) {
  return ValueOr(kDownloadState, name, DownloadState::None);
}
template <>
InstallState Value(const std::wstring& name) {
  return ValueOr(kInstallState, name, InstallState::None);
}
template <>
RetryAction Value(const std::wstring& name) {
  return ValueOr(kRetryAction, name, RetryAction::None);
}
// "UNKNOWN" is a listed name and gives 4. A text outside the table gives Unnamed, which Name turns
// into the empty text, so the received text cannot be recovered.
template <>
ReasonCode Value(const std::wstring& name) {
  return ValueOr(kReasonCode, name, ReasonCode::Unnamed);
}
template <>
ServiceState Value(const std::wstring& name) {
  return ValueOr(kServiceState, name, ServiceState::None);
}

// Job state 3 gives 4 (BgJobStateSuspended). The limit is 8 because 9 would give 10,
// InstructionReceived, which is no job state.
DownloadState FromBitsJobState(int32_t bitsState) {
  return bitsState >= 0 && bitsState <= 8 ? static_cast<DownloadState>(bitsState + 1)
                                          : DownloadState::None;
}

// BgJobStateCancelled (9) gives 8, but the service's own Cancelled (13) gives -1, and so does
// None.
int32_t ToBitsJobState(DownloadState state) {
  const auto value = static_cast<int32_t>(state);
  return value >= 1 && value <= 9 ? value - 1 : -1;
}

void Application::ToFlashValue(KC::CFlashValue& out) const {
  out = KC::CFlashValue(KC::CFlashValue::Object);
  const std::pair<const wchar_t*, const std::wstring*> texts[] = {
      {L"InstallationID", &InstallationID},
      {L"ProductID", &ProductID},
      {L"Username", &Username},
      {L"MobileNo", &MobileNo},
      {L"CustomerNo", &CustomerNo},
      {L"Country", &Country},
      {L"Brand", &Brand},
      {L"Version", &Version},
      {L"Name", &Name},
      {L"Region", &Region},
  };
  for (const auto& [property, text] : texts) out.GetProperty(property) = KC::CFlashValue(*text);
  // The qualifier is needed: inside Application, plain Name is the text member, which hides the
  // namespace's functions.
  out.GetProperty(L"Status") = KC::CFlashValue(Data::Name(Status));
  out.GetProperty(L"AutoUpdate") = KC::CFlashValue(AutoUpdate);
  out.GetProperty(L"AutoDownload") = KC::CFlashValue(AutoDownload);
  out.GetProperty(L"ThirdPartyApplication") = KC::CFlashValue(ThirdPartyApplication);
  // An object of its own keeps a detail called "Version" from overwriting the record's property.
  // With no details it is still sent, empty.
  KC::CFlashValue info(KC::CFlashValue::Object);
  for (const auto& [name, text] : AdditionalInfo) info.GetProperty(name) = KC::CFlashValue(text);
  out.GetProperty(L"AdditionalInfo") = info;
}

}  // namespace KSUS::Data
