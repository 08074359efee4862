#pragma once
// Internal to the platform layer: writes that the system itself makes.
//
// Windows keeps device and adapter values under HKEY_LOCAL_MACHINE whatever
// the rights of the program that plugs a device in; the layer's machine
// model (platform/model) writes them the same way. While a SystemWriter
// lives on a thread, that thread's registry calls may write everywhere, as
// an elevated process may. Nothing outside platform/ uses it.

namespace plat::reg::detail {

class SystemWriter {
 public:
  SystemWriter();
  ~SystemWriter();
  SystemWriter(const SystemWriter&) = delete;
  SystemWriter& operator=(const SystemWriter&) = delete;

 private:
  bool m_previous;
};

}  // namespace plat::reg::detail
