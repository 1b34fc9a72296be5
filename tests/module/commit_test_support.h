// Small helpers shared by the commit request tests.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "module/targets.h"

namespace ovx::testing {

using Bytes = std::vector<std::uint8_t>;

// Little-endian pieces written out by hand, independent of the code under test.
inline void Put32(Bytes& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
inline void PutText(Bytes& out, const std::string& ascii) {
  for (char c : ascii) {
    out.push_back(static_cast<std::uint8_t>(c));
    out.push_back(0);
  }
  out.push_back(0);
  out.push_back(0);
}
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
