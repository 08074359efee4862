#pragma once
// The mobile connection's settings as the mobile page hands them over
// ("SetSettings"). A plain value; a new one holds false and empty texts.
// The password is a secret: it is never logged.

#include <string>

namespace Halvo {

struct MobileSettings {
  bool LaunchOnDeviceInsert = false;
  bool AutoconnectIfNoBetterAvailable = false;
  bool AutoDisconnectWhenBetterAvailable = false;
  bool NoRoamingAllowed = false;
  bool AutoDisconnectWarn = false;
  bool PapEnabled = false;
  bool ChapEnabled = false;
  bool LowSignalAlert = false;

  const std::wstring& GetAPN() const { return m_apn; }
  void SetAPN(const std::wstring& apn) { m_apn = apn; }
  const std::wstring& GetUsername() const { return m_username; }
  void SetUsername(const std::wstring& username) { m_username = username; }
  const std::wstring& GetPassword() const { return m_password; }
  void SetPassword(const std::wstring& password) { m_password = password; }

 private:
  std::wstring m_apn;
  std::wstring m_username;
  std::wstring m_password;
};

}  // namespace Halvo
