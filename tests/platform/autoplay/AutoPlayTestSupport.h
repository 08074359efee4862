#pragma once
// Shared by the tests of the AutoPlay layer, the interceptor and the
// AutoPlay-cancel helper: a machine whose process is elevated, the helper's
// class id and the cancel value the modem service writes for it.

#include <string>

#include "platform/autoplay/AutoPlay.h"
#include "platform/model/Model.h"
#include "platform/reg/Registry.h"
#include "platform/sys/SysInfo.h"
#include "tests/support/Support.h"

namespace kc::test {

// {5ABD22FB-BD78-4A93-9D0E-85C9E6EC9F76}
inline const plat::Guid kModemCancelClsid = {
    0x5ABD22FB, 0xBD78, 0x4A93, {0x9D, 0x0E, 0x85, 0xC9, 0xE6, 0xEC, 0x9F, 0x76}};

class AutoPlayMachineTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    SetElevated(true);
  }

  void SetElevated(bool elevated) {
    auto profile = plat::test::GetProfile();
    profile.elevated = elevated;
    plat::test::SetProfile(profile);
  }

  // The cancel value of `clsid` under HKLM (64-bit view), as the modem
  // service writes it for the helper's class.
  void WriteCancelValue(const plat::Guid& clsid = kModemCancelClsid) {
    std::wstring name = plat::model::GuidText(clsid);
    name = name.substr(1, name.size() - 2);
    plat::reg::HKEY key = 0;
    ASSERT_EQ(plat::reg::CreateKey(plat::reg::kLocalMachine, plat::autoplay::kCancelAutoplayKey,
                                   plat::reg::kAllAccess | plat::reg::kWow64_64Key, &key),
              0);
    const std::string empty = plat::reg::EncodeString(L"");
    ASSERT_EQ(plat::reg::SetValue(key, name, plat::reg::kSz, empty.data(),
                                  static_cast<uint32_t>(empty.size())),
              0);
    plat::reg::CloseKey(key);
  }
};

}  // namespace kc::test
