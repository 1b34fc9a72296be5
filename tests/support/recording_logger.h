// A logger for tests of code that logs: it keeps every message instead of loading the
// logging library, formatted exactly as the real logger formats it.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "logging/memory_logger.h"

namespace ovx::testing {

using ::LoggedLine;

// The in-memory logger with the look-ups tests make.
class RecordingLogger : public MemoryLogger {
 public:
  explicit RecordingLogger(const char16_t* name = u"Hardening") : MemoryLogger(name) {}

  // Lines whose text contains `part` (UTF-8), at `level` if given (0: any level).
  std::size_t Count(const std::string& part, std::uint8_t level = 0) const {
    std::size_t count = 0;
    for (const auto& line : Lines()) count += Matches(line, part, level) ? 1 : 0;
    return count;
  }
  bool Contains(const std::string& part, std::uint8_t level = 0) const { return Count(part, level) > 0; }
  // Lines whose text is exactly `text`.
  std::size_t CountExact(const std::string& text, std::uint8_t level = 0) const {
    std::size_t count = 0;
    for (const auto& line : Lines()) count += (level == 0 || line.level == level) && line.Utf8() == text ? 1 : 0;
    return count;
  }
  // Index of the first line at or after `from` containing `part`, or npos.
  std::size_t Find(const std::string& part, std::size_t from = 0, std::uint8_t level = 0) const {
    for (std::size_t i = from; i < Lines().size(); ++i) {
      if (Matches(Lines()[i], part, level)) return i;
    }
    return npos;
  }
  // All lines, one per row as "level text", for failure messages.
  std::string Dump() const {
    std::string all;
    for (const auto& line : Lines()) all += std::to_string(line.level) + " " + line.Utf8() + "\n";
    return all;
  }

  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

 private:
  static bool Matches(const LoggedLine& line, const std::string& part, std::uint8_t level) {
    return (level == 0 || line.level == level) && line.Utf8().find(part) != std::string::npos;
  }
};

}  // namespace ovx::testing
