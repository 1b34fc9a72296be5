#include "kit/shared_log.h"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "kit/log_rotation.h"

namespace ovx::kit {

SharedLog::SharedLog(SharedLogSettings settings) : settings_(settings) {}

SharedLog::~SharedLog() { Close(); }

bool SharedLog::Append(const std::filesystem::path& path, std::string_view line, std::chrono::nanoseconds now) {
  // The machine may change between tests in one process, and another hand may have moved the
  // file: open again whenever the path differs or the open file is no longer there.
  const bool open = fd_ >= 0 && path_.native() == path.native() && StillThere(now);
  if (!open && !Open(path, now)) return false;
  if (RotationDue(size_, line.size(), settings_.rotateAtBytes)) {
    // Other processes' lines and rotations are not in our count: the file itself decides, and
    // only a file still at the path is rotated. It is closed first, since Windows renames no
    // file that is open.
    platform::agent::LogFileState state;
    if (!platform::agent::StateOfOpenLog(fd_, state)) return false;
    size_ = static_cast<std::uintmax_t>(state.size);
    if (RotationDue(size_, line.size(), settings_.rotateAtBytes)) {
      const bool ours = state.linked && platform::agent::IsLogAt(path, state);
      Close();
      if (ours) RotateLog(path, 1, GenerationNumber::AfterName);
      if (!Open(path, now)) return false;
    }
  }
  if (!platform::agent::AppendToLog(fd_, line.data(), line.size())) return false;
  size_ += line.size();
  return true;
}

void SharedLog::Close() {
  watch_.Disarm();
  if (fd_ >= 0) platform::agent::CloseLog(fd_);
  fd_ = -1;
  path_.clear();
}

bool SharedLog::Open(const std::filesystem::path& path, std::chrono::nanoseconds now) {
  Close();
  if (settings_.makesFolder) platform::agent::CreateAgentFolder(path.parent_path());
  fd_ = platform::agent::OpenLogForAppend(path);
  platform::agent::LogFileState state;
  if (fd_ < 0 || !platform::agent::StateOfOpenLog(fd_, state)) {
    const int error = errno;
    Close();
    // Said once per path on the error output: the log itself cannot say it.
    if (unwritable_ != path) {
      std::fprintf(stderr, "%s: cannot write %s: %s\n", settings_.writer, path.string().c_str(),
                   std::generic_category().message(error).c_str());
    }
    unwritable_ = path;
    return false;
  }
  unwritable_.clear();
  path_ = path;
  size_ = static_cast<std::uintmax_t>(state.size);
  watch_.Arm(path, state);
  lastLook_ = now;
  return true;
}

bool SharedLog::StillThere(std::chrono::nanoseconds now) {
  if (now - lastLook_ < settings_.recheck && now >= lastLook_) return true;
  lastLook_ = now;
  platform::agent::LogFileState state;
  if (!platform::agent::StateOfOpenLog(fd_, state) || !state.linked) return false;
  // Nothing happened to the watched file: it is still at its path. Otherwise (or unwatched,
  // as on Windows, where an open log cannot be removed or renamed) the path itself tells.
  if (!watch_.Quiet()) {
    watch_.Drain();
    if (!platform::agent::IsLogAt(path_, state)) return false;
  }
  size_ = static_cast<std::uintmax_t>(state.size);
  return true;
}

}  // namespace ovx::kit
