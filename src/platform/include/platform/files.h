// Opening a file by its Windows path as the runtime library's wide input file stream.
#pragma once
#include <fstream>

#include "platform/types.h"

namespace platform {

// Opens `path` for reading in text mode, letting others read and write the file meanwhile
// (_wfsopen with _SH_DENYNO). The stream converts as the runtime's classic locale does: each
// byte of the file becomes the character of the same code (0 to 255). False, with the last
// error set, when the file cannot be opened; the stream is then left unopened.
bool OpenWideFileStream(std::wifstream& stream, const WCHAR* path);

}  // namespace platform
