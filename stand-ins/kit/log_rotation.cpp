#include "kit/log_rotation.h"

#include <string>
#include <system_error>

namespace ovx::kit {

std::filesystem::path OlderGeneration(const std::filesystem::path& file, int generation, GenerationNumber where) {
  const std::string number = std::to_string(generation);
  if (where == GenerationNumber::AfterName) {
    std::filesystem::path older = file;
    older += "." + number;
    return older;
  }
  std::filesystem::path older = file;
  older.replace_filename(file.stem().string() + "." + number + file.extension().string());
  return older;
}

void RotateLog(const std::filesystem::path& file, int keep, GenerationNumber where) {
  std::error_code ignored;
  for (int generation = keep - 1; generation >= 1; --generation) {
    std::filesystem::rename(OlderGeneration(file, generation, where), OlderGeneration(file, generation + 1, where),
                            ignored);
  }
  if (keep >= 1) std::filesystem::rename(file, OlderGeneration(file, 1, where), ignored);
}

}  // namespace ovx::kit
