// The archive headers come ahead of the export below: it instantiates the pointer
// serializers for the archives declared before it.
#include <boost/archive/text_iarchive.hpp>
#include <boost/archive/text_oarchive.hpp>

#include "framework/event_archive.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <istream>
#include <limits>
#include <memory>
#include <ostream>
#include <type_traits>
#include <vector>

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#endif

#include <boost/archive/archive_exception.hpp>
#include <boost/serialization/extended_type_info.hpp>
#include <boost/serialization/level.hpp>

BOOST_CLASS_EXPORT_IMPLEMENT(EventData)

namespace {

using boost::archive::archive_exception;

// Strings and payloads are read in pieces of this size, so what the loader holds grows
// with the bytes actually present, never with a length the input merely claims.
constexpr std::size_t kChunkBytes = 4096;  // even: a piece holds whole code units

// The tokens below are primitives of the archive: the archive hands them to the stream
// with operator<< / operator>> after its usual separator, which is the only way to put raw
// bytes into a text archive and take them out again.

// A wide string token: length in code units, one space, the units as little-endian pairs.
struct WideTextOut {
  const WString* text;
};
struct WideTextIn {
  WString* text;
};

// Asks the input whether it still holds `needed` characters, reading nothing. `known`
// stays false for a stream that cannot tell its size (a pipe).
struct InputRoom {
  std::uint64_t needed = 0;
  bool known = false;
  bool enough = false;
};

// The payload's Base64 block, decoded into `fixed` (which holds `length` bytes) or, for input
// whose size is unknown, into `grown`, which grows as the text arrives.
struct PayloadBlockIn {
  std::uint32_t length = 0;
  std::uint8_t* fixed = nullptr;
  std::vector<std::uint8_t>* grown = nullptr;
};

// UTF-16 units lie in memory as the little-endian byte pairs of the form.
static_assert(std::endian::native == std::endian::little, "wide text is copied as it lies in memory");

std::ostream& operator<<(std::ostream& os, const WideTextOut& token) {
  const WString& text = *token.text;
  os << static_cast<std::uint64_t>(text.size()) << ' ';
  return os.write(reinterpret_cast<const char*>(text.data()),
                  static_cast<std::streamsize>(text.size() * sizeof(char16_t)));
}

std::istream& operator>>(std::istream& is, WideTextIn& token) {
  std::uint64_t units = 0;
  if (!(is >> units)) return is;
  if (units > std::numeric_limits<std::uint64_t>::max() / 2) {
    is.setstate(std::ios::failbit);
    return is;
  }
  if (is.get() == std::istream::traits_type::eof()) return is;  // the separator
  WString text;
  std::array<char, kChunkBytes> chunk;  // written before it is read
  for (std::uint64_t left = units * 2; left > 0;) {
    const auto want = static_cast<std::streamsize>(std::min<std::uint64_t>(left, chunk.size()));
    if (!is.read(chunk.data(), want)) return is;
    const std::size_t had = text.size();
    text.resize(had + static_cast<std::size_t>(want) / 2);
    std::memcpy(text.data() + had, chunk.data(), static_cast<std::size_t>(want));
    left -= static_cast<std::uint64_t>(want);
  }
  if (auto nul = text.find(u'\0'); nul != WString::npos) text.resize(nul);
  *token.text = std::move(text);
  return is;
}

std::istream& operator>>(std::istream& is, InputRoom& room) {
  std::streambuf* buffer = is.rdbuf();
  if (is.fail() || buffer == nullptr) return is;
  const std::streampos here = buffer->pubseekoff(0, std::ios::cur, std::ios::in);
  if (here == std::streampos(-1)) return is;
  const std::streampos end = buffer->pubseekoff(0, std::ios::end, std::ios::in);
  if (buffer->pubseekpos(here, std::ios::in) != here) {
    is.setstate(std::ios::badbit);  // the stream lost its place: nothing more can be read
    return is;
  }
  if (end == std::streampos(-1)) return is;
  room.known = true;
  room.enough = end >= here && static_cast<std::uint64_t>(end - here) >= room.needed;
  return is;
}

// The payload's Base64 block, written and read here in the archive's own save_binary and
// load_binary form, but a line at a time rather than a character at a time through the
// library's iterator chain.
//
// The block is: a line break, a second line break, the Base64 text with a line break after
// every 72 characters when more follow (the agent's record form; the library's save_binary of
// this release breaks after 76, and its load_binary, like ours, skips white space anywhere,
// so either reads the other's), the "=" padding directly after the last character; then the
// archive starts its next token on a new line. The library has no
// public way to start the next token on a new line except save_binary itself, so the block
// and the integer token that follows it (Value) go out as one token, right after a
// save_binary of no bytes (which writes the first line break and nothing else).
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::size_t kBase64LineChars = 72;
constexpr std::size_t kBase64LineBytes = kBase64LineChars / 4 * 3;

// Base64 sixteen characters at a time with SSSE3, where the processor has it; elsewhere
// these do nothing and the scalar loops take the whole block. Both make the same bytes.
#if defined(__GNUC__) && defined(__x86_64__)
#define OVX_BASE64_VECTOR 1
#endif

// What a run of the vector decoder took and made.
struct DecodedRun {
  std::size_t chars = 0;
  std::size_t bytes = 0;
};

#ifdef OVX_BASE64_VECTOR
bool HasVectorBase64() {
  static const bool has = [] {
    __builtin_cpu_init();  // a save from a static initializer may come before the runtime's own
    return __builtin_cpu_supports("ssse3") != 0;
  }();
  return has;
}

// Encodes the first `bytes` bytes of `in` (whole groups of three) in 12-byte blocks, the last
// overlapping the one before, each read as 16 bytes, so only while 16 of the `readable` bytes
// are there. Returns the bytes encoded.
[[gnu::target("ssse3")]] std::size_t EncodeBlocksSsse3(const std::uint8_t* in, std::size_t bytes,
                                                        std::size_t readable, char* out) {
  const __m128i spread = _mm_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  // Offsets from a 6-bit value to its character, by range: A-Z, a-z, 0-9 (ten), '+', '/'.
  const __m128i offsets = _mm_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0);
  if (bytes < 12) return 0;
  for (std::size_t i = 0; i < bytes;) {
    const std::size_t at = std::min(i, bytes - 12);
    if (at + 16 > readable) return i;
    // Each lane holds bytes 1 0 2 1 of its group; multiplies move the four 6-bit fields to
    // the four bytes of the lane, first field first.
    const __m128i lanes = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + at)), spread);
    const __m128i firstThird = _mm_mulhi_epu16(_mm_and_si128(lanes, _mm_set1_epi32(0x0FC0FC00)), _mm_set1_epi32(0x04000040));
    const __m128i secondFourth = _mm_mullo_epi16(_mm_and_si128(lanes, _mm_set1_epi32(0x003F03F0)), _mm_set1_epi32(0x01000010));
    const __m128i values = _mm_or_si128(firstThird, secondFourth);
    // Range index: 0 for 0-25, 1 for 26-51, 2-11 for 52-61, 12 for 62, 13 for 63.
    __m128i range = _mm_subs_epu8(values, _mm_set1_epi8(51));
    range = _mm_sub_epi8(range, _mm_cmpgt_epi8(values, _mm_set1_epi8(25)));
    const __m128i chars = _mm_add_epi8(values, _mm_shuffle_epi8(offsets, range));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + at / 3 * 4), chars);
    i = at + 12;
  }
  return bytes;
}

