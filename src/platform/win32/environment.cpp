#include "platform/environment.h"

#include <cstdlib>

#include "platform/fault_hook.h"
#include "windows_api.h"

namespace platform {

DWORD GetEnvironmentVariableW(const WCHAR* name, WCHAR* buffer, DWORD size) {
  if (auto e = faults::Take("GetEnvironmentVariableW", name != nullptr ? WStringView(name) : WStringView())) {
    ::SetLastError(*e);
    return 0;
  }
  return ::GetEnvironmentVariableW(win32::Wide(name), win32::Wide(buffer), size);
}

const WCHAR* _wgetenv(const WCHAR* name) {
  if (auto e = faults::Take("_wgetenv", name != nullptr ? WStringView(name) : WStringView())) {
    ::SetLastError(*e);
    return nullptr;
  }
  return reinterpret_cast<const WCHAR*>(::_wgetenv(win32::Wide(name)));
}

}  // namespace platform
