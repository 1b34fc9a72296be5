// The record's Base64 block: the vector path held against the scalar one on every length
// around its block and line edges, on the layouts other writers use, and on damaged input;
// both against the bytes the block was made from.
#include "framework/base64_codec.h"

#include <cstdint>
#include <iterator>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

class VectorSink final : public Base64Sink {
 public:
  std::uint8_t* Room(std::size_t count) override {
    bytes.resize(size_ + count);
    return bytes.data() + size_;
  }
  void Took(std::size_t count) override {
    size_ += count;
    bytes.resize(size_);
  }
  std::vector<std::uint8_t> bytes;

 private:
  std::size_t size_ = 0;
};

// What a read gives: its answer, the bytes handed over, and the characters it left unread.
struct Decoded {
  bool complete = false;
  std::vector<std::uint8_t> bytes;
  std::string rest;
  bool operator==(const Decoded&) const = default;
};

void PrintTo(const Decoded& decoded, std::ostream* os) {
  *os << (decoded.complete ? "complete, " : "incomplete, ") << decoded.bytes.size() << " bytes, rest \""
      << decoded.rest.substr(0, 40) << "\"";
}

Decoded Read(const std::string& text, std::uint32_t length, Base64Unit unit) {
  std::istringstream in(text);
  VectorSink sink;
  Decoded decoded;
  decoded.complete = ReadBase64(in, length, sink, unit);
  decoded.bytes = std::move(sink.bytes);
  in.clear();
  decoded.rest.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return decoded;
}

std::string Write(const std::vector<std::uint8_t>& bytes, Base64Unit unit) {
  std::ostringstream out;
  WriteBase64(out, bytes.data(), static_cast<std::uint32_t>(bytes.size()), unit);
  return out.str();
}

std::vector<std::uint8_t> Bytes(std::size_t length, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(length);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + seed + (i >> 8));
  return bytes;
}

// Around a group (3), a vector block (12 bytes, 16 characters), a line (54 bytes, 72
// characters), a read piece (4096 characters: 3072 bytes) and the length in the fault report
// (540); the first and last six bits of every value are reached by the seeds.
const std::size_t kLengths[] = {0,  1,   2,   3,   4,   11,  12,  13,  15,  16,   17,   53,   54,   55,   56,
                                57, 107, 108, 109, 110, 161, 162, 163, 539, 540,  541,  3071, 3072, 3073, 3074,
                                4095, 4096, 4097, 6144, 10000};
const std::uint8_t kSeeds[] = {7, 0x40, 0xFF};

// The text laid out again: the line length (0: one line) and what ends a line.
std::string Relaid(const std::string& text, std::size_t lineChars, const std::string& lineEnd) {
  std::string plain;
  for (char c : text) {
    if (c != '\n') plain += c;
  }
  if (lineChars == 0) return plain;
  std::string laid;
  for (std::size_t at = 0; at < plain.size(); at += lineChars) {
    if (at > 0) laid += lineEnd;
    laid += plain.substr(at, lineChars);
  }
  return laid;
}

bool VectorOrSkip() { return HasVectorBase64(); }

TEST(Base64Codec, BothPathsWriteTheSameTextAndReadItBack) {
  if (!VectorOrSkip()) GTEST_SKIP() << "no vector unit on this processor";
  for (std::size_t length : kLengths) {
    for (std::uint8_t seed : kSeeds) {
      SCOPED_TRACE("length " + std::to_string(length) + " seed " + std::to_string(seed));
      const std::vector<std::uint8_t> bytes = Bytes(length, seed);
      const std::string text = Write(bytes, Base64Unit::Scalar);
      ASSERT_EQ(Write(bytes, Base64Unit::Vector), text);
      EXPECT_EQ(text.size(), (length + 2) / 3 * 4 + (length == 0 ? 0 : (length - 1) / 54));
      // The padding is left for the archive's token, like what follows the block.
      const Decoded expected{true, bytes, std::string((3 - length % 3) % 3, '=') + " next"};
      EXPECT_EQ(Read(text + " next", static_cast<std::uint32_t>(length), Base64Unit::Scalar), expected);
      EXPECT_EQ(Read(text + " next", static_cast<std::uint32_t>(length), Base64Unit::Vector), expected);
    }
  }
}

