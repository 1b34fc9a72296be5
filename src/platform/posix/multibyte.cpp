#include <climits>
#include <cstring>

#include "platform/errors.h"
#include "platform/fault_hook.h"
#include "platform/text.h"

namespace platform {
namespace {

constexpr char16_t kReplacement = 0xFFFD;

// Decodes UTF-8 as the system does: each maximal ill-formed subpart (an invalid lead byte, or
// a lead byte with as many valid trail bytes as follow it) becomes one U+FFFD. Overlong forms,
// encoded surrogates and values above U+10FFFF are ill-formed. Returns false at the first
// ill-formed subpart when `strict`.
template <typename Emit>
bool DecodeUtf8(const unsigned char* text, std::size_t length, bool strict, Emit emit) {
  std::size_t i = 0;
  while (i < length) {
    const unsigned char lead = text[i];
    if (lead < 0x80) {
      emit(static_cast<char16_t>(lead));
      ++i;
      continue;
    }
    std::size_t trail = 0;
    unsigned char low = 0x80, high = 0xBF;  // range of the first trail byte
    char32_t value = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
      trail = 1;
      value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      trail = 2;
      value = lead & 0x0F;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      trail = 3;
      value = lead & 0x07;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    std::size_t used = 1;
    bool valid = trail > 0;
    for (std::size_t k = 0; valid && k < trail; ++k) {
      if (i + used >= length) {
        valid = false;
        break;
      }
      const unsigned char byte = text[i + used];
      const unsigned char min = k == 0 ? low : 0x80;
      const unsigned char max = k == 0 ? high : 0xBF;
      if (byte < min || byte > max) {
        valid = false;
        break;
      }
      value = (value << 6) | (byte & 0x3F);
      ++used;
    }
    if (!valid) {
      if (strict) return false;
      emit(kReplacement);
      i += used;
      continue;
    }
    if (value >= 0x10000) {
      value -= 0x10000;
      emit(static_cast<char16_t>(0xD800 + (value >> 10)));
      emit(static_cast<char16_t>(0xDC00 + (value & 0x3FF)));
    } else {
      emit(static_cast<char16_t>(value));
    }
    i += used;
  }
  return true;
}

}  // namespace

int MultiByteToWideChar(UINT codePage, DWORD flags, const char* multiByte, int multiByteLength, WCHAR* wide,
                        int wideChars) {
  if (auto e = faults::Take("MultiByteToWideChar")) {
    SetLastError(*e);
    return 0;
  }
  // This platform's ANSI code pages are UTF-8.
  if (codePage != CP_ACP && codePage != CP_THREAD_ACP && codePage != CP_UTF8) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (multiByte == nullptr || multiByteLength == 0 || multiByteLength < -1 || wideChars < 0 ||
      (wide == nullptr && wideChars != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // -1: the text runs to its NUL, which is converted too and counted.
  const std::size_t length =
      multiByteLength == -1 ? std::strlen(multiByte) + 1 : static_cast<std::size_t>(multiByteLength);
  const auto* bytes = reinterpret_cast<const unsigned char*>(multiByte);
  const bool strict = (flags & MB_ERR_INVALID_CHARS) != 0;

  std::size_t needed = 0;
  if (!DecodeUtf8(bytes, length, strict, [&](char16_t) { ++needed; })) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return 0;
  }
  if (needed > static_cast<std::size_t>(INT_MAX)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (wideChars == 0) return static_cast<int>(needed);
  if (needed > static_cast<std::size_t>(wideChars)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::size_t written = 0;
  DecodeUtf8(bytes, length, strict, [&](char16_t c) { wide[written++] = c; });
  return static_cast<int>(written);
}

}  // namespace platform
