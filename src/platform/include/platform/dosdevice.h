// DOS device names: the device behind a drive letter.
#pragma once
#include "platform/types.h"

namespace platform {

// Writes the device names, each NUL-terminated, followed by one more NUL; returns the count
// of characters written, both terminators included. Unknown name: 0 with ERROR_FILE_NOT_FOUND;
// buffer too small: 0 with ERROR_INSUFFICIENT_BUFFER.
DWORD QueryDosDeviceW(const WCHAR* deviceName, WCHAR* targetPath, DWORD maxChars);

}  // namespace platform
