// Text conversion at the edges: UTF-16 inside, narrow text only on the way out or in.
#pragma once
#include <string>
#include <string_view>

#include "platform/types.h"

namespace platform {

constexpr UINT CP_ACP = 0;
constexpr UINT CP_THREAD_ACP = 3;
constexpr UINT CP_UTF8 = 65001;

// With `wideChars` 0, returns the size needed. Invalid input: 0 with ERROR_NO_UNICODE_TRANSLATION
// when MB_ERR_INVALID_CHARS is given, otherwise replacement characters.
constexpr DWORD MB_ERR_INVALID_CHARS = 0x8;
int MultiByteToWideChar(UINT codePage, DWORD flags, const char* multiByte, int multiByteLength, WCHAR* wide,
                        int wideChars);

// UTF-16 <-> UTF-8, replacing what cannot be converted.
std::string ToUtf8(WStringView text);
WString FromUtf8(std::string_view text);

// Length of a NUL-terminated UTF-16 text.
inline std::size_t WideLength(const WCHAR* text) {
  return std::char_traits<char16_t>::length(text);
}

}  // namespace platform
