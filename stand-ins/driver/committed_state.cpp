#include "committed_state.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "driver_files.h"
#include "platform/common/iso_time.h"
#include "platform/text.h"
#include "platform/types.h"

namespace ovx::standin {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

enum class Read { Ok, Missing, Failed };

Read ReadWhole(const fs::path& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return errno == ENOENT ? Read::Missing : Read::Failed;
  std::ostringstream contents;
  contents << in.rdbuf();
  if (in.bad()) return Read::Failed;
  text = std::move(contents).str();
  return Read::Ok;
}

// Only names the driver writes: committed/<list>.<generation>.json, nothing outside the folder.
bool IsEntriesName(const std::string& name, std::string_view list) {
  const std::optional<std::uint64_t> generation = CommittedGeneration(name);
  return generation && name == CommittedEntriesName(list, *generation);
}

std::string Utf8(WStringView text) { return platform::ToUtf8(text); }


// Entries are written straight into the file's text, byte for byte as the JSON library dumps
// them: building a JSON value per entry made a commit of 10,000 keys cost a quarter of a second.
// ASCII texts are escaped here as the library escapes them (its short forms, \u00XX in lowercase
// for the other control characters, DEL as it is); any other text goes through the library.
// These files are JSON for their readers, so their texts take JSON's escapes, not those of the
// agent's log lines (platform/agent/log_text.h).
void AppendJsonText(std::string& text, WStringView value) {
  const bool ascii = std::all_of(value.begin(), value.end(), [](char16_t c) { return c < 0x80; });
  if (!ascii) {
    text += json(Utf8(value)).dump(-1, ' ', false, json::error_handler_t::replace);
    return;
  }
  // At most six characters for one.
  const std::size_t start = text.size();
  text.resize(start + 6 * value.size() + 2);
  char* out = text.data() + start;
  *out++ = '"';
  for (char16_t unit : value) {
    const auto c = static_cast<char>(unit);
    if (unit >= 0x20 && c != '"' && c != '\\') {
      *out++ = c;
      continue;
    }
    *out++ = '\\';
    switch (c) {
      case '"': *out++ = '"'; break;
      case '\\': *out++ = '\\'; break;
      case '\b': *out++ = 'b'; break;
      case '\t': *out++ = 't'; break;
      case '\n': *out++ = 'n'; break;
      case '\f': *out++ = 'f'; break;
      case '\r': *out++ = 'r'; break;
      default: {
        constexpr char kDigits[] = "0123456789abcdef";
        *out++ = 'u';
        *out++ = '0';
        *out++ = '0';
        *out++ = kDigits[unit >> 4];
        *out++ = kDigits[unit & 0xF];
      }
    }
  }
  *out++ = '"';
  text.resize(static_cast<std::size_t>(out - text.data()));
}

// Keys in the order the JSON library writes an object's keys.
void AppendFileEntry(std::string& text, std::uint32_t flags, WStringView fileName) {
  text += "{\"fileName\":";
  AppendJsonText(text, fileName);
  text += ",\"flags\":";
  char digits[16];
  const auto end = std::to_chars(digits, digits + sizeof digits, flags).ptr;
  text.append(digits, end);
  text += '}';
}

void AppendEntry(std::string& text, const ovxdriver::FileRecord& record) {
  AppendFileEntry(text, record.flags, record.fileName);
}

void AppendEntry(std::string& text, const FileRecordView& record) {
  AppendFileEntry(text, record.flags, record.fileName);
}

void AppendRegistryEntry(std::string& text, WStringView keyName, WStringView reserved1, WStringView valueName,
                         WStringView reserved2) {
  text += "{\"keyName\":";
  AppendJsonText(text, keyName);
  text += ",\"reserved1\":";
  AppendJsonText(text, reserved1);
  text += ",\"reserved2\":";
  AppendJsonText(text, reserved2);
  text += ",\"valueName\":";
  AppendJsonText(text, valueName);
  text += '}';
}

void AppendEntry(std::string& text, const ovxdriver::RegistryRecord& record) {
  AppendRegistryEntry(text, record.keyName, record.reserved1, record.valueName, record.reserved2);
}

void AppendEntry(std::string& text, const RegistryRecordView& record) {
  AppendRegistryEntry(text, record.keyName, record.reserved1, record.valueName, record.reserved2);
}


}  // namespace

