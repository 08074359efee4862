// The log file: Initialize and the per-entry append.
// (Placeholder until the file writer lands: logging stays off.)
#include "lib/Logging/Logger.h"

namespace KC::Logging::Impl {

bool Logger::Initialize(std::map<std::wstring, std::wstring>&, bool) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_enabled = false;
  return false;
}

bool Logger::WriteEntry(const Record& record) {
  std::function<void(const Record&)> sink;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    sink = m_sink;
  }
  if (sink) sink(record);
  return false;
}

}  // namespace KC::Logging::Impl
