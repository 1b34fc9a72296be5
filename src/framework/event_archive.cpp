// The archive headers come ahead of the export below: it instantiates the pointer
// serializers for the archives declared before it.
#include <boost/archive/text_iarchive.hpp>
#include <boost/archive/text_oarchive.hpp>

#include "framework/event_archive.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <istream>
#include <limits>
#include <memory>
#include <ostream>
#include <type_traits>
#include <vector>

#include <boost/archive/archive_exception.hpp>
#include <boost/archive/iterators/binary_from_base64.hpp>
#include <boost/archive/iterators/dataflow_exception.hpp>
#include <boost/archive/iterators/istream_iterator.hpp>
#include <boost/archive/iterators/remove_whitespace.hpp>
#include <boost/archive/iterators/transform_width.hpp>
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

// The payload's Base64 block, decoded into a buffer that grows as the text arrives; for
// input whose size is unknown. Decodes exactly as the archive's own load_binary does.
struct GrowingBlockIn {
  std::uint32_t length = 0;
  std::vector<std::uint8_t>* bytes = nullptr;
};

std::ostream& operator<<(std::ostream& os, const WideTextOut& token) {
  const WString& text = *token.text;
  os << static_cast<std::uint64_t>(text.size()) << ' ';
  std::array<char, kChunkBytes> chunk{};
  std::size_t used = 0;
  for (char16_t unit : text) {
    chunk[used++] = static_cast<char>(unit & 0xFF);
    chunk[used++] = static_cast<char>(unit >> 8);
    if (used == chunk.size()) {
      os.write(chunk.data(), static_cast<std::streamsize>(used));
      used = 0;
    }
  }
  return os.write(chunk.data(), static_cast<std::streamsize>(used));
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
  std::array<char, kChunkBytes> chunk{};
  for (std::uint64_t left = units * 2; left > 0;) {
    const auto want = static_cast<std::streamsize>(std::min<std::uint64_t>(left, chunk.size()));
    if (!is.read(chunk.data(), want)) return is;
    for (std::streamsize i = 0; i < want; i += 2) {
      text.push_back(static_cast<char16_t>(static_cast<std::uint8_t>(chunk[i]) |
                                           (static_cast<std::uint8_t>(chunk[i + 1]) << 8)));
    }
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

std::istream& operator>>(std::istream& is, GrowingBlockIn& block) {
  namespace it = boost::archive::iterators;
  using Decoder = it::transform_width<
      it::binary_from_base64<it::remove_whitespace<it::istream_iterator<char>>, std::istream::int_type>, 8, 6,
      char>;
  if (is.fail()) return is;
  block.bytes->reserve(std::min<std::size_t>(block.length, kChunkBytes));
  try {
    Decoder in = Decoder(it::istream_iterator<char>(is));
    for (std::uint32_t left = block.length; left > 0; --left) {
      block.bytes->push_back(static_cast<std::uint8_t>(*in++));
    }
  } catch (const it::dataflow_exception&) {  // a character outside Base64, or the end of input
    is.setstate(std::ios::failbit);
    return is;
  }
  // Like load_binary: the rest of the token (its padding) goes, up to a white space.
  for (;;) {
    const auto c = is.get();
    if (is.eof() || std::isspace(static_cast<unsigned char>(c))) break;
  }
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
    std::unique_ptr<std::uint8_t[]> bytes(new std::uint8_t[length]());
    try {
      archive.load_binary(bytes.get(), length);
    } catch (const boost::archive::iterators::dataflow_exception&) {
      throw archive_exception(archive_exception::input_stream_error);
    }
    return bytes;
  }
  std::vector<std::uint8_t> grown;
  GrowingBlockIn block{length, &grown};
  archive >> block;
  std::unique_ptr<std::uint8_t[]> bytes(new std::uint8_t[length]());
  std::copy(grown.begin(), grown.end(), bytes.get());
  return bytes;
}

}  // namespace

BOOST_CLASS_IMPLEMENTATION(WideTextOut, boost::serialization::primitive_type)
BOOST_CLASS_IMPLEMENTATION(WideTextIn, boost::serialization::primitive_type)
BOOST_CLASS_IMPLEMENTATION(InputRoom, boost::serialization::primitive_type)
BOOST_CLASS_IMPLEMENTATION(GrowingBlockIn, boost::serialization::primitive_type)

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
  if (payloadLength > 0) archive.save_binary(record.Payload, payloadLength);
  archive << record.Value;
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