std::string CommittedEntriesName(std::string_view list, std::uint64_t generation) {
  return std::string(kCommittedEntriesFolder) + "/" + std::string(list) + "." + std::to_string(generation) + ".json";
}

std::string CommittedIndexVersionName(std::uint64_t generation) {
  return std::string(kCommittedIndexFolder) + "/committed." + std::to_string(generation) + ".json";
}

std::optional<std::uint64_t> CommittedGeneration(std::string_view fileName) {
  constexpr std::string_view kSuffix = ".json";
  if (fileName.size() <= kSuffix.size() || fileName.substr(fileName.size() - kSuffix.size()) != kSuffix) {
    return std::nullopt;
  }
  fileName.remove_suffix(kSuffix.size());
  const std::size_t dot = fileName.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == fileName.size()) return std::nullopt;
  std::uint64_t generation = 0;
  const char* first = fileName.data() + dot + 1;
  const char* last = fileName.data() + fileName.size();
  const auto [end, error] = std::from_chars(first, last, generation);
  if (error != std::errc() || end != last) return std::nullopt;
  return generation;
}

CommittedState ReadCommitted(const fs::path& driverFolder) {
  const fs::path indexPath = driverFolder / kCommittedIndexName;
  // The index may name a file that a newer commit has removed by the time it is opened; the
  // index read again then names the newer one. A reader only loses that race to a driver that
  // commits without pause, so a bounded number of tries is plenty.
  constexpr int kTries = 50;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    if (attempt >= 5) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::string text;
    const Read index = ReadWhole(indexPath, text);
    if (index == Read::Missing) {
      // A link (as earlier drivers made committed.json) to a version of the index that newer
      // commits have removed: read it again.
      std::error_code ec;
      if (!fs::is_symlink(fs::symlink_status(indexPath, ec))) return {};
      continue;
    }
    if (index == Read::Failed) return {nullptr, indexPath.string() + " cannot be read"};
    json parsed = json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
      return {nullptr, indexPath.string() + " is not the driver's state (not a JSON object)"};
    }
    json lists = json::object();
    bool moved = false;
    for (const char* list : kCommittedLists) {
      json* section = parsed.contains(list) ? &parsed[list] : nullptr;
      if (!section || !section->is_object()) {
        return {nullptr, indexPath.string() + " says nothing of the list \"" + std::string(list) + "\""};
      }
      const bool held = section->contains("entries");
      const bool named = section->contains("entriesFile");
      // The entries are in the index or in the one file of this list it names, never both.
      if (held == named || (named && (!(*section)["entriesFile"].is_string() ||
                                      !IsEntriesName((*section)["entriesFile"], list)))) {
        return {nullptr, indexPath.string() + " neither holds nor names the entries of the list \"" + list + "\""};
      }
      std::string where = indexPath.string();
      json array;
      if (held) {
        array = std::move((*section)["entries"]);
      } else {
        const std::string name = (*section)["entriesFile"];
        where = (driverFolder / name).string();
        std::string entriesText;
        const Read entries = ReadWhole(driverFolder / name, entriesText);
        if (entries == Read::Missing) {
          moved = true;
          break;
        }
        if (entries == Read::Ok) array = json::parse(entriesText, nullptr, false);
      }
      if (!array.is_array()) return {nullptr, where + " is not a list of entries"};
      const json& count = section->contains("count") ? (*section)["count"] : json();
      if (!count.is_number_unsigned() || count.get<std::size_t>() != array.size()) {
        return {nullptr, where + " does not hold the count of entries the index gives"};
      }
      json committedAt = section->contains("committedAt") ? (*section)["committedAt"] : json();
      if (!committedAt.is_string()) committedAt = nullptr;
      lists[list] = {{"committedAt", std::move(committedAt)}, {"entries", std::move(array)}};
    }
    if (!moved) return {std::move(lists), {}};
  }
  return {nullptr, indexPath.string() + " kept naming files that were gone"};
}

