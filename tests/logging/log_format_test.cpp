#include "logging/log_format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/text.h"

namespace {

constexpr std::size_t kCapacity = 2050;
constexpr std::size_t kMax = 2048;

// The formatted text as UTF-8, or nothing when the formatter refuses the format.
std::optional<std::string> Format(const char16_t* format, ...) {
  char16_t buffer[kCapacity] = {};
  va_list arguments;
  va_start(arguments, format);
  const bool ok = logformat::FormatWide(buffer, kCapacity, kMax, format, arguments);
  va_end(arguments);
  if (!ok) return std::nullopt;
  return platform::ToUtf8(buffer);
}

struct Case {
  const char* name;
  std::optional<std::string> actual;
  std::optional<std::string> expected;
};

TEST(LogFormatTest, ConvertsEachDirectiveAsWindowsDoes) {
  const char16_t* const nullText = nullptr;
  const Case cases[] = {
      {"plain", Format(u"Enter ParseData"), "Enter ParseData"},
      {"percent", Format(u"100%% done"), "100% done"},
      {"ws", Format(u"File %ws added", u"C:\\a.txt"), "File C:\\a.txt added"},
      {"s is wide too", Format(u"[%s]", u"wide"), "[wide]"},
      {"S is wide too", Format(u"[%S]", u"wide"), "[wide]"},
      {"ls", Format(u"[%ls]", u"wide"), "[wide]"},
      {"null ws", Format(u"[%ws]", nullText), "[(null)]"},
      {"null s", Format(u"[%s]", nullText), "[(null)]"},
      {"non-ASCII text", Format(u"%ws", u"\u00e9\u4e2d\U0001F600"), "\u00e9\u4e2d\U0001F600"},
      {"d", Format(u"%d", 42), "42"},
      {"negative d", Format(u"%d", -42), "-42"},
      {"INT_MIN", Format(u"%d", INT32_MIN), "-2147483648"},
      {"i", Format(u"%i", 7), "7"},
      {"u of -1", Format(u"%u", 0xFFFFFFFFu), "4294967295"},
      {"x", Format(u"%x", 0xBEEFu), "beef"},
      {"X", Format(u"%X", 0xBEEFu), "BEEF"},
      {"#x", Format(u"%#x", 255u), "0xff"},
      {"#X", Format(u"%#X", 255u), "0XFF"},
      {"#x of 0", Format(u"%#x", 0u), "0"},
      {"o", Format(u"%o", 8u), "10"},
      {"#o", Format(u"%#o", 8u), "010"},
      {"#o of 0", Format(u"%#o", 0u), "0"},
      {"+d", Format(u"%+d", 5), "+5"},
      {"space d", Format(u"% d", 5), " 5"},
      {"+ wins over space", Format(u"%+ d", 5), "+5"},
      {"width", Format(u"[%5d]", 42), "[   42]"},
      {"left", Format(u"[%-5d]", 42), "[42   ]"},
      {"zero pad", Format(u"[%05d]", -42), "[-0042]"},
      {"zero pad hex", Format(u"[%#06x]", 255u), "[0x00ff]"},
      {"zero ignored with left", Format(u"[%-05d]", 42), "[42   ]"},
      {"zero ignored with precision", Format(u"[%05.3d]", 7), "[  007]"},
      {"precision", Format(u"[%.4d]", 42), "[0042]"},
      {"precision 0 of 0", Format(u"[%.0d]", 0), "[]"},
      {"star width", Format(u"[%*d]", 4, 7), "[   7]"},
      {"negative star width is left", Format(u"[%*d]", -4, 7), "[7   ]"},
      {"star precision", Format(u"[%.*ws]", 3, u"abcdef"), "[abc]"},
      {"negative star precision is none", Format(u"[%.*ws]", -1, u"abc"), "[abc]"},
      {"string width", Format(u"[%6ws]", u"ab"), "[    ab]"},
      {"string left", Format(u"[%-6ws|%ws]", u"ab", u"c"), "[ab    |c]"},
      {"null string with precision", Format(u"[%.3ws]", nullText), "[(nu]"},
      {"c", Format(u"[%c]", u'Z'), "[Z]"},
      {"c width", Format(u"[%3c]", u'Z'), "[  Z]"},
      {"hh", Format(u"%hhd", 0x1FF), "-1"},
      {"hhu", Format(u"%hhu", 0x1FF), "255"},
      {"h", Format(u"%hd", 0x18000), "-32768"},
      {"hu", Format(u"%hu", 0x1FFFF), "65535"},
      {"l is 32 bits", Format(u"%lu", std::uint32_t{4000000000u}), "4000000000"},
      {"ll", Format(u"%lld", -9000000000LL), "-9000000000"},
      {"llu", Format(u"%llu", 18446744073709551615ULL), "18446744073709551615"},
      {"I64", Format(u"%I64d", -9000000000LL), "-9000000000"},
      {"I64x", Format(u"%I64x", 0x123456789ULL), "123456789"},
      {"z", Format(u"%zu", std::size_t{12345678901}), "12345678901"},
      {"mixed", Format(u"%ws=%d (%#x) %ws", u"a", 1, 16u, u"b"), "a=1 (0x10) b"},
      {"unknown conversion", Format(u"%q", 1), std::nullopt},
      {"n is refused", Format(u"%n", nullptr), std::nullopt},
      {"dangling percent", Format(u"abc%"), std::nullopt},
      {"dangling after flags", Format(u"abc%-5"), std::nullopt},
      {"float is refused", Format(u"%f", 1.0), std::nullopt},
      {"narrow hs is refused", Format(u"%hs", "narrow"), std::nullopt},
      {"bad directive after good ones", Format(u"%d %ws %y", 1, u"a"), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.actual, c.expected) << c.name;
  }
}

TEST(LogFormatTest, CutsAtTheLimitAndAlwaysTerminates) {
  // 3000 characters of output: only the first 2048 arrive, the rest of the buffer stays zero.
  char16_t buffer[kCapacity];
  std::fill(std::begin(buffer), std::end(buffer), u'#');
  const std::u16string longText(3000, u'a');
  auto format = [&](const char16_t* fmt, ...) {
    va_list arguments;
    va_start(arguments, fmt);
    const bool ok = logformat::FormatWide(buffer, kCapacity, kMax, fmt, arguments);
    va_end(arguments);
    return ok;
  };
  ASSERT_TRUE(format(u"x%wsy", longText.c_str()));
  EXPECT_EQ(std::u16string(buffer), u"x" + std::u16string(2047, u'a'));
  EXPECT_EQ(buffer[2048], u'\0');

  // A huge width neither overruns the buffer nor takes long.
  ASSERT_TRUE(format(u"%2147483647d|%d", 1, 2));
  EXPECT_EQ(std::u16string(buffer), std::u16string(2048, u' '));

  // A small buffer cuts at its own size even when the limit given is larger.
  char16_t small[4] = {u'#', u'#', u'#', u'#'};
  auto formatSmall = [&](const char16_t* fmt, ...) {
    va_list arguments;
    va_start(arguments, fmt);
    const bool ok = logformat::FormatWide(small, 4, 100, fmt, arguments);
    va_end(arguments);
    return ok;
  };
  ASSERT_TRUE(formatSmall(u"%d", 123456));
  EXPECT_EQ(std::u16string(small), u"123");
}

TEST(LogFormatTest, ExactlyTheLimitIsKept) {
  const std::u16string text(2048, u'b');
  EXPECT_EQ(Format(u"%ws", text.c_str()), std::string(2048, 'b'));
  EXPECT_EQ(Format(u"%wsc", text.c_str()), std::string(2048, 'b'));
}

}  // namespace
