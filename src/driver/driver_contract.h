// The driver channel as both ends see it: the device, the command set and the layout of the
// list requests. The module packs requests with these helpers and the driver stand-in checks
// them with the parsers below, so the two cannot drift apart.
#pragma once
#include <array>
#include <boost/endian/conversion.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

namespace ovxdriver {

inline constexpr char16_t kDeviceName[] = u"\\\\.\\OVXD";
inline constexpr char16_t kDeviceShortName[] = u"OVXD";  // NAME of \\.\NAME

// ---- Command set: CTL_CODE(0xA500, function, METHOD_NEITHER, FILE_ANY_ACCESS) ----

inline constexpr std::uint32_t kDeviceType = 0xA500;
inline constexpr std::uint32_t kFileAnyAccess = 0;
inline constexpr std::uint32_t kMethodNeither = 3;

constexpr std::uint32_t ControlCode(std::uint32_t function) {
  return (kDeviceType << 16) | (kFileAnyAccess << 14) | (function << 2) | kMethodNeither;
}

inline constexpr std::uint32_t WAIT = ControlCode(0x912);
inline constexpr std::uint32_t INFO = ControlCode(0x916);
inline constexpr std::uint32_t HARDEN_FILES = ControlCode(0x919);
inline constexpr std::uint32_t REGISTER = ControlCode(0x91A);
inline constexpr std::uint32_t EXIT = ControlCode(0x91C);
inline constexpr std::uint32_t RAISE_EVENT = ControlCode(0x91E);
inline constexpr std::uint32_t HARDEN_REGISTRY = ControlCode(0x920);
inline constexpr std::uint32_t COMMIT_REGISTRY_LIST = ControlCode(0x921);
inline constexpr std::uint32_t COMMIT_FILES_LIST = ControlCode(0x922);
inline constexpr std::uint32_t UNREGISTER = ControlCode(0x924);
inline constexpr std::uint32_t ACTIVATE = ControlCode(0x925);
inline constexpr std::uint32_t DEACTIVATE = ControlCode(0x926);
inline constexpr std::uint32_t ENABLE_SECURE = ControlCode(0x927);
inline constexpr std::uint32_t DISABLE_SECURE = ControlCode(0x928);
inline constexpr std::uint32_t DRIVER_STATE = ControlCode(0x929);
inline constexpr std::uint32_t HARDEN_DIRECTORY = ControlCode(0x92A);
inline constexpr std::uint32_t COMMIT_DIRECTORY_LIST = ControlCode(0x92B);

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

inline constexpr std::array<Command, 17> kCommands = {{
    {WAIT, "WAIT"},
    {INFO, "INFO"},
    {HARDEN_FILES, "HARDEN_FILES"},
    {REGISTER, "REGISTER"},
    {EXIT, "EXIT"},
    {RAISE_EVENT, "RAISE_EVENT"},
    {HARDEN_REGISTRY, "HARDEN_REGISTRY"},
    {COMMIT_REGISTRY_LIST, "COMMIT_REGISTRY_LIST"},
    {COMMIT_FILES_LIST, "COMMIT_FILES_LIST"},
    {UNREGISTER, "UNREGISTER"},
    {ACTIVATE, "ACTIVATE"},
    {DEACTIVATE, "DEACTIVATE"},
    {ENABLE_SECURE, "ENABLE_SECURE"},
    {DISABLE_SECURE, "DISABLE_SECURE"},
    {DRIVER_STATE, "DRIVER_STATE"},
    {HARDEN_DIRECTORY, "HARDEN_DIRECTORY"},
    {COMMIT_DIRECTORY_LIST, "COMMIT_DIRECTORY_LIST"},
}};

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

inline constexpr std::size_t kMaxRequestLength = 4096;
inline constexpr std::size_t kRequestOverhead = 8;  // TotalLength and the terminator
inline constexpr std::size_t kFirstRecordOffset = 4;
inline constexpr std::size_t kMaxRecordLength = kMaxRequestLength - kRequestOverhead;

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
static_assert(kMaxRecordLength == 4088);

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

// Whole requests from records, for tests and tools. The records must fit in one request.
std::vector<std::uint8_t> BuildFileRequest(const std::vector<FileRecord>& records);
std::vector<std::uint8_t> BuildRegistryRequest(const std::vector<RegistryRecord>& records);

}  // namespace ovxdriver
