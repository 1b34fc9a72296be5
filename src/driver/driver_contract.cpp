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

// The units of the text that starts at `begin` and ends with the first zero unit before `end`;
// nothing when no terminator lies inside. `next` is where the terminator ends.
std::optional<TextSpan> ScanText(const std::uint8_t* data, std::size_t begin, std::size_t end, std::size_t& next) {
  std::size_t at = begin;
  while (at + 2 <= end && (data[at] | data[at + 1]) != 0) at += 2;
  if (at + 2 > end) return std::nullopt;
  next = at + 2;
  return TextSpan{begin, (at - begin) / 2};
}

// The frame and the records one by one; `record` checks one record whose bytes lie inside the
// request and hands it on, or returns the fault.
template <typename CheckRecord>
ParsedRequest WalkRecords(const std::uint8_t* data, std::size_t size, std::uint32_t smallestRecord,
                          CheckRecord record) {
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
    if (auto fault = record(at, length)) return *fault;
    at += length;
  }
  // Every record starts where the one before ended, so the first one is where records start.
  if (at == kFirstRecordOffset) return Fault(kFirstRecordOffset, "request holds no record");
  result.ok = true;
  return result;
}

// Records appended to `records` as they are handed on; a fault takes back what this request
// appended.
template <typename Record, typename Walker, typename MakeRecord>
ParsedRequest Gather(const std::uint8_t* data, std::size_t size, std::vector<Record>& records, Walker walk,
                     MakeRecord make) {
  const std::size_t before = records.size();
  ParsedRequest result = walk(data, size, [&](const auto& spans) { records.push_back(make(spans)); });
  if (!result) records.erase(records.begin() + static_cast<std::ptrdiff_t>(before), records.end());
  return result;
}

WString Text(const std::uint8_t* data, TextSpan span) {
  WString text(span.units, u'\0');
  CopyText(data, span, text.data());
  return text;
}

}  // namespace

void CopyText(const std::uint8_t* data, TextSpan span, char16_t* out) {
  if constexpr (std::endian::native == std::endian::little) {
    if (span.units != 0) std::memcpy(out, data + span.at, span.units * 2);
  } else {
    for (std::size_t i = 0; i < span.units; ++i) out[i] = boost::endian::load_little_u16(data + span.at + 2 * i);
  }
}

// Worked out rather than looked up in a table, so that the compiler takes many bytes at a time:
// the driver stand-in quotes a full request's 4096 bytes before every answer.
void AppendHexBytes(std::string& text, const std::uint8_t* __restrict bytes, std::size_t count) {
  const std::size_t start = text.size();
  text.resize(start + count * 2);
  char* __restrict out = text.data() + start;
  for (std::size_t i = 0; i < count; ++i) {
    const unsigned high = bytes[i] >> 4;
    const unsigned low = bytes[i] & 0xFu;
    out[2 * i] = static_cast<char>(high + (high > 9 ? 'a' - 10 : '0'));
    out[2 * i + 1] = static_cast<char>(low + (low > 9 ? 'a' - 10 : '0'));
  }
}

ParsedRequest WalkFileRequest(const std::uint8_t* data, std::size_t size,
                              const std::function<void(const FileRecordSpans&)>& each) {
  const auto smallest = static_cast<std::uint32_t>(sizeof(FileRecordHeader) + TextBytes(0));
  return WalkRecords(data, size, smallest, [&](std::size_t at, std::uint32_t length) -> std::optional<ParsedRequest> {
    const std::size_t nameAt = at + sizeof(FileRecordHeader);
    const std::size_t end = at + length;
    std::size_t next = 0;
    const std::optional<TextSpan> name = ScanText(data, nameAt, end, next);
    if (!name) return Fault(nameAt, "FileName is not terminated inside its record");
    if (next != end) return Fault(next, "FileName ends before its record does");
    each({Load32(data + at + offsetof(FileRecordHeader, Flags)), *name});
    return std::nullopt;
  });
}

ParsedRequest WalkRegistryRequest(const std::uint8_t* data, std::size_t size,
                                  const std::function<void(const RegistryRecordSpans&)>& each) {
  const auto smallest = static_cast<std::uint32_t>(sizeof(RegistryRecordHeader) + TextBytes(0));
  return WalkRecords(data, size, smallest, [&](std::size_t at, std::uint32_t length) -> std::optional<ParsedRequest> {
    const std::size_t areaAt = at + sizeof(RegistryRecordHeader);
    const std::size_t end = at + length;
    const std::size_t areaLength = end - areaAt;
    RegistryRecordSpans spans;
    std::size_t next = 0;
    const std::optional<TextSpan> key = ScanText(data, areaAt, end, next);
    if (!key) return Fault(areaAt, "KeyName is not terminated inside its record");
    spans.keyName = *key;
    // The optional texts follow KeyName in this order, each right where the one before it
    // ends; offset 0 marks an absent text.
    struct Optional {
      std::size_t field;
      const char* name;
      TextSpan* span;
    };
    const Optional texts[] = {
        {offsetof(RegistryRecordHeader, Reserved1Offset), "Reserved1", &spans.reserved1},
        {offsetof(RegistryRecordHeader, ValueNameOffset), "ValueName", &spans.valueName},
        {offsetof(RegistryRecordHeader, Reserved2Offset), "Reserved2", &spans.reserved2},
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
      const std::optional<TextSpan> value = ScanText(data, areaAt + offset, end, next);
      if (!value) return Fault(areaAt + offset, std::string(text.name) + " is not terminated inside its record");
      if (value->units == 0) return Fault(at + text.field, label() + " names an empty text");
      *text.span = *value;
    }
    if (next != end) return Fault(next, "text area has bytes after its last text");
    each(spans);
    return std::nullopt;
  });
}

ParsedRequest ParseFileRequest(const std::uint8_t* data, std::size_t size, std::vector<FileRecord>& records) {
  return Gather(data, size, records, WalkFileRequest, [data](const FileRecordSpans& spans) {
    return FileRecord{spans.flags, Text(data, spans.fileName)};
  });
}

ParsedRequest ParseRegistryRequest(const std::uint8_t* data, std::size_t size, std::vector<RegistryRecord>& records) {
  return Gather(data, size, records, WalkRegistryRequest, [data](const RegistryRecordSpans& spans) {
    return RegistryRecord{Text(data, spans.keyName), Text(data, spans.reserved1), Text(data, spans.valueName),
                          Text(data, spans.reserved2)};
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