// Decodes the 16 characters at `at` into 12 bytes with a store of 16 at `to`. Returns a mask
// of the characters that are Base64 (no white space, no '='): the bytes of the others are
// not meant to be kept.
[[gnu::target("ssse3")]] inline int DecodeBlockSsse3(const unsigned char* at, std::uint8_t* to) {
  // A character is Base64 when the classes of its low and of its high nibble share no bit.
  const __m128i lowClasses = _mm_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13,
                                           0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m128i highClasses = _mm_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10,
                                            0x10, 0x10, 0x10, 0x10, 0x10);
  // From a character to its value, by high nibble; '/' (0x2F) takes index 1.
  const __m128i offsets = _mm_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m128i nibble = _mm_set1_epi8(0x0F);
  const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  const __m128i high = _mm_and_si128(_mm_srli_epi32(in, 4), nibble);
  const __m128i classes =
      _mm_and_si128(_mm_shuffle_epi8(lowClasses, _mm_and_si128(in, nibble)), _mm_shuffle_epi8(highClasses, high));
  const __m128i values =
      _mm_add_epi8(in, _mm_shuffle_epi8(offsets, _mm_add_epi8(_mm_cmpeq_epi8(in, _mm_set1_epi8(0x2F)), high)));
  // Pairs of fields into 12 bits, pairs of those into 24 in each lane, then the lanes' three
  // bytes each, first byte first.
  const __m128i pairs = _mm_maddubs_epi16(values, _mm_set1_epi32(0x01400140));
  const __m128i groups = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00011000));
  const __m128i pack = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm_shuffle_epi8(groups, pack));
  return _mm_movemask_epi8(_mm_cmpeq_epi8(classes, _mm_setzero_si128()));
}

