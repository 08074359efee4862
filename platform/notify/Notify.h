#pragma once
// Change notifications a program waits for on one of its threads:
//   - FolderChange: files of one folder (not its sub-folders) were created,
//     deleted, renamed, written or changed their attributes, in the manner
//     of FindFirstChangeNotification with the file-name and last-write
//     filters (Linux inotify);
//   - AddressChange: an address of the machine changed, in the manner of
//     NotifyAddrChange: the simulated adapters of the machine model
//     (plat::model, ChangeKind::kAddressChanged, made by any process) and
//     the real ones (an rtnetlink socket on the IPv4 and IPv6 address
//     groups).
// Each fires once per Rearm: a change after the last Rearm (or Open) makes
// Wait answer true until Rearm. Waits run on the scaled clock (plat::clock)
// and Cancel() from any thread ends a wait under way at once, so an owner
// that stops its thread never waits out a time-out.
//
// Faults honoured (plat::test::FailNext): "notify.FolderChange",
// "notify.AddressChange".

#include <cstdint>
#include <memory>
#include <string>

namespace plat::notify {

namespace Impl {
struct Notifier;
}

enum class WaitResult { kFired, kTimeout, kCancelled, kFailed };

class FolderChange {
 public:
  FolderChange();
  ~FolderChange();
  FolderChange(const FolderChange&) = delete;
  FolderChange& operator=(const FolderChange&) = delete;

  // Starts watching `folder`: false with the last error (3 missing folder).
  bool Open(const std::wstring& folder);
  // Waits at most `ms` scaled milliseconds for a change.
  WaitResult Wait(uint64_t ms);
  // Forgets what fired; the next change fires again.
  bool Rearm();
  // Ends a Wait under way and every later one (kCancelled).
  void Cancel();
  void Close();

 private:
  std::shared_ptr<Impl::Notifier> m_impl;
};

class AddressChange {
 public:
  AddressChange();
  ~AddressChange();
  AddressChange(const AddressChange&) = delete;
  AddressChange& operator=(const AddressChange&) = delete;

  // Registers for the next change: false with the last error.
  bool Register();
  WaitResult Wait(uint64_t ms);
  void Cancel();

 private:
  std::shared_ptr<Impl::Notifier> m_impl;
  std::shared_ptr<void> m_subscription;
};

}  // namespace plat::notify
