// How the driver stand-in keeps its committed lists in <machine>/driver/: the one writer of
// them (CommittedStore) and the one reader (ReadCommitted). committed.json is a small index, replaced in one step at every commit (a link moved onto
// a new version under index/, or where the system makes no links, a file written and renamed):
// for each list its commit time, its entry count and the file under committed/ that holds its
// entries. A commit writes its own list's entries to a new file, then replaces the index, then
// removes the list's previous file; so a commit costs what its own list holds, whatever the
// other lists hold, and a reader (or a driver killed at any moment) always finds an index that
// names whole files.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/driver_contract.h"

namespace ovx::standin {

// The lists in the order committed.json shows them.
inline constexpr const char* kCommittedLists[] = {"directories", "files", "registry"};

inline constexpr const char* kCommittedIndexName = "committed.json";
inline constexpr const char* kCommittedEntriesFolder = "committed";
inline constexpr const char* kCommittedIndexFolder = "index";

// "committed/files.12.json": where generation 12 of a list's entries lives, relative to the
// driver folder.
std::string CommittedEntriesName(std::string_view list, std::uint64_t generation);

// "index/committed.13.json": generation 13 of the index, which committed.json links to.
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
  // `same` when they are the set committed last, whose file then stays. 0, or the Win32 code
  // with the reason.
  template <typename Record>
  std::uint32_t Commit(std::string_view list, const std::vector<Record>& records, bool same, Time at,
                       std::string& reason);

 private:
  // What committed.json says of a list: its entries file, their count and commit time.
  struct ListFile {
    std::string entriesFile;
    std::size_t writtenCount = 0;
    std::optional<Time> writtenAt;
  };

  ListFile& FileOf(std::string_view list);
  void ClearFolder();
  template <typename Record>
  std::uint32_t WriteEntries(ListFile& list, std::string_view name, const std::vector<Record>& records,
                             std::optional<Time> at, std::string& reason);
  std::uint32_t WriteIndex(std::string& reason);
  std::optional<std::uint32_t> LinkIndex(const std::string& text, std::string& reason);
  std::uint32_t ReplaceIndexFile(const std::string& text, std::string& reason);

  std::filesystem::path folder_;
  ListFile files_;
  ListFile directories_;
  ListFile registry_;
  // Each entries file gets the next generation, so a name is never reused for other contents.
  std::uint64_t nextGeneration_ = 1;
  // The versions of the index that committed.json last named (see LinkIndex).
  std::string currentIndex_;
  std::string retiredIndex_;
  bool linksWork_ = true;
  std::string entriesText_;  // the piece of an entries file being written
};

}  // namespace ovx::standin