// Decodes Base64 from the first `chars` of `text` in blocks of 16 characters, each into 12
// bytes with a store of 16, so only while 16 bytes of `room` are left. A line break after whole
// quads is stepped over; anything else that is not Base64 (other white space, '=') ends the
// run after the whole quads before it. Bytes stored past what the run counts are overwritten
// by what comes next.
[[gnu::target("ssse3")]] DecodedRun DecodeBlocksSsse3(const unsigned char* text, std::size_t chars,
                                                       std::uint8_t* out, std::size_t room) {
  DecodedRun run;
  for (;;) {
    // Lines of the form's own layout, each in five blocks that do not wait on one another, the
    // last overlapping the one before.
    while (run.chars + kBase64LineChars < chars && run.bytes + kBase64LineBytes + 4 <= room &&
           text[run.chars + kBase64LineChars] == '\n') {
      const unsigned char* line = text + run.chars;
      std::uint8_t* to = out + run.bytes;
      const int base64 = DecodeBlockSsse3(line, to) & DecodeBlockSsse3(line + 16, to + 12) &
                         DecodeBlockSsse3(line + 32, to + 24) & DecodeBlockSsse3(line + 48, to + 36) &
                         DecodeBlockSsse3(line + 56, to + 42);
      if (base64 != 0xFFFF) break;
      run.chars += kBase64LineChars + 1;
      run.bytes += kBase64LineBytes;
    }
    if (run.chars + 16 > chars || run.bytes + 16 > room) return run;
    const auto other = static_cast<unsigned>(~DecodeBlockSsse3(text + run.chars, out + run.bytes) & 0xFFFF);
    if (other == 0) {
      run.chars += 16;
      run.bytes += 12;
      continue;
    }
    const auto first = static_cast<std::size_t>(__builtin_ctz(other));
    const std::size_t quads = first / 4;
    run.chars += quads * 4;
    run.bytes += quads * 3;
    if (first != quads * 4 || text[run.chars] != '\n') return run;
    ++run.chars;
  }
}
#endif

std::size_t EncodeBlocks([[maybe_unused]] const std::uint8_t* in, [[maybe_unused]] std::size_t bytes,
                         [[maybe_unused]] std::size_t readable, [[maybe_unused]] char* out) {
#ifdef OVX_BASE64_VECTOR
  if (HasVectorBase64()) return EncodeBlocksSsse3(in, bytes, readable, out);
#endif
  return 0;
}

DecodedRun DecodeBlocks([[maybe_unused]] const unsigned char* text, [[maybe_unused]] std::size_t chars,
                        [[maybe_unused]] std::uint8_t* out, [[maybe_unused]] std::size_t room) {
#ifdef OVX_BASE64_VECTOR
  if (HasVectorBase64()) return DecodeBlocksSsse3(text, chars, out, room);
#endif
  return {};
}

// Each 12 bits as their two Base64 characters, as they lie in memory: two look-ups and one
// store make the four characters of three bytes.
static_assert(std::endian::native == std::endian::little, "the Base64 tables are laid out little-endian");
constexpr std::array<std::uint16_t, 4096> kBase64Pairs = [] {
  std::array<std::uint16_t, 4096> pairs{};
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    pairs[i] = static_cast<std::uint16_t>(static_cast<unsigned char>(kBase64Alphabet[i >> 6]) |
                                          static_cast<unsigned char>(kBase64Alphabet[i & 0x3F]) << 8);
  }
  return pairs;
}();

struct PayloadBlockThenValueOut {
  const std::uint8_t* bytes;
  std::uint32_t length;
  std::uint32_t value;
};

