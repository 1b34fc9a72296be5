// Environment variables; names are compared without regard to case, as on Windows.
#pragma once
#include "platform/types.h"

namespace platform {

// Returns the length without the terminator; when `size` is too small, the size needed
// including it. Missing: 0 with ERROR_ENVVAR_NOT_FOUND; present but empty: 0 with last error 0.
DWORD GetEnvironmentVariableW(const WCHAR* name, WCHAR* buffer, DWORD size);
// The runtime library's lookup; null when missing. The text stays valid until the variable changes.
const WCHAR* _wgetenv(const WCHAR* name);

}  // namespace platform
