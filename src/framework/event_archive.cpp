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

#include <boost/archive/archive_exception.hpp>
#include <boost/serialization/extended_type_info.hpp>
#include <boost/serialization/level.hpp>

#include "framework/base64_codec.h"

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

// The payload's Base64 block, written and read in the archive's own save_binary and
// load_binary form, but a line at a time rather than a character at a time through the
// library's iterator chain.
//
// The block is: a line break, a second line break, the Base64 text (framework/base64_codec.h);
// then the archive starts its next token on a new line. The library has no public way to start
// the next token on a new line except save_binary itself, so the block and the integer token
// that follows it (Value) go out as one token, right after a save_binary of no bytes (which
// writes the first line break and nothing else).
struct PayloadBlockThenValueOut {
  const std::uint8_t* bytes;
  std::uint32_t length;
  std::uint32_t value;
};

std::ostream& operator<<(std::ostream& os, const PayloadBlockThenValueOut& token) {
  WriteBase64(os, token.bytes, token.length);
  return os << '\n' << token.value;
}

// Writes into the payload's buffer, which holds the whole block.
class FixedOut final : public Base64Sink {
 public:
  explicit FixedOut(std::uint8_t* first) : next_(first) {}
  std::uint8_t* Room(std::size_t /*count*/) override { return next_; }
  void Took(std::size_t count) override { next_ += count; }

 private:
  std::uint8_t* next_;
};

// Grows with what was decoded, for input whose size is unknown.
class GrownOut final : public Base64Sink {
 public:
  explicit GrownOut(std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
  std::uint8_t* Room(std::size_t count) override {
    bytes_.resize(size_ + count);
    return bytes_.data() + size_;
  }
  void Took(std::size_t count) override {
    size_ += count;
    bytes_.resize(size_);
  }

 private:
  std::vector<std::uint8_t>& bytes_;
  std::size_t size_ = 0;
};

std::istream& operator>>(std::istream& is, PayloadBlockIn& block) {
  if (is.fail()) return is;
  bool complete = false;
  if (block.fixed != nullptr) {
    FixedOut out(block.fixed);
    complete = ReadBase64(is, block.length, out);
  } else {
    GrownOut out(*block.grown);
    complete = ReadBase64(is, block.length, out);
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
