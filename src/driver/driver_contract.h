// The driver channel as both ends see it: the device, the command set and the layout of the
// list requests. The module packs requests with these helpers and the driver stand-in checks
// them with the parsers below, so the two cannot drift apart.
#pragma once
#include <array>
#include <boost/endian/conversion.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/ovxd_contract.h"
#include "platform/types.h"

namespace ovxdriver {

inline constexpr char16_t kDeviceName[] = u"\\\\.\\OVXD";
inline constexpr char16_t kDeviceShortName[] = u"OVXD";  // NAME of \\.\NAME

// ---- Command set: CTL_CODE(0xA500, function, METHOD_NEITHER, FILE_ANY_ACCESS) ----

// The numbers come from ovxd_contract.h, which the kernel-mode driver (C) includes as well.
inline constexpr std::uint32_t kDeviceType = OVXD_DEVICE_TYPE;
inline constexpr std::uint32_t kFileAnyAccess = OVXD_FILE_ANY_ACCESS;
inline constexpr std::uint32_t kMethodNeither = OVXD_METHOD_NEITHER;

constexpr std::uint32_t ControlCode(std::uint32_t function) { return OVXD_CODE(function); }

inline constexpr std::uint32_t WAIT = OVXD_WAIT;
inline constexpr std::uint32_t INFO = OVXD_INFO;
inline constexpr std::uint32_t HARDEN_FILES = OVXD_HARDEN_FILES;
inline constexpr std::uint32_t REGISTER = OVXD_REGISTER;
inline constexpr std::uint32_t EXIT = OVXD_EXIT;
inline constexpr std::uint32_t RAISE_EVENT = OVXD_RAISE_EVENT;
inline constexpr std::uint32_t HARDEN_REGISTRY = OVXD_HARDEN_REGISTRY;
inline constexpr std::uint32_t COMMIT_REGISTRY_LIST = OVXD_COMMIT_REGISTRY_LIST;
inline constexpr std::uint32_t COMMIT_FILES_LIST = OVXD_COMMIT_FILES_LIST;
inline constexpr std::uint32_t UNREGISTER = OVXD_UNREGISTER;
inline constexpr std::uint32_t ACTIVATE = OVXD_ACTIVATE;
inline constexpr std::uint32_t DEACTIVATE = OVXD_DEACTIVATE;
inline constexpr std::uint32_t ENABLE_SECURE = OVXD_ENABLE_SECURE;
inline constexpr std::uint32_t DISABLE_SECURE = OVXD_DISABLE_SECURE;
inline constexpr std::uint32_t DRIVER_STATE = OVXD_DRIVER_STATE;
inline constexpr std::uint32_t HARDEN_DIRECTORY = OVXD_HARDEN_DIRECTORY;
inline constexpr std::uint32_t COMMIT_DIRECTORY_LIST = OVXD_COMMIT_DIRECTORY_LIST;

// The codes as the driver defines them.
static_assert(WAIT == 0xA500244B && INFO == 0xA500245B && HARDEN_FILES == 0xA5002467 && REGISTER == 0xA500246B);
static_assert(EXIT == 0xA5002473 && RAISE_EVENT == 0xA500247B && HARDEN_REGISTRY == 0xA5002483);
static_assert(COMMIT_REGISTRY_LIST == 0xA5002487 && COMMIT_FILES_LIST == 0xA500248B && UNREGISTER == 0xA5002493);
static_assert(ACTIVATE == 0xA5002497 && DEACTIVATE == 0xA500249B && ENABLE_SECURE == 0xA500249F);
static_assert(DISABLE_SECURE == 0xA50024A3 && DRIVER_STATE == 0xA50024A7 && HARDEN_DIRECTORY == 0xA50024AB);
static_assert(COMMIT_DIRECTORY_LIST == 0xA50024AF);

struct Command {
  std::uint32_t code;
  std::string_view name;  // as in OVXDriverAccess::<name>
};

// In the driver's table order, names as in OVXDriverAccess::<name>.
#define OVXD_COMMAND_ROW(name, code) Command{code, #name},
inline constexpr std::array<Command, OVXD_COMMAND_COUNT> kCommands = {{OVXD_FOR_EACH_COMMAND(OVXD_COMMAND_ROW)}};
#undef OVXD_COMMAND_ROW

// The command's bare name ("HARDEN_FILES"), or an empty view for a code outside the set.
constexpr std::string_view CommandShortName(std::uint32_t code) {
  for (const Command& command : kCommands) {
    if (command.code == code) return command.name;
  }
  return {};
}

// ---- List requests ----
// All integers 32-bit little-endian; texts UTF-16LE, each followed by a 16-bit zero; records
// back to back with no alignment; a zero RecordLength ends the request.

inline constexpr std::size_t kMaxRequestLength = OVXD_MAX_REQUEST_LENGTH;
inline constexpr std::size_t kRequestOverhead = OVXD_REQUEST_OVERHEAD;  // TotalLength and the terminator
inline constexpr std::size_t kFirstRecordOffset = OVXD_FIRST_RECORD_OFFSET;
inline constexpr std::size_t kMaxRecordLength = OVXD_MAX_RECORD_LENGTH;

struct ListRequestHeader {
  std::uint32_t TotalLength;
};

struct FileRecordHeader {
  std::uint32_t RecordLength;
  std::uint32_t Flags;
  // FileName follows
};

struct RegistryRecordHeader {
  std::uint32_t RecordLength;
  std::uint32_t Reserved1Offset;
  std::uint32_t ValueNameOffset;
  std::uint32_t Reserved2Offset;
  // text area follows: KeyName, then Reserved1, ValueName, Reserved2 when not empty
};

static_assert(sizeof(ListRequestHeader) == 4 && offsetof(ListRequestHeader, TotalLength) == 0);
static_assert(sizeof(FileRecordHeader) == 8);
static_assert(offsetof(FileRecordHeader, RecordLength) == 0 && offsetof(FileRecordHeader, Flags) == 4);
static_assert(sizeof(RegistryRecordHeader) == 16);
static_assert(offsetof(RegistryRecordHeader, RecordLength) == 0 &&
              offsetof(RegistryRecordHeader, Reserved1Offset) == 4 &&
              offsetof(RegistryRecordHeader, ValueNameOffset) == 8 &&
              offsetof(RegistryRecordHeader, Reserved2Offset) == 12);
static_assert(kMaxRecordLength == 4088 && kMaxRequestLength == 4096);
// The C header's layout numbers are these structures' own.
static_assert(sizeof(FileRecordHeader) == OVXD_FILE_RECORD_HEADER &&
              offsetof(FileRecordHeader, RecordLength) == OVXD_FILE_RECORD_LENGTH_OFFSET &&
              offsetof(FileRecordHeader, Flags) == OVXD_FILE_RECORD_FLAGS_OFFSET);
static_assert(sizeof(RegistryRecordHeader) == OVXD_REGISTRY_RECORD_HEADER &&
              offsetof(RegistryRecordHeader, RecordLength) == OVXD_REGISTRY_RECORD_LENGTH_OFFSET &&
              offsetof(RegistryRecordHeader, Reserved1Offset) == OVXD_REGISTRY_RESERVED1_OFFSET &&
              offsetof(RegistryRecordHeader, ValueNameOffset) == OVXD_REGISTRY_VALUE_NAME_OFFSET &&
              offsetof(RegistryRecordHeader, Reserved2Offset) == OVXD_REGISTRY_RESERVED2_OFFSET);
static_assert(offsetof(ListRequestHeader, TotalLength) == OVXD_TOTAL_LENGTH_OFFSET);

// Bytes of a text of `characters` code units with its terminator. Lengths are counted in 64
// bits so that no text, however long, wraps around into a length that seems to fit.
constexpr std::uint64_t TextBytes(std::size_t characters) { return 2 * (std::uint64_t{characters} + 1); }

constexpr std::uint64_t FileRecordLength(WStringView fileName) {
  return sizeof(FileRecordHeader) + TextBytes(fileName.size());
}

struct RegistryTexts {
  WStringView keyName;
  WStringView reserved1;
  WStringView valueName;
  WStringView reserved2;
};

// Texts after KeyName take room only when they are not empty.
constexpr std::uint64_t RegistryTextAreaLength(const RegistryTexts& texts) {
  std::uint64_t length = TextBytes(texts.keyName.size());
  for (WStringView text : {texts.reserved1, texts.valueName, texts.reserved2}) {
    if (!text.empty()) length += TextBytes(text.size());
  }
  return length;
}

constexpr std::uint64_t RegistryRecordLength(const RegistryTexts& texts) {
  return sizeof(RegistryRecordHeader) + RegistryTextAreaLength(texts);
}

inline void Store32(std::uint8_t* at, std::uint32_t value) { boost::endian::store_little_u32(at, value); }
inline std::uint32_t Load32(const std::uint8_t* at) { return boost::endian::load_little_u32(at); }

// Copies a text and its terminator; returns the bytes written.
inline std::size_t StoreText(std::uint8_t* at, WStringView text) {
  for (std::size_t i = 0; i < text.size(); ++i) boost::endian::store_little_u16(at + 2 * i, text[i]);
  boost::endian::store_little_u16(at + 2 * text.size(), 0);
  return static_cast<std::size_t>(TextBytes(text.size()));
}

inline void StoreTotalLength(std::uint8_t* request, std::uint32_t totalLength) {
  Store32(request + offsetof(ListRequestHeader, TotalLength), totalLength);
}

// Writes one file record at `at`, which must have room for FileRecordLength(fileName) bytes.
inline std::size_t StoreFileRecord(std::uint8_t* at, std::uint32_t flags, WStringView fileName) {
  const auto length = static_cast<std::uint32_t>(FileRecordLength(fileName));
  Store32(at + offsetof(FileRecordHeader, RecordLength), length);
  Store32(at + offsetof(FileRecordHeader, Flags), flags);
  StoreText(at + sizeof(FileRecordHeader), fileName);
  return length;
}

// Writes one registry record at `at`, which must have room for RegistryRecordLength(texts).
// Offsets count from the start of the text area; an empty text has offset 0 and no bytes.
inline std::size_t StoreRegistryRecord(std::uint8_t* at, const RegistryTexts& texts) {
  const auto length = static_cast<std::uint32_t>(RegistryRecordLength(texts));
  std::uint8_t* area = at + sizeof(RegistryRecordHeader);
  std::size_t used = StoreText(area, texts.keyName);
  auto place = [&](WStringView text, std::size_t field) {
    std::uint32_t offset = 0;
    if (!text.empty()) {
      offset = static_cast<std::uint32_t>(used);
      used += StoreText(area + used, text);
    }
    Store32(at + field, offset);
  };
  place(texts.reserved1, offsetof(RegistryRecordHeader, Reserved1Offset));
  place(texts.valueName, offsetof(RegistryRecordHeader, ValueNameOffset));
  place(texts.reserved2, offsetof(RegistryRecordHeader, Reserved2Offset));
  Store32(at + offsetof(RegistryRecordHeader, RecordLength), length);
  return length;
}

// ---- Reading requests back (the driver's side) ----

struct FileRecord {
  std::uint32_t flags = 0;
  WString fileName;
};

struct RegistryRecord {
  WString keyName;
  WString reserved1;
  WString valueName;
  WString reserved2;
};

// The outcome of checking one list request: either every record, or the first fault found
// with the byte offset where it lies.
struct ParsedRequest {
  bool ok = false;
  std::string reason;
  std::size_t offset = 0;
  std::vector<FileRecord> files;         // HARDEN_FILES, HARDEN_DIRECTORY
  std::vector<RegistryRecord> registry;  // HARDEN_REGISTRY

