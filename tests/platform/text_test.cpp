// Contract tests of MultiByteToWideChar with UTF-8 input. The suite TextEmulation at the end
// checks what only this platform has: its ANSI code pages are UTF-8 too.
#include <gtest/gtest.h>

#include <string>

#include "platform/errors.h"
#include "platform/text.h"

namespace {

using namespace platform;

struct Converted {
  int result;
  WString text;  // what was written, when the result is not 0
  DWORD error;   // the last error, when the result is 0
};

Converted Convert(UINT codePage, DWORD flags, std::string_view bytes, int length, int capacity) {
  WCHAR buffer[64];
  std::fill(std::begin(buffer), std::end(buffer), u'#');
  SetLastError(0xBEEF);
  int result = MultiByteToWideChar(codePage, flags, bytes.data(), length, capacity == 0 ? nullptr : buffer, capacity);
  Converted converted{result, {}, result == 0 ? GetLastError() : 0};
  if (result > 0 && capacity > 0) converted.text.assign(buffer, static_cast<std::size_t>(result));
  return converted;
}

TEST(Text, MultiByteToWideCharConvertsUtf8) {
  using namespace std::string_view_literals;
  struct Case {
    const char* name;
    std::string_view bytes;
    int length;  // -1: up to and including the NUL
    int capacity;
    DWORD flags;
    int result;
    WStringView text;
    DWORD error;
  } const cases[] = {
      {"to the NUL, which is counted", "abc", -1, 64, 0, 4, u"abc\0"sv, 0},
      {"a given length adds no NUL", "abc", 3, 64, 0, 3, u"abc", 0},
      {"embedded NULs are characters", "a\0b"sv, 3, 64, 0, 3, u"a\0b"sv, 0},
      {"size query", "abc", -1, 0, 0, 4, {}, 0},
      {"exact fit", "abc", 3, 3, 0, 3, u"abc", 0},
      {"too small", "abc", -1, 3, 0, 0, {}, ERROR_INSUFFICIENT_BUFFER},
      {"two-byte form", "gr\xC3\xBC\xC3\x9F", 6, 64, 0, 4, u"gr\u00FC\u00DF", 0},
      {"three-byte form", "\xE2\x82\xAC", 3, 64, 0, 1, u"\u20AC", 0},
      {"four-byte form is a surrogate pair", "\xF0\x9F\x98\x80", 4, 64, 0, 2, u"\U0001F600", 0},
      {"size query counts surrogates", "\xF0\x9F\x98\x80", 4, 0, 0, 2, {}, 0},
      {"invalid byte replaced", "a\xFF" "b", 3, 64, 0, 3, u"a\uFFFDb", 0},
      {"each invalid byte replaced", "a\xFF\xFE" "b", 4, 64, 0, 4, u"a\uFFFD\uFFFDb", 0},
      {"cut form is one replacement", "a\xE2\x82" "b", 4, 64, 0, 3, u"a\uFFFDb", 0},
      {"invalid byte refused", "a\xFF" "b", 3, 64, MB_ERR_INVALID_CHARS, 0, {}, ERROR_NO_UNICODE_TRANSLATION},
      {"valid text with the strict flag", "\xC3\xA9", 2, 64, MB_ERR_INVALID_CHARS, 1, u"\u00E9", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Converted converted = Convert(CP_UTF8, c.flags, c.bytes, c.length, c.capacity);
    EXPECT_EQ(converted.result, c.result);
    if (c.result != 0 && c.capacity != 0) {
      EXPECT_EQ(converted.text, c.text);
    }
    if (c.result == 0) {
      EXPECT_EQ(converted.error, c.error);
    }
  }
}

TEST(Text, MultiByteToWideCharRefusesBadArguments) {
  WCHAR buffer[8];
  struct Case {
    const char* name;
    const char* bytes;
    int length;
    WCHAR* wide;
    int capacity;
  } const cases[] = {
      {"no input", nullptr, -1, buffer, 8},
      {"empty length", "abc", 0, buffer, 8},
      {"negative capacity", "abc", -1, buffer, -1},
      {"no buffer but a capacity", "abc", -1, nullptr, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetLastError(0);
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, c.bytes, c.length, c.wide, c.capacity), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
}

// What only this platform has.
TEST(TextEmulation, TheAnsiCodePagesAreUtf8) {
  for (UINT codePage : {CP_ACP, CP_THREAD_ACP}) {
    SCOPED_TRACE(codePage);
    Converted converted = Convert(codePage, 0, "\xC3\xA9t\xC3\xA9", -1, 64);
    EXPECT_EQ(converted.result, 4);
    EXPECT_EQ(converted.text, WStringView(u"\u00E9t\u00E9\0", 4));
  }
  EXPECT_EQ(Convert(1252, 0, "abc", -1, 64).error, ERROR_INVALID_PARAMETER);
}

TEST(TextEmulation, EachMaximalIllFormedPartBecomesOneReplacement) {
  struct Case {
    const char* name;
    std::string_view bytes;
    WStringView text;
  } const cases[] = {
      {"cut three-byte form", "\xE2\x82", u"\uFFFD"},
      {"cut form before ASCII", "\xE2\x82" "a", u"\uFFFDa"},
      {"overlong form", "\xC0\x80", u"\uFFFD\uFFFD"},
      {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"lone trail byte", "\x80", u"\uFFFD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Converted converted = Convert(CP_UTF8, 0, c.bytes, static_cast<int>(c.bytes.size()), 64);
    EXPECT_EQ(converted.text, c.text);
    EXPECT_EQ(Convert(CP_UTF8, MB_ERR_INVALID_CHARS, c.bytes, static_cast<int>(c.bytes.size()), 64).error,
              ERROR_NO_UNICODE_TRANSLATION);
  }
}

}  // namespace