std::ostream& operator<<(std::ostream& os, const PayloadBlockThenValueOut& token) {
  constexpr std::size_t kLinesPerChunk = 64;
  std::array<char, kLinesPerChunk * (kBase64LineChars + 1)> chunk;  // written before it is read
  std::size_t used = 0;
  const std::uint8_t* in = token.bytes;
  std::size_t left = token.length;
  while (left > 0) {
    const std::size_t lineBytes = std::min(left, kBase64LineBytes);
    const std::size_t whole = lineBytes / 3 * 3;
    char* out = chunk.data() + used;
    // Whole blocks through the vector unit where it can, the rest three bytes at a time.
    std::size_t i = EncodeBlocks(in, whole, left, out);
    out += i / 3 * 4;
    for (; i < whole; i += 3) {
      const std::uint32_t group = std::uint32_t{in[i]} << 16 | std::uint32_t{in[i + 1]} << 8 | in[i + 2];
      const std::uint32_t chars = kBase64Pairs[group >> 12] | std::uint32_t{kBase64Pairs[group & 0xFFF]} << 16;
      std::memcpy(out, &chars, 4);
      out += 4;
    }
    const std::size_t tail = lineBytes - whole;
    if (tail == 1) {
      *out++ = kBase64Alphabet[in[whole] >> 2];
      *out++ = kBase64Alphabet[(in[whole] & 0x03) << 4];
    } else if (tail == 2) {
      *out++ = kBase64Alphabet[in[whole] >> 2];
      *out++ = kBase64Alphabet[(in[whole] & 0x03) << 4 | in[whole + 1] >> 4];
      *out++ = kBase64Alphabet[(in[whole + 1] & 0x0F) << 2];
    }
    in += lineBytes;
    left -= lineBytes;
    if (left > 0) *out++ = '\n';
    used = static_cast<std::size_t>(out - chunk.data());
    if (chunk.size() - used < kBase64LineChars + 1 || left == 0) {
      os.write(chunk.data(), static_cast<std::streamsize>(used));
      used = 0;
    }
  }
  const std::size_t tail = token.length % 3;
  if (tail == 1) os.write("==", 2);
  if (tail == 2) os.put('=');
  return os << '\n' << token.value;
}

