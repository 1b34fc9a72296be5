// Kernel objects behind HANDLE values on the emulation (events, devices, event sources,
// searches). A handle is the object's address, checked against the live set before use.
#pragma once
#ifndef OVX_PLATFORM_EMULATION
#error "The emulated machine's internals: only the stand-ins, tools and tests reach them (ovxplatform_posix)"
#endif
#include <memory>

#include "platform/types.h"

namespace platform::posix {

class KernelObject {
 public:
  virtual ~KernelObject() = default;
};

void SetInvalidHandleError();
HANDLE RegisterHandle(std::unique_ptr<KernelObject> object);
// The object behind a live handle of the given kind, or null (last error ERROR_INVALID_HANDLE).
KernelObject* LookupHandle(HANDLE handle);
template <typename T>
T* LookupHandleAs(HANDLE handle) {
  T* object = dynamic_cast<T*>(LookupHandle(handle));
  if (object == nullptr && handle != nullptr) SetInvalidHandleError();
  return object;
}
// Removes and destroys; false (ERROR_INVALID_HANDLE) when the handle is not live.
bool ReleaseHandle(HANDLE handle);

}  // namespace platform::posix
