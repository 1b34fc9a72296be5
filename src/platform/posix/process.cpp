#include "platform/process.h"

#include "platform/errors.h"
#include "platform/fault_hook.h"
#include "platform/filesearch.h"
#include "platform/posix/machine.h"
#include "platform/posix/modules.h"

namespace platform {
namespace {

constexpr int kFolderMask = 0x00FF;  // CSIDL_FLAG_CREATE and the other flags live above it

HRESULT FromWin32(DWORD error) {
  return error == 0 ? S_OK : static_cast<HRESULT>(0x80070000u | (error & 0xFFFFu));
}

}  // namespace

DWORD GetModuleFileNameW(HMODULE module, WCHAR* fileName, DWORD size) {
  if (auto e = faults::Take("GetModuleFileNameW")) {
    SetLastError(*e);
    return 0;
  }
  WString path;
  if (module == nullptr) {
    auto machine = posix::CurrentMachine();
    if (machine == nullptr || machine->ExecutablePath().empty()) {
      // Without a machine (or an executable in its description) there is no Windows path to give.
      SetLastError(ERROR_PATH_NOT_FOUND);
      return 0;
    }
    path = machine->ExecutablePath();
  } else if (auto loaded = posix::LoadedModulePath(module)) {
    path = *loaded;
  } else {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  if (fileName == nullptr || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // A path that does not fit comes back cut to size - 1 characters and terminated, and the
  // count is `size`: callers that only compare the count with the size must see the cut.
  if (path.size() >= size) {
    path.copy(fileName, size - 1);
    fileName[size - 1] = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  path.copy(fileName, path.size());
  fileName[path.size()] = 0;
  return static_cast<DWORD>(path.size());
}

HRESULT SHGetFolderPathW(HWND /*owner*/, int folder, HANDLE /*token*/, DWORD /*flags*/, WCHAR* path) {
  if (auto e = faults::Take("SHGetFolderPathW")) {
    SetLastError(*e);
    return FromWin32(*e);
  }
  if (path == nullptr) return FromWin32(ERROR_INVALID_PARAMETER);
  path[0] = 0;
  if ((folder & kFolderMask) != CSIDL_COMMON_APPDATA) return E_FAIL;
  constexpr WStringView kCommonAppData = u"C:\\ProgramData";
  static_assert(kCommonAppData.size() < MAX_PATH);
  kCommonAppData.copy(path, kCommonAppData.size());
  path[kCommonAppData.size()] = 0;
  return S_OK;
}

}  // namespace platform
