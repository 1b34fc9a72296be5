#include "logging/log_format.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <optional>
#include <string>

namespace logformat {
namespace {

// Output into the caller's buffer; characters past the limit are dropped, never stored.
class Output {
 public:
  Output(char16_t* buffer, std::size_t limit) : buffer_(buffer), limit_(limit) {}

  void Put(char16_t c) {
    if (length_ < limit_) buffer_[length_++] = c;
  }
  // As many of the characters as fit, in one copy.
  void Append(const char16_t* text, std::size_t count) {
    const std::size_t room = limit_ - length_;
    if (count > room) count = room;
    std::char_traits<char16_t>::copy(buffer_ + length_, text, count);
    length_ += count;
  }
  // Bytes as the characters of the same codes (0 to 255), as many as fit.
  void AppendBytes(const char* text, std::size_t count) {
    const std::size_t room = limit_ - length_;
    if (count > room) count = room;
    char16_t* to = buffer_ + length_;
    for (std::size_t i = 0; i < count; ++i) to[i] = static_cast<char16_t>(static_cast<unsigned char>(text[i]));
    length_ += count;
  }
  void Repeat(char16_t c, std::size_t count) {
    const std::size_t room = limit_ - length_;
    if (count > room) count = room;
    std::char_traits<char16_t>::assign(buffer_ + length_, count, c);
    length_ += count;
  }
  std::size_t Room() const { return limit_ - length_; }
  void Terminate() { buffer_[length_] = u'\0'; }