// What the library's Base64 reader makes of each character: a 6-bit value; '=' reads as 0;
// white space is skipped; anything else is refused.
constexpr std::int8_t kNotBase64 = -1;
constexpr std::int8_t kWhiteSpace = -2;
constexpr std::array<std::int8_t, 256> kBase64Values = [] {
  std::array<std::int8_t, 256> values{};
  values.fill(kNotBase64);
  for (int i = 0; i < 64; ++i) values[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<std::int8_t>(i);
  values['='] = 0;
  for (unsigned char c : {' ', '\t', '\n', '\v', '\f', '\r'}) values[c] = kWhiteSpace;
  return values;
}();

// Each character's six bits in their place for each of the four positions of a quad, laid out
// so that the first three bytes in memory of the OR of a quad's four entries are its three
// bytes. A character that is not Base64, white space included, sets the fourth byte.
constexpr std::uint32_t kNotInQuad = 0xFF000000;
constexpr std::array<std::array<std::uint32_t, 256>, 4> kQuadBits = [] {
  std::array<std::array<std::uint32_t, 256>, 4> bits{};
  for (auto& position : bits) position.fill(kNotInQuad);
  for (std::size_t c = 0; c < 256; ++c) {
    if (kBase64Values[c] < 0) continue;
    const auto v = static_cast<std::uint32_t>(kBase64Values[c]);
    bits[0][c] = v << 2;
    bits[1][c] = v >> 4 | (v & 0x0F) << 12;
    bits[2][c] = (v >> 2) << 8 | (v & 0x03) << 22;
    bits[3][c] = v << 16;
  }
  return bits;
}();

// Decodes `length` bytes of a Base64 block into `out`: `out.Room(n)` gives space for n more
// bytes, `out.Took(n)` says how many of them were written. Reads exactly the characters the
// library's load_binary reads: the white space before each Base64 character it still needs,
// and those characters. False when a character outside Base64 or the end of the input comes
// first.
template <typename Out>
bool DecodeBase64(std::istream& is, std::uint32_t length, Out& out) {
  std::streambuf* buffer = is.rdbuf();
  if (buffer == nullptr) return false;
  std::uint64_t needed = (std::uint64_t{length} * 8 + 5) / 6;
  std::uint32_t left = length;
  std::uint32_t accumulator = 0;
  int bits = 0;
  std::array<char, kChunkBytes> text;  // written before it is read
  while (needed > 0) {
    const auto want = static_cast<std::streamsize>(std::min<std::uint64_t>(needed, text.size()));
    const std::streamsize got = buffer->sgetn(text.data(), want);
    const auto count = static_cast<std::size_t>(got);
    // At most what the characters read can make, and never past the block.
    const std::size_t room = std::min<std::size_t>(left, count / 4 * 3 + 3);
    std::uint8_t* const into = out.Room(room);
    std::size_t produced = 0;
    std::size_t i = 0;
    while (i < count) {
      // Runs of four Base64 characters make three whole bytes each: most of a block. The vector
      // unit takes what it can, then a quad at a time: each stores four bytes, the last of
      // which the next one overwrites, so a run stops while a byte of room is left after it.
      if (bits == 0) {
        const DecodedRun run =
            DecodeBlocks(reinterpret_cast<const unsigned char*>(text.data() + i), count - i, into + produced, room - produced);
        i += run.chars;
        produced += run.bytes;
        left -= static_cast<std::uint32_t>(run.bytes);
        needed -= run.bytes / 3 * 4;
        const std::size_t roomLeft = room - produced;
        const std::size_t quads =
            roomLeft > 3 ? std::min<std::uint64_t>({(count - i) / 4, (roomLeft - 1) / 3, needed / 4}) : 0;
        const auto* at = reinterpret_cast<const unsigned char*>(text.data() + i);
        std::uint8_t* to = into + produced;
        std::size_t done = 0;
        for (; done < quads; ++done, at += 4, to += 3) {
          const std::uint32_t quad = kQuadBits[0][at[0]] | kQuadBits[1][at[1]] | kQuadBits[2][at[2]] | kQuadBits[3][at[3]];
          if ((quad & kNotInQuad) != 0) break;  // white space or worse: one character at a time
          std::memcpy(to, &quad, 4);
        }
        i += done * 4;
        produced += done * 3;
        left -= static_cast<std::uint32_t>(done * 3);
        needed -= done * 4;
        if (i == count) break;
      }
      const std::int8_t value = kBase64Values[static_cast<unsigned char>(text[i++])];
      if (value == kWhiteSpace) continue;
      if (value == kNotBase64) {
        out.Took(produced);
        return false;
      }
      --needed;
      accumulator = (accumulator << 6 | static_cast<std::uint32_t>(value)) & 0xFFFFFF;
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        if (left > 0) {
          into[produced++] = static_cast<std::uint8_t>(accumulator >> bits);
          --left;
        }
      }
    }
    out.Took(produced);
    if (got < want) return false;  // the input ended first
  }
  return true;
}

// Writes into the payload's buffer, which holds the whole block.
struct FixedOut {
  std::uint8_t* next;
  std::uint8_t* Room(std::size_t /*count*/) const { return next; }
  void Took(std::size_t count) { next += count; }
};

// Grows with what was decoded, for input whose size is unknown.
struct GrownOut {
  std::vector<std::uint8_t>& bytes;
  std::size_t size = 0;
  std::uint8_t* Room(std::size_t count) {
    bytes.resize(size + count);
    return bytes.data() + size;
  }
  void Took(std::size_t count) {
    size += count;
    bytes.resize(size);
  }
};

std::istream& operator>>(std::istream& is, PayloadBlockIn& block) {
  if (is.fail()) return is;
  bool complete = false;
  if (block.fixed != nullptr) {
    FixedOut out{block.fixed};
    complete = DecodeBase64(is, block.length, out);
  } else {
    GrownOut out{*block.grown};
    complete = DecodeBase64(is, block.length, out);
  }
  if (!complete) {  // a character outside Base64, or the end of input
    is.setstate(std::ios::failbit);
    return is;
  }
  // Like load_binary: the rest of the token (its padding) goes, up to a white space.
  for (;;) {
    const auto c = is.get();
    if (is.eof() || std::isspace(static_cast<unsigned char>(c))) break;
  }
  // An input that ends here fails at the next token, as after load_binary.
  if (is.eof()) is.clear(is.rdstate() & ~std::ios::failbit);
  return is;
}

