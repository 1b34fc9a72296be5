// Small helpers shared by the commit request tests.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "module/targets.h"
#include "request_bytes.h"

namespace ovx::testing {

inline std::uint32_t Get32(const Bytes& in, std::size_t at) {
  return static_cast<std::uint32_t>(in[at]) | static_cast<std::uint32_t>(in[at + 1]) << 8 |
         static_cast<std::uint32_t>(in[at + 2]) << 16 | static_cast<std::uint32_t>(in[at + 3]) << 24;
}

inline WString Wide(const std::string& ascii) { return WString(ascii.begin(), ascii.end()); }

// A device-form path of exactly `length` characters, told apart by `tag`.
inline std::string PathOfLength(std::size_t length, int tag) {
  std::string path = "\\Device\\HarddiskVolume2\\f" + std::to_string(tag) + "_";
  path.resize(length, 'x');
  return path;
}

inline FileEntryList FileList(const std::vector<std::string>& paths) {
  FileEntryList list;
  for (const auto& path : paths) list.push_back(FileEntry{FileEntry::kDefaultFlags, Wide(path)});
  return list;
}

}  // namespace ovx::testing
