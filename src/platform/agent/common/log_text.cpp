/*
 * Writes outside text into a log line so that it cannot break or forge a line. AppendLogText walks
 * the text a byte at a time: it keeps printable ASCII, escapes control bytes, and asks
 * Utf8Sequence whether a byte starts a well-formed sequence. Well-formed sequences are kept,
 * except C1 controls and U+2028/U+2029, which become escapes. IsPlainLogText is true only for text
 * AppendLogText would append unchanged, though it also says false for some unchanged UTF-8.
 */
#include "platform/agent/log_text.h"

#include <cstdio>

namespace platform::agent {
namespace {

// Length of the well-formed UTF-8 sequence at the start of `text` (2 to 4), and its code
// point; 0 when the bytes there are not one (overlong, surrogate, beyond U+10FFFF, cut).
std::size_t Utf8Sequence(std::string_view text, char32_t* point) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  // 0xC0 and 0xC1 can start only overlong two-byte forms, and a lead from 0xF5 up only points
  // beyond U+10FFFF, so both fall to return 0.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is not one.
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(i) & 0x3F);
  }
  // The minimum rejects overlong forms: E0 80 80 decodes to 0, below 0x800.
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

bool IsPlainLogText(std::string_view text, Backslash backslash) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7F || (c == '\\' && backslash == Backslash::Doubled)) return false;
  }
  return true;
}

void AppendLogText(std::string& line, std::string_view text, Backslash backslash) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F) {
      if (c == '\\' && backslash == Backslash::Doubled) line += '\\';
      line += static_cast<char>(c);
      ++i;
    } else if (c == '\n') {
      line += "\\n", ++i;
    } else if (c == '\r') {
      line += "\\r", ++i;
    } else if (c == '\t') {
      line += "\\t", ++i;
    } else if (c < 0x80) {
      // The remaining C0 bytes and DEL, e.g. 0x1B becomes \x1B.
      AppendHex(line, c, "\\x%02X"), ++i;
    } else {
      char32_t point = 0;
      const std::size_t length = Utf8Sequence(text.substr(i), &point);
      if (length == 0) {
        // Only the one bad byte is escaped; scanning resumes at the next byte, so valid text after
        // it stays.
        AppendHex(line, c, "\\x%02X"), ++i;
      } else if (point <= 0x9F || point == 0x2028 || point == 0x2029) {
        AppendHex(line, static_cast<unsigned>(point), "\\u{%04X}"), i += length;
      } else {
        line.append(text.substr(i, length)), i += length;
      }
    }
  }
}

}  // namespace platform::agent
