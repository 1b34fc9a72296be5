// A logger for tests of code that logs: it keeps every message instead of loading the
// logging library, formatted exactly as the real logger formats it.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "logging/log_format.h"
#include "logging/logger.h"
#include "platform/text.h"

namespace ovx::testing {

struct LoggedLine {
  std::uint8_t level;
  WString text;
  std::string Utf8() const { return platform::ToUtf8(text); }
};

class RecordingLogger : public CLogger {
 public:
  explicit RecordingLogger(const char16_t* moduleName = u"Hardening") : CLogger(moduleName, NoLibrary{}) {}

  void LogMsg(std::uint8_t level, const char16_t* format, ...) override {
    va_list arguments;
    va_start(arguments, format);
    Record(level, u"Exception in LogMsg", format, arguments);
    va_end(arguments);
  }

  void LogEvent(std::uint8_t level, const char16_t* format, ...) override {
    va_list arguments;
    va_start(arguments, format);
    Record(level, u"Exception in LogEvent", format, arguments);
    va_end(arguments);
  }

  const std::vector<LoggedLine>& Lines() const { return lines_; }
  void Clear() { lines_.clear(); }

  // Lines whose text contains `part` (UTF-8), at `level` if given (0: any level).
  std::size_t Count(const std::string& part, std::uint8_t level = 0) const {
    std::size_t count = 0;
    for (const auto& line : lines_) count += Matches(line, part, level) ? 1 : 0;
    return count;
  }
  bool Contains(const std::string& part, std::uint8_t level = 0) const { return Count(part, level) > 0; }
  // Lines whose text is exactly `text`.
  std::size_t CountExact(const std::string& text, std::uint8_t level = 0) const {
    std::size_t count = 0;
    for (const auto& line : lines_) count += (level == 0 || line.level == level) && line.Utf8() == text ? 1 : 0;
    return count;
  }
  // Index of the first line at or after `from` containing `part`, or npos.
  std::size_t Find(const std::string& part, std::size_t from = 0, std::uint8_t level = 0) const {
    for (std::size_t i = from; i < lines_.size(); ++i) {
      if (Matches(lines_[i], part, level)) return i;
    }
    return npos;
  }
  // All lines, one per row as "level text", for failure messages.
  std::string Dump() const {
    std::string all;
    for (const auto& line : lines_) all += std::to_string(line.level) + " " + line.Utf8() + "\n";
    return all;
  }

  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

 private:
  static bool Matches(const LoggedLine& line, const std::string& part, std::uint8_t level) {
    return (level == 0 || line.level == level) && line.Utf8().find(part) != std::string::npos;
  }

  void Record(std::uint8_t level, const char16_t* exceptionText, const char16_t* format, va_list arguments) {
    if (IsSuppressed()) return;
    char16_t buffer[kMessageCapacity] = {};
    if (!logformat::FormatWide(buffer, kMessageCapacity, kMaxMessageLength, format, arguments)) {
      lines_.push_back({level, exceptionText});
      return;
    }
    lines_.push_back({level, WString(buffer)});
  }

  std::vector<LoggedLine> lines_;
};

}  // namespace ovx::testing
