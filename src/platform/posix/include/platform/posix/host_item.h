// What the emulated system reports of an item of the machine's drives, from its host file.
#pragma once
#include <filesystem>

#include "platform/files.h"

namespace platform::posix {

// Attributes, times and size of the host item (following links, as a library installed by
// link is a file to its users); false when it cannot be read.
bool DescribeHostItem(const std::filesystem::path& host, WIN32_FILE_ATTRIBUTE_DATA& data);

}  // namespace platform::posix
