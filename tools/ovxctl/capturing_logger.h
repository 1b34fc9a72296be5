// The module's logger as check-policy needs it: keeps every message, formatted as the real
// logger formats it, instead of writing to the machine's log.
#pragma once
#include <cstdarg>
#include <cstdint>
#include <vector>

#include "logging/log_format.h"
#include "logging/logger.h"

namespace ovxctl {

struct CapturedLine {
  std::uint8_t level;
  WString text;
};

class CapturingLogger : public CLogger {
 public:
  explicit CapturingLogger(const char16_t* moduleName) : CLogger(moduleName, NoLibrary{}) {}

  void LogMsg(std::uint8_t level, const char16_t* format, ...) override {
    va_list arguments;
    va_start(arguments, format);
    Capture(level, u"Exception in LogMsg", format, arguments);
    va_end(arguments);
  }

  void LogEvent(std::uint8_t level, const char16_t* format, ...) override {
    va_list arguments;
    va_start(arguments, format);
    Capture(level, u"Exception in LogEvent", format, arguments);
    va_end(arguments);
  }

  const std::vector<CapturedLine>& Lines() const { return lines_; }

 private:
  void Capture(std::uint8_t level, const char16_t* exceptionText, const char16_t* format, va_list arguments) {
    char16_t buffer[kMessageCapacity] = {};
    if (!logformat::FormatWide(buffer, kMessageCapacity, kMaxMessageLength, format, arguments)) {
      lines_.push_back({level, exceptionText});
      return;
    }
    lines_.push_back({level, WString(buffer)});
  }

  std::vector<CapturedLine> lines_;
};

}  // namespace ovxctl
