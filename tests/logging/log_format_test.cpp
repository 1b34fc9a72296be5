#include "logging/log_format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/text.h"
#include "test_machine.h"

namespace {

constexpr std::size_t kCapacity = 2050;
constexpr std::size_t kMax = 2048;

// A formatter under test: the characters written, or -1 when it refuses the format.
using Formatter = int (*)(char16_t* buffer, std::size_t capacity, const char16_t* format, va_list arguments);

int LoggerFormatter(char16_t* buffer, std::size_t capacity, const char16_t* format, va_list arguments) {
  if (!logformat::FormatWide(buffer, capacity, kMax, format, arguments)) return -1;
  return static_cast<int>(std::char_traits<char16_t>::length(buffer));
}

// The formatted text as UTF-8, or nothing when the formatter refuses the format.
std::optional<std::string> Apply(Formatter formatter, const char16_t* format, ...) {
  char16_t buffer[kCapacity] = {};
  va_list arguments;
  va_start(arguments, format);
  const int written = formatter(buffer, kCapacity - 1, format, arguments);
  va_end(arguments);
  if (written < 0) return std::nullopt;
  return platform::ToUtf8(buffer);
}

std::optional<std::string> Format(const char16_t* format, ...) {
  char16_t buffer[kCapacity] = {};
  va_list arguments;
  va_start(arguments, format);
  const bool ok = logformat::FormatWide(buffer, kCapacity, kMax, format, arguments);
  va_end(arguments);
  if (!ok) return std::nullopt;
  return platform::ToUtf8(buffer);
}

// One directive: what Windows' runtime writes for it (nothing when it rejects the format), and
// the call, to be made with any formatter.
struct Case {
  const char* name;
  std::optional<std::string> expected;
  // The formatter travels in a struct: a va_list in a template argument loses its attributes.
  struct With {
    Formatter formatter;
  };
  std::function<std::optional<std::string>(With)> call;

  // Why the runtime is not asked for this row, when it is not: the logger refuses what the
  // runtime would run, or Wine's runtime writes otherwise than Windows'.
  const char* loggerRule = nullptr;
  const char* wineDiffers = nullptr;