 private:
  char16_t* buffer_;
  std::size_t limit_;
  std::size_t length_ = 0;
};

// Characters before the first NUL, looking at no more than `most`. Four to a step: the loop's
// own upkeep is paid once per four characters, and nothing past the NUL is ever read.
template <typename Char>
std::size_t TextLength(const Char* text, std::size_t most) {
  std::size_t n = 0;
  for (; most - n >= 4; n += 4) {
    if (text[n] == Char{0}) return n;
    if (text[n + 1] == Char{0}) return n + 1;
    if (text[n + 2] == Char{0}) return n + 2;
    if (text[n + 3] == Char{0}) return n + 3;
  }
  while (n < most && text[n] != Char{0}) ++n;
  return n;
}

bool EndsRun(char16_t c) { return c == u'%' || c == u'\0'; }

// The plain text from `p` up to the next directive or the end of the format, four to a step.
const char16_t* EndOfRun(const char16_t* p) {
  for (;; p += 4) {
    if (EndsRun(p[0])) return p;
    if (EndsRun(p[1])) return p + 1;
    if (EndsRun(p[2])) return p + 2;
    if (EndsRun(p[3])) return p + 3;
  }
}

// Length modifiers, with Windows' sizes: "l" is 32 bits as LONG and DWORD are, "w" marks wide
// text, "L" is a long double (on Windows the same as a double).
enum class Length { kNone, kChar, kShort, kLong, kInt32, kInt64, kSize, kWide, kLongDouble };

struct Directive {
  bool left = false;
  bool plus = false;
  bool space = false;
  bool alternate = false;
  bool zero = false;
  std::size_t width = 0;
  bool hasPrecision = false;
  std::size_t precision = 0;
  Length length = Length::kNone;
};

bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// Decimal digits of a width or precision; values beyond INT_MAX are held at INT_MAX.
std::size_t ReadNumber(const char16_t*& p) {
  std::size_t value = 0;
  while (IsDigit(*p)) {
    if (value < static_cast<std::size_t>(INT_MAX)) value = value * 10 + static_cast<std::size_t>(*p - u'0');
    ++p;
  }
  return value > static_cast<std::size_t>(INT_MAX) ? static_cast<std::size_t>(INT_MAX) : value;
}

void PadAround(Output& out, const Directive& directive, std::size_t contentLength, bool before) {
  if (directive.width <= contentLength) return;
  if (before != directive.left) out.Repeat(directive.zero && !directive.left ? u'0' : u' ', directive.width - contentLength);
}

// A wide text, or a narrow one read as the runtime's default "C" locale reads it: each byte is
// the character of the same code (0 to 255).
template <typename Char>
void WriteText(Output& out, const Directive& directive, const Char* text) {
  static constexpr Char kNull[] = {'(', 'n', 'u', 'l', 'l', ')', '\0'};
  if (text == nullptr) text = kNull;
  std::size_t most = directive.hasPrecision ? directive.precision : static_cast<std::size_t>(-1);
  // Without a width nothing follows the text, so what would not fit is never looked at.
  if (directive.width == 0) most = std::min(most, out.Room());
  const std::size_t length = TextLength(text, most);
  PadAround(out, directive, length, true);
  if constexpr (sizeof(Char) == sizeof(char16_t)) {
    out.Append(text, length);
  } else {
    out.AppendBytes(text, length);
  }
  PadAround(out, directive, length, false);
}

void WriteCharacter(Output& out, const Directive& directive, char16_t c) {
  // Precision plays no part, and a NUL character still takes its place in the output.
  PadAround(out, directive, 1, true);
  out.Put(c);
  PadAround(out, directive, 1, false);
}

// Sign, prefix, zero padding and digits in the order printf puts them, within the width.
void WriteNumber(Output& out, const Directive& directive, char16_t sign, const char* prefix, std::size_t zeros,
                 const char16_t* digits, std::size_t digitCount, bool zeroPad) {
  const std::size_t prefixLength = std::char_traits<char>::length(prefix);
  const std::size_t content = (sign ? 1 : 0) + prefixLength + zeros + digitCount;
  const std::size_t pad = directive.width > content ? directive.width - content : 0;
  if (!directive.left && !zeroPad) out.Repeat(u' ', pad);
  if (sign) out.Put(sign);
  out.AppendBytes(prefix, prefixLength);
  if (!directive.left && zeroPad) out.Repeat(u'0', pad);
  out.Repeat(u'0', zeros);
  out.Append(digits, digitCount);
  if (directive.left) out.Repeat(u' ', pad);
}

char16_t SignOf(const Directive& directive, bool negative) {
  if (negative) return u'-';
  if (directive.plus) return u'+';
  if (directive.space) return u' ';
  return 0;
}

// The digits of `value` in a constant base (so that the divisions become multiplications),
// written backwards to end at `end`; returns where they start. Zero has no digits.
template <unsigned Base>
char16_t* DigitsBefore(char16_t* end, std::uint64_t value, const char* digitSet) {
  for (; value != 0; value /= Base) *--end = static_cast<char16_t>(digitSet[value % Base]);
  return end;
}

void WriteInteger(Output& out, const Directive& directive, std::uint64_t magnitude, bool negative, char16_t conversion) {
  const char* digitSet = conversion == u'X' ? "0123456789ABCDEF" : "0123456789abcdef";
  char16_t text[24];  // 22 octal digits at most for 64 bits
  char16_t* const end = std::end(text);
  const char16_t* digits;
  unsigned base = 10;
  if (conversion == u'x' || conversion == u'X') {
    base = 16;
    digits = DigitsBefore<16>(end, magnitude, digitSet);
  } else if (conversion == u'o') {
    base = 8;
    digits = DigitsBefore<8>(end, magnitude, digitSet);
  } else {
    digits = DigitsBefore<10>(end, magnitude, digitSet);
  }
  const std::size_t count = static_cast<std::size_t>(end - digits);

  const bool isSigned = conversion == u'd' || conversion == u'i';
  const char16_t sign = isSigned ? SignOf(directive, negative) : 0;
  const char* prefix = "";
  if (directive.alternate && magnitude != 0 && base == 16) prefix = conversion == u'X' ? "0X" : "0x";

  // A precision is the minimum number of digits; precision 0 with value 0 prints no digits.
  std::size_t minDigits = directive.hasPrecision ? directive.precision : 1;
  if (directive.alternate && base == 8 && minDigits <= count) minDigits = count + 1;
  const std::size_t zeros = minDigits > count ? minDigits - count : 0;
  WriteNumber(out, directive, sign, prefix, zeros, digits, count, directive.zero && !directive.hasPrecision);
}

// Digits a double can need: its exact decimal expansion has at most 1074 fractional digits and
// 309 integral ones; a longer precision only adds zeros, which are written without being made.
constexpr std::size_t kMaxFloatPrecision = 1100;

// The body of a floating-point conversion (no sign), in `text`; returns its length and the
// trailing zeros a precision beyond kMaxFloatPrecision adds.
struct FloatBody {
  std::size_t length = 0;
  std::size_t extraZeros = 0;
  std::size_t extraZerosAt = 0;  // where in the body the extra zeros go (before an exponent)
};

std::size_t ToChars(char* first, char* last, double value, std::chars_format style, std::size_t precision) {
  const auto result = std::to_chars(first, last, value, style, static_cast<int>(precision));
  return result.ec == std::errc() ? static_cast<std::size_t>(result.ptr - first) : 0;
}

// Places a decimal point before the exponent (or at the end) when a "#" asks for one and there is none.
std::size_t ForcePoint(char* text, std::size_t length, char exponentMark) {
  if (std::char_traits<char>::find(text, length, '.') != nullptr) return length;
  const char* mark = std::char_traits<char>::find(text, length, exponentMark);
  const std::size_t at = mark != nullptr ? static_cast<std::size_t>(mark - text) : length;
  std::char_traits<char>::move(text + at + 1, text + at, length - at);
  text[at] = '.';
  return length + 1;
}

// "%g": the shorter of fixed and scientific by C's rule, trailing zeros dropped unless "#".
std::size_t GeneralBody(char* text, std::size_t capacity, double magnitude, std::size_t precision, bool alternate,
                        std::size_t& extraZeros) {
  if (precision == 0) precision = 1;
  const std::size_t made = std::min(precision, kMaxFloatPrecision);
  std::size_t length = ToChars(text, text + capacity, magnitude, std::chars_format::scientific, made - 1);
  // to_chars writes no terminator: the exponent is read within the text it wrote.
  const char* mark = std::char_traits<char>::find(text, length, 'e');
  int exponent = 0;
  if (mark != nullptr) {
    const char* digits = mark + 1;
    if (*digits == '+') ++digits;
    std::from_chars(digits, text + length, exponent);
  }
  if (exponent >= -4 && static_cast<long long>(precision) > exponent) {
    const std::size_t decimals = precision - 1 - static_cast<std::size_t>(exponent);
    const std::size_t madeDecimals = std::min(decimals, kMaxFloatPrecision);
    length = ToChars(text, text + capacity, magnitude, std::chars_format::fixed, madeDecimals);
    extraZeros = alternate ? decimals - madeDecimals : 0;
  } else {
    extraZeros = alternate ? precision - made : 0;
  }
  if (alternate) return ForcePoint(text, length, 'e');
  // Without "#", trailing zeros of the fraction go, and the point with them.
  const char* exponentMark = std::char_traits<char>::find(text, length, 'e');
  const std::size_t end = exponentMark != nullptr ? static_cast<std::size_t>(exponentMark - text) : length;
  if (std::char_traits<char>::find(text, end, '.') == nullptr) return length;
  std::size_t cut = end;
  while (text[cut - 1] == '0') --cut;
  if (text[cut - 1] == '.') --cut;
  std::char_traits<char>::move(text + cut, text + end, length - end);
  return length - (end - cut);
}

void WriteFloat(Output& out, const Directive& directive, double value, char16_t conversion) {
  const bool upper = conversion == u'F' || conversion == u'E' || conversion == u'G' || conversion == u'A';
  const char16_t lower = upper ? static_cast<char16_t>(conversion - u'A' + u'a') : conversion;
  const bool negative = std::signbit(value);
  const double magnitude = std::fabs(value);

  char text[kMaxFloatPrecision + 400];
  std::size_t length = 0;
  std::size_t extraZeros = 0;
  const char* prefix = "";
  bool zeroPad = directive.zero && !directive.left;
  char16_t sign = SignOf(directive, negative);
  if (std::isinf(magnitude) || std::isnan(magnitude)) {
    // The runtime's texts: "inf", "nan", and "nan(ind)" for the indefinite NaN that invalid
    // arithmetic makes (its sign bit set).
    const char* word = std::isinf(magnitude) ? "inf" : (negative ? "nan(ind)" : "nan");
    length = std::char_traits<char>::length(word);
    std::char_traits<char>::copy(text, word, length);
    zeroPad = false;
  } else if (lower == u'a') {
    // Windows writes every hexadecimal digit of the fraction unless a precision is given.
    const std::size_t precision = directive.hasPrecision ? directive.precision : 13;
    const std::size_t made = std::min(precision, kMaxFloatPrecision);
    length = ToChars(text, text + sizeof(text), magnitude, std::chars_format::hex, made);
    extraZeros = precision - made;
    if (directive.alternate) length = ForcePoint(text, length, 'p');
    prefix = "0x";
  } else {
    const std::size_t precision = directive.hasPrecision ? directive.precision : 6;
    if (lower == u'g') {
      length = GeneralBody(text, sizeof(text), magnitude, precision, directive.alternate, extraZeros);
    } else {
      const std::size_t made = std::min(precision, kMaxFloatPrecision);
      length = ToChars(text, text + sizeof(text), magnitude,
                       lower == u'e' ? std::chars_format::scientific : std::chars_format::fixed, made);
      extraZeros = precision - made;
      if (directive.alternate) length = ForcePoint(text, length, 'e');
    }
  }
  if (upper) {
    for (std::size_t i = 0; i < length; ++i) text[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[i])));
    if (*prefix) prefix = "0X";
  }

