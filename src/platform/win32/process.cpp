#include "platform/process.h"

#include "platform/fault_hook.h"
#include "windows_api.h"

namespace platform {

DWORD GetModuleFileNameW(HMODULE module, WCHAR* fileName, DWORD size) {
  if (auto e = faults::Take("GetModuleFileNameW")) {
    ::SetLastError(*e);
    return 0;
  }
  return ::GetModuleFileNameW(reinterpret_cast<::HMODULE>(module), win32::Wide(fileName), size);
}

HRESULT SHGetFolderPathW(HWND owner, int folder, HANDLE token, DWORD flags, WCHAR* path) {
  if (auto e = faults::Take("SHGetFolderPathW")) {
    if (path != nullptr) path[0] = 0;
    return HRESULT_FROM_WIN32(*e);
  }
  return ::SHGetFolderPathW(static_cast<::HWND>(owner), folder, token, flags, win32::Wide(path));
}

}  // namespace platform
