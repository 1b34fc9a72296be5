#include "committed_state.h"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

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
      // A link to a version of the index that newer commits have removed: read it again.
      std::error_code ec;
      if (!fs::is_symlink(fs::symlink_status(indexPath, ec))) return {};
      continue;
    }
    if (index == Read::Failed) return {nullptr, indexPath.string() + " cannot be read"};
    const json parsed = json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
      return {nullptr, indexPath.string() + " is not the driver's state (not a JSON object)"};
    }
    json lists = json::object();
    bool moved = false;
    for (const char* list : kCommittedLists) {
      const json* section = parsed.contains(list) ? &parsed[list] : nullptr;
      if (!section || !section->is_object() || !section->contains("entriesFile") ||
          !(*section)["entriesFile"].is_string() || !IsEntriesName((*section)["entriesFile"], list)) {
        return {nullptr, indexPath.string() + " names no entries file for the list \"" + list + "\""};
      }
      const std::string name = (*section)["entriesFile"];
      std::string entriesText;
      const Read entries = ReadWhole(driverFolder / name, entriesText);
      if (entries == Read::Missing) {
        moved = true;
        break;
      }
      json array = entries == Read::Ok ? json::parse(entriesText, nullptr, false) : json();
      if (!array.is_array()) return {nullptr, (driverFolder / name).string() + " is not a list of entries"};
      const json& count = section->contains("count") ? (*section)["count"] : json();
      if (!count.is_number_unsigned() || count.get<std::size_t>() != array.size()) {
        return {nullptr, (driverFolder / name).string() + " does not hold the count of entries the index gives"};
      }
      json committedAt = section->contains("committedAt") ? (*section)["committedAt"] : json();
      if (!committedAt.is_string()) committedAt = nullptr;
      lists[list] = {{"committedAt", std::move(committedAt)}, {"entries", std::move(array)}};
    }
    if (!moved) return {std::move(lists), {}};
  }
  return {nullptr, indexPath.string() + " kept naming files that were gone"};
}

}  // namespace ovx::standin
