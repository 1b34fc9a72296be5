// How the driver stand-in keeps its committed lists in <machine>/driver/, and the one reader of
// them. committed.json is a small index, replaced in one step at every commit (a link moved onto
// a new version under index/, or where the system makes no links, a file written and renamed):
// for each list its commit time, its entry count and the file under committed/ that holds its
// entries. A commit writes its own list's entries to a new file, then replaces the index, then
// removes the list's previous file; so a commit costs what its own list holds, whatever the
// other lists hold, and a reader (or a driver killed at any moment) always finds an index that
// names whole files.
#pragma once
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace ovx::standin