  // Zeros beyond the digits that were made go before the exponent.
  std::size_t mantissaEnd = length;
  for (std::size_t i = 0; i < length; ++i) {
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
    if ((lower == u'a' && c == 'p') || (lower != u'a' && c == 'e')) mantissaEnd = i;
  }
  const std::size_t content = (sign ? 1 : 0) + std::char_traits<char>::length(prefix) + length + extraZeros;
  const std::size_t pad = directive.width > content ? directive.width - content : 0;
  if (!directive.left && !zeroPad) out.Repeat(u' ', pad);
  if (sign) out.Put(sign);
  for (const char* p = prefix; *p; ++p) out.Put(static_cast<char16_t>(*p));
  if (!directive.left && zeroPad) out.Repeat(u'0', pad);
  for (std::size_t i = 0; i < mantissaEnd; ++i) out.Put(static_cast<char16_t>(text[i]));
  out.Repeat(u'0', extraZeros);
  for (std::size_t i = mantissaEnd; i < length; ++i) out.Put(static_cast<char16_t>(text[i]));
  if (directive.left) out.Repeat(u' ', pad);
}

std::int64_t SignedArgument(Length length, va_list& arguments) {
  switch (length) {
    case Length::kChar: return static_cast<signed char>(va_arg(arguments, int));
    case Length::kShort: return static_cast<short>(va_arg(arguments, int));
    case Length::kInt64: return va_arg(arguments, long long);
    case Length::kSize: return static_cast<std::int64_t>(va_arg(arguments, std::ptrdiff_t));
    default: break;
  }
  return va_arg(arguments, int);
}

