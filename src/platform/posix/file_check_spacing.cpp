#include "platform/posix/file_check_spacing.h"

namespace platform::posix {

bool FileCheckSpacing::LookDue() {
  const auto now = std::chrono::steady_clock::now();
  if (quiet_ && now - lookedAt_ < kCheckSpacing) return false;
  quiet_ = false;
  started_ = now;
  // Read before the caller looks: a change made during the look is younger than this, never older.
  ::clock_gettime(CLOCK_REALTIME, &startedOnSystemClock_);
  return true;
}

void FileCheckSpacing::Looked(const struct timespec& changed, bool quietAllowed) {
  const auto modified = std::chrono::seconds(changed.tv_sec) + std::chrono::nanoseconds(changed.tv_nsec);
  const auto now =
      std::chrono::seconds(startedOnSystemClock_.tv_sec) + std::chrono::nanoseconds(startedOnSystemClock_.tv_nsec);
  lookedAt_ = started_;
  quiet_ = quietAllowed && now - modified >= kQuietBeforeSpacedChecks;
}

}  // namespace platform::posix