CommittedStore::CommittedStore(fs::path driverFolder) : folder_(std::move(driverFolder)) {}

CommittedStore::OpenFolder& CommittedStore::OpenFolder::operator=(OpenFolder&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

CommittedStore::OpenFolder::~OpenFolder() {
  if (fd_ >= 0) ::close(fd_);
}

fs::path CommittedStore::IndexPath() const { return folder_ / kCommittedIndexName; }

CommittedStore::ListEntries& CommittedStore::EntriesOf(std::string_view list) {
  if (list == "files") return files_;
  if (list == "directories") return directories_;
  return registry_;
}

std::uint32_t CommittedStore::Reset(std::string& reason) {
  FinishCommit(false);
  files_ = {};
  directories_ = {};
  registry_ = {};
  ClearFolder();
  std::uint32_t error = WriteEntries(files_, "files", std::vector<ovxdriver::FileRecord>{}, std::nullopt, reason);
  if (error == platform::ERROR_SUCCESS) {
    error = WriteEntries(directories_, "directories", std::vector<ovxdriver::FileRecord>{}, std::nullopt, reason);
  }
  if (error == platform::ERROR_SUCCESS) {
    error = WriteEntries(registry_, "registry", std::vector<ovxdriver::RegistryRecord>{}, std::nullopt, reason);
  }
  if (error == platform::ERROR_SUCCESS) error = WriteIndex(reason);
  // Nobody waits for an answer yet: what the first index replaced goes now.
  if (error == platform::ERROR_SUCCESS) FinishCommit();
  return error;
}

template <typename Records>
std::uint32_t CommittedStore::Commit(std::string_view name, const Records& records, bool same, Time at,
                                     std::string& reason) {
  ListEntries& list = EntriesOf(name);
  if (same && (!list.inlineEntries.empty() || !list.entriesFile.empty())) {
    // The same entries committed again (an empty list, most often) stay as written: only the
    // index changes, for the commit time.
    const std::optional<Time> before = list.writtenAt;
    list.writtenAt = at;
    const std::uint32_t error = WriteIndex(reason);
    if (error != platform::ERROR_SUCCESS) list.writtenAt = before;
    return error;
  }
  // Only this list's entries are written; the index then holds or names them and the list's old
  // file, if it had one, goes.
  ListEntries previous = std::move(list);
  list = {};
  std::uint32_t error = WriteEntries(list, name, records, at, reason);
  if (error == platform::ERROR_SUCCESS) error = WriteIndex(reason);
  if (error == platform::ERROR_SUCCESS) {
    if (!previous.entriesFile.empty()) unnamed_.push_back(std::move(previous.entriesFile));
  } else {
    if (!list.entriesFile.empty()) ::unlinkat(open_.get(), list.entriesFile.c_str(), 0);
    list = std::move(previous);
  }
  return error;
}

// Removes what earlier runs left in committed/ and index/ (a driver that just loaded holds
// nothing), and numbers this run's files after theirs, so that no reader of an old index meets a
// reused name.
void CommittedStore::ClearFolder() {
  if (folder_.empty()) return;
  linkedIndex_.clear();
  // Where committed.json is a link to a version of the index (as earlier drivers made it), that
  // version stays until the new index has replaced the link, so that a reader never meets a link
  // to nothing.
  std::error_code linked;
  const fs::path named = fs::read_symlink(IndexPath(), linked);
  const std::string keep = linked ? std::string() : named.generic_string();
  const int fd = ::open(folder_.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + folder_.string() + ": " + std::generic_category().message(errno));
  open_ = OpenFolder(fd);
  for (const char* folder : {kCommittedEntriesFolder, kCommittedIndexFolder}) {
    const fs::path files = folder_ / folder;
    MakeDriverFolder(files);
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(files, ec)) {
      if (std::optional<std::uint64_t> generation = CommittedGeneration(entry.path().filename().string())) {
        nextGeneration_ = std::max(nextGeneration_, *generation + 1);
      }
      if (!keep.empty() && entry.path() == folder_ / keep) {
        linkedIndex_ = keep;
        continue;
      }
      std::error_code removed;
      fs::remove(entry.path(), removed);
    }
  }
}

