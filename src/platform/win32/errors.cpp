#include "platform/errors.h"

#include "windows_api.h"

namespace platform {

DWORD GetLastError() { return ::GetLastError(); }

void SetLastError(DWORD error) { ::SetLastError(error); }

DWORD FormatMessageW(DWORD flags, const void* source, DWORD messageId, DWORD languageId, WCHAR* buffer, DWORD size,
                     va_list* arguments) {
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER `buffer` really is a WCHAR**, which LocalFree releases.
  return ::FormatMessageW(flags, source, messageId, languageId, reinterpret_cast<LPWSTR>(buffer), size, arguments);
}

HLOCAL LocalFree(HLOCAL memory) { return ::LocalFree(memory); }

}  // namespace platform
