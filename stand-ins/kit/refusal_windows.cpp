#include "kit/refusal_windows.h"

namespace ovx::kit {

bool RefusalWindows::Admit(const std::string& kind, Clock::time_point now, Passed& passed) {
  passed = {};
  auto [found, created] = windows_.try_emplace(kind, Window{now});
  Window& window = found->second;
  if (!created && now - window.start >= window_) {
    passed = {window.suppressed, now - window.start};
    window = Window{now};
  }
  if (window.written < writtenPerWindow_) {
    ++window.written;
    return true;
  }
  ++window.suppressed;
  return false;
}

std::uint64_t RefusalWindows::TakeSuppressed(const std::string& kind) {
  const auto found = windows_.find(kind);
  if (found == windows_.end()) return 0;
  const std::uint64_t suppressed = found->second.suppressed;
  found->second.suppressed = 0;
  return suppressed;
}

}  // namespace ovx::kit
