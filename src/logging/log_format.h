// The logger's printf-style formatter over UTF-16: "%s", "%S" and "%ws" all take a UTF-16 text
// (a null one prints "(null)"), "%d" a 32-bit integer. Output goes into a caller's fixed buffer;
// nothing is allocated. Lengths are Windows' ("l" is 32 bits, "ll"/"I64" 64, "z" size_t).
// Refused: "%n", floating point, narrow strings ("%hs"), unknown conversions, a dangling "%".
#pragma once
#include <cstdarg>
#include <cstddef>

#include "platform/types.h"

namespace logformat {

// Formats into `buffer` (capacity characters, terminator included) and cuts the output to
// `maxLength` characters. Returns false for a format it cannot handle; the buffer is then unspecified.
bool FormatWide(char16_t* buffer, std::size_t capacity, std::size_t maxLength, const char16_t* format,
                va_list arguments);

}  // namespace logformat
