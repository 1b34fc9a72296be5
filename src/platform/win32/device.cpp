#include "platform/device.h"

#include "platform/fault_hook.h"
#include "windows_api.h"

namespace platform {

HANDLE CreateFileW(const WCHAR* fileName, DWORD desiredAccess, DWORD shareMode, void* securityAttributes,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile) {
  if (auto e = faults::Take("CreateFileW", fileName != nullptr ? WStringView(fileName) : WStringView())) {
    ::SetLastError(*e);
    return INVALID_HANDLE_VALUE;
  }
  return ::CreateFileW(win32::Wide(fileName), desiredAccess, shareMode,
                       static_cast<LPSECURITY_ATTRIBUTES>(securityAttributes), creationDisposition, flagsAndAttributes,
                       templateFile);
}

BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, void* inBuffer, DWORD inBufferSize, void* outBuffer,
                     DWORD outBufferSize, DWORD* bytesReturned, void* overlapped) {
  if (auto e = faults::Take("DeviceIoControl")) {
    ::SetLastError(*e);
    return FALSE;
  }
  ::DWORD returned = 0;
  BOOL result = ::DeviceIoControl(device, ioControlCode, inBuffer, inBufferSize, outBuffer, outBufferSize, &returned,
                                  static_cast<LPOVERLAPPED>(overlapped));
  if (bytesReturned != nullptr) *bytesReturned = returned;
  return result;
}

}  // namespace platform
