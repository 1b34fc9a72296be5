#include "broker_log.h"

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
    : clock_(std::move(clock)),
      file_({.writer = "relaybus", .rotateAtBytes = rotateAtBytes, .recheck = kRecheckInterval, .makesFolder = true}),
      refusals_(kRefusalsWritten, kRefusalWindow) {}

BrokerLog::~BrokerLog() = default;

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
  std::string whole;
  whole.reserve(line.size() + 1);
  whole += line;
  whole += '\n';
  file_.Append(file, whole, clock_().time_since_epoch());
}

}  // namespace relaybus
