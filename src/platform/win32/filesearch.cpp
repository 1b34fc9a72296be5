#include "platform/filesearch.h"

#include <algorithm>
#include <iterator>

#include "platform/fault_hook.h"
#include "windows_api.h"

namespace platform {
namespace {

FILETIME Copy(const ::FILETIME& time) { return {time.dwLowDateTime, time.dwHighDateTime}; }

// Field by field: Windows' structure has the same layout but other type names (unsigned long).
void Copy(const ::WIN32_FIND_DATAW& from, WIN32_FIND_DATAW& to) {
  to.dwFileAttributes = from.dwFileAttributes;
  to.ftCreationTime = Copy(from.ftCreationTime);
  to.ftLastAccessTime = Copy(from.ftLastAccessTime);
  to.ftLastWriteTime = Copy(from.ftLastWriteTime);
  to.nFileSizeHigh = from.nFileSizeHigh;
  to.nFileSizeLow = from.nFileSizeLow;
  to.dwReserved0 = from.dwReserved0;
  to.dwReserved1 = from.dwReserved1;
  std::copy(std::begin(from.cFileName), std::end(from.cFileName), std::begin(to.cFileName));
  std::copy(std::begin(from.cAlternateFileName), std::end(from.cAlternateFileName), std::begin(to.cAlternateFileName));
}

}  // namespace

HANDLE FindFirstFileW(const WCHAR* fileName, WIN32_FIND_DATAW* findData) {
  if (auto e = faults::Take("FindFirstFileW", fileName != nullptr ? WStringView(fileName) : WStringView())) {
    ::SetLastError(*e);
    return INVALID_HANDLE_VALUE;
  }
  ::WIN32_FIND_DATAW native{};
  HANDLE find = ::FindFirstFileW(win32::Wide(fileName), &native);
  if (find != INVALID_HANDLE_VALUE && findData != nullptr) Copy(native, *findData);
  return find;
}

BOOL FindNextFileW(HANDLE find, WIN32_FIND_DATAW* findData) {
  if (auto e = faults::Take("FindNextFileW")) {
    ::SetLastError(*e);
    return FALSE;
  }
  ::WIN32_FIND_DATAW native{};
  BOOL found = ::FindNextFileW(find, &native);
  if (found && findData != nullptr) Copy(native, *findData);
  return found;
}

BOOL FindClose(HANDLE find) {
  if (auto e = faults::Take("FindClose")) {
    ::SetLastError(*e);
    return FALSE;
  }
  return ::FindClose(find);
}

}  // namespace platform
