// Size-based rotation, as every stand-in's log does it: before a line would take the file past
// its limit, the file becomes the newest older generation, each older one moves one further and
// the oldest goes; the line then starts a new file.
#pragma once
#include <cstdint>
#include <filesystem>

namespace ovx::kit {

// Where an older generation's number goes: "quillog.log.1", or "journal.1.jsonl" (a reader
// that looks at the extension still sees a JSON-lines file).
enum class GenerationNumber { AfterName, BeforeExtension };

// The path of generation `generation` (1 the newest older one) of `file`.
std::filesystem::path OlderGeneration(const std::filesystem::path& file, int generation, GenerationNumber where);

// Whether a file of `size` bytes must be rotated before `adding` more: when they would take it
// past `limit`. An empty file takes any line, however long, so that no line is lost to the rule.
constexpr bool RotationDue(std::uintmax_t size, std::uintmax_t adding, std::uintmax_t limit) {
  return size > 0 && size + adding > limit;
}

// Moves `file` to generation 1 and each older generation up to `keep` one further; the one at
// `keep` is replaced. A generation that is missing is passed over. The caller closes the file
// first (Windows renames no open file) and opens a new one afterwards.
void RotateLog(const std::filesystem::path& file, int keep, GenerationNumber where);

}  // namespace ovx::kit
