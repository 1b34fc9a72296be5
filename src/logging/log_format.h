// The logger's printf-style formatter over UTF-16, writing what Windows' C runtime writes for a
// wide format (_vsnwprintf, with its legacy wide specifiers): "%s", "%ls" and "%ws" take a UTF-16
// text, "%S" and "%hs" a narrow one (each byte one character, as the runtime's "C" locale reads
// it); "%c" a UTF-16 character, "%C" a narrow one; a null text prints "(null)". Lengths are
// Windows' ("l" is 32 bits, "ll", "I64" and "j" 64, "z", "t" and "I" size_t); "%p" is sixteen
// capital hexadecimal digits; "%a" gives every hexadecimal digit of a double unless a precision is
// given; exponents have at least two digits. Output goes into a caller's fixed buffer; nothing is
// allocated. Refused, as the runtime refuses them or as the logger will not run them: "%n",
// "%Z", a long double ("L"), unknown conversions, lengths that do not fit the conversion, a
// dangling "%".
#pragma once
#include <cstdarg>
#include <cstddef>

#include "platform/types.h"

namespace logformat {

// Formats into `buffer` (capacity characters, terminator included) and cuts the output to
// `maxLength` characters. Returns false for a format it cannot handle; the buffer is then unspecified.
bool FormatWide(char16_t* buffer, std::size_t capacity, std::size_t maxLength, const char16_t* format,
                va_list arguments);

// Console text as Windows' wide print functions write it to a narrow standard output in the
// runtime's default "C" locale: each character up to 255 becomes the byte of that code and any
// other "?" (each half of a surrogate pair on its own). Writes `length` bytes to `out`.
void ToConsoleBytes(const char16_t* text, std::size_t length, char* out);

// Formats as FormatWide and writes the result to standard output as ToConsoleBytes converts it,
// then flushes: the console lines of the run loop and the driver access. A format that
// FormatWide refuses prints nothing.
void PrintWide(const char16_t* format, ...);

}  // namespace logformat