  explicit operator bool() const { return ok; }
};

// Check a whole request against the layout: TotalLength equal to `size` and at most 4096,
// at least one record, every record inside the request, every text terminated exactly where
// its room ends, registry offsets naming the texts in their order inside the text area, and
// the zero terminator as the last four bytes. Nothing is returned from a faulty request.
ParsedRequest ParseFileRequest(const std::uint8_t* data, std::size_t size);
ParsedRequest ParseRegistryRequest(const std::uint8_t* data, std::size_t size);
// The same checks, with the records appended to `records` (the driver's gathered batches) and
// none in the outcome; a faulty request leaves `records` as it was.
ParsedRequest ParseFileRequest(const std::uint8_t* data, std::size_t size, std::vector<FileRecord>& records);
ParsedRequest ParseRegistryRequest(const std::uint8_t* data, std::size_t size, std::vector<RegistryRecord>& records);

// Where one text of a record lies in a request: its first byte and its length in UTF-16 units,
// without the terminator. An absent text is 0 units long.
struct TextSpan {
  std::size_t at = 0;
  std::size_t units = 0;
};

struct FileRecordSpans {
  std::uint32_t flags = 0;
  TextSpan fileName;
};

struct RegistryRecordSpans {
  TextSpan keyName;
  TextSpan reserved1;
  TextSpan valueName;
  TextSpan reserved2;
};

// The same checks, with each record handed to `each` as it is checked, where its texts lie in
// the request, so that the caller keeps them as it likes. At a fault, the records handed on
// before it are the caller's to take back.
ParsedRequest WalkFileRequest(const std::uint8_t* data, std::size_t size,
                              const std::function<void(const FileRecordSpans&)>& each);
ParsedRequest WalkRegistryRequest(const std::uint8_t* data, std::size_t size,
                                  const std::function<void(const RegistryRecordSpans&)>& each);
// Copies a text out of the request (little-endian units) to `out`, which has room for its units.
void CopyText(const std::uint8_t* data, TextSpan span, char16_t* out);

// Two lowercase hex digits per byte: how the driver's journal quotes a request's bytes.
void AppendHexBytes(std::string& text, const std::uint8_t* bytes, std::size_t count);

// Whole requests from records, for tests and tools. The records must fit in one request.
std::vector<std::uint8_t> BuildFileRequest(const std::vector<FileRecord>& records);
std::vector<std::uint8_t> BuildRegistryRequest(const std::vector<RegistryRecord>& records);

}  // namespace ovxdriver
