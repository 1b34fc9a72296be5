// The agent's logging library as the module sees it: one process-wide instance that appends
// each message at or above its threshold to <machine>/logs/quillog.log.
//
// The file stays open between messages and each line goes out whole in one append, so readers
// see every line as soon as Write returns and lines from several threads or processes never
// interleave. A file that someone removes or renames away is left for a new one at the path,
// looked for at most once per recheck interval (5 ms, QUILLOG_RECHECK_MS); at its size limit
// (16 MiB, QUILLOG_ROTATE_BYTES) it becomes quillog.log.1 (kit/shared_log.h).
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include "kit/shared_log.h"
#include "logging/log_sink.h"
#include "platform/agent/log_text.h"
#include "platform/agent/places.h"
#include "platform/common/iso_time.h"
#include "platform/export.h"
#include "platform/text.h"

namespace quillog {
namespace {

constexpr std::uint8_t kDefaultLevel = 200;
constexpr std::int64_t kDefaultRotateBytes = 16 * 1024 * 1024;
constexpr char kRotateBytesVariable[] = "QUILLOG_ROTATE_BYTES";

constexpr std::chrono::milliseconds kDefaultRecheck{5};
constexpr char kRecheckVariable[] = "QUILLOG_RECHECK_MS";

std::int64_t RotateBytes() {
  const char* text = std::getenv(kRotateBytesVariable);
  if (text == nullptr || *text == '\0') return kDefaultRotateBytes;
  char* end = nullptr;
  const long long value = std::strtoll(text, &end, 10);
  return end != nullptr && *end == '\0' && value > 0 ? static_cast<std::int64_t>(value) : kDefaultRotateBytes;
}

// How long a removed log may go on taking lines; 0 looks before every line.
std::chrono::milliseconds RecheckInterval() {
  const char* text = std::getenv(kRecheckVariable);
  if (text == nullptr || *text == '\0') return kDefaultRecheck;
  char* end = nullptr;
  const long long value = std::strtoll(text, &end, 10);
  return end != nullptr && *end == '\0' && value >= 0 ? std::chrono::milliseconds(value) : kDefaultRecheck;
}

void AppendUnsigned(std::string& line, unsigned value) {
  char digits[10];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (count > 0) line += digits[--count];
}

// Copies `length` units to `out` as bytes; false when any of them is not printable ASCII
// (0x20 to 0x7E). One pass without a branch per unit, so that the compiler can take the units
// several at a time.
bool NarrowPrintableAscii(const char16_t* __restrict text, std::size_t length, char* __restrict out) {
  bool other = false;
  for (std::size_t i = 0; i < length; ++i) {
    other |= static_cast<char16_t>(text[i] - 0x20) >= 0x5F;
    out[i] = static_cast<char>(text[i]);
  }
  return !other;
}

// UTF-8 of the text as one line holds it, "(null)" for none. Control characters become escapes
// (platform/agent/log_text.h), so that a message is always one line whatever a policy put into
// it; backslashes stay, as the module's Windows paths have them. Line breaks that end the text
// (formats shared with the console end in "\n") are the line's own end, not repeated. Printable
// ASCII, all that the module writes but for the odd path, needs no escape when backslashes stay:
// it is narrowed and checked in one pass; anything else goes through the platform's conversion
// and the escaping rule.
void AppendText(std::string& line, const char16_t* text, bool lineEnd) {
  if (text == nullptr) {
    line += "(null)";
    return;
  }
  std::size_t length = std::char_traits<char16_t>::length(text);
  while (lineEnd && length > 0 && (text[length - 1] == u'\n' || text[length - 1] == u'\r')) --length;
  const std::size_t start = line.size();
  line.resize(start + length);
  if (NarrowPrintableAscii(text, length, line.data() + start)) return;
  line.resize(start);
  platform::agent::AppendLogText(line, platform::ToUtf8(WStringView(text, length)), platform::agent::Backslash::AsItIs);
}

// The log of the current machine, <machine>/logs/quillog.log, kept open (kit/shared_log.h).
class LogFile {
 public:
  // Appends one whole line, stamped `now`. The line's own time stamp spaces the looks for a
  // removed log, which spares a second clock read per line.
  void Append(const std::string& line, std::chrono::system_clock::time_point now) {
    if (!ForCurrentMachine()) return;
    log_.Append(path_, line, now.time_since_epoch());
  }

 private:
  // The machine is named by the environment and may change between tests in one process: the
  // path and the settings are found again only when it does.
  bool ForCurrentMachine() {
    const char* machineRoot = platform::agent::MachineIdentity();
    if (machineRoot != nullptr && !path_.empty() && root_ == machineRoot) return true;
    const auto places = platform::agent::CurrentPlaces();
    if (!places || machineRoot == nullptr) {
      log_.Close();
      path_.clear();
      return false;
    }
    root_ = machineRoot;
    path_ = places->logs / "quillog.log";
    log_.Configure({.writer = "quillog", .rotateAtBytes = static_cast<std::uintmax_t>(RotateBytes()),
                    .recheck = RecheckInterval(), .makesFolder = false});
    return true;
  }

  std::string root_;
  std::filesystem::path path_;
  ovx::kit::SharedLog log_;
};

class Sink final : public LogSink {
 public:
  void Write(std::uint8_t level, const char16_t* moduleName, const char16_t* text) override {
    std::lock_guard lock(mutex_);
    if (level < level_) return;
    line_.clear();
    const auto now = std::chrono::system_clock::now();
    platform::AppendIsoTime(line_, now);
    line_ += ' ';
    AppendUnsigned(line_, level);
    line_ += ' ';
    AppendText(line_, moduleName, false);
    line_ += ' ';
    AppendText(line_, text, true);
    line_ += '\n';
    file_.Append(line_, now);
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
  std::string line_;  // reused: a message costs no allocation once lines have been seen
  LogFile file_;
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
