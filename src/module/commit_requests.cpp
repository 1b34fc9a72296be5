#include "module/commit_requests.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "driver/driver_access.h"
#include "driver/driver_contract.h"
#include "logging/logger.h"

namespace {

template <typename... Arguments>
void Log(CLogger* logger, std::uint8_t level, const char16_t* format, Arguments... arguments) {
  if (logger != nullptr) logger->LogMsg(level, format, arguments...);
}

// What differs between the three lists: commands, messages, and how one entry becomes a record.
struct ListTexts {
  const char16_t* enter;
  const char16_t* exit;
  const char16_t* allocationFailure;
  const char16_t* commitFailure;
  std::uint32_t hardenCommand;
  std::uint32_t commitCommand;
};

constexpr ListTexts kFileTexts = {u"Enter DoFileHardening", u"Exit DoFileHardening",
                                  u"DoFileHardening: Memory allocation failure.", u"ERROR writing file commit request",
                                  OVXDriverAccess::HARDEN_FILES, OVXDriverAccess::COMMIT_FILES_LIST};
constexpr ListTexts kDirectoryTexts = {u"Enter DoDirectoryHardening", u"Exit DoDirectoryHardening",
                                       u"DoDirectoryHardening: Memory allocation failure.",
                                       u"ERROR writing directory commit request", OVXDriverAccess::HARDEN_DIRECTORY,
                                       OVXDriverAccess::COMMIT_DIRECTORY_LIST};
constexpr ListTexts kRegistryTexts = {u"Enter DoRegistryHardening", u"Exit DoRegistryHardening",
                                      u"DoRegistryHardening: Memory allocation failure.",
                                      u"ERROR writing registry commit request", OVXDriverAccess::HARDEN_REGISTRY,
                                      OVXDriverAccess::COMMIT_REGISTRY_LIST};

struct FileRecords {
  const char16_t* accepted;
  const char16_t* tooLarge;
  static const WString& Name(const FileEntry& entry) { return entry.FileName; }
  static std::uint64_t Length(const FileEntry& entry) { return ovxdriver::FileRecordLength(entry.FileName); }
  static void Store(std::uint8_t* at, const FileEntry& entry) {
    ovxdriver::StoreFileRecord(at, entry.Flags, entry.FileName);
  }
  void LogAccepted(CLogger* logger, const FileEntry& entry) const {
    Log(logger, loglevel::kNormal, accepted, entry.FileName.c_str());
  }
  void LogTooLarge(CLogger* logger, const FileEntry& entry) const {
    Log(logger, loglevel::kError, tooLarge, entry.FileName.c_str());
  }
};

// The list's views end in a zero, so their data can be logged as it is.
struct RegistryRecords {
  static ovxdriver::RegistryTexts Texts(const RegistryEntryView& entry) {
    return {entry.KeyName, entry.Reserved1, entry.ValueName, entry.Reserved2};
  }
  static WStringView Name(const RegistryEntryView& entry) { return entry.KeyName; }
  static std::uint64_t Length(const RegistryEntryView& entry) { return ovxdriver::RegistryRecordLength(Texts(entry)); }
  static void Store(std::uint8_t* at, const RegistryEntryView& entry) {
    ovxdriver::StoreRegistryRecord(at, Texts(entry));
  }
  void LogAccepted(CLogger* logger, const RegistryEntryView& entry) const {
    Log(logger, loglevel::kNormal, u"Registry entry to be Hardened: %ws\\%ws", entry.KeyName.data(),
        entry.ValueName.data());
  }
  void LogTooLarge(CLogger* logger, const RegistryEntryView& entry) const {
    Log(logger, loglevel::kError, u"Error: Registry Name entry too large for buffer, Registry to be Hardened: %ws",
        entry.KeyName.data());
  }
};

// Packs the list into batches, sends them, empties the list and sends the commit. An entry whose
// record cannot fit a request is left out; its name is added to `leftOut` when one is given.
template <typename List, typename Records>
bool Commit(CLogger* logger, List& list, const ListTexts& texts, const Records& records, const RequestSink& sink,
            std::vector<WString>* leftOut) {
  Log(logger, loglevel::kTrace, texts.enter);
  bool result = true;
  if (!list.empty()) {
    constexpr std::size_t kSize = ovxdriver::kMaxRequestLength;
    std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[kSize]());
    if (!buffer) {
      Log(logger, loglevel::kError, texts.allocationFailure);
      result = false;
    } else {
      std::uint8_t* request = buffer.get();
      std::size_t used = ovxdriver::kRequestOverhead;
      std::size_t position = ovxdriver::kFirstRecordOffset;
      auto send = [&] {
        ovxdriver::StoreTotalLength(request, static_cast<std::uint32_t>(used));
        return sink(texts.hardenCommand, request, static_cast<std::uint32_t>(used));
      };
      for (const auto& entry : list) {
        const std::uint64_t length = Records::Length(entry);
        // A full batch goes out before an oversized entry is judged, so the records gathered
        // so far keep their place in list order.
        if (used + length > kSize) {
          if (used > ovxdriver::kRequestOverhead) {
            if (!send()) {
              result = false;
              break;
            }
            std::memset(request, 0, kSize);
            used = ovxdriver::kRequestOverhead;
            position = ovxdriver::kFirstRecordOffset;
          }
        }
        if (length > ovxdriver::kMaxRecordLength) {
          records.LogTooLarge(logger, entry);
          if (leftOut != nullptr) leftOut->emplace_back(Records::Name(entry));
          continue;
        }
        Records::Store(request + position, entry);
        position += static_cast<std::size_t>(length);
        used += static_cast<std::size_t>(length);
        records.LogAccepted(logger, entry);
      }
      if (result && used > ovxdriver::kRequestOverhead) result = send();
    }
    list.clear();
  }
  if (!sink(texts.commitCommand, nullptr, 0)) {
    Log(logger, loglevel::kCritical, texts.commitFailure);
    result = false;
  }
  Log(logger, loglevel::kTrace, texts.exit);
  return result;
}

}  // namespace