// The list's committed entries, one a line: held for the index when they fit in
// kInlineEntriesLimit bytes, otherwise written to a new file. The file is whole before the index
// names it; one left half-written by a driver killed meanwhile is never named, and the next
// start removes it.
template <typename Records>
std::uint32_t CommittedStore::WriteEntries(ListEntries& list, std::string_view name, const Records& records,
                                           std::optional<Time> at, std::string& reason) {
  list.writtenCount = records.size();
  list.writtenAt = at;
  entriesText_.clear();
  entriesText_ += '[';
  std::size_t next = 0;
  for (; next < records.size() && entriesText_.size() <= kInlineEntriesLimit; ++next) {
    entriesText_ += next == 0 ? "\n  " : ",\n  ";
    AppendEntry(entriesText_, records[next]);
  }
  if (next == records.size() && entriesText_.size() + 2 <= kInlineEntriesLimit) {
    entriesText_ += records.empty() ? "]" : "\n]";
    list.inlineEntries = entriesText_;
    return platform::ERROR_SUCCESS;
  }
  if (folder_.empty()) return platform::ERROR_SUCCESS;
  const std::string entriesFile = CommittedEntriesName(name, nextGeneration_++);
  const int fd = CreateNewFile(open_.get(), entriesFile);
  if (fd < 0) return HostFailure(errno, "cannot create", entriesFile, reason);
  // Written in pieces from one buffer that stays warm, instead of a text of the whole set (22 MB
  // at 100,000 keys) on pages touched for the first time.
  constexpr std::size_t kPiece = 64 * 1024;
  std::uint32_t error = platform::ERROR_SUCCESS;
  for (; next < records.size() && error == platform::ERROR_SUCCESS; ++next) {
    if (entriesText_.size() >= kPiece) {
      error = WriteAll(fd, entriesText_, u"entries", entriesFile, reason);
      entriesText_.clear();
    }
    entriesText_ += ",\n  ";
    AppendEntry(entriesText_, records[next]);
  }
  entriesText_ += "\n]\n";
  if (error == platform::ERROR_SUCCESS) error = WriteAll(fd, entriesText_, u"entries", entriesFile, reason);
  if (::close(fd) != 0 && error == platform::ERROR_SUCCESS) error = HostFailure(errno, "cannot write", entriesFile, reason);
  if (error != platform::ERROR_SUCCESS) {
    ::unlinkat(open_.get(), entriesFile.c_str(), 0);
    return error;
  }
  list.entriesFile = entriesFile;
  return platform::ERROR_SUCCESS;
}

// One list of the index on a line of its own (its inline entries one a line after it):
//   "files": {"committedAt": "2025-01-01T10:00:00.000Z", "count": 1, "entries": [...]}
// Written as text: the names and times are ASCII that needs no escaping, and inline entries are
// JSON already.
void CommittedStore::AppendSection(std::string& text, const char* name, const ListEntries& list) const {
  text += "  \"";
  text += name;
  text += "\": {\"committedAt\": ";
  if (list.writtenAt) {
    text += '"';
    platform::AppendIsoTime(text, *list.writtenAt);
    text += '"';
  } else {
    text += "null";
  }
  text += ", \"count\": ";
  text += std::to_string(list.writtenCount);
  if (list.entriesFile.empty()) {
    text += ", \"entries\": ";
    text += list.inlineEntries;
  } else {
    text += ", \"entriesFile\": \"";
    text += list.entriesFile;
    text += '"';
  }
  text += '}';
}