  std::optional<std::string> run(Formatter formatter) const { return call(With{formatter}); }
  Case LoggerRefuses(const char* why) && {
    loggerRule = why;
    return std::move(*this);
  }
  Case WineDiffers(const char* why) && {
    wineDiffers = why;
    return std::move(*this);
  }
};

template <typename... Arguments>
Case Row(const char* name, std::optional<std::string> expected, const char16_t* format, Arguments... arguments) {
  return {name, std::move(expected), [=](Case::With with) { return Apply(with.formatter, format, arguments...); }};
}

const std::vector<Case>& Directives() {
  static const char16_t* const nullText = nullptr;
  static const char* const nullNarrow = nullptr;
  static const std::vector<Case> cases = {
      Row("plain", "Enter ParseData", u"Enter ParseData"),
      Row("percent", "100% done", u"100%% done"),
      Row("ws", "File C:\\a.txt added", u"File %ws added", u"C:\\a.txt"),
      Row("s is wide too", "[wide]", u"[%s]", u"wide"),
      Row("ls", "[wide]", u"[%ls]", u"wide"),
      Row("null ws", "[(null)]", u"[%ws]", nullText),
      Row("null s", "[(null)]", u"[%s]", nullText),
      Row("non-ASCII text", "\u00e9\u4e2d\U0001F600", u"%ws", u"\u00e9\u4e2d\U0001F600"),
      Row("d", "42", u"%d", 42),
      Row("negative d", "-42", u"%d", -42),
      Row("INT_MIN", "-2147483648", u"%d", INT32_MIN),
      Row("i", "7", u"%i", 7),
      Row("u of -1", "4294967295", u"%u", 0xFFFFFFFFu),
      Row("x", "beef", u"%x", 0xBEEFu),
      Row("X", "BEEF", u"%X", 0xBEEFu),
      Row("#x", "0xff", u"%#x", 255u),
      Row("#X", "0XFF", u"%#X", 255u),
      Row("#x of 0", "0", u"%#x", 0u),
      Row("o", "10", u"%o", 8u),
      Row("#o", "010", u"%#o", 8u),
      Row("#o of 0", "0", u"%#o", 0u),
      Row("+d", "+5", u"%+d", 5),
      Row("space d", " 5", u"% d", 5),
      Row("+ wins over space", "+5", u"%+ d", 5),
      Row("width", "[   42]", u"[%5d]", 42),
      Row("left", "[42   ]", u"[%-5d]", 42),
      Row("zero pad", "[-0042]", u"[%05d]", -42),
      Row("zero pad hex", "[0x00ff]", u"[%#06x]", 255u),
      Row("zero ignored with left", "[42   ]", u"[%-05d]", 42),
      Row("zero ignored with precision", "[  007]", u"[%05.3d]", 7)
          .WineDiffers("Wine keeps the 0 flag beside a precision; Windows drops it."),
      Row("precision", "[0042]", u"[%.4d]", 42),
      Row("precision 0 of 0", "[]", u"[%.0d]", 0),
      Row("star width", "[   7]", u"[%*d]", 4, 7),
      Row("negative star width is left", "[7   ]", u"[%*d]", -4, 7),
      Row("star precision", "[abc]", u"[%.*ws]", 3, u"abcdef"),
      Row("negative star precision is none", "[abc]", u"[%.*ws]", -1, u"abc"),
      Row("string width", "[    ab]", u"[%6ws]", u"ab"),
      Row("string left", "[ab    |c]", u"[%-6ws|%ws]", u"ab", u"c"),
      Row("null string with precision", "[(nu]", u"[%.3ws]", nullText),
      Row("c", "[Z]", u"[%c]", u'Z'),
      Row("c width", "[  Z]", u"[%3c]", u'Z'),
      Row("hh", "-1", u"%hhd", 0x1FF)
          .WineDiffers("Wine has no hh length and reads the whole int."),
      Row("hhu", "255", u"%hhu", 0x1FF)
          .WineDiffers("Wine has no hh length and reads the whole int."),
      Row("h", "-32768", u"%hd", 0x18000),
      Row("hu", "65535", u"%hu", 0x1FFFF),
      Row("l is 32 bits", "4000000000", u"%lu", std::uint32_t{4000000000u}),
      Row("ll", "-9000000000", u"%lld", -9000000000LL),
      Row("llu", "18446744073709551615", u"%llu", 18446744073709551615ULL),
      Row("I64", "-9000000000", u"%I64d", -9000000000LL),
      Row("I64x", "123456789", u"%I64x", 0x123456789ULL),
      Row("z", "12345678901", u"%zu", std::size_t{12345678901}),
      Row("mixed", "a=1 (0x10) b", u"%ws=%d (%#x) %ws", u"a", 1, 16u, u"b"),
      // Narrow texts and characters in a wide format.
      Row("S is narrow", "[narrow]", u"[%S]", "narrow"),
      Row("hs", "[narrow]", u"[%hs]", "narrow"),
      Row("hS", "[narrow]", u"[%hS]", "narrow"),
      Row("lS and wS are wide", "[a|b]", u"[%lS|%wS]", u"a", u"b"),
      Row("narrow bytes are C-locale characters", "[\u00e9]", u"[%S]", "\xe9"),
      Row("null S", "[(null)]", u"[%S]", nullNarrow),
      Row("narrow width and precision", "[  nar]", u"[%5.3hs]", "narrow"),
      Row("C is narrow", "[Z]", u"[%C]", 'Z'),
      Row("hc", "[Z]", u"[%hc]", 'Z'),
      Row("lc and wc", "[\u00e9\u4e2d]", u"[%lc%wc]", u'\u00e9', u'\u4e2d'),
      Row("c left", "[Z  ]", u"[%-3c]", u'Z'),
      // Lengths.
      Row("I32", "-5", u"%I32d", -5),
      Row("I32u", "4294967295", u"%I32u", 0xFFFFFFFFu),
      Row("j", "-9000000000", u"%jd", std::intmax_t{-9000000000LL}),
      Row("t", "-3", u"%td", std::ptrdiff_t{-3}),
      Row("I", "12345678901", u"%Iu", std::size_t{12345678901}),
      Row("zd", "-7", u"%zd", std::ptrdiff_t{-7}),
      Row("I64X", "FFFFFFFFFFFFFFFF", u"%I64X", ~0ULL),
      Row("llo", "1777777777777777777777", u"%llo", ~0ULL),
      // Pointers: sixteen capital hexadecimal digits on x64.
      Row("p", "000000000012ABCD", u"%p", reinterpret_cast<const void*>(std::uintptr_t{0x12ABCD})),
      Row("null p", "0000000000000000", u"%p", static_cast<const void*>(nullptr)),
      Row("p width", "[  00000000000000FF]", u"[%18p]", reinterpret_cast<const void*>(std::uintptr_t{0xFF})),
      Row("p left", "[00000000000000FF  ]", u"[%-18p]", reinterpret_cast<const void*>(std::uintptr_t{0xFF})),
      // Floating point.
      Row("f", "3.141593", u"%f", 3.14159265),
      Row("negative f", "-2.500000", u"%f", -2.5),
      Row("F", "1.500000", u"%F", 1.5),
      Row("f precision", "3.14", u"%.2f", 3.14159),
      Row("f precision 0 rounds half to even", "2|4", u"%.0f|%.0f", 2.5, 3.5)
          .WineDiffers("Wine rounds halves away from zero; Windows rounds the exact value to even."),
      Row("#f precision 0 keeps the point", "3.", u"%#.0f", 3.0),
      Row("f width and zeros", "[-003.50]", u"[%07.2f]", -3.5),
      Row("f left", "[1.5   ]", u"[%-6.1f]", 1.5),
      Row("+f and space f", "+1.0| 1.0", u"%+.1f|% .1f", 1.0, 1.0),
      Row("large f", "1000000000000000019884624838656.000000", u"%f", 1e30),
      Row("lf is f", "0.250000", u"%lf", 0.25),
      Row("e", "1.234560e+02", u"%e", 123.456),
      Row("E", "1.234560E-05", u"%E", 0.0000123456),
      Row("e of 0", "0.000000e+00", u"%e", 0.0),
      Row("e three-digit exponent", "1.0e+100", u"%.1e", 1e100),
      Row("e precision 0", "2e+00", u"%.0e", 1.5),
      Row("#e", "2.e+00", u"%#.0e", 1.5),
      Row("g", "123.456", u"%g", 123.456),
      Row("g small", "1e-05", u"%g", 0.00001),
      Row("g large", "1e+06", u"%g", 1000000.0),
      Row("g below the limit", "100000", u"%g", 100000.0),
      Row("G", "1.5E-10", u"%G", 1.5e-10),
      Row("g precision", "3.1", u"%.2g", 3.14159),
      Row("#g keeps zeros", "1.00000", u"%#g", 1.0),
      Row("g of 0", "0", u"%g", 0.0),
      Row("negative zero", "-0.000000", u"%f", -0.0),
      Row("a", "0x1.0000000000000p+0", u"%a", 1.0),
      Row("A", "0X1.8000000000000P+1", u"%A", 3.0),
      Row("a precision", "0x1.8p-1", u"%.1a", 0.75),
      Row("a negative", "-0x1.0000000000000p-2", u"%a", -0.25),
      Row("a of 0", "0x0.0000000000000p+0", u"%a", 0.0),
      Row("inf", "inf|-inf|INF", u"%f|%f|%F", HUGE_VAL, -HUGE_VAL, HUGE_VAL),
      Row("inf width", "[  inf]", u"[%5f]", HUGE_VAL),
      Row("nan", "nan", u"%f", std::numeric_limits<double>::quiet_NaN()),
      Row("star width and precision", "[   3.14]", u"[%*.*f]", 7, 2, 3.14159),
      // Rejected.
      Row("Z is refused", std::nullopt, u"%Z", nullText)
          .LoggerRefuses("counted strings (ANSI_STRING) are not this logger's arguments."),
      Row("long double is refused", std::nullopt, u"%Lf", 1.0)
          .LoggerRefuses("a long double is a double only for MSVC."),
      Row("w with an integer is refused", std::nullopt, u"%wd", 1)
          .LoggerRefuses("w marks wide text, never an integer."),
      Row("unknown conversion", std::nullopt, u"%q", 1)
          .WineDiffers("Wine writes an unknown conversion letter; Windows rejects the format."),
      Row("n is refused", std::nullopt, u"%n", nullptr),
      Row("dangling percent", std::nullopt, u"abc%")
          .WineDiffers("Wine stops at a dangling %; Windows rejects the format."),
      Row("dangling after flags", std::nullopt, u"abc%-5")
          .WineDiffers("Wine stops at a dangling %; Windows rejects the format."),
      Row("bad directive after good ones", std::nullopt, u"%d %ws %y", 1, u"a")
          .WineDiffers("Wine writes an unknown conversion letter; Windows rejects the format."),
  };
  return cases;
}

// The table holds what Windows' _vsnwprintf writes: the logger's formatter writes the same.
TEST(LogFormatTest, ConvertsEachDirectiveAsWindowsDoes) {
  for (const auto& c : Directives()) {
    EXPECT_EQ(c.run(LoggerFormatter), c.expected) << c.name;
  }
}

// Where the machine has Windows' C runtime, the table is checked against it: each row as the
// runtime's own _vsnwprintf writes it, but for the rows the logger refuses on purpose and, under
// Wine, the rows where Wine's runtime is known to write otherwise than Windows'.
TEST(LogFormatTest, TheTableIsWhatTheRuntimeWrites) {
  const Formatter runtime = ovx::testing::RuntimeWideFormatter();
  if (runtime == nullptr) GTEST_SKIP() << "no Windows C runtime on this machine";
  const bool wine = ovx::testing::RuntimeIsWine();
  for (const auto& c : Directives()) {
    if (c.loggerRule != nullptr || (wine && c.wineDiffers != nullptr)) continue;
    EXPECT_EQ(c.run(runtime), c.expected) << c.name;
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

// Console lines: what Windows' wide print functions write to a narrow standard output in the
// runtime's "C" locale, the inverse of how the formatter reads a narrow text.
TEST(ConsoleTextTest, KeepsCharactersUpTo255AndMarksTheRest) {
  struct ConsoleCase {
    const char* name;
    std::u16string text;
    std::string bytes;
  };
  const ConsoleCase cases[] = {
      {"ASCII", u"Hardening", "Hardening"},
      {"Latin-1 as its own byte", u"caf\u00e9", "caf\xe9"},
      {"beyond 255", u"a\u4e2db", "a?b"},
      {"each half of a surrogate pair", u"\U0001F600", "??"},
      {"a NUL stays", std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    std::string bytes(c.text.size(), '#');
    logformat::ToConsoleBytes(c.text.data(), c.text.size(), bytes.data());
    EXPECT_EQ(bytes, c.bytes) << c.name;
  }
}

TEST(ConsoleTextTest, PrintWideFormatsAndConverts) {
  ::testing::internal::CaptureStdout();
  logformat::PrintWide(u"**** Running %ws Thread ****\n", u"H\u00e4rtung\u4e2d");
  logformat::PrintWide(u"WindowsDriver::%ws(code:%d) for %ws\n", u"Text", 5, u"OVXDriverAccess::HARDEN_FILES");
  logformat::PrintWide(u"refused %q\n", 1);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "**** Running H\xe4rtung? Thread ****\nWindowsDriver::Text(code:5) for OVXDriverAccess::HARDEN_FILES\n");
}

}  // namespace
