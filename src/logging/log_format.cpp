#include "logging/log_format.h"

#include <climits>
#include <cstdint>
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
  void Repeat(char16_t c, std::size_t count) {
    while (count-- > 0 && length_ < limit_) buffer_[length_++] = c;
  }
  void Terminate() { buffer_[length_] = u'\0'; }

 private:
  char16_t* buffer_;
  std::size_t limit_;
  std::size_t length_ = 0;
};

enum class Length { kNone, kChar, kShort, kInt32, kInt64, kSize };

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
  bool wide = false;  // "w" prefix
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

void WriteText(Output& out, const Directive& directive, const char16_t* text) {
  static constexpr char16_t kNull[] = u"(null)";
  if (text == nullptr) text = kNull;
  std::size_t length = 0;
  while (text[length] != u'\0' && (!directive.hasPrecision || length < directive.precision)) ++length;
  PadAround(out, directive, length, true);
  out.Append(text, length);
  PadAround(out, directive, length, false);
}

void WriteInteger(Output& out, const Directive& directive, std::uint64_t magnitude, bool negative, char16_t conversion) {
  unsigned base = 10;
  const char* digitSet = "0123456789abcdef";
  if (conversion == u'x' || conversion == u'X') base = 16;
  if (conversion == u'X') digitSet = "0123456789ABCDEF";
  if (conversion == u'o') base = 8;

  char16_t digits[32];  // 22 octal digits at most for 64 bits
  std::size_t count = 0;
  for (std::uint64_t v = magnitude; v != 0; v /= base) digits[count++] = static_cast<char16_t>(digitSet[v % base]);

  const bool isSigned = conversion == u'd' || conversion == u'i';
  char16_t sign = 0;
  if (isSigned) {
    if (negative) sign = u'-';
    else if (directive.plus) sign = u'+';
    else if (directive.space) sign = u' ';
  }
  const char16_t* prefix = u"";
  if (directive.alternate && magnitude != 0 && base == 16) prefix = conversion == u'X' ? u"0X" : u"0x";
  const std::size_t prefixLength = *prefix ? 2 : 0;

  // A precision is the minimum number of digits; precision 0 with value 0 prints no digits.
  std::size_t minDigits = directive.hasPrecision ? directive.precision : 1;
  if (directive.alternate && base == 8 && minDigits <= count) minDigits = count + 1;
  const std::size_t zeros = minDigits > count ? minDigits - count : 0;
  const std::size_t content = (sign ? 1 : 0) + prefixLength + zeros + count;

  const bool zeroPad = directive.zero && !directive.left && !directive.hasPrecision;
  const std::size_t pad = directive.width > content ? directive.width - content : 0;
  if (!directive.left && !zeroPad) out.Repeat(u' ', pad);
  if (sign) out.Put(sign);
  for (std::size_t i = 0; i < prefixLength; ++i) out.Put(prefix[i]);
  if (zeroPad) out.Repeat(u'0', pad);
  out.Repeat(u'0', zeros);
  while (count > 0) out.Put(digits[--count]);
  if (directive.left) out.Repeat(u' ', pad);
}

std::int64_t SignedArgument(Length length, va_list& arguments) {
  switch (length) {
    case Length::kChar: return static_cast<signed char>(va_arg(arguments, int));
    case Length::kShort: return static_cast<short>(va_arg(arguments, int));
    case Length::kInt64: return va_arg(arguments, long long);
    case Length::kSize: return static_cast<std::int64_t>(va_arg(arguments, std::ptrdiff_t));
    case Length::kNone:
    case Length::kInt32: break;
  }
  return va_arg(arguments, int);
}

std::uint64_t UnsignedArgument(Length length, va_list& arguments) {
  switch (length) {
    case Length::kChar: return static_cast<unsigned char>(va_arg(arguments, unsigned int));
    case Length::kShort: return static_cast<unsigned short>(va_arg(arguments, unsigned int));
    case Length::kInt64: return va_arg(arguments, unsigned long long);
    case Length::kSize: return va_arg(arguments, std::size_t);
    case Length::kNone:
    case Length::kInt32: break;
  }
  return va_arg(arguments, unsigned int);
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
      while (p[1] != u'\0' && p[1] != u'%') ++p;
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
    // Length modifiers, with Windows' sizes: "l" is 32 bits as LONG and DWORD are.
    if (p[0] == u'h' && p[1] == u'h') directive.length = Length::kChar, p += 2;
    else if (p[0] == u'h') directive.length = Length::kShort, ++p;
    else if (p[0] == u'l' && p[1] == u'l') directive.length = Length::kInt64, p += 2;
    else if (p[0] == u'l') directive.length = Length::kInt32, ++p;
    else if (p[0] == u'I' && p[1] == u'6' && p[2] == u'4') directive.length = Length::kInt64, p += 3;
    else if (p[0] == u'I' && p[1] == u'3' && p[2] == u'2') directive.length = Length::kInt32, p += 3;
    else if (p[0] == u'z' || p[0] == u'I') directive.length = Length::kSize, ++p;
    else if (p[0] == u'w') directive.wide = true, ++p;

    switch (*p) {
      case u'd':
      case u'i': {
        if (directive.wide) { ok = false; break; }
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
        if (directive.wide) { ok = false; break; }
        WriteInteger(out, directive, UnsignedArgument(directive.length, args), false, *p);
        break;
      case u'c':
      case u'C': {
        if (directive.length == Length::kInt64 || directive.length == Length::kSize) { ok = false; break; }
        const char16_t text[2] = {static_cast<char16_t>(va_arg(args, int)), u'\0'};
        // A NUL character still takes its place in the output.
        if (text[0] == u'\0') {
          PadAround(out, directive, 1, true);
          out.Put(u'\0');
          PadAround(out, directive, 1, false);
        } else {
          Directive textSpec = directive;
          textSpec.hasPrecision = false;
          WriteText(out, textSpec, text);
        }
        break;
      }
      case u's':
      case u'S':
        // Every string argument is UTF-16; a narrow one ("%hs") would be misread, so refuse it.
        if (directive.length != Length::kNone && directive.length != Length::kInt32) { ok = false; break; }
        WriteText(out, directive, va_arg(args, const char16_t*));
        break;
      case u'%':
        if (directive.wide || directive.length != Length::kNone) { ok = false; break; }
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

}  // namespace logformat
