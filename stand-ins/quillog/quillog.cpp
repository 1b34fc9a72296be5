// The agent's logging library as the module sees it: one process-wide instance that appends
// each message at or above its threshold to <machine>/logs/quillog.log.
//
// The file stays open between messages and each line goes out whole in one append, so readers
// see every line as soon as Write returns and lines from several threads or processes never
// interleave. A file that someone removes or renames away is left, and the next line starts a
// new one at the path; a watch on the file tells when to look. When the file reaches its size
// limit it is renamed to quillog.log.1 (replacing the one before) and a new one is started.
#include <cstdint>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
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
constexpr std::int64_t kDefaultRotateBytes = 16 * 1024 * 1024;
constexpr char kRotateBytesVariable[] = "QUILLOG_ROTATE_BYTES";

std::int64_t RotateBytes() {
  const char* text = std::getenv(kRotateBytesVariable);
  if (text == nullptr || *text == '\0') return kDefaultRotateBytes;
  char* end = nullptr;
  const long long value = std::strtoll(text, &end, 10);
  return end != nullptr && *end == '\0' && value > 0 ? static_cast<std::int64_t>(value) : kDefaultRotateBytes;
}

// The line being made, in a buffer kept from line to line: it only ever grows, and bytes are
// written through a pointer with room made beforehand, not appended one at a time.
class LineBuffer {
 public:
  void Clear() { size_ = 0; }
  const char* Data() const { return data_.get(); }
  std::size_t Size() const { return size_; }

  // Room for `count` more bytes; the bytes made so far stay.
  char* Room(std::size_t count) {
    if (capacity_ - size_ < count) {
      const std::size_t capacity = std::max(size_ + count, 2 * capacity_);
      auto data = std::make_unique_for_overwrite<char[]>(capacity);
      if (size_ > 0) std::memcpy(data.get(), data_.get(), size_);
      data_ = std::move(data);
      capacity_ = capacity;
    }
    return data_.get() + size_;
  }
  void Advance(std::size_t count) { size_ += count; }
  void Truncate(std::size_t size) { size_ = size; }
  void Append(const char* text, std::size_t count) {
    std::memcpy(Room(count), text, count);
    size_ += count;
  }
  void Append(char c) {
    *Room(1) = c;
    ++size_;
  }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
};

// "2024-05-01T12:34:56.789Z". The text up to the seconds is worked out once per second.
class Timestamps {
 public:
  void Append(LineBuffer& line) {
    using namespace std::chrono;
    const auto now = floor<milliseconds>(system_clock::now());
    const auto second = floor<seconds>(now);
    if (second != second_ || prefixLength_ == 0) {
      const auto day = floor<days>(second);
      const year_month_day date{day};
      const hh_mm_ss<seconds> time{second - day};
      const int length = std::snprintf(prefix_, sizeof(prefix_), "%04d-%02u-%02uT%02d:%02d:%02d.",
                                       static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                                       static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                                       static_cast<int>(time.minutes().count()),
                                       static_cast<int>(time.seconds().count()));
      prefixLength_ = length > 0 ? std::min(static_cast<std::size_t>(length), sizeof(prefix_) - 1) : 0;
      second_ = second;
    }
    const auto millis = static_cast<unsigned>((now - second).count());
    char* out = line.Room(prefixLength_ + 4);
    std::memcpy(out, prefix_, prefixLength_);
    out += prefixLength_;
    out[0] = static_cast<char>('0' + millis / 100);
    out[1] = static_cast<char>('0' + millis / 10 % 10);
    out[2] = static_cast<char>('0' + millis % 10);
    out[3] = 'Z';
    line.Advance(prefixLength_ + 4);
  }

 private:
  std::chrono::sys_seconds second_{};
  char prefix_[40] = {};
  std::size_t prefixLength_ = 0;
};

