// Opening a file by its Windows path as the runtime library's wide input file stream, and
// what the system says of a file without opening it.
#pragma once
#include <fstream>

#include "platform/filesearch.h"
#include "platform/types.h"

namespace platform {

// Opens `path` for reading in text mode, letting others read and write the file meanwhile
// (_wfsopen with _SH_DENYNO). The stream converts as the runtime's classic locale does: each
// byte of the file becomes the character of the same code (0 to 255). False, with the last
// error set, when the file cannot be opened; the stream is then left unopened.
bool OpenWideFileStream(std::wifstream& stream, const WCHAR* path);

enum GET_FILEEX_INFO_LEVELS { GetFileExInfoStandard = 0 };

struct WIN32_FILE_ATTRIBUTE_DATA {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
};

// The attributes, times and size of the file or folder at `fileName`, as FindFirstFileW gives
// them for the item. Failure: FALSE with ERROR_FILE_NOT_FOUND (no such item),
// ERROR_PATH_NOT_FOUND (no such folder), or ERROR_INVALID_PARAMETER (another info level, or a
// null argument).
BOOL GetFileAttributesExW(const WCHAR* fileName, GET_FILEEX_INFO_LEVELS infoLevel, void* fileInformation);

}  // namespace platform
