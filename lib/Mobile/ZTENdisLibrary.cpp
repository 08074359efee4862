// Loads a vendor library at run time and forwards calls to the entry points found in it. The
// constructor does all the binding once; each call then checks its own function pointer, so a
// failed load or a missing name gives a fixed result code rather than a call through null.
#define KC_SOURCE_FILE L"..\\..\\Mobile\\ZTENdisLibrary"

#include "lib/Mobile/ZTENdisLibrary.h"

#include <boost/format.hpp>

#include "lib/Logging/Logger.h"
#include "lib/System/System.h"
#include "platform/core/Error.h"
#include "platform/cp/CodePage.h"

namespace KC::Mobile {

ZTENdisLibrary::ZTENdisLibrary(const std::wstring& path) : m_path(path) {
  m_library = plat::dl::Load(plat::cp::Utf8(path));
  if (!m_library) {
    // Read before anything else, since later calls could overwrite the last error.
    const uint32_t error = plat::GetLastError();
    KC::Logging::Logger().Write(
        KC_HERE(L"KC::Mobile::ZTENdisLibrary::ZTENdisLibrary"), KC::Logging::Type::Trace,
        KC::Logging::Severity::Error, KC::Logging::Module::Core,
        (boost::wformat(L"%1% failed. %2% = %3%") % L"LoadLibraryW" % L"GetLastError()" % error)
            .str());
    return;
  }
  // Each name is looked up on its own, so one missing entry point leaves the others usable.
  m_connect = plat::dl::Function<ConnectFunction>(m_library, "ZTEG_Ndis51_Connect");
  m_disconnect = plat::dl::Function<NoArgumentFunction>(m_library, "ZTEG_Ndis51_DisConnect");
  m_statistics =
      plat::dl::Function<StatisticsFunction>(m_library, "ZTEG_Ndis51_GetConnectionStatistics");
  m_status = plat::dl::Function<NoArgumentFunction>(m_library, "ZTEG_Ndis51_GetConnectStatus");
}

uint32_t ZTENdisLibrary::Connect(const void* record) {
  return m_connect ? m_connect(record) : kMissing;
}

uint32_t ZTENdisLibrary::DisConnect() {
  return m_disconnect ? m_disconnect() : kMissing;
}

uint32_t ZTENdisLibrary::GetConnectionStatistics(uint64_t* bytesSent, uint64_t* bytesReceived) {
  return m_statistics ? m_statistics(bytesSent, bytesReceived) : kMissing;
}

uint32_t ZTENdisLibrary::GetConnectStatus() {
  // 255 lies outside the known states 0, 1 and 2, so unknown is not taken for disconnected.
  return m_status ? m_status() : kStatusUnknown;
}

}  // namespace KC::Mobile
