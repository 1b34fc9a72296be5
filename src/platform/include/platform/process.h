// The process: its executable's path and the machine's known folders.
#pragma once
#include "platform/types.h"

namespace platform {

constexpr int CSIDL_COMMON_APPDATA = 35;
constexpr DWORD SHGFP_TYPE_CURRENT = 0;

// Null module: the process's executable. The path is cut to `size` - 1 characters and
// ERROR_INSUFFICIENT_BUFFER set when it does not fit.
DWORD GetModuleFileNameW(HMODULE module, WCHAR* fileName, DWORD size);
// `path` must hold MAX_PATH characters.
HRESULT SHGetFolderPathW(HWND owner, int folder, HANDLE token, DWORD flags, WCHAR* path);

}  // namespace platform
