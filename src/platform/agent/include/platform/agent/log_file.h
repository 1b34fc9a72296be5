// The agent's log files: opened once, appended to with whole lines by several processes, and
// left for a new file when someone removes, renames or rotates them away.
#pragma once
#ifndef OVX_AGENT_MACHINE
#error "The agent's machine: only the stand-ins, tools and tests reach it (ovxplatform_agent)"
#endif
#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace platform::agent {

// Opens `path` for appending (created owner-only when missing), in binary mode and not
// inherited by child processes. A symbolic link at `path` is not followed: the open fails, so
// that a link planted in the log folder cannot send the lines into another file. A file
// descriptor of the runtime library, or -1 with errno set.
int OpenLogForAppend(const std::filesystem::path& path);

// Creates a folder of the agent's data (its logs, its current policies), and the folders above
// it that are missing, owner-only. False when it is not there afterwards.
bool CreateAgentFolder(const std::filesystem::path& folder);
void CloseLog(int fd);

// Appends all of `size` bytes in one go; false when the file refuses them.
bool AppendToLog(int fd, const char* data, std::size_t size);

// What the file system tells about an open log.
struct LogFileState {
  bool linked = false;  // still has a name somewhere
  std::int64_t size = 0;
  std::uint64_t volume = 0;  // with `index`, which file it is
  std::uint64_t index = 0;
};
bool StateOfOpenLog(int fd, LogFileState& state);

// Whether the file now at `path` (not a link there to it) is the one `state` describes.
bool IsLogAt(const std::filesystem::path& path, const LogFileState& state);

// Tells, cheaper than looking at the file, that nothing has happened to an open log since the
// last Drain. Where the system can watch a file (inotify), removing or renaming it queues an
// event before that call returns, so a line that starts after a removal always finds the watch
// not quiet. Where it cannot (or the watch failed), the watch is never quiet and every line
// looks at the file itself.
class LogRemovalWatch {
 public:
  LogRemovalWatch();
  ~LogRemovalWatch();
  LogRemovalWatch(const LogRemovalWatch&) = delete;
  LogRemovalWatch& operator=(const LogRemovalWatch&) = delete;

  // Watches the file at `path`, which must be the one `state` describes; false leaves it unwatched.
  bool Arm(const std::filesystem::path& path, const LogFileState& state);
  void Disarm();
  // Armed, and nothing has happened to the watched file since the last Drain.
  bool Quiet();
  bool Armed() const { return watch_ >= 0; }
  void Drain();

 private:
  bool Own();

  int queue_ = -1;
  int watch_ = -1;
  unsigned generation_ = 0;
};

}  // namespace platform::agent
