// How the driver stand-in keeps its committed lists in <machine>/driver/: the one writer of
// them (CommittedStore) and the one reader (ReadCommitted).
//
// committed.json is the index: for each list its commit time, its entry count and its entries.
// A list whose entries take at most kInlineEntriesLimit bytes is held in the index itself
// ("entries"); a larger one in a file of its own under committed/ ("entriesFile"), so that a
// commit of one list never rewrites a large set of another.
//
// A commit writes a new entries file when its list is large, then a new version of the index
// under index/, and exchanges that version with committed.json in one step (renameat2 with
// RENAME_EXCHANGE); the version it replaced, now under the new version's name, and the list's
// previous entries file are then removed. A commit of small lists (the most common: a policy of
// a few files and an empty directory list) thus creates one file and removes one. Where the
// system cannot exchange two names, the version is renamed over committed.json instead.
//
// What a commit leaves behind is done after its answer (FinishCommit): the removal of the files
// no index names any more, and the creation, under the next name, of the file the next version
// of the index will be written into. Creating and removing files are the dearest steps of a
// commit; the module meanwhile goes on with its next step.
//
// Every file is written whole under a name never used before and only then named by the index,
// and committed.json is never without a whole index: a reader (or a driver killed at any
// moment) always finds an index whose entries are whole.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "driver/driver_contract.h"
#include "gathered_records.h"

namespace ovx::standin {

// The lists in the order committed.json shows them.
inline constexpr const char* kCommittedLists[] = {"directories", "files", "registry"};

inline constexpr const char* kCommittedIndexName = "committed.json";
inline constexpr const char* kCommittedEntriesFolder = "committed";
inline constexpr const char* kCommittedIndexFolder = "index";

// Entries of a list that fit in this many bytes (one page; a one-file policy takes about 80) are
// held in the index; more go into a file of their own. The index is rewritten at every commit,
// so what the other lists hold inline is what a commit of one list pays beyond its own.
inline constexpr std::size_t kInlineEntriesLimit = 4096;

// "committed/files.12.json": where generation 12 of a list's entries lives, relative to the
// driver folder.
std::string CommittedEntriesName(std::string_view list, std::uint64_t generation);

// "index/committed.13.json": where generation 13 of the index is written before it replaces
// committed.json.
std::string CommittedIndexVersionName(std::uint64_t generation);

// The generation in an entries file's name ("files.12.json" -> 12), if it is one.
std::optional<std::uint64_t> CommittedGeneration(std::string_view fileName);

struct CommittedState {
  // {"directories": {"committedAt": ..., "entries": [...]}, "files": {...}, "registry": {...}};
  // committedAt is null before a list's first commit. Null when there is no index (the driver
  // never ran here).
  nlohmann::json lists;
  // Why the state could not be read; empty when it was.
  std::string error;
  bool Found() const { return !lists.is_null(); }
};

// The committed lists as the driver in `driverFolder` (<machine>/driver) last wrote them,
// consistent with one index even while the driver commits.
CommittedState ReadCommitted(const std::filesystem::path& driverFolder);

// The writer: keeps what the index says of each list and makes every commit follow the rule
// above. A failed write is answered with the host's error (or the injected fault) and its
// reason, and leaves the index naming the previous set; nothing is written through a link.
class CommittedStore {
 public:
  using Time = std::chrono::system_clock::time_point;

  // Writes into `driverFolder` (<machine>/driver); with none, it writes nothing and every
  // commit succeeds.
  explicit CommittedStore(std::filesystem::path driverFolder = {});

  std::filesystem::path IndexPath() const;

  // A driver that just loaded holds nothing: removes what earlier runs left (numbering this
  // run's files after theirs, so that no reader of an old index meets a reused name) and writes
  // every list empty. 0, or the Win32 code with the reason. Throws std::runtime_error when a
  // folder of the store cannot be made.
  std::uint32_t Reset(std::string& reason);

  // `records` as the list's committed set ("files", "directories" or "registry") at `at`;
  // `same` when they are the set committed last, whose entries are then not written again. 0, or the Win32 code
  // with the reason.
  // `records`: a std::vector of ovxdriver::FileRecord or RegistryRecord, or GatheredRecords.
  template <typename Records>
  std::uint32_t Commit(std::string_view list, const Records& records, bool same, Time at, std::string& reason);

  // After a commit's answer: removes what no index names any more and, with `prepareNext`, creates
  // the file of the next index version. A driver that stops calls it without, and the prepared
  // file goes too: nothing of the store is left but what the index names.
  void FinishCommit(bool prepareNext = true);

 private:
  // The driver folder, held open from Reset on: the store names every file relative to it, so a
  // commit resolves short names instead of the folder's whole path each time, and a link put in
  // the folder's place after the start does not receive the files.
  class OpenFolder {
   public:
    OpenFolder() = default;
    explicit OpenFolder(int fd) : fd_(fd) {}
    OpenFolder(OpenFolder&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    OpenFolder& operator=(OpenFolder&& other) noexcept;
    ~OpenFolder();
    int get() const { return fd_; }

   private:
    int fd_ = -1;
  };

  // What committed.json says of a list: its entries (in the index, or the file that holds
  // them), their count and commit time.
  struct ListEntries {
    std::string inlineEntries;  // the entries' JSON text, when the index holds them
    std::string entriesFile;    // committed/<list>.<n>.json, when a file holds them
    std::size_t writtenCount = 0;
    std::optional<Time> writtenAt;
  };

  ListEntries& EntriesOf(std::string_view list);
  void ClearFolder();
  template <typename Records>
  std::uint32_t WriteEntries(ListEntries& list, std::string_view name, const Records& records,
                             std::optional<Time> at, std::string& reason);
  std::uint32_t WriteIndex(std::string& reason);
  void AppendSection(std::string& text, const char* name, const ListEntries& list) const;

  std::filesystem::path folder_;
  OpenFolder open_;
  ListEntries files_;
  ListEntries directories_;
  ListEntries registry_;
  // Each new file gets the next generation, so a name is never reused for other contents.
  std::uint64_t nextGeneration_ = 1;
  // A version of the index that an earlier driver's committed.json (a link) named: it stays
  // until this driver's first index has replaced that link.
  std::string linkedIndex_;
  bool exchangeWorks_ = true;
  // Files no index names any more, removed after the answer.
  std::vector<std::string> unnamed_;
  // The next version of the index, created empty after the last answer: its name and open file.
  std::string preparedIndex_;
  int preparedIndexFd_ = -1;
  std::string entriesText_;  // the entries being written: all of them inline, or a piece of a file
  std::string indexText_;
};

}  // namespace ovx::standin
