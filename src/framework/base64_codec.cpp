#include "framework/base64_codec.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <istream>
#include <ostream>

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// The agent's record form breaks its lines after 72 characters (the library's save_binary of
// this release breaks after 76; both readers skip white space anywhere, so either reads the
// other's).
constexpr std::size_t kBase64LineChars = 72;
constexpr std::size_t kBase64LineBytes = kBase64LineChars / 4 * 3;

// The text is read in pieces of this size, so what the reader holds grows with the characters
// actually present, never with a length the input merely claims.
constexpr std::size_t kPieceChars = 4096;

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

bool UsesVector(Base64Unit unit) { return unit != Base64Unit::Scalar && HasVectorBase64(); }

#ifdef OVX_BASE64_VECTOR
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

// Decodes the 16 characters at `at` into the first 12 bytes of the result; the last four are
// not meant to be kept. `base64` gets a mask of the characters that are Base64 (no white
// space, no '='): the bytes made from the others are not meant to be kept either.
[[gnu::target("ssse3")]] inline __m128i DecodeBlockSsse3(const unsigned char* at, int& base64) {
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
  base64 = _mm_movemask_epi8(_mm_cmpeq_epi8(classes, _mm_setzero_si128()));
  return _mm_shuffle_epi8(groups, pack);
}

[[gnu::target("ssse3")]] inline void StoreBlock(std::uint8_t* to, __m128i bytes) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(to), bytes);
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
    // Lines of the form's own layout, each in five blocks, the last overlapping the one before.
    while (run.chars + kBase64LineChars < chars && run.bytes + kBase64LineBytes + 4 <= room &&
           text[run.chars + kBase64LineChars] == '\n') {
      const unsigned char* line = text + run.chars;
      std::uint8_t* to = out + run.bytes;
      // One statement each, in this order: every store writes four bytes past its twelve,
      // which only the store after it puts right.
      int block = 0;
      StoreBlock(to, DecodeBlockSsse3(line, block));
      int base64 = block;
      StoreBlock(to + 12, DecodeBlockSsse3(line + 16, block));
      base64 &= block;
      StoreBlock(to + 24, DecodeBlockSsse3(line + 32, block));
      base64 &= block;
      StoreBlock(to + 36, DecodeBlockSsse3(line + 48, block));
      base64 &= block;
      StoreBlock(to + 42, DecodeBlockSsse3(line + 56, block));
      base64 &= block;
      if (base64 != 0xFFFF) break;
      run.chars += kBase64LineChars + 1;
      run.bytes += kBase64LineBytes;
    }
    if (run.chars + 16 > chars || run.bytes + 16 > room) return run;
    int base64 = 0;
    StoreBlock(out + run.bytes, DecodeBlockSsse3(text + run.chars, base64));
    const auto other = static_cast<unsigned>(~base64 & 0xFFFF);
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

std::size_t EncodeBlocks([[maybe_unused]] bool vector, [[maybe_unused]] const std::uint8_t* in,
                         [[maybe_unused]] std::size_t bytes, [[maybe_unused]] std::size_t readable,
                         [[maybe_unused]] char* out) {
#ifdef OVX_BASE64_VECTOR
  if (vector) return EncodeBlocksSsse3(in, bytes, readable, out);
#endif
  return 0;
}

DecodedRun DecodeBlocks([[maybe_unused]] bool vector, [[maybe_unused]] const unsigned char* text,
                        [[maybe_unused]] std::size_t chars, [[maybe_unused]] std::uint8_t* out,
                        [[maybe_unused]] std::size_t room) {
#ifdef OVX_BASE64_VECTOR
  if (vector) return DecodeBlocksSsse3(text, chars, out, room);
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

}  // namespace

bool HasVectorBase64() {
#ifdef OVX_BASE64_VECTOR
  static const bool has = [] {
    __builtin_cpu_init();  // a save from a static initializer may come before the runtime's own
    return __builtin_cpu_supports("ssse3") != 0;
  }();
  return has;
#else
  return false;
#endif
}

void WriteBase64(std::ostream& os, const std::uint8_t* bytes, std::uint32_t length, Base64Unit unit) {
  constexpr std::size_t kLinesPerChunk = 64;
  std::array<char, kLinesPerChunk * (kBase64LineChars + 1)> chunk;  // written before it is read
  std::size_t used = 0;
  const std::uint8_t* in = bytes;
  std::size_t left = length;
  const bool vector = UsesVector(unit);
  while (left > 0) {
    const std::size_t lineBytes = std::min(left, kBase64LineBytes);
    const std::size_t whole = lineBytes / 3 * 3;
    char* out = chunk.data() + used;
    // Whole blocks through the vector unit where it can, the rest three bytes at a time.
    std::size_t i = EncodeBlocks(vector, in, whole, left, out);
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
  const std::size_t tail = length % 3;
  if (tail == 1) os.write("==", 2);
  if (tail == 2) os.put('=');
}

bool ReadBase64(std::istream& is, std::uint32_t length, Base64Sink& out, Base64Unit unit) {
  std::streambuf* buffer = is.rdbuf();
  if (buffer == nullptr) return false;
  std::uint64_t needed = (std::uint64_t{length} * 8 + 5) / 6;
  std::uint32_t left = length;
  std::uint32_t accumulator = 0;
  int bits = 0;
  std::array<char, kPieceChars> text;  // written before it is read
  const bool vector = UsesVector(unit);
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
        const DecodedRun run = DecodeBlocks(vector, reinterpret_cast<const unsigned char*>(text.data() + i), count - i,
                                            into + produced, room - produced);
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
