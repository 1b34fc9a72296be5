#include "platform/files.h"

#include <cerrno>
#include <locale>

#include "platform/fault_hook.h"
#include "windows_api.h"

namespace platform {
namespace {

bool Refuse(std::wifstream& stream, DWORD error) {
  stream.setstate(std::ios::failbit);
  ::SetLastError(error);
  return false;
}

}  // namespace

bool OpenWideFileStream(std::wifstream& stream, const WCHAR* path) {
  if (auto e = faults::Take("OpenWideFileStream", path != nullptr ? WStringView(path) : WStringView())) {
    return Refuse(stream, *e);
  }
  if (path == nullptr) return Refuse(stream, ERROR_INVALID_PARAMETER);
  // The runtime's classic locale maps each byte to the character of the same code; the stream
  // opens through _wfopen, which shares the file (_SH_DENYNO) as _wfsopen would be asked to.
  stream.imbue(std::locale::classic());
  ::SetLastError(ERROR_SUCCESS);
  errno = 0;
  stream.open(win32::Wide(path), std::ios::in);
  if (stream.is_open()) return true;
  DWORD error = ::GetLastError();
  if (error == ERROR_SUCCESS) {
    error = errno == EACCES ? ERROR_ACCESS_DENIED : errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_GEN_FAILURE;
  }
  return Refuse(stream, error);
}

BOOL GetFileAttributesExW(const WCHAR* fileName, GET_FILEEX_INFO_LEVELS infoLevel, void* fileInformation) {
  if (auto e = faults::Take("GetFileAttributesExW", fileName != nullptr ? WStringView(fileName) : WStringView())) {
    ::SetLastError(*e);
    return FALSE;
  }
  if (fileName == nullptr || fileInformation == nullptr || infoLevel != GetFileExInfoStandard) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  ::WIN32_FILE_ATTRIBUTE_DATA native{};
  if (!::GetFileAttributesExW(win32::Wide(fileName), ::GetFileExInfoStandard, &native)) return FALSE;
  // Field by field: Windows' structure has the same layout but other type names (unsigned long).
  auto& data = *static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(fileInformation);
  data.dwFileAttributes = native.dwFileAttributes;
  data.ftCreationTime = {native.ftCreationTime.dwLowDateTime, native.ftCreationTime.dwHighDateTime};
  data.ftLastAccessTime = {native.ftLastAccessTime.dwLowDateTime, native.ftLastAccessTime.dwHighDateTime};
  data.ftLastWriteTime = {native.ftLastWriteTime.dwLowDateTime, native.ftLastWriteTime.dwHighDateTime};
  data.nFileSizeHigh = native.nFileSizeHigh;
  data.nFileSizeLow = native.nFileSizeLow;
  return TRUE;
}

}  // namespace platform
