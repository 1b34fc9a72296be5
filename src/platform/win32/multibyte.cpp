#include "platform/fault_hook.h"
#include "platform/text.h"
#include "windows_api.h"

namespace platform {

int MultiByteToWideChar(UINT codePage, DWORD flags, const char* multiByte, int multiByteLength, WCHAR* wide,
                        int wideChars) {
  if (auto e = faults::Take("MultiByteToWideChar")) {
    ::SetLastError(*e);
    return 0;
  }
  return ::MultiByteToWideChar(codePage, flags, multiByte, multiByteLength, win32::Wide(wide), wideChars);
}

}  // namespace platform
