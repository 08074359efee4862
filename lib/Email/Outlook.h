#pragma once
// Which versions of the Outlook mail client are installed: a version counts
// when Office's install root for Outlook of that version is registered for
// the user or the machine and "Outlook.exe" exists in that folder.

#include <cstdint>
#include <string>
#include <vector>

#include "lib/Logging/Logger.h"

namespace KC::Email {

// Version codes.
constexpr int32_t kOutlook2003 = 0;  // "11.0"
constexpr int32_t kOutlook2007 = 1;  // "12.0"
constexpr int32_t kOutlook2010 = 2;  // "14.0"

class OutlookMgr {
 public:
  OutlookMgr();

  // Tests "14.0", "12.0" and "11.0" in that order and appends the code of
  // each installed version to `versions` (which is not cleared first); true
  // when the list is not empty afterwards.
  bool GetInstalledVersions(std::vector<int32_t>& versions);

  // True when Outlook of the Office version text ("14.0", ...) is installed.
  bool CheckInstalledByVersion(const std::wstring& version);

 private:
  KC::Logging::Logger m_logger;
  std::wstring m_profilePath;  // the mail profile's account data (not read here)
};

}  // namespace KC::Email
