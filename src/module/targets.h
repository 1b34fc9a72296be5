// What the module protects between parsing a policy and committing it to the driver.
#pragma once
#include <cstdint>
#include <deque>

#include "platform/types.h"

struct FileEntry {
  static constexpr std::uint32_t kDefaultFlags = 16;
  std::uint32_t Flags = kDefaultFlags;
  WString FileName;  // device form: \Device\HarddiskVolume2\...
};

struct RegistryEntry {
  WString KeyName;  // kernel form: \Registry\Machine\...
  WString Reserved1;
  WString Reserved2;
  WString ValueName;  // empty: the whole key
};

// Deques rather than linked lists: the same order and operations, without a heap node and two
// links per entry, which at 100,000 entries is several megabytes.
using FileEntryList = std::deque<FileEntry>;
using RegistryEntryList = std::deque<RegistryEntry>;
