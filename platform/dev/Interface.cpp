// Device interfaces opened as files, and the eject of a storage medium.

#include <fcntl.h>
#include <linux/cdrom.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "platform/core/Error.h"
#include "platform/core/Fault.h"
#include "platform/core/Machine.h"
#include "platform/dev/Dev.h"
#include "platform/model/Model.h"

namespace plat::dev {

namespace {

// Lower case for paths compared without regard to case (ASCII and Latin-1,
// as the model compares them).
std::wstring Folded(const std::wstring& text) {
  std::wstring out = text;
  for (auto& c : out) {
    if ((c >= L'A' && c <= L'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) {
      c = static_cast<wchar_t>(c + 32);
    }
  }
  return out;
}

// One opened interface. A native device stays open while anybody holds the
// record, so that a close on another thread never pulls the descriptor from
// under a request that is under way.
struct Opened {
  std::wstring instanceId;
  uint32_t access = 0;
  int fd = -1;

  Opened() = default;
  Opened(const Opened&) = delete;
  Opened& operator=(const Opened&) = delete;
  ~Opened() {
    if (fd >= 0) ::close(fd);
  }
};

std::mutex g_lock;
std::map<DevHandle, std::shared_ptr<Opened>> g_handles;
DevHandle g_nextHandle = 0xD0C0;
// Interfaces that refuse write access: (machine folder, folded path).
std::set<std::pair<std::string, std::wstring>> g_writeRefused;

bool WriteRefused(const std::wstring& path) {
  const auto key = std::make_pair(plat::machine::Root(), Folded(path));
  std::lock_guard<std::mutex> lock(g_lock);
  return g_writeRefused.count(key) != 0;
}

std::shared_ptr<Opened> Find(DevHandle handle) {
  std::lock_guard<std::mutex> lock(g_lock);
  const auto it = g_handles.find(handle);
  return it == g_handles.end() ? nullptr : it->second;
}

DevHandle FailOpen(uint32_t code) {
  plat::SetLastError(code);
  return kInvalidHandle;
}

bool Fail(uint32_t code) {
  plat::SetLastError(code);
  return false;
}

}  // namespace

DevHandle OpenInterface(const std::wstring& path, uint32_t access, uint32_t /*shareMode*/) {
  uint32_t code = 0;
  if (fault::Take("dev.OpenInterface", code)) return FailOpen(code);
  if (path.empty()) return FailOpen(err::kPathNotFound);

  model::Device device;
  const uint32_t rc = model::GetDeviceOfInterface(path, device);
  if (rc != err::kSuccess) return FailOpen(rc);
  // Only an active interface can be opened.
  if (!device.present || device.problem != model::kProblemNone) {
    return FailOpen(err::kFileNotFound);
  }
  if ((access & GENERIC_WRITE) != 0 && WriteRefused(path)) return FailOpen(err::kAccessDenied);

  auto opened = std::make_shared<Opened>();
  opened->instanceId = device.instanceId;
  opened->access = access;
  if (!device.mediaPath.empty()) {
    // A real drive: the eject needs no more than a read-only descriptor,
    // and O_NONBLOCK opens it without a medium too.
    opened->fd = ::open(device.mediaPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (opened->fd < 0) return FailOpen(plat::FromErrno(errno));
  }

  DevHandle handle = kInvalidHandle;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    handle = g_nextHandle;
    g_nextHandle += 4;
    g_handles[handle] = std::move(opened);
  }
  plat::SetLastError(err::kSuccess);
  return handle;
}

bool EjectMedia(DevHandle handle) {
  const std::shared_ptr<Opened> opened = Find(handle);
  if (!opened) return Fail(err::kInvalidHandle);
  uint32_t code = 0;
  if (fault::Take("dev.EjectMedia", code)) return Fail(code);
  if ((opened->access & GENERIC_READ) == 0) return Fail(err::kAccessDenied);

  if (opened->fd >= 0) {
    if (::ioctl(opened->fd, CDROMEJECT, 0) != 0) return Fail(plat::FromErrno(errno));
    // The medium is out: the model's node follows the drive. What the model
    // answers does not change what happened to the drive.
    model::EjectDevice(opened->instanceId);
    plat::SetLastError(err::kSuccess);
    return true;
  }

  const uint32_t rc = model::EjectDevice(opened->instanceId);
  if (rc != err::kSuccess) return Fail(rc);
  plat::SetLastError(err::kSuccess);
  return true;
}

bool CloseInterface(DevHandle handle) {
  std::shared_ptr<Opened> opened;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    const auto it = g_handles.find(handle);
    if (it == g_handles.end()) return Fail(err::kInvalidHandle);
    opened = std::move(it->second);
    g_handles.erase(it);
  }
  opened.reset();  // closes a native device unless a request still holds it
  plat::SetLastError(err::kSuccess);
  return true;
}

}  // namespace plat::dev

namespace plat::test {

int OpenInterfaceHandles() {
  std::lock_guard<std::mutex> lock(plat::dev::g_lock);
  return static_cast<int>(plat::dev::g_handles.size());
}

void RefuseWriteAccess(const std::wstring& path, bool refuse) {
  const auto key = std::make_pair(plat::machine::Root(), plat::dev::Folded(path));
  std::lock_guard<std::mutex> lock(plat::dev::g_lock);
  if (refuse) {
    plat::dev::g_writeRefused.insert(key);
  } else {
    plat::dev::g_writeRefused.erase(key);
  }
}

}  // namespace plat::test
