#include "broker_wire.h"

#include <cstdint>
#include <sstream>
#include <string_view>

#include <boost/archive/archive_exception.hpp>
#include <boost/archive/text_iarchive.hpp>
#include <boost/archive/text_oarchive.hpp>

#include "framework/event_archive.h"

namespace relaybus::wire {

std::filesystem::path EndpointPath(const std::filesystem::path& machineRoot) {
  return machineRoot / "broker" / "relaybus.ipc";
}

std::string EndpointAddress(const std::filesystem::path& machineRoot) {
  return "ipc://" + EndpointPath(machineRoot).string();
}

std::string ToArchive(const EventData& record) {
  std::ostringstream text;
  {
    boost::archive::text_oarchive archive(text);
    archive << record;
  }
  return text.str();
}

namespace {

// Walks an archive the way the loader reads it (the stream's number and white-space rules,
// the record's fields in their order), skipping over texts and the payload without keeping them.
class ArchiveWalk {
 public:
  explicit ArchiveWalk(std::string_view text) : text_(text) {}

  // A number token as the stream reads one into an unsigned field: white space, a sign, digits.
  std::optional<std::uint64_t> Number() {
    SkipSpace();
    bool negative = false;
    if (at_ < text_.size() && (text_[at_] == '-' || text_[at_] == '+')) negative = text_[at_++] == '-';
    const std::size_t start = at_;
    std::uint64_t value = 0;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
      const std::uint64_t digit = static_cast<std::uint64_t>(text_[at_++] - '0');
      value = value > (UINT64_MAX - digit) / 10 ? UINT64_MAX : value * 10 + digit;
    }
    if (at_ == start) return std::nullopt;
    return negative ? UINT64_MAX : value;  // a negative count or length reads as a huge one
  }

  // Length, one separator character, then `unitBytes` bytes per unit; the units' byte count.
  std::optional<std::uint64_t> Counted(std::uint64_t unitBytes) {
    auto units = Number();
    if (!units || *units > UINT64_MAX / unitBytes) return std::nullopt;
    const std::uint64_t bytes = *units * unitBytes;
    if (at_ >= text_.size() || text_.size() - at_ - 1 < bytes) return std::nullopt;
    at_ += 1 + bytes;
    return bytes;
  }

  // The payload's Base64 block: the characters that hold `length` bytes, white space between
  // them ignored, then the rest of the token (its padding) up to a white space.
  bool Block(std::uint64_t length) {
    std::uint64_t needed = (length * 8 + 5) / 6;
    while (needed > 0 && at_ < text_.size()) {
      if (!IsSpace(text_[at_])) --needed;
      ++at_;
    }
    if (needed > 0) return false;
    while (at_ < text_.size() && !IsSpace(text_[at_++])) {
    }
    return true;
  }

 private:
  static bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
  void SkipSpace() {
    while (at_ < text_.size() && IsSpace(text_[at_])) ++at_;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

// What an entry takes held in the record's list: the entry and the list node's two links.
constexpr std::uint64_t kEntryBytes = sizeof(EventEntry) + 2 * sizeof(void*);

}  // namespace

std::optional<RecordShape> MeasureArchive(std::string_view text) {
  ArchiveWalk walk(text);
  RecordShape shape;
  // Header: the signature as a counted string, the library version; then the record's class
  // information: tracking, version, and the object's number when tracked.
  if (!walk.Counted(1) || !walk.Number()) return std::nullopt;
  auto tracking = walk.Number();
  if (!tracking || *tracking > 1 || !walk.Number()) return std::nullopt;
  if (*tracking == 1 && !walk.Number()) return std::nullopt;

  const auto wide = [&] {
    auto bytes = walk.Counted(2);
    if (bytes) shape.bytes += *bytes;
    return bytes.has_value();
  };
  if (!wide() || !wide() || !walk.Number() || !walk.Number() || !wide() || !wide() || !wide()) return std::nullopt;
  auto payloadLength = walk.Number();
  if (!payloadLength || *payloadLength > UINT32_MAX) return std::nullopt;
  if (*payloadLength > 0 && !walk.Block(*payloadLength)) return std::nullopt;
  shape.bytes += *payloadLength;
  if (!walk.Number() || !wide()) return std::nullopt;
  auto count = walk.Number();
  if (!count) return std::nullopt;
  shape.entries = *count;
  if (shape.entries > kMaxRecordEntries) return shape;  // refused before a single entry is read
  shape.bytes += shape.entries * kEntryBytes;
  for (std::uint64_t i = 0; i < shape.entries; ++i) {
    if (!walk.Number() || !wide() || !wide()) return std::nullopt;
  }
  return shape;
}

std::optional<std::string> OverLimits(const RecordShape& shape) {
  if (shape.entries > kMaxRecordEntries) {
    return "record has " + std::to_string(shape.entries) + " entries, more than " + std::to_string(kMaxRecordEntries);
  }
  if (shape.bytes > kMaxRecordBytes) {
    return "record of " + std::to_string(shape.bytes) + " bytes decoded, more than " + std::to_string(kMaxRecordBytes);
  }
  return std::nullopt;
}

std::unique_ptr<EventData> FromArchive(const std::string& text, std::string* reason) {
  // The archive's own header reader sizes its signature from the input before any check of
  // ours runs: refuse anything that does not start with the header the broker writes.
  static constexpr std::string_view kHeader = "22 serialization::archive ";
  if (text.compare(0, kHeader.size(), kHeader) != 0) {
    if (reason != nullptr) *reason = "not a record archive";
    return nullptr;
  }
  const auto shape = MeasureArchive(text);
  if (!shape) {
    if (reason != nullptr) *reason = "not a record archive";
    return nullptr;
  }
  if (auto over = OverLimits(*shape)) {
    if (reason != nullptr) *reason = *over;
    return nullptr;
  }
  auto record = std::make_unique<EventData>();
  try {
    std::istringstream in(text);
    boost::archive::text_iarchive archive(in);
    archive >> *record;
  } catch (const std::exception& error) {
    if (reason != nullptr) *reason = error.what();
    return nullptr;
  }
  return record;
}

}  // namespace relaybus::wire
