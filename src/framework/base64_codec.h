// The Base64 block of the record's archive form: written a line at a time, read as the
// serialization library's load_binary reads it, with a vector path for whole blocks where the
// processor has one and a scalar path for everything else. Both paths make the same bytes and
// accept the same input.
#pragma once
#include <cstddef>
#include <cstdint>
#include <iosfwd>

// Where the decoded bytes go: Room(n) gives space for up to n more bytes, Took(n) says how
// many of them were written. Asked once per piece of input, not per byte.
class Base64Sink {
 public:
  virtual std::uint8_t* Room(std::size_t count) = 0;
  virtual void Took(std::size_t count) = 0;

 protected:
  ~Base64Sink() = default;
};

// Which code does the whole blocks. Best is the vector unit where the processor has one;
// the other two exist so that the paths can be held against each other.
enum class Base64Unit { Best, Scalar, Vector };

// True when this processor can run the vector path.
bool HasVectorBase64();

// Writes `length` bytes as Base64 with a line break after every 72 characters when more
// follow, and the "=" padding directly after the last character. Nothing before or after.
void WriteBase64(std::ostream& os, const std::uint8_t* bytes, std::uint32_t length,
                 Base64Unit unit = Base64Unit::Best);

// Decodes `length` bytes of Base64 into `out`. Reads exactly the characters the library's
// load_binary reads: the white space before each Base64 character it still needs, and those
// characters ("=" reads as a zero value). False when a character outside Base64, or the end of
// the input, comes first; the bytes decoded until then have been handed to `out`.
bool ReadBase64(std::istream& is, std::uint32_t length, Base64Sink& out, Base64Unit unit = Base64Unit::Best);
