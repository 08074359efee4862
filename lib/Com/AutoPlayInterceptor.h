#pragma once
// An object that answers the shell's AutoPlay question while it is
// registered in the running object table under its class id.
//
//   auto* interceptor = new KC::AutoPlayInterceptor;   // one reference
//   interceptor->SetClsid(L"{5ABD22FB-BD78-4a93-9D0E-85C9E6EC9F76}");
//   interceptor->Register(L"modemsvc_CA", false, false, false);
//   ...
//   interceptor->Unregister();
//   interceptor->Release();
//
// The base answers "go ahead" (S_OK); a subclass overrides AllowAutoPlay to
// cancel. Register may also write the machine's cancel value for the class
// id and the AppID keys (classes root), in the 64-bit view under WOW64;
// Unregister removes what Register wrote. The shell asks the object only
// while both the cancel value and the registration exist.
//
// The reference count is atomic; the other members belong to the thread
// that registers the object (its single-threaded apartment, whose loop also
// carries the shell's calls).

#include <atomic>
#include <cstdint>
#include <string>

#include "lib/String/Guid.h"
#include "platform/autoplay/AutoPlay.h"

namespace KC {

class AutoPlayInterceptor : public plat::autoplay::IQueryCancelAutoPlay {
 public:
  AutoPlayInterceptor();
  virtual ~AutoPlayInterceptor();
  AutoPlayInterceptor(const AutoPlayInterceptor&) = delete;
  AutoPlayInterceptor& operator=(const AutoPlayInterceptor&) = delete;

  int32_t QueryInterface(const plat::Guid& iid, void** object) override;
  uint32_t AddRef() override;
  // The new count; the object deletes itself at 0.
  uint32_t Release() override;
  // S_OK: AutoPlay goes ahead.
  int32_t AllowAutoPlay(const std::wstring& path, uint32_t contentType, const std::wstring& label,
                        uint32_t serialNumber) override;

  // Sets the class id from its braced text; only while not registered
  // (false otherwise, nothing changed). A text that is not a braced GUID is
  // logged and gives the null GUID.
  bool SetClsid(const std::wstring& text);
  // Registers the object: writes the cancel value and the AppID keys when
  // asked, then enters the running object table (allowing any client when
  // asked and Windows is Vista or later). On a failure whatever was written
  // is removed again and the answer is false.
  bool Register(const std::wstring& exeName, bool allowAnyClient, bool cancelValue, bool appId);
  // Revokes the registration and removes what Register wrote; false when
  // not registered.
  bool Unregister();

  bool IsRegistered() const { return m_registered; }
  const GUID& GetClsid() const { return m_clsid; }
  const std::wstring& GetClsidText() const { return m_clsidBraced; }

 private:
  void RemoveCancelValue();
  void RemoveAppId();

  bool m_registered = false;
  bool m_appIdWritten = false;
  bool m_cancelValueWritten = false;
  std::wstring m_exeName;
  std::atomic<uint32_t> m_refs{1};
  GUID m_clsid;
  std::wstring m_clsidBare;
  std::wstring m_clsidBraced;
  uint32_t m_cookie = 0;
};

}  // namespace KC
