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
    : rotateAtBytes_(rotateAtBytes), clock_(std::move(clock)), refusals_(kRefusalsWritten, kRefusalWindow) {}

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
    CloseLocked();
    ovx::kit::RotateLog(file, 1, ovx::kit::GenerationNumber::AfterName);
    if (!OpenLocked(file)) return;
  }
  std::string whole;
  whole.reserve(line.size() + 1);
  whole += line;
  whole += '\n';
  if (platform::agent::AppendToLog(fd_, whole.data(), whole.size())) size_ += whole.size();
}

bool BrokerLog::OpenLocked(const std::filesystem::path& file) {
  platform::agent::LogFileState state;
  if (fd_ >= 0 && openPath_ == file && platform::agent::StateOfOpenLog(fd_, state) && state.linked &&
      platform::agent::IsLogAt(file, state)) {
    size_ = static_cast<std::uintmax_t>(state.size);
    return true;
  }
  CloseLocked();
  platform::agent::CreateLogFolder(file.parent_path());
  fd_ = platform::agent::OpenLogForAppend(file);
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
  return true;
}

void BrokerLog::CloseLocked() {
  if (fd_ >= 0) platform::agent::CloseLog(fd_);
  fd_ = -1;
}

}  // namespace relaybus
