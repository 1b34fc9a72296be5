// The agent's logging library as the module sees it: one process-wide instance that appends
// each message at or above its threshold to <machine>/logs/quillog.log.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>

#include "logging/log_sink.h"
#include "platform/export.h"
#include "platform/posix/machine.h"
#include "platform/text.h"

namespace quillog {
namespace {

constexpr std::uint8_t kDefaultLevel = 200;

// "2024-05-01T12:34:56.789Z"
std::string Timestamp() {
  using namespace std::chrono;
  const auto now = floor<milliseconds>(system_clock::now());
  const auto day = floor<days>(now);
  const year_month_day date{day};
  const hh_mm_ss<milliseconds> time{now - day};
  char text[40];
  std::snprintf(text, sizeof(text), "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
  return text;
}

std::string Utf8OrNull(const char16_t* text) { return text != nullptr ? platform::ToUtf8(text) : "(null)"; }

class Sink final : public LogSink {
 public:
  void Write(std::uint8_t level, const char16_t* moduleName, const char16_t* text) override {
    std::lock_guard lock(mutex_);
    if (level < level_) return;
    const auto machine = platform::posix::CurrentMachine();
    if (!machine) return;
    std::ofstream file(machine->LogsFolder() / "quillog.log", std::ios::binary | std::ios::app);
    file << Timestamp() << ' ' << static_cast<unsigned>(level) << ' ' << Utf8OrNull(moduleName) << ' '
         << Utf8OrNull(text) << '\n';
    file.flush();
  }
  void SetOverrideFlag(bool flag) override {
    std::lock_guard lock(mutex_);
    override_ = flag;
  }
  bool GetOverrideFlag() override {
    std::lock_guard lock(mutex_);
    return override_;
  }
  void SetLevel(std::uint8_t level) override {
    std::lock_guard lock(mutex_);
    level_ = level;
  }
  std::uint8_t GetLevel() override {
    std::lock_guard lock(mutex_);
    return level_;
  }
  void SetLibraryOption32(std::uint32_t value) override {
    std::lock_guard lock(mutex_);
    option32_ = value;
  }
  std::uint32_t GetLibraryOption32() override {
    std::lock_guard lock(mutex_);
    return option32_;
  }
  void SetLibraryOption8(std::uint8_t value) override {
    std::lock_guard lock(mutex_);
    option8_ = value;
  }
  std::uint8_t GetLibraryOption8() override {
    std::lock_guard lock(mutex_);
    return option8_;
  }
  WString GetLibraryText() override { return u"quillog"; }

 private:
  std::mutex mutex_;
  std::uint8_t level_ = kDefaultLevel;
  bool override_ = false;
  std::uint32_t option32_ = 0;
  std::uint8_t option8_ = 0;
};

}  // namespace
}  // namespace quillog

extern "C" OVX_EXPORT LogSink* GetQuillogInstance() {
  static quillog::Sink sink;
  return &sink;
}
