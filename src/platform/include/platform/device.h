// Opening devices and sending them control requests.
#pragma once
#include "platform/types.h"

namespace platform {

constexpr DWORD CREATE_NEW = 1;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;

// Device names have the form \\.\NAME. Failure: INVALID_HANDLE_VALUE with the last error set
// (ERROR_FILE_NOT_FOUND when no such device exists or its driver is not running). The POSIX
// emulation opens devices only: any other name fails with ERROR_INVALID_NAME.
HANDLE CreateFileW(const WCHAR* fileName, DWORD desiredAccess, DWORD shareMode, void* securityAttributes,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile);
// Synchronous only (overlapped must be null). FALSE with the driver's error as the last error.
BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, void* inBuffer, DWORD inBufferSize, void* outBuffer,
                     DWORD outBufferSize, DWORD* bytesReturned, void* overlapped);

}  // namespace platform