// The smallest number of Base64 characters that can hold `length` bytes.
constexpr std::uint64_t Base64Chars(std::uint32_t length) { return (std::uint64_t{length} + 2) / 3 * 4; }

// Reads the payload block without ever holding more than the input can fill.
std::unique_ptr<std::uint8_t[]> LoadPayload(boost::archive::text_iarchive& archive, std::uint32_t length) {
  InputRoom room{Base64Chars(length)};
  archive >> room;
  if (room.known) {
    if (!room.enough) throw archive_exception(archive_exception::input_stream_error);
    std::unique_ptr<std::uint8_t[]> bytes(new std::uint8_t[length]);
    PayloadBlockIn block{length, bytes.get(), nullptr};
    archive >> block;
    return bytes;
  }
  std::vector<std::uint8_t> grown;
  PayloadBlockIn block{length, nullptr, &grown};
  archive >> block;
  std::unique_ptr<std::uint8_t[]> bytes(new std::uint8_t[length]());
  std::copy(grown.begin(), grown.end(), bytes.get());
  return bytes;
}

}  // namespace

BOOST_CLASS_IMPLEMENTATION(WideTextOut, boost::serialization::primitive_type)
BOOST_CLASS_IMPLEMENTATION(WideTextIn, boost::serialization::primitive_type)
BOOST_CLASS_IMPLEMENTATION(InputRoom, boost::serialization::primitive_type)
BOOST_CLASS_IMPLEMENTATION(PayloadBlockIn, boost::serialization::primitive_type)
BOOST_CLASS_IMPLEMENTATION(PayloadBlockThenValueOut, boost::serialization::primitive_type)

namespace boost::serialization {

void save(boost::archive::text_oarchive& archive, const EventData& record, unsigned int /*version*/) {
  const auto text = [&archive](const WString& field) { archive << WideTextOut{&field}; };
  // A record without a buffer has nothing to send, whatever its length says.
  const std::uint32_t payloadLength = record.Payload != nullptr ? record.PayloadLength : 0;

  text(record.Source);
  text(record.Type);
  archive << record.CodeA;
  archive << record.CodeB;
  text(record.Sender);
  text(record.TextA);
  text(record.TextB);
  archive << payloadLength;
  if (payloadLength > 0) {
    archive.save_binary(record.Payload, 0);  // the block's first line break only
    archive << PayloadBlockThenValueOut{record.Payload, payloadLength, record.Value};
  } else {
    archive << record.Value;
  }
  text(record.Subject);
  archive << static_cast<std::uint64_t>(record.Entries.size());
  for (const EventEntry& entry : record.Entries) {
    archive << entry.Number;
    text(entry.First);
    text(entry.Second);
  }
}

void load(boost::archive::text_iarchive& archive, EventData& record, unsigned int version) {
  record.Clear();
  if (version > 0) throw archive_exception(archive_exception::unsupported_class_version, "EventData");

  const auto text = [&archive](WString& field) {
    WideTextIn token{&field};
    archive >> token;
  };
  // Numbers go through a local and reach the record only once read: a failed extraction still
  // writes its target (0 for text that is not a number, the limit for one out of range).
  const auto number = [&archive](auto& field) {
    std::remove_reference_t<decltype(field)> value{};
    archive >> value;
    field = value;
  };
  text(record.Source);
  text(record.Type);
  number(record.CodeA);
  number(record.CodeB);
  text(record.Sender);
  text(record.TextA);
  text(record.TextB);
  std::uint32_t payloadLength = 0;
  archive >> payloadLength;
  if (payloadLength > 0) {
    record.Payload = LoadPayload(archive, payloadLength).release();
    record.PayloadLength = payloadLength;
  }
  number(record.Value);
  text(record.Subject);
  std::uint64_t count = 0;
  archive >> count;
  for (std::uint64_t i = 0; i < count; ++i) {
    EventEntry entry;
    number(entry.Number);
    text(entry.First);
    text(entry.Second);
    record.Entries.push_back(std::move(entry));
  }
}

}  // namespace boost::serialization

bool EventArchiveRegistered() { return boost::serialization::extended_type_info::find("EventData") != nullptr; }