void AppendUnsigned(LineBuffer& line, unsigned value) {
  char digits[10];
  std::size_t count = 0;
  do {
    digits[sizeof(digits) - ++count] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  line.Append(digits + sizeof(digits) - count, count);
}

// The units from `text` up to its NUL or its first non-ASCII unit, copied as bytes; returns where
// the copy stopped. The scan and the copy are one pass, a block of units at a time: each unit is
// stored before it is checked, into room made for the whole block.
const char16_t* AppendAsciiRun(LineBuffer& line, const char16_t* text) {
  constexpr std::size_t kBlock = 64;
  for (;;) {
    char* out = line.Room(kBlock);
    // 1 to 0x7F go on; the NUL and anything beyond ASCII end the run.
    const auto ends = [&](std::size_t i) {
      const char16_t c = text[i];
      out[i] = static_cast<char>(c);
      return static_cast<char16_t>(c - 1) >= 0x7F;
    };
    const auto stop = [&](std::size_t i) {
      line.Advance(i);
      return text + i;
    };
    // Four units to a step, so that the loop's own upkeep is paid once per four.
    for (std::size_t i = 0; i < kBlock; i += 4) {
      if (ends(i)) return stop(i);
      if (ends(i + 1)) return stop(i + 1);
      if (ends(i + 2)) return stop(i + 2);
      if (ends(i + 3)) return stop(i + 3);
    }
    line.Advance(kBlock);
    text += kBlock;
  }
}

// UTF-8 of the text, "(null)" for none. ASCII, all that the module writes but for the odd
// path, is narrowed as it is read; anything else goes through the platform's conversion.
void AppendUtf8(LineBuffer& line, const char16_t* text) {
  if (text == nullptr) {
    line.Append("(null)", 6);
    return;
  }
  const std::size_t start = line.Size();
  const char16_t* stop = AppendAsciiRun(line, text);
  if (*stop == u'\0') return;
  // Not ASCII: the whole text again, through the conversion, in place of the part copied.
  const std::size_t length = static_cast<std::size_t>(stop - text) + std::char_traits<char16_t>::length(stop);
  const std::string utf8 = platform::ToUtf8(WStringView(text, length));
  line.Truncate(start);
  line.Append(utf8.data(), utf8.size());
}

// The log file, opened once and kept open.
class LogFile {
 public:
  ~LogFile() { Close(); }

  // Appends one whole line. Reopens when the machine changed or the file was removed or renamed
  // away, and rotates when the line would take the file past its limit.
  void Append(const char* line, std::size_t size) {
    if (!EnsureOpen()) return;
    if (!watch_.Quiet() && !Recheck()) return;
    if (size_ > 0 && size_ + static_cast<std::int64_t>(size) > rotateBytes_) {
      // Our count leaves out other processes' lines and rotations: the file itself decides.
      platform::agent::LogFileState state;
      if (!platform::agent::StateOfOpenLog(fd_, state)) return;
      size_ = state.size;
      if (size_ > 0 && size_ + static_cast<std::int64_t>(size) > rotateBytes_) {
        Rotate(state);
        if (!EnsureOpen()) return;
      }
    }
    if (platform::agent::AppendToLog(fd_, line, size)) size_ += static_cast<std::int64_t>(size);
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
    platform::agent::LogFileState state;
    if (!platform::agent::StateOfOpenLog(fd_, state)) {
      Close();
      return false;
    }
    size_ = state.size;
    watch_.Arm(path_, state);
    return true;
  }

  // Something happened to the file, or there is no watch: a removed file, or one renamed away,
  // is left for a new one at our path.
  bool Recheck() {
    watch_.Drain();
    platform::agent::LogFileState state;
    if (!platform::agent::StateOfOpenLog(fd_, state) || !state.linked ||
        (watch_.Armed() && !platform::agent::IsLogAt(path_, state))) {
      Close();
      return EnsureOpen();
    }
    size_ = state.size;
    return true;
  }

  // Another process may have rotated already: only a file still at our path is renamed. It is
  // closed first, since Windows renames no file that is open.
  void Rotate(const platform::agent::LogFileState& open) {
    const bool ours = platform::agent::IsLogAt(path_, open);
    Close();
    if (ours) {
      std::filesystem::path rotated = path_;
      rotated += ".1";
      std::error_code error;
      std::filesystem::rename(path_, rotated, error);
    }
  }

  void Close() {
    watch_.Disarm();
    if (fd_ >= 0) platform::agent::CloseLog(fd_);
    fd_ = -1;
    root_.clear();
  }

  int fd_ = -1;
  std::string root_;
  std::filesystem::path path_;
  std::int64_t size_ = 0;  // the file's size when last looked at, plus what we appended since
  std::int64_t rotateBytes_ = kDefaultRotateBytes;
  platform::agent::LogRemovalWatch watch_;
};

class Sink final : public LogSink {
 public:
  void Write(std::uint8_t level, const char16_t* moduleName, const char16_t* text) override {
    std::lock_guard lock(mutex_);
    if (level < level_) return;
    line_.Clear();
    timestamps_.Append(line_);
    line_.Append(' ');
    AppendUnsigned(line_, level);
    line_.Append(' ');
    AppendUtf8(line_, moduleName);
    line_.Append(' ');
    AppendUtf8(line_, text);
    line_.Append('\n');
    file_.Append(line_.Data(), line_.Size());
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
  LineBuffer line_;  // reused: a message costs no allocation once lines have been seen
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