RequestSink DriverSink(CLogger* logger) {
  return [logger](std::uint32_t command, const std::uint8_t* bytes, std::uint32_t length) {
    // The device only reads the input buffer; the call is shaped after DeviceIoControl.
    return DriverWriteHelper(logger, command, const_cast<std::uint8_t*>(bytes), length);
  };
}

bool CommitFileList(CLogger* logger, FileEntryList& list, FileListKind kind) {
  return CommitFileList(logger, list, kind, DriverSink(logger));
}

namespace {

bool CommitFiles(CLogger* logger, FileEntryList& list, FileListKind kind, const RequestSink& sink,
                 std::vector<WString>* leftOut) {
  if (kind == FileListKind::Files) {
    return Commit(logger, list, kFileTexts,
                  FileRecords{u"File to be Hardened: %ws",
                              u"Error: FileName entry too large for buffer, File to be Hardened: %ws"},
                  sink, leftOut);
  }
  return Commit(logger, list, kDirectoryTexts,
                FileRecords{u"Directory to be Hardened: %ws",
                            u"Error: FileName entry too large for buffer, Directory to be Hardened: %ws"},
                sink, leftOut);
}

}  // namespace

bool CommitFileList(CLogger* logger, FileEntryList& list, FileListKind kind, const RequestSink& sink) {
  return CommitFiles(logger, list, kind, sink, nullptr);
}

bool CommitRegistryList(CLogger* logger, RegistryEntryList& list) {
  return CommitRegistryList(logger, list, DriverSink(logger));
}

bool CommitRegistryList(CLogger* logger, RegistryEntryList& list, const RequestSink& sink) {
  return Commit(logger, list, kRegistryTexts, RegistryRecords{}, sink, nullptr);
}

namespace {

// Collects what a commit would send, accepting every request.
RequestSink Collector(PackResult& result) {
  return [&result](std::uint32_t command, const std::uint8_t* bytes, std::uint32_t length) {
    result.requests.push_back({command, bytes != nullptr ? std::vector<std::uint8_t>(bytes, bytes + length)
                                                         : std::vector<std::uint8_t>()});
    return true;
  };
}

}  // namespace

// The collector accepts every request, so the commit judges every entry of the copy.
PackResult PackFileList(const FileEntryList& list, FileListKind kind) {
  PackResult result;
  FileEntryList copy = list;
  CommitFiles(nullptr, copy, kind, Collector(result), &result.tooLarge);
  return result;
}

PackResult PackRegistryList(const RegistryEntryList& list) {
  PackResult result;
  RegistryEntryList copy = list;
  Commit(nullptr, copy, kRegistryTexts, RegistryRecords{}, Collector(result), &result.tooLarge);
  return result;
}
