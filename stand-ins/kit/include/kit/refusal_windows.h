// How the stand-ins' logs keep a stream of refusals from flooding them: per kind of refusal,
// the first few of a window are written and the others only counted; the count is written in
// one line of the log's own form, when the window has passed or before the log's next line.
#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <string>

namespace ovx::kit {

class RefusalWindows {
 public:
  using Clock = std::chrono::steady_clock;

  // What a passed window left unwritten.
  struct Passed {
    std::uint64_t suppressed = 0;
    Clock::duration span{};  // from the window's start to its end
  };

  RefusalWindows(std::uint64_t writtenPerWindow, Clock::duration window)
      : writtenPerWindow_(writtenPerWindow), window_(window) {}

  // One refusal of `kind` at `now`: true when it is to be written, false when only counted.
  // When it starts a new window, `passed` gets what the one before left unwritten.
  bool Admit(const std::string& kind, Clock::time_point now, Passed& passed);

  // Takes the count of `kind` not yet written out, for a log that says it before its next line;
  // the window itself goes on.
  std::uint64_t TakeSuppressed(const std::string& kind);

  // Ends the windows that have passed at `now` (every one with `all`), handing each count to
  // `report(kind, Passed)`. True while a window is still open (a later call has work).
  template <typename Report>
  bool EndPassed(Clock::time_point now, bool all, Report&& report) {
    for (auto it = windows_.begin(); it != windows_.end();) {
      if (all || now - it->second.start >= window_) {
        report(it->first, Passed{it->second.suppressed, now - it->second.start});
        it = windows_.erase(it);
      } else {
        ++it;
      }
    }
    return !windows_.empty();
  }

 private:
  struct Window {
    Clock::time_point start;
    std::uint64_t written = 0;
    std::uint64_t suppressed = 0;
  };

  std::uint64_t writtenPerWindow_;
  Clock::duration window_;
  std::map<std::string, Window, std::less<>> windows_;
};

}  // namespace ovx::kit
