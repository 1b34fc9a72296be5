#include "platform/dosdevice.h"

#include "platform/fault_hook.h"
#include "windows_api.h"

namespace platform {

DWORD QueryDosDeviceW(const WCHAR* deviceName, WCHAR* targetPath, DWORD maxChars) {
  if (auto e = faults::Take("QueryDosDeviceW", deviceName != nullptr ? WStringView(deviceName) : WStringView())) {
    ::SetLastError(*e);
    return 0;
  }
  return ::QueryDosDeviceW(win32::Wide(deviceName), win32::Wide(targetPath), maxChars);
}

}  // namespace platform
