// The calling thread's last error and the system's message texts.
#pragma once
#include <cstdarg>

#include "platform/types.h"

namespace platform {

constexpr DWORD FORMAT_MESSAGE_ALLOCATE_BUFFER = 0x00000100;
constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x00000200;
constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x00001000;
constexpr DWORD LANG_USER_DEFAULT = 0x400;

DWORD GetLastError();
void SetLastError(DWORD error);

// Only the system message table is supported. With FORMAT_MESSAGE_ALLOCATE_BUFFER, `buffer`
// is really a WCHAR** that receives a text to be released with LocalFree. Returns the
// number of characters written, or 0 (last error ERROR_MR_MID_NOT_FOUND for unknown codes).
DWORD FormatMessageW(DWORD flags, const void* source, DWORD messageId, DWORD languageId, WCHAR* buffer,
                     DWORD size, va_list* arguments);
HLOCAL LocalFree(HLOCAL memory);

}  // namespace platform