std::uint64_t UnsignedArgument(Length length, va_list& arguments) {
  switch (length) {
    case Length::kChar: return static_cast<unsigned char>(va_arg(arguments, unsigned int));
    case Length::kShort: return static_cast<unsigned short>(va_arg(arguments, unsigned int));
    case Length::kInt64: return va_arg(arguments, unsigned long long);
    case Length::kSize: return va_arg(arguments, std::size_t);
    default: break;
  }
  return va_arg(arguments, unsigned int);
}

bool IsIntegerLength(Length length) { return length != Length::kWide && length != Length::kLongDouble; }

// In a wide format "%s" and "%c" are wide and "%S" and "%C" narrow; "h" makes either narrow and
// "l" or "w" wide. Other lengths are refused.
std::optional<bool> IsNarrowText(Length length, bool capital) {
  switch (length) {
    case Length::kNone: return capital;
    case Length::kShort: return true;
    case Length::kLong:
    case Length::kWide: return false;
    default: return std::nullopt;
  }
}

}  // namespace

bool FormatWide(char16_t* buffer, std::size_t capacity, std::size_t maxLength, const char16_t* format,
                va_list arguments) {
  if (buffer == nullptr || capacity == 0) return false;
  if (maxLength > capacity - 1) maxLength = capacity - 1;
  Output out(buffer, maxLength);
  out.Terminate();
  if (format == nullptr) return false;

  // va_copy so that the reads below work the same whether va_list is an array type or not.
  va_list args;
  va_copy(args, arguments);
  bool ok = true;
  for (const char16_t* p = format; *p != u'\0' && ok; ++p) {
    if (*p != u'%') {
      // The text up to the next directive, in one copy.
      const char16_t* run = p;
      p = EndOfRun(p + 1) - 1;
      out.Append(run, static_cast<std::size_t>(p - run) + 1);
      continue;
    }
    ++p;
    Directive directive;
    for (;; ++p) {
      if (*p == u'-') directive.left = true;
      else if (*p == u'+') directive.plus = true;
      else if (*p == u' ') directive.space = true;
      else if (*p == u'#') directive.alternate = true;
      else if (*p == u'0') directive.zero = true;
      else break;
    }
    if (*p == u'*') {
      const int width = va_arg(args, int);
      if (width < 0) {
        directive.left = true;
        directive.width = width == INT_MIN ? static_cast<std::size_t>(INT_MAX) : static_cast<std::size_t>(-width);
      } else {
        directive.width = static_cast<std::size_t>(width);
      }
      ++p;
    } else {
      directive.width = ReadNumber(p);
    }
    if (*p == u'.') {
      ++p;
      directive.hasPrecision = true;
      if (*p == u'*') {
        const int precision = va_arg(args, int);
        // A negative precision counts as none.
        directive.hasPrecision = precision >= 0;
        directive.precision = precision >= 0 ? static_cast<std::size_t>(precision) : 0;
        ++p;
      } else {
        directive.precision = ReadNumber(p);
      }
    }
    if (p[0] == u'h' && p[1] == u'h') directive.length = Length::kChar, p += 2;
    else if (p[0] == u'h') directive.length = Length::kShort, ++p;
    else if (p[0] == u'l' && p[1] == u'l') directive.length = Length::kInt64, p += 2;
    else if (p[0] == u'l') directive.length = Length::kLong, ++p;
    else if (p[0] == u'I' && p[1] == u'6' && p[2] == u'4') directive.length = Length::kInt64, p += 3;
    else if (p[0] == u'I' && p[1] == u'3' && p[2] == u'2') directive.length = Length::kInt32, p += 3;
    else if (p[0] == u'j') directive.length = Length::kInt64, ++p;
    else if (p[0] == u'z' || p[0] == u't' || p[0] == u'I') directive.length = Length::kSize, ++p;
    else if (p[0] == u'w') directive.length = Length::kWide, ++p;
    else if (p[0] == u'L') directive.length = Length::kLongDouble, ++p;

    switch (*p) {
      case u'd':
      case u'i': {
        if (!IsIntegerLength(directive.length)) { ok = false; break; }
        const std::int64_t value = SignedArgument(directive.length, args);
        const std::uint64_t magnitude =
            value < 0 ? static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
        WriteInteger(out, directive, magnitude, value < 0, *p);
        break;
      }
      case u'u':
      case u'x':
      case u'X':
      case u'o':
        if (!IsIntegerLength(directive.length)) { ok = false; break; }
        WriteInteger(out, directive, UnsignedArgument(directive.length, args), false, *p);
        break;
      case u'p': {
        // As Windows writes a pointer on x64: all sixteen hexadecimal digits, in capitals.
        if (directive.length != Length::kNone) { ok = false; break; }
        Directive pointer = directive;
        pointer.hasPrecision = true;
        pointer.precision = 2 * sizeof(void*);
        WriteInteger(out, pointer, reinterpret_cast<std::uintptr_t>(va_arg(args, const void*)), false, u'X');
        break;
      }
      case u'f':
      case u'F':
      case u'e':
      case u'E':
      case u'g':
      case u'G':
      case u'a':
      case u'A':
        // A long double ("L") is a double on Windows but not for every compiler of this code: refused.
        if (directive.length != Length::kNone && directive.length != Length::kLong) { ok = false; break; }
        WriteFloat(out, directive, va_arg(args, double), *p);
        break;
      case u'c':
      case u'C': {
        const auto narrow = IsNarrowText(directive.length, *p == u'C');
        if (!narrow) { ok = false; break; }
        const int value = va_arg(args, int);
        WriteCharacter(out, directive,
                       *narrow ? static_cast<char16_t>(static_cast<unsigned char>(value)) : static_cast<char16_t>(value));
        break;
      }
      case u's':
      case u'S': {
        const auto narrow = IsNarrowText(directive.length, *p == u'S');
        if (!narrow) { ok = false; break; }
        if (*narrow) WriteText(out, directive, va_arg(args, const char*));
        else WriteText(out, directive, va_arg(args, const char16_t*));
        break;
      }
      case u'%':
        if (directive.length != Length::kNone) { ok = false; break; }
        out.Put(u'%');
        break;
      default:  // "%n", an unknown conversion, or a "%" at the end of the format
        ok = false;
        break;
    }
    if (*p == u'\0') break;
  }
  va_end(args);
  out.Terminate();
  return ok;
}

void ToConsoleBytes(const char16_t* text, std::size_t length, char* out) {
  for (std::size_t i = 0; i < length; ++i) out[i] = text[i] <= 0xFF ? static_cast<char>(text[i]) : '?';
}

void PrintWide(const char16_t* format, ...) {
  constexpr std::size_t kCapacity = 2050;
  char16_t line[kCapacity] = {};
  va_list arguments;
  va_start(arguments, format);
  const bool ok = FormatWide(line, kCapacity, kCapacity - 2, format, arguments);
  va_end(arguments);
  if (!ok) return;
  const std::size_t length = std::char_traits<char16_t>::length(line);
  char bytes[kCapacity];
  ToConsoleBytes(line, length, bytes);
  std::fwrite(bytes, 1, length, stdout);
  std::fflush(stdout);
}

}  // namespace logformat
