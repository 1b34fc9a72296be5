// How often a process looks again at a file of the machine folder that it keeps in memory
// (machine.json, registry.reg). Platform calls come by the thousand per policy, and a look at
// the file on each would cost a file system call on each, on a virtual machine as much as the
// call's own work. A file that nobody has changed for kQuietBeforeSpacedChecks is looked at
// no more than once per kCheckSpacing, so that an edit to it is seen within that time; a file
// changed more recently (one being set up or edited, as tests and set-up scripts do) is looked at
// on every call, so that its next edit is seen at once.
#pragma once
#ifndef OVX_PLATFORM_EMULATION
#error "The emulated machine's internals: only the stand-ins, tools and tests reach them (ovxplatform_posix)"
#endif
#include <time.h>

#include <chrono>

namespace platform::posix {

class FileCheckSpacing {
 public:
  static constexpr std::chrono::milliseconds kCheckSpacing{5};
  static constexpr std::chrono::seconds kQuietBeforeSpacedChecks{10};

  // Whether the file must be looked at now. When it must, the look starts here: the caller
  // looks, then says what it found with Looked (or nothing, and the next call looks again).
  bool LookDue();
  // When the look LookDue began started, on the system's clock (as modification times are).
  const struct timespec& LookStarted() const { return startedOnSystemClock_; }
  // The look found the file last changed at `changed` (a modification time, on the system's
  // clock). `quietAllowed` false keeps the next call looking (what was read cannot be trusted).
  void Looked(const struct timespec& changed, bool quietAllowed = true);
  // Looks at every call from now on, until a look finds the file quiet again.
  void Forget() { quiet_ = false; }

 private:
  std::chrono::steady_clock::time_point started_{};
  struct timespec startedOnSystemClock_ {};
  std::chrono::steady_clock::time_point lookedAt_{};
  bool quiet_ = false;  // unchanged for kQuietBeforeSpacedChecks when last looked at
};

}  // namespace platform::posix
