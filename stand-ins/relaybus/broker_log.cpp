#include "broker_log.h"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "kit/log_rotation.h"
#include "platform/agent/log_file.h"
#include "platform/agent/log_text.h"

namespace relaybus {

std::string Quote(std::string_view text, std::size_t limit) {
  const std::size_t whole = text.size();
  const bool cut = whole > limit;
  if (cut) text = text.substr(0, limit);
  std::string out;
  out.reserve(text.size() + 16);
  platform::agent::AppendLogText(out, text, platform::agent::Backslash::Doubled);
  if (cut) out += "... (" + std::to_string(whole) + " bytes)";
  return out;
}

BrokerLog::BrokerLog(std::uintmax_t rotateAtBytes, Clock clock)
    : rotateAtBytes_(rotateAtBytes),
      clock_(std::move(clock)),
      watch_(std::make_unique<platform::agent::LogRemovalWatch>()),
      refusals_(kRefusalsWritten, kRefusalWindow) {}

BrokerLog::~BrokerLog() { CloseLocked(); }

void BrokerLog::Write(const std::filesystem::path& file, const std::string& line) {
  std::lock_guard lock(mutex_);
  WriteLocked(file, line);
}

void BrokerLog::Refuse(const std::filesystem::path& file, const std::string& kind, const std::string& line) {
  std::lock_guard lock(mutex_);
  ovx::kit::RefusalWindows::Passed passed;
  const bool write = refusals_.Admit(kind, clock_(), passed);
  SummarizeLocked(file, kind, passed);
  if (write) WriteLocked(file, line);
}

bool BrokerLog::Tick(const std::filesystem::path& file, bool all) {
  std::lock_guard lock(mutex_);
  return refusals_.EndPassed(clock_(), all, [&](const std::string& kind, const ovx::kit::RefusalWindows::Passed& passed) {
    SummarizeLocked(file, kind, passed);
  });
}

void BrokerLog::SummarizeLocked(const std::filesystem::path& file, const std::string& kind,
                                const ovx::kit::RefusalWindows::Passed& passed) {
  if (passed.suppressed == 0) return;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(passed.span).count();
  WriteLocked(file, kind + ": " + std::to_string(passed.suppressed) + " more refused in " + std::to_string(seconds) +
                        " s, not logged one by one");
}

void BrokerLog::WriteLocked(const std::filesystem::path& file, const std::string& line) {
  // The machine may change between tests in one process, and another hand may have moved the
  // file: open again whenever the path differs or the open file is no longer there.
  if (!OpenLocked(file)) return;
  if (ovx::kit::RotationDue(size_, line.size() + 1, rotateAtBytes_)) {
    // Other processes' lines and rotations are not in our count: the file itself decides, and
    // only a file still at the path is rotated.
    platform::agent::LogFileState state;
    if (!platform::agent::StateOfOpenLog(fd_, state)) return;
    size_ = static_cast<std::uintmax_t>(state.size);
    if (ovx::kit::RotationDue(size_, line.size() + 1, rotateAtBytes_)) {
      const bool ours = state.linked && platform::agent::IsLogAt(file, state);
      CloseLocked();
      if (ours) ovx::kit::RotateLog(file, 1, ovx::kit::GenerationNumber::AfterName);
      if (!OpenLocked(file)) return;
    }
  }
  std::string whole;
  whole.reserve(line.size() + 1);
  whole += line;
  whole += '\n';
  if (platform::agent::AppendToLog(fd_, whole.data(), whole.size())) size_ += whole.size();
}

bool BrokerLog::OpenLocked(const std::filesystem::path& file) {
  if (fd_ >= 0 && openPath_.native() == file.native() && StillThereLocked()) return true;
  CloseLocked();
  platform::agent::CreateAgentFolder(file.parent_path());
  fd_ = platform::agent::OpenLogForAppend(file);
  platform::agent::LogFileState state;
  if (fd_ < 0 || !platform::agent::StateOfOpenLog(fd_, state)) {
    const int error = errno;
    CloseLocked();
    // Said once per path, on the host's error output: the log itself cannot say it.
    if (unwritable_ != file) {
      std::fprintf(stderr, "relaybus: cannot write %s: %s\n", file.string().c_str(),
                   std::generic_category().message(error).c_str());
    }
    unwritable_ = file;
    return false;
  }
  unwritable_.clear();
  openPath_ = file;
  size_ = static_cast<std::uintmax_t>(state.size);
  watch_->Arm(file, state);
  lastLook_ = clock_();
  return true;
}

bool BrokerLog::StillThereLocked() {
  const auto now = clock_();
  if (now - lastLook_ < kRecheckInterval) return true;
  lastLook_ = now;
  platform::agent::LogFileState state;
  if (!platform::agent::StateOfOpenLog(fd_, state) || !state.linked) return false;
  // Nothing happened to the watched file: it is still at its path. Otherwise (or unwatched)
  // the path itself tells.
  if (!watch_->Quiet()) {
    watch_->Drain();
    if (!platform::agent::IsLogAt(openPath_, state)) return false;
  }
  size_ = static_cast<std::uintmax_t>(state.size);
  return true;
}

void BrokerLog::CloseLocked() {
  watch_->Disarm();
  if (fd_ >= 0) platform::agent::CloseLog(fd_);
  fd_ = -1;
}

}  // namespace relaybus
