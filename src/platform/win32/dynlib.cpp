#include "platform/dynlib.h"

#include <cstdint>

#include "platform/fault_hook.h"
#include "platform/text.h"
#include "windows_api.h"

namespace platform {

HMODULE LoadLibraryW(const WCHAR* fileName) {
  if (auto e = faults::Take("LoadLibraryW", fileName != nullptr ? WStringView(fileName) : WStringView())) {
    ::SetLastError(*e);
    return nullptr;
  }
  return reinterpret_cast<HMODULE>(::LoadLibraryW(win32::Wide(fileName)));
}

HMODULE LoadLibraryExW(const WCHAR* fileName, HANDLE file, DWORD flags) {
  if (auto e = faults::Take("LoadLibraryExW", fileName != nullptr ? WStringView(fileName) : WStringView())) {
    ::SetLastError(*e);
    return nullptr;
  }
  if (file != nullptr || (flags & ~LOAD_WITH_ALTERED_SEARCH_PATH) != 0) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return reinterpret_cast<HMODULE>(::LoadLibraryExW(win32::Wide(fileName), nullptr, flags));
}

BOOL SetDllDirectoryW(const WCHAR* pathName) {
  if (auto e = faults::Take("SetDllDirectoryW", pathName != nullptr ? WStringView(pathName) : WStringView())) {
    ::SetLastError(*e);
    return FALSE;
  }
  return ::SetDllDirectoryW(win32::Wide(pathName));
}

FARPROC GetProcAddress(HMODULE module, const char* procName) {
  // Names below 0x10000 are ordinals, not texts.
  const bool isOrdinal = reinterpret_cast<std::uintptr_t>(procName) < 0x10000;
  if (auto e = faults::Take("GetProcAddress", isOrdinal ? WString() : FromUtf8(procName))) {
    ::SetLastError(*e);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(::GetProcAddress(reinterpret_cast<::HMODULE>(module), procName));
}

BOOL FreeLibrary(HMODULE module) {
  if (auto e = faults::Take("FreeLibrary")) {
    ::SetLastError(*e);
    return FALSE;
  }
  return ::FreeLibrary(reinterpret_cast<::HMODULE>(module));
}

}  // namespace platform
