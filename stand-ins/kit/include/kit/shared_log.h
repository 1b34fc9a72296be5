// The file behind a stand-in's log (quillog.log, relaybus.log), to which several processes
// append whole lines.
//
// The file stays open between lines. A file that someone removes, renames or rotates away is
// left and a new one started at the path: a watch on the file tells when to look, and it is
// asked at most once per `recheck`, since asking costs a system call, as much as the line's own
// write. So the lines of at most that long after a removal still go to the file removed; the
// first line after it goes to the new one. The file's size, which decides the rotation and to
// which other processes' lines add, is read again at the same pace and before every rotation.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "platform/agent/log_file.h"

namespace ovx::kit {

struct SharedLogSettings {
  // Who says on the error output, once per path, that a log cannot be written ("quillog").
  const char* writer = "log";
  // Before a line would take the file past this, it becomes <name>.1 (the one before goes).
  std::uintmax_t rotateAtBytes = 16 * 1024 * 1024;
  // How long a removed or rotated log may go on taking lines; 0 looks before every line.
  std::chrono::nanoseconds recheck = std::chrono::milliseconds(5);
  // Whether a missing folder of the log is made (owner-only) when the log is opened.
  bool makesFolder = false;
};

class SharedLog {
 public:
  explicit SharedLog(SharedLogSettings settings = {});
  ~SharedLog();
  SharedLog(const SharedLog&) = delete;
  SharedLog& operator=(const SharedLog&) = delete;

  void Configure(const SharedLogSettings& settings) { settings_ = settings; }

  // Appends `line`, a whole line with its end, to the log at `path`, opening it when the open
  // file is another path's or no longer at its path (a symbolic link there is not followed).
  // `now` is the owner's clock, the same one at every call; a clock set back looks at once.
  // False when the line was not written.
  bool Append(const std::filesystem::path& path, std::string_view line, std::chrono::nanoseconds now);
  void Close();

 private:
  bool Open(const std::filesystem::path& path, std::chrono::nanoseconds now);
  // Whether the open file is still the one at its path, and its size; once per `recheck`.
  bool StillThere(std::chrono::nanoseconds now);

  SharedLogSettings settings_;
  std::filesystem::path path_;        // of the open file
  std::filesystem::path unwritable_;  // the path last found unwritable, said once
  int fd_ = -1;
  std::uintmax_t size_ = 0;  // the file's size when last looked at, plus what we appended since
  std::chrono::nanoseconds lastLook_{};  // when the file was last known at its path
  platform::agent::LogRemovalWatch watch_;
};

}  // namespace ovx::kit
