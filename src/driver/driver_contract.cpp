#include "driver/driver_contract.h"

#include <bit>
#include <cstring>
#include <optional>

namespace ovxdriver {
namespace {

ParsedRequest Fault(std::size_t offset, std::string reason) {
  ParsedRequest result;
  result.reason = std::move(reason);
  result.offset = offset;
  return result;
}

std::string Number(std::uint64_t value) { return std::to_string(value); }

// The text that starts at `begin` and ends with the first zero unit before `end`; nothing
// when no terminator lies inside. The terminator is found first, so the text is made once at
// its size.
std::optional<WString> ReadText(const std::uint8_t* data, std::size_t begin, std::size_t end, std::size_t& next) {
  std::size_t at = begin;
  while (at + 2 <= end && (data[at] | data[at + 1]) != 0) at += 2;
  if (at + 2 > end) return std::nullopt;
  WString text((at - begin) / 2, u'\0');
  if constexpr (std::endian::native == std::endian::little) {
    if (!text.empty()) std::memcpy(text.data(), data + begin, at - begin);
  } else {
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = boost::endian::load_little_u16(data + begin + 2 * i);
  }
  next = at + 2;
  return text;
}

// The frame and the records one by one, for Walk.
template <typename Record, typename CheckRecord>
ParsedRequest WalkRecords(const std::uint8_t* data, std::size_t size, std::uint32_t smallestRecord,
                          std::vector<Record>& records, CheckRecord record) {
  if (data == nullptr || size < kRequestOverhead) {
    return Fault(0, "request of " + Number(size) + " bytes is shorter than the " + Number(kRequestOverhead) +
                        " bytes of TotalLength and terminator");
  }
  if (size > kMaxRequestLength) {
    return Fault(0, "request of " + Number(size) + " bytes is longer than " + Number(kMaxRequestLength));
  }
  const std::uint32_t total = Load32(data);
  if (total != size) {
    return Fault(0, "TotalLength " + Number(total) + " differs from the " + Number(size) + " bytes received");
  }
  ParsedRequest result;
  const std::size_t terminatorAt = size - 4;
  std::size_t at = kFirstRecordOffset;
  for (;;) {
    // Every record ends at or before the terminator, so its length field is always readable.
    const std::uint32_t length = Load32(data + at);
    if (length == 0) {
      if (at != terminatorAt) {
        return Fault(at, "zero RecordLength at offset " + Number(at) + " before the end of the request");
      }
      break;
    }
    if (at == terminatorAt) return Fault(at, "the last four bytes are not the zero terminator");
    if (length < smallestRecord) {
      return Fault(at, "RecordLength " + Number(length) + " is shorter than the smallest record (" +
                           Number(smallestRecord) + ")");
    }
    if (length > terminatorAt - at) {
      return Fault(at, "record of " + Number(length) + " bytes runs past the terminator");
    }
    if (length % 2 != 0) return Fault(at, "RecordLength " + Number(length) + " is odd");
    if (auto fault = record(at, length, records)) return *fault;
    at += length;
  }
  result.ok = true;
  return result;
}

// Checks the frame around the records and walks them; `record` checks one record whose bytes
// lie inside the request, appends it to `records` and returns the fault, if any. A fault takes
// back what this request appended.
template <typename Record, typename CheckRecord>
ParsedRequest Walk(const std::uint8_t* data, std::size_t size, std::uint32_t smallestRecord, std::vector<Record>& records,
                   CheckRecord record) {
  const std::size_t before = records.size();
  ParsedRequest result = WalkRecords(data, size, smallestRecord, records, record);
  if (result && records.size() == before) result = Fault(kFirstRecordOffset, "request holds no record");
  if (!result) records.erase(records.begin() + static_cast<std::ptrdiff_t>(before), records.end());
  return result;
}

}  // namespace

ParsedRequest ParseFileRequest(const std::uint8_t* data, std::size_t size, std::vector<FileRecord>& records) {
  const auto smallest = static_cast<std::uint32_t>(sizeof(FileRecordHeader) + TextBytes(0));
  return Walk(data, size, smallest, records,
              [data](std::size_t at, std::uint32_t length, std::vector<FileRecord>& files) -> std::optional<ParsedRequest> {
                const std::size_t nameAt = at + sizeof(FileRecordHeader);
                const std::size_t end = at + length;
                std::size_t next = 0;
                std::optional<WString> name = ReadText(data, nameAt, end, next);
                if (!name) return Fault(nameAt, "FileName is not terminated inside its record");
                if (next != end) return Fault(next, "FileName ends before its record does");
                files.push_back({Load32(data + at + offsetof(FileRecordHeader, Flags)), std::move(*name)});
                return std::nullopt;
              });
}

ParsedRequest ParseRegistryRequest(const std::uint8_t* data, std::size_t size, std::vector<RegistryRecord>& records) {
  const auto smallest = static_cast<std::uint32_t>(sizeof(RegistryRecordHeader) + TextBytes(0));
  return Walk(data, size, smallest, records,
              [data](std::size_t at, std::uint32_t length,
                     std::vector<RegistryRecord>& keys) -> std::optional<ParsedRequest> {
                const std::size_t areaAt = at + sizeof(RegistryRecordHeader);
                const std::size_t end = at + length;
                const std::size_t areaLength = end - areaAt;
                RegistryRecord record;
                std::size_t next = 0;
                std::optional<WString> key = ReadText(data, areaAt, end, next);
                if (!key) return Fault(areaAt, "KeyName is not terminated inside its record");
                record.keyName = std::move(*key);
                // The optional texts follow KeyName in this order, each right where the one
                // before it ends; offset 0 marks an absent text.
                struct Optional {
                  std::size_t field;
                  const char* name;
                  WString* text;
                };
                const Optional texts[] = {
                    {offsetof(RegistryRecordHeader, Reserved1Offset), "Reserved1", &record.reserved1},
                    {offsetof(RegistryRecordHeader, ValueNameOffset), "ValueName", &record.valueName},
                    {offsetof(RegistryRecordHeader, Reserved2Offset), "Reserved2", &record.reserved2},
                };
                for (const Optional& text : texts) {
                  const std::uint32_t offset = Load32(data + at + text.field);
                  if (offset == 0) continue;
                  // Made only for a fault: a well-formed record allocates nothing for it.
                  auto label = [&] { return std::string(text.name) + "Offset " + Number(offset); };
                  if (offset >= areaLength) return Fault(at + text.field, label() + " lies outside the text area");
                  if (areaAt + offset != next) {
                    return Fault(at + text.field,
                                 label() + " is not where the previous text ends (" + Number(next - areaAt) + ")");
                  }
                  std::optional<WString> value = ReadText(data, areaAt + offset, end, next);
                  if (!value)
                    return Fault(areaAt + offset, std::string(text.name) + " is not terminated inside its record");
                  if (value->empty()) return Fault(at + text.field, label() + " names an empty text");
                  *text.text = std::move(*value);
                }
                if (next != end) return Fault(next, "text area has bytes after its last text");
                keys.push_back(std::move(record));
                return std::nullopt;
              });
}

ParsedRequest ParseFileRequest(const std::uint8_t* data, std::size_t size) {
  std::vector<FileRecord> files;
  ParsedRequest result = ParseFileRequest(data, size, files);
  if (result) result.files = std::move(files);
  return result;
}

ParsedRequest ParseRegistryRequest(const std::uint8_t* data, std::size_t size) {
  std::vector<RegistryRecord> keys;
  ParsedRequest result = ParseRegistryRequest(data, size, keys);
  if (result) result.registry = std::move(keys);
  return result;
}

std::vector<std::uint8_t> BuildFileRequest(const std::vector<FileRecord>& records) {
  std::uint64_t total = kRequestOverhead;
  for (const FileRecord& record : records) total += FileRecordLength(record.fileName);
  std::vector<std::uint8_t> request(static_cast<std::size_t>(total), 0);
  std::size_t at = kFirstRecordOffset;
  for (const FileRecord& record : records) at += StoreFileRecord(request.data() + at, record.flags, record.fileName);
  StoreTotalLength(request.data(), static_cast<std::uint32_t>(total));
  return request;
}

std::vector<std::uint8_t> BuildRegistryRequest(const std::vector<RegistryRecord>& records) {
  std::uint64_t total = kRequestOverhead;
  for (const RegistryRecord& r : records)
    total += RegistryRecordLength({r.keyName, r.reserved1, r.valueName, r.reserved2});
  std::vector<std::uint8_t> request(static_cast<std::size_t>(total), 0);
  std::size_t at = kFirstRecordOffset;
  for (const RegistryRecord& r : records) {
    at += StoreRegistryRecord(request.data() + at, {r.keyName, r.reserved1, r.valueName, r.reserved2});
  }
  StoreTotalLength(request.data(), static_cast<std::uint32_t>(total));
  return request;
}

}  // namespace ovxdriver