TEST(Base64Codec, BothPathsReadOtherLayoutsAlike) {
  if (!VectorOrSkip()) GTEST_SKIP() << "no vector unit on this processor";
  struct Layout {
    const char* name;
    std::size_t lineChars;
    const char* lineEnd;
  } const layouts[] = {
      {"the library's 76", 76, "\n"}, {"one line", 0, ""},     {"CR LF", 72, "\r\n"},
      {"blank inside", 16, " "},      {"short lines", 4, "\n"}, {"two breaks", 72, "\n\n"},
      {"odd lines", 70, "\n"},        {"tab", 73, "\t"},
  };
  for (const Layout& layout : layouts) {
    for (std::size_t length : kLengths) {
      SCOPED_TRACE(std::string(layout.name) + ", length " + std::to_string(length));
      const std::vector<std::uint8_t> bytes = Bytes(length, 7);
      const std::string text = Relaid(Write(bytes, Base64Unit::Scalar), layout.lineChars, layout.lineEnd) + "\nnext";
      const Decoded scalar = Read(text, static_cast<std::uint32_t>(length), Base64Unit::Scalar);
      EXPECT_TRUE(scalar.complete);
      EXPECT_EQ(scalar.bytes, bytes);
      EXPECT_EQ(Read(text, static_cast<std::uint32_t>(length), Base64Unit::Vector), scalar);
    }
  }
}

TEST(Base64Codec, BothPathsStopAlikeOnDamagedInput) {
  if (!VectorOrSkip()) GTEST_SKIP() << "no vector unit on this processor";
  // A character put in place of the one at each position, and the text cut there.
  const std::size_t positions[] = {0, 1, 3, 4, 15, 16, 17, 47, 48, 55, 56, 63, 70, 71, 72, 73, 100, 145, 146,
                                   219, 4095, 4096, 4097, 4100};
  const char replacements[] = {'*', '=', ' ', '\n', '\0', '\x80', '-'};
  for (std::size_t length : {std::size_t{162}, std::size_t{540}, std::size_t{3100}}) {
    const std::vector<std::uint8_t> bytes = Bytes(length, 0x40);
    const std::string text = Write(bytes, Base64Unit::Scalar);
    for (std::size_t position : positions) {
      if (position >= text.size()) continue;
      for (char replacement : replacements) {
        SCOPED_TRACE("length " + std::to_string(length) + ", position " + std::to_string(position) +
                     ", character " + std::to_string(static_cast<unsigned char>(replacement)));
        std::string damaged = text;
        damaged[position] = replacement;
        EXPECT_EQ(Read(damaged, static_cast<std::uint32_t>(length), Base64Unit::Vector),
                  Read(damaged, static_cast<std::uint32_t>(length), Base64Unit::Scalar));
      }
      SCOPED_TRACE("cut at " + std::to_string(position));
      const std::string cut = text.substr(0, position);
      const Decoded scalar = Read(cut, static_cast<std::uint32_t>(length), Base64Unit::Scalar);
      EXPECT_FALSE(scalar.complete);
      EXPECT_EQ(Read(cut, static_cast<std::uint32_t>(length), Base64Unit::Vector), scalar);
    }
  }
}

TEST(Base64Codec, TheReadersAgreeWithTheBytesWhereTheTextIsWellFormed) {
  // The scalar path alone, on every processor: a known text and its bytes.
  struct Case {
    const char* text;
    std::string bytes;
    bool complete;
  } const cases[] = {
      {"", "", true},
      {"TWFu", "Man", true},
      {"TWE=", "Ma", true},
      {"TQ==", "M", true},
      {"T W\nF\tu", "Man", true},
      {"TW*u", "M", false},
      {"TWF", "Ma", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto length = static_cast<std::uint32_t>(c.complete ? c.bytes.size() : 3);
    const Decoded decoded = Read(c.text, length, Base64Unit::Scalar);
    EXPECT_EQ(decoded.complete, c.complete);
    EXPECT_EQ(std::string(decoded.bytes.begin(), decoded.bytes.end()), c.bytes);
  }
}

}  // namespace
