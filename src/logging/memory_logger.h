// A logger that keeps every message in memory, formatted as the real logger formats it, instead
// of handing it to the logging library: for tools that show what an operation logged, and tests.
#pragma once
#include <cstdarg>
#include <cstdint>
#include <string>
#include <vector>

#include "logging/log_format.h"
#include "logging/logger.h"
#include "platform/text.h"

struct LoggedLine {
  std::uint8_t level;
  WString text;
  std::string Utf8() const { return platform::ToUtf8(text); }
};

class MemoryLogger : public CLogger {
 public:
  explicit MemoryLogger(const char16_t* name) : CLogger(name, NoLibrary{}) {}

  void LogMsg(std::uint8_t level, const char16_t* format, ...) override {
    va_list arguments;
    va_start(arguments, format);
    Keep(level, u"Exception in LogMsg", format, arguments);
    va_end(arguments);
  }

  void LogEvent(std::uint8_t level, const char16_t* format, ...) override {
    va_list arguments;
    va_start(arguments, format);
    Keep(level, u"Exception in LogEvent", format, arguments);
    va_end(arguments);
  }

  const std::vector<LoggedLine>& Lines() const { return lines_; }
  void Clear() { lines_.clear(); }

 private:
  void Keep(std::uint8_t level, const char16_t* exceptionText, const char16_t* format, va_list arguments) {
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