// A new version of the index written whole under index/, then put in committed.json's place in
// one step. The exchange of the two names leaves the replaced index under the new version's name,
// from where it is removed; a reader that opened it before still reads it whole. Replacing a
// regular file by rename instead would cost milliseconds on ext4: it writes the new file out at
// once and, on a disk mounted with discard, waits while the replaced file's blocks are
// discarded. Where the system cannot exchange names, the version is renamed over committed.json
// all the same.
std::uint32_t CommittedStore::WriteIndex(std::string& reason) {
  if (folder_.empty()) return platform::ERROR_SUCCESS;
  indexText_.clear();
  indexText_ += "{\n";
  AppendSection(indexText_, "directories", directories_);
  indexText_ += ",\n";
  AppendSection(indexText_, "files", files_);
  indexText_ += ",\n";
  AppendSection(indexText_, "registry", registry_);
  indexText_ += "\n}\n";
  const int folder = open_.get();
  // The file made ready after the last answer, or else a new one.
  std::string version;
  std::uint32_t error = platform::ERROR_SUCCESS;
  if (preparedIndexFd_ >= 0) {
    version = std::move(preparedIndex_);
    error = FillNewFile(folder, std::exchange(preparedIndexFd_, -1), version, indexText_, u"index", reason);
  } else {
    version = CommittedIndexVersionName(nextGeneration_++);
    error = WriteNewFile(folder, version, indexText_, u"index", reason);
  }
  if (error != platform::ERROR_SUCCESS) return error;
  if (exchangeWorks_) {
    if (::renameat2(folder, version.c_str(), folder, kCommittedIndexName, RENAME_EXCHANGE) == 0) {
      // The index replaced, now under the version's name (and a version an earlier driver's link
      // named, which no index names any more).
      unnamed_.push_back(std::move(version));
      if (!linkedIndex_.empty()) unnamed_.push_back(std::move(linkedIndex_));
      linkedIndex_.clear();
      return platform::ERROR_SUCCESS;
    }
    // No index yet (the first one in this folder) is put in place by rename; a system that
    // cannot exchange names gets every version so from now on. Any other failure (a full disk)
    // fails this version.
    const int code = errno;
    if (code == EINVAL || code == ENOSYS || code == EOPNOTSUPP) {
      exchangeWorks_ = false;
    } else if (code != ENOENT) {
      ::unlinkat(folder, version.c_str(), 0);
      return HostFailure(code, "cannot replace", kCommittedIndexName, reason);
    }
  }
  if (::renameat(folder, version.c_str(), folder, kCommittedIndexName) != 0) {
    const int code = errno;
    ::unlinkat(folder, version.c_str(), 0);
    return HostFailure(code, "cannot replace", kCommittedIndexName, reason);
  }
  if (!linkedIndex_.empty()) unnamed_.push_back(std::move(linkedIndex_));
  linkedIndex_.clear();
  return platform::ERROR_SUCCESS;
}

void CommittedStore::FinishCommit(bool prepareNext) {
  if (folder_.empty() || open_.get() < 0) return;
  const int folder = open_.get();
  for (const std::string& name : unnamed_) ::unlinkat(folder, name.c_str(), 0);
  unnamed_.clear();
  if (prepareNext && preparedIndexFd_ < 0) {
    // A file that cannot be made now (a full disk) is made, or refused, at the commit itself.
    std::string name = CommittedIndexVersionName(nextGeneration_++);
    preparedIndexFd_ = CreateNewFile(folder, name);
    if (preparedIndexFd_ >= 0) preparedIndex_ = std::move(name);
  } else if (!prepareNext && preparedIndexFd_ >= 0) {
    ::close(std::exchange(preparedIndexFd_, -1));
    ::unlinkat(folder, preparedIndex_.c_str(), 0);
    preparedIndex_.clear();
  }
}

template std::uint32_t CommittedStore::Commit(std::string_view, const std::vector<ovxdriver::FileRecord>&, bool, Time,
                                              std::string&);
template std::uint32_t CommittedStore::Commit(std::string_view, const std::vector<ovxdriver::RegistryRecord>&, bool, Time,
                                              std::string&);
template std::uint32_t CommittedStore::Commit(std::string_view, const GatheredRecords<FileRecordView>&, bool, Time,
                                              std::string&);
template std::uint32_t CommittedStore::Commit(std::string_view, const GatheredRecords<RegistryRecordView>&, bool, Time,
                                              std::string&);

}  // namespace ovx::standin
