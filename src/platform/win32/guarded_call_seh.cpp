// Built with MSVC only: the one compiler here with structured exception handling.
#include "platform/guarded_call.h"

#include "windows_api.h"

namespace platform {

namespace {

int FaultsOnly(unsigned long code) {
  switch (code) {
    case EXCEPTION_ACCESS_VIOLATION:
    case EXCEPTION_IN_PAGE_ERROR:
    case EXCEPTION_DATATYPE_MISALIGNMENT:
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED:
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
      return EXCEPTION_EXECUTE_HANDLER;
    default:
      return EXCEPTION_CONTINUE_SEARCH;  // C++ exceptions and the rest go their usual way
  }
}

}  // namespace

// No object with a destructor may live in this frame: __try cannot unwind one.
bool CallGuarded(bool (*call)(void* context), void* context) {
  __try {
    return call(context);
  } __except (FaultsOnly(GetExceptionCode())) {
    return false;
  }
}

}  // namespace platform
