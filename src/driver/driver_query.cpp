/*
 * Reads the kernel-mode driver's state answer and turns it into JSON. QueryDriver opens the device
 * and gathers the answer in pieces through the state query. Each request passes the number of body
 * bytes gathered so far, and the whole read starts again when a piece's generation differs from
 * the first piece's. ReadQueryAnswer then walks the complete answer with a Cursor: the header,
 * three committed lists whose requests go through the contract's parsers, and the journal, where
 * each entry becomes one line with its reason text. Any shortfall or leftover byte gives a
 * DriverQuery whose error is set, whose counts are zero and whose JSON fields are null.
 */
#include "driver/driver_query.h"

#include <chrono>
#include <cstdio>
#include <vector>

#include "driver/driver_contract.h"
#include "platform/device.h"
#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/common/iso_time.h"
#include "platform/text.h"

namespace ovxdriver {
namespace {

using json = nlohmann::json;

// Reads the answer front to back; every read is checked against what is left.
class Cursor {
 public:
  Cursor(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  // Written as a subtraction so that a huge count cannot wrap around. This holds only while at_
  // never passes size_, which callers keep by checking Has before each read.
  bool Has(std::size_t count) const { return count <= size_ - at_; }
  // Does no bounds check of its own. The caller must have made sure four bytes remain, as the
  // header size check in ReadQueryAnswer does for the six header words.
  std::uint32_t U32() {
    const std::uint32_t value = Load32(data_ + at_);
    at_ += 4;
    return value;
  }
  std::uint64_t U64() {
    // The low word is read in its own statement because the evaluation order of the two operands
    // of `|` is unspecified. Halves 0x1 then 0x2 give 0x0000000200000001.
    const std::uint64_t low = U32();
    return low | (std::uint64_t{U32()} << 32);
  }
  // Returns a pointer into the caller's buffer without copying, so it stays valid only while that
  // buffer lives; the caller checks Has first.
  const std::uint8_t* Take(std::size_t count) {
    const std::uint8_t* bytes = data_ + at_;
    at_ += count;
    return bytes;
  }
  std::size_t At() const { return at_; }
  bool AtEnd() const { return at_ == size_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

std::string QuotedBytes(const std::uint8_t* bytes, std::size_t count) {
  std::string text;
  AppendHexBytes(text, bytes, count);
  return text;
}

// The stand-in's words for why a request was not carried out; a layout fault is found again by
// the contract's parser in the quoted bytes, which hold every request short enough to pass.
std::string Reason(std::uint32_t reason, std::uint32_t code, std::uint32_t length, const std::uint8_t* bytes,
                   std::uint32_t quoted, std::uint32_t offset) {
  // The text goes into the journal line's "reason" key; an empty result leaves the key out.
  switch (reason) {
    case OVXD_REASON_NONE:
      return {};
    case OVXD_REASON_UNKNOWN_CODE:
      return "unknown control code";
    case OVXD_REASON_REFUSED:
      return "refused by setting";
    case OVXD_REASON_COMMIT_INPUT:
      return "a commit carries no input";
    case OVXD_REASON_NO_MEMORY:
      return "the driver had no memory to keep the request";
    case OVXD_REASON_TOO_MANY_PENDING:
      return "the list already holds " + std::to_string(OVXD_MAX_PENDING_REQUESTS) + " requests since its last commit";
    case OVXD_REASON_LAYOUT:
      // When the whole request was quoted, it is parsed again so the message carries the parser's
      // own reason and offset. If it parses after all, the generic message with the driver's
      // offset follows.
      if (quoted == length && length <= kMaxRequestLength) {
        const ParsedRequest parsed =
            code == HARDEN_REGISTRY ? ParseRegistryRequest(bytes, length) : ParseFileRequest(bytes, length);
        if (!parsed) return parsed.reason + " (offset " + std::to_string(parsed.offset) + ")";
      }
      // Over-long requests always report offset 0, e.g. "request of 5000 bytes is longer than …".
      if (length > kMaxRequestLength) {
        return "request of " + std::to_string(length) + " bytes is longer than " + std::to_string(kMaxRequestLength) +
               " (offset 0)";
      }
      return "malformed request (offset " + std::to_string(offset) + ")";
    default:
      return "reason " + std::to_string(reason);
  }
}

// Only error is set; Ok() is then false.
DriverQuery Failed(std::string error) {
  DriverQuery query;
  query.error = std::move(error);
  return query;
}

}  // namespace

std::string KernelTimeText(std::uint64_t time) {
  using namespace std::chrono;
  // Masking the top bit keeps the value non-negative as int64. Flooring to milliseconds turns
  // kUnixEpoch + 10000015 ticks into 1000 ms past 1970.
  constexpr std::int64_t kUnixEpoch = 116444736000000000;  // 1970-01-01 in 100 ns since 1601
  const auto since = floor<milliseconds>(duration<std::int64_t, std::ratio<1, 10000000>>(
      static_cast<std::int64_t>(time & 0x7FFFFFFFFFFFFFFFull) - kUnixEpoch));
  return platform::IsoTime(sys_time<milliseconds>(since));
}

DriverQuery ReadQueryAnswer(const std::uint8_t* data, std::size_t size) {
  // Guarantees that the six unchecked header reads below fit.
  if (data == nullptr || size < OVXD_QUERY_HEADER_LENGTH) return Failed("the driver's answer has no header");
  Cursor in(data, size);
  if (in.U32() != OVXD_QUERY_MAGIC) return Failed("the driver's answer is not a state answer");
  if (const std::uint32_t version = in.U32(); version != OVXD_QUERY_VERSION) {
    return Failed("the driver answers in version " + std::to_string(version) + " of its state");
  }
  const std::uint32_t body = in.U32();
  // The generation matters only to QueryDriver's piecing and is skipped here.
  in.U32();  // generation
  DriverQuery query;
  query.received = in.U32();
  query.dropped = in.U32();
  // The body length must match exactly, so both a cut answer and surplus bytes are refused here.
  if (size - OVXD_QUERY_HEADER_LENGTH != body) return Failed("the driver's answer is cut short");

  // The order must match the answer's list order. Directories and files both parse as file
  // requests.
  static constexpr struct {
    const char* name;
    std::uint32_t harden;
  } kLists[] = {{"directories", HARDEN_DIRECTORY}, {"files", HARDEN_FILES}, {"registry", HARDEN_REGISTRY}};
  query.committed = json::object();
  for (const auto& list : kLists) {
    if (!in.Has(OVXD_QUERY_LIST_HEADER_LENGTH)) return Failed(std::string("the list ") + list.name + " is cut short");
    const std::uint64_t committedAt = in.U64();
    const std::uint32_t requests = in.U32();
    std::vector<FileRecord> files;
    std::vector<RegistryRecord> registry;
    for (std::uint32_t i = 0; i < requests; ++i) {
      if (!in.Has(4)) return Failed(std::string("the list ") + list.name + " is cut short");
      // Peeked without advancing, because each request starts with its own TotalLength, which the
      // parser reads itself. Take then consumes the whole request.
      const std::uint32_t length = Load32(data + in.At());
      if (!in.Has(length)) return Failed(std::string("the list ") + list.name + " is cut short");
      const std::uint8_t* request = in.Take(length);
      ParsedRequest parsed = list.harden == HARDEN_REGISTRY ? ParseRegistryRequest(request, length)
                                                            : ParseFileRequest(request, length);
      if (!parsed) return Failed(std::string("a committed request of ") + list.name + " does not parse: " + parsed.reason);
      files.insert(files.end(), parsed.files.begin(), parsed.files.end());
      registry.insert(registry.end(), parsed.registry.begin(), parsed.registry.end());
    }
    // A CommittedAt of 0 means the list was never committed and becomes null.
    query.committed[list.name] = {
        {"committedAt", committedAt == 0 ? json(nullptr) : json(KernelTimeText(committedAt))},
        {"entries", list.harden == HARDEN_REGISTRY ? RegistryEntries(registry) : FileEntries(files)}};
  }

  if (!in.Has(4)) return Failed("the journal is cut short");
  const std::uint32_t held = in.U32();
  query.journal = json::array();
  for (std::uint32_t i = 0; i < held; ++i) {
    if (!in.Has(OVXD_QUERY_ENTRY_HEADER_LENGTH)) return Failed("the journal is cut short");
    const std::uint64_t time = in.U64();
    const std::uint32_t code = in.U32();
    const std::uint32_t answer = in.U32();
    const std::uint32_t length = in.U32();
    const std::uint32_t reason = in.U32();
    const std::uint32_t offset = in.U32();
    const std::uint32_t quoted = in.U32();
    // A quote longer than its request or the quote limit is treated like a cut answer.
    if (quoted > length || quoted > OVXD_JOURNAL_QUOTE_LIMIT || !in.Has(quoted)) {
      return Failed("the journal is cut short");
    }
    const std::uint8_t* bytes = in.Take(quoted);
    char codeHex[16];
    // "0x" plus eight digits and the terminator fit in 16 bytes.
    std::snprintf(codeHex, sizeof codeHex, "0x%08X", code);
    const std::string_view name = CommandShortName(code);
    json line = {{"answer", answer},
                 {"bytes", QuotedBytes(bytes, quoted)},
                 {"code", code},
                 {"codeHex", codeHex},
                 {"command", name.empty() ? json(nullptr) : json(std::string(name))},
                 {"length", length},
                 {"time", KernelTimeText(time)}};
    if (quoted < length) line["bytesCut"] = true;
    // Needs the quoted bytes to re-parse layout faults, so it runs after Take.
    if (std::string text = Reason(reason, code, length, bytes, quoted, offset); !text.empty()) line["reason"] = text;
    query.journal.push_back(std::move(line));
  }
  // Every byte must have been consumed.
  if (!in.AtEnd()) return Failed("the driver's answer has bytes after its journal");
  return query;
}

DriverQuery QueryDriver(std::size_t piece) {
  // At least one body byte must fit per piece. Otherwise every follow-up piece would return only
  // the header and fail below; a piece of 10 becomes 25.
  if (piece < OVXD_QUERY_HEADER_LENGTH + 1) piece = OVXD_QUERY_HEADER_LENGTH + 1;
  platform::UniqueFile device(platform::CreateFileW(kDeviceName, platform::GENERIC_READ | platform::GENERIC_WRITE, 0,
                                                    nullptr, platform::OPEN_EXISTING, platform::FILE_ATTRIBUTE_NORMAL,
                                                    nullptr));
  if (!device) {
    const platform::DWORD error = platform::GetLastError();
    DriverQuery failed = Failed("the driver's device cannot be opened (error " + std::to_string(error) + ")");
    failed.openError = error;
    return failed;
  }
  std::vector<std::uint8_t> buffer(piece);
  // A driver busy with requests changes between pieces; a few fresh starts are plenty.
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::vector<std::uint8_t> answer;
    std::uint32_t generation = 0;
    std::uint32_t body = 0;
    bool changed = false;
    do {
      std::uint8_t offset[4];
      // 0 for the first piece, then the body bytes gathered so far. Each piece repeats the header,
      // so a first piece of 262144 bytes asks next from offset 262120.
      Store32(offset, static_cast<std::uint32_t>(answer.empty() ? 0 : answer.size() - OVXD_QUERY_HEADER_LENGTH));
      platform::DWORD returned = 0;
      if (!platform::DeviceIoControl(device.get(), OVXD_QUERY_STATE, offset, sizeof offset, buffer.data(),
                                     static_cast<platform::DWORD>(buffer.size()), &returned, nullptr)) {
        return Failed("the driver refuses its state query (error " + std::to_string(platform::GetLastError()) + ")");
      }
      // A count beyond the buffer would make the copies below read past it.
      if (returned < OVXD_QUERY_HEADER_LENGTH || returned > buffer.size()) {
        return Failed("the driver's answer has no header");
      }
      if (answer.empty()) {
        // The first piece fixes the generation and body length that later pieces are checked
        // against.
        generation = Load32(buffer.data() + OVXD_QUERY_GENERATION_OFFSET);
        body = Load32(buffer.data() + OVXD_QUERY_LENGTH_OFFSET);
        answer.assign(buffer.begin(), buffer.begin() + returned);
      } else if (Load32(buffer.data() + OVXD_QUERY_GENERATION_OFFSET) != generation) {
        changed = true;
        break;
      } else {
        // A piece with no body bytes would otherwise repeat the same request forever.
        if (returned == OVXD_QUERY_HEADER_LENGTH) return Failed("the driver's answer is cut short");
        answer.insert(answer.end(), buffer.begin() + OVXD_QUERY_HEADER_LENGTH, buffer.begin() + returned);
      }
    } while (answer.size() - OVXD_QUERY_HEADER_LENGTH < body);
    if (!changed) return ReadQueryAnswer(answer.data(), answer.size());
  }
  // Reached only after 20 attempts that all saw the generation change.
  return Failed("the driver kept changing while its state was read");
}

json FileEntries(const std::vector<FileRecord>& records) {
  json entries = json::array();
  for (const auto& record : records) {
    // Wide names are converted to UTF-8; each flag value is kept as a number.
    entries.push_back({{"fileName", platform::ToUtf8(record.fileName)}, {"flags", record.flags}});
  }
  return entries;
}

json RegistryEntries(const std::vector<RegistryRecord>& records) {
  json entries = json::array();
  for (const auto& record : records) {
    entries.push_back({{"keyName", platform::ToUtf8(record.keyName)},
                       {"reserved1", platform::ToUtf8(record.reserved1)},
                       {"reserved2", platform::ToUtf8(record.reserved2)},
                       {"valueName", platform::ToUtf8(record.valueName)}});
  }
  return entries;
}

}  // namespace ovxdriver
