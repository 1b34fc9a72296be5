// Little-endian pieces of driver requests written out by hand, independent of the code under test.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace ovx::testing {

using Bytes = std::vector<std::uint8_t>;

inline void Put32(Bytes& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
// ASCII text as UTF-16 units with their terminator.
inline void PutText(Bytes& out, const std::string& ascii) {
  for (char c : ascii) {
    out.push_back(static_cast<std::uint8_t>(c));
    out.push_back(0);
  }
  out.push_back(0);
  out.push_back(0);
}

}  // namespace ovx::testing
