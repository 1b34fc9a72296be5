#include "broker_log.h"

#include <cstdio>

namespace relaybus {
namespace {

// Length of the well-formed UTF-8 sequence at the start of `text` (2 to 4), and its code
// point; 0 when the bytes there are not one (overlong, surrogate, beyond U+10FFFF, cut).
std::size_t Utf8Sequence(std::string_view text, char32_t* point) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(i) & 0x3F);
  }
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  *point = value;
  return length;
}

void AppendHex(std::string& out, unsigned value, const char* format) {
  char text[16];
  std::snprintf(text, sizeof text, format, value);
  out += text;
}

}  // namespace

std::string Quote(std::string_view text, std::size_t limit) {
  const std::size_t whole = text.size();
  const bool cut = whole > limit;
  if (cut) text = text.substr(0, limit);
  std::string out;
  out.reserve(text.size() + 16);
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F) {
      if (c == '\\') out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c == '\n') {
      out += "\\n", ++i;
    } else if (c == '\r') {
      out += "\\r", ++i;
    } else if (c == '\t') {
      out += "\\t", ++i;
    } else if (c < 0x80) {
      AppendHex(out, c, "\\x%02X"), ++i;
    } else {
      char32_t point = 0;
      const std::size_t length = Utf8Sequence(text.substr(i), &point);
      if (length == 0) {
        AppendHex(out, c, "\\x%02X"), ++i;
      } else if (point <= 0x9F || point == 0x2028 || point == 0x2029) {
        AppendHex(out, static_cast<unsigned>(point), "\\u{%04X}"), i += length;
      } else {
        out.append(text.substr(i, length)), i += length;
      }
    }
  }
  if (cut) out += "... (" + std::to_string(whole) + " bytes)";
  return out;
}

BrokerLog::BrokerLog(std::uintmax_t rotateAtBytes, Clock clock)
    : rotateAtBytes_(rotateAtBytes), clock_(std::move(clock)) {}

void BrokerLog::Write(const std::filesystem::path& file, const std::string& line) {
  std::lock_guard lock(mutex_);
  WriteLocked(file, line);
}

void BrokerLog::Refuse(const std::filesystem::path& file, const std::string& kind, const std::string& line) {
  std::lock_guard lock(mutex_);
  const auto now = clock_();
  auto [found, created] = windows_.try_emplace(kind, Window{now});
  Window& window = found->second;
  if (!created && now - window.start >= kRefusalWindow) {
    SummarizeLocked(file, kind, window);
    window = Window{now};
  }
  if (window.written < kRefusalsWritten) {
    WriteLocked(file, line);
    ++window.written;
  } else {
    ++window.suppressed;
  }
}

bool BrokerLog::Tick(const std::filesystem::path& file, bool all) {
  std::lock_guard lock(mutex_);
  const auto now = clock_();
  for (auto it = windows_.begin(); it != windows_.end();) {
    if (all || now - it->second.start >= kRefusalWindow) {
      SummarizeLocked(file, it->first, it->second);
      it = windows_.erase(it);
    } else {
      ++it;
    }
  }
  return !windows_.empty();
}

void BrokerLog::SummarizeLocked(const std::filesystem::path& file, const std::string& kind, Window& window) {
  if (window.suppressed == 0) return;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(clock_() - window.start).count();
  WriteLocked(file, kind + ": " + std::to_string(window.suppressed) + " more refused in " + std::to_string(seconds) +
                        " s, not logged one by one");
  window.suppressed = 0;
}

void BrokerLog::WriteLocked(const std::filesystem::path& file, const std::string& line) {
  std::error_code ec;
  // The machine may change between tests in one process, and another hand may have moved the
  // file: open again whenever the path differs or the open file is no longer there.
  if (openPath_ != file || !out_.is_open() || !std::filesystem::exists(file, ec)) {
    out_.close();
    std::filesystem::create_directories(file.parent_path(), ec);
    out_.open(file, std::ios::app | std::ios::binary);
    openPath_ = file;
    size_ = std::filesystem::file_size(file, ec);
    if (ec) size_ = 0;
  }
  if (size_ > 0 && size_ + line.size() + 1 > rotateAtBytes_) {
    out_.close();
    std::filesystem::path old = file;
    old += ".1";
    std::filesystem::rename(file, old, ec);
    out_.open(file, std::ios::trunc | std::ios::binary);
    size_ = 0;
  }
  out_ << line << '\n';
  out_.flush();
  size_ += line.size() + 1;
}

}  // namespace relaybus
