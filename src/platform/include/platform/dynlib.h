// Dynamic libraries: loading by name through the DLL search order, exports, unloading.
#pragma once
#include "platform/handles.h"
#include "platform/types.h"

namespace platform {

// A bare name gets ".dll" appended and is searched for in the DLL directory (if set), the
// executable's folder, the system folders and PATH. Missing: null with ERROR_MOD_NOT_FOUND.
HMODULE LoadLibraryW(const WCHAR* fileName);
// With a full path: the library's own dependencies are searched for in its folder first, then
// as for LoadLibraryW (without it they are searched for from the executable's folder).
constexpr DWORD LOAD_WITH_ALTERED_SEARCH_PATH = 0x00000008;
// LoadLibraryW with flags: 0 or LOAD_WITH_ALTERED_SEARCH_PATH; `file` must be null. Other
// flags: null with ERROR_INVALID_PARAMETER.
HMODULE LoadLibraryExW(const WCHAR* fileName, HANDLE file, DWORD flags);
// Null restores the default search order.
BOOL SetDllDirectoryW(const WCHAR* pathName);
// Missing export: null with ERROR_PROC_NOT_FOUND.
FARPROC GetProcAddress(HMODULE module, const char* procName);
BOOL FreeLibrary(HMODULE module);

struct LibraryHandleTraits {
  using Handle = HMODULE;
  static Handle Invalid() { return nullptr; }
  static bool IsValid(Handle h) { return h != nullptr; }
  static void Close(Handle h) { FreeLibrary(h); }
};
using UniqueLibrary = UniqueHandle<LibraryHandleTraits>;

// Looks up an export as a typed function pointer.
template <typename Function>
Function GetProcAddressAs(HMODULE module, const char* procName) {
  return reinterpret_cast<Function>(GetProcAddress(module, procName));
}

}  // namespace platform
