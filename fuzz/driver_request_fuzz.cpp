// The driver's check of list requests, on arbitrary bytes. The first byte picks the layout
// (even: file records, odd: registry records); the rest is the request.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "driver/driver_contract.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool registry = (data[0] & 1) != 0;
  const std::uint8_t* request = data + 1;
  const std::size_t length = size - 1;
  ovxdriver::ParsedRequest parsed =
      registry ? ovxdriver::ParseRegistryRequest(request, length) : ovxdriver::ParseFileRequest(request, length);
  if (!parsed) {
    // A refused request yields no records and points inside what it was given.
    if (!parsed.files.empty() || !parsed.registry.empty() || parsed.offset > length || parsed.reason.empty()) {
      __builtin_trap();
    }
    return 0;
  }
  // Only requests in exactly the form the module writes pass: built again from their records,
  // they are the same bytes.
  const std::vector<std::uint8_t> rebuilt =
      registry ? ovxdriver::BuildRegistryRequest(parsed.registry) : ovxdriver::BuildFileRequest(parsed.files);
  if (rebuilt.size() != length || std::memcmp(rebuilt.data(), request, length) != 0) __builtin_trap();
  return 0;
}
