#define KC_SOURCE_FILE L"..\\..\\Com\\COM"

#include "lib/Com/COM.h"

#include "lib/Logging/Logger.h"
#include "lib/System/Exception.h"

namespace KC::COM {

namespace Impl {
Init::~Init() {
  // S_FALSE also counts: the thread had entered the apartment before, and
  // every successful entry is balanced by one CoUninitialize.
  if (plat::hr::Succeeded(static_cast<int32_t>(m_result))) plat::com::CoUninitialize();
}
}  // namespace Impl

Init::Init(uint32_t dwCoInit) : m_impl(std::make_shared<Impl::Init>()) {
  m_impl->m_result = plat::com::CoInitializeEx(nullptr, dwCoInit);
  const auto result = static_cast<int32_t>(m_impl->m_result);
  if (plat::hr::Succeeded(result) || result == plat::hr::kChangedMode) return;

  KC::Logging::Logger().TraceCoreError(
      KC_HERE(L"KC::COM::Init::Init"),
      KC::Logging::FailedCall(L"CoInitializeEx()", L"Error", result));
  throw KC::Exception(L"KC::COM::Init::Init(DWORD dwCoInit)", "..\\..\\Com\\COM", __LINE__);
}

Init::~Init() = default;

long Init::GetResult() const {
  return m_impl->m_result;
}

}  // namespace KC::COM
