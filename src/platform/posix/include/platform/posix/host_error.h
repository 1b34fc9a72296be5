// The Win32 error that stands for a failed host file operation.
#pragma once
#ifndef OVX_PLATFORM_EMULATION
#error "The emulated machine's internals: only the stand-ins, tools and tests reach them (ovxplatform_posix)"
#endif
#include <cerrno>

#include "platform/types.h"

namespace platform::posix {

inline DWORD Win32ErrorFromErrno(int error) {
  switch (error) {
    case EACCES:
    case EPERM:
    case EROFS:
      return ERROR_ACCESS_DENIED;
    case ENOENT:
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    default:
      return ERROR_GEN_FAILURE;
  }
}

}  // namespace platform::posix
