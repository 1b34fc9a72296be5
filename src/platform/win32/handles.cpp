#include "platform/handles.h"

#include "windows_api.h"

namespace platform {

BOOL CloseHandle(HANDLE handle) { return ::CloseHandle(handle); }

}  // namespace platform
