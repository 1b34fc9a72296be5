// File search with the system's wildcard rules.
#pragma once
#include "platform/handles.h"
#include "platform/types.h"

namespace platform {

constexpr DWORD MAX_PATH = 260;

struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};

struct WIN32_FIND_DATAW {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  WCHAR cFileName[MAX_PATH];
  WCHAR cAlternateFileName[14];
};

// Failure: INVALID_HANDLE_VALUE with ERROR_FILE_NOT_FOUND (no match, or a search text that
// ends in a backslash) or ERROR_PATH_NOT_FOUND (no such folder, or a text of MAX_PATH characters
// or more; 32,767 with the long-path prefix "\\?\").
HANDLE FindFirstFileW(const WCHAR* fileName, WIN32_FIND_DATAW* findData);
// End of the items: FALSE with ERROR_NO_MORE_FILES.
BOOL FindNextFileW(HANDLE find, WIN32_FIND_DATAW* findData);
BOOL FindClose(HANDLE find);

struct FindHandleTraits {
  using Handle = HANDLE;
  static Handle Invalid() { return INVALID_HANDLE_VALUE; }
  static bool IsValid(Handle h) { return h != INVALID_HANDLE_VALUE && h != nullptr; }
  static void Close(Handle h) { FindClose(h); }
};
using UniqueFind = UniqueHandle<FindHandleTraits>;

}  // namespace platform
