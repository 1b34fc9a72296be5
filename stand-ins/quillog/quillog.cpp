// The agent's logging library as the module sees it: one process-wide instance that appends
// each message at or above its threshold to <machine>/logs/quillog.log.
//
// The file stays open between messages and each line goes out whole in one append, so readers
// see every line as soon as Write returns and lines from several threads or processes never
// interleave. When the file reaches its size limit it is renamed to quillog.log.1 (replacing
// the one before) and a new one is started.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include "logging/log_sink.h"
#include "platform/agent/log_file.h"
#include "platform/agent/places.h"
#include "platform/export.h"
#include "platform/text.h"

namespace quillog {
namespace {

constexpr std::uint8_t kDefaultLevel = 200;
constexpr off_t kDefaultRotateBytes = 16 * 1024 * 1024;
constexpr char kRotateBytesVariable[] = "QUILLOG_ROTATE_BYTES";

off_t RotateBytes() {
  const char* text = std::getenv(kRotateBytesVariable);
  if (text == nullptr || *text == '\0') return kDefaultRotateBytes;
  char* end = nullptr;
  const long long value = std::strtoll(text, &end, 10);
  return end != nullptr && *end == '\0' && value > 0 ? static_cast<off_t>(value) : kDefaultRotateBytes;
}

// "2024-05-01T12:34:56.789Z". The text up to the seconds is worked out once per second.
class Timestamps {
 public:
  void Append(std::string& line) {
    using namespace std::chrono;
    const auto now = floor<milliseconds>(system_clock::now());
    const auto second = floor<seconds>(now);
    if (second != second_ || prefix_.empty()) {
      const auto day = floor<days>(second);
      const year_month_day date{day};
      const hh_mm_ss<seconds> time{second - day};
      char text[40];
      std::snprintf(text, sizeof(text), "%04d-%02u-%02uT%02d:%02d:%02d.", static_cast<int>(date.year()),
                    static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                    static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                    static_cast<int>(time.seconds().count()));
      prefix_ = text;
      second_ = second;
    }
    const auto millis = static_cast<unsigned>((now - second).count());
    line += prefix_;
    line += static_cast<char>('0' + millis / 100);
    line += static_cast<char>('0' + millis / 10 % 10);
    line += static_cast<char>('0' + millis % 10);
    line += 'Z';
  }

 private:
  std::chrono::sys_seconds second_{};
  std::string prefix_;
};

void AppendUnsigned(std::string& line, unsigned value) {
  char digits[10];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (count > 0) line += digits[--count];
}

// UTF-8 of the text, "(null)" for none; ASCII is copied as it is, anything else goes through
// the platform's conversion.
void AppendUtf8(std::string& line, const char16_t* text) {
  if (text == nullptr) {
    line += "(null)";
    return;
  }
  const std::size_t start = line.size();
  for (const char16_t* p = text; *p != u'\0'; ++p) {
    if (*p >= 0x80) {
      line.resize(start);
      line += platform::ToUtf8(text);
      return;
    }
    line += static_cast<char>(*p);
  }
}

// The log file, opened once and kept open.
class LogFile {
 public:
  ~LogFile() { Close(); }

  // Appends one whole line. Reopens when the machine changed or the file was removed, and
  // rotates when the line would take the file past its limit.
  void Append(const std::string& line) {
    if (!EnsureOpen()) return;
    struct stat status {};
    if (::fstat(fd_, &status) != 0 || status.st_nlink == 0) {
      Close();
      if (!EnsureOpen()) return;
    } else if (status.st_size > 0 && status.st_size + static_cast<off_t>(line.size()) > rotateBytes_) {
      Rotate();
      if (!EnsureOpen()) return;
    }
    for (std::size_t written = 0; written < line.size();) {
      const ssize_t count = ::write(fd_, line.data() + written, line.size() - written);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) return;
      written += static_cast<std::size_t>(count);
    }
  }

 private:
  bool EnsureOpen() {
    const char* machineRoot = platform::agent::MachineIdentity();
    if (fd_ >= 0 && machineRoot != nullptr && root_ == machineRoot) return true;
    Close();
    const auto places = platform::agent::CurrentPlaces();
    if (!places || machineRoot == nullptr) return false;
    path_ = places->logs / "quillog.log";
    fd_ = platform::agent::OpenLogForAppend(path_);
    if (fd_ < 0) return false;
    root_ = machineRoot;
    rotateBytes_ = RotateBytes();
    return true;
  }

  // Another process may have rotated already: only a file still at our path is renamed. It is
  // closed first, since Windows renames no file that is open.
  void Rotate() {
    const bool ours = platform::agent::IsOpenFileAt(fd_, path_);
    Close();
    if (ours) {
      std::filesystem::path rotated = path_;
      rotated += ".1";
      std::error_code error;
      std::filesystem::rename(path_, rotated, error);
    }
  }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    root_.clear();
  }

  int fd_ = -1;
  std::string root_;
  std::filesystem::path path_;
  off_t rotateBytes_ = kDefaultRotateBytes;
};

class Sink final : public LogSink {
 public:
  void Write(std::uint8_t level, const char16_t* moduleName, const char16_t* text) override {
    std::lock_guard lock(mutex_);
    if (level < level_) return;
    line_.clear();
    timestamps_.Append(line_);
    line_ += ' ';
    AppendUnsigned(line_, level);
    line_ += ' ';
    AppendUtf8(line_, moduleName);
    line_ += ' ';
    AppendUtf8(line_, text);
    line_ += '\n';
    file_.Append(line_);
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
  Timestamps timestamps_;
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
