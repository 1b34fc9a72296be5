#include "platform/events.h"

#include "platform/errors.h"
#include "platform/fault_hook.h"
#include "windows_api.h"

namespace platform {

HANDLE CreateEventW(void* securityAttributes, BOOL manualReset, BOOL initialState, const WCHAR* name) {
  if (auto e = faults::Take("CreateEventW", name != nullptr ? WStringView(name) : WStringView())) {
    ::SetLastError(*e);
    return nullptr;
  }
  return ::CreateEventW(static_cast<LPSECURITY_ATTRIBUTES>(securityAttributes), manualReset, initialState,
                        win32::Wide(name));
}

BOOL SetEvent(HANDLE event) {
  if (auto e = faults::Take("SetEvent")) {
    ::SetLastError(*e);
    return FALSE;
  }
  return ::SetEvent(event);
}

BOOL ResetEvent(HANDLE event) {
  if (auto e = faults::Take("ResetEvent")) {
    ::SetLastError(*e);
    return FALSE;
  }
  return ::ResetEvent(event);
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  if (auto e = faults::Take("WaitForSingleObject")) {
    ::SetLastError(*e);
    return WAIT_FAILED;
  }
  return ::WaitForSingleObject(handle, milliseconds);
}

}  // namespace platform
