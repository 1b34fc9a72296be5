#include "platform/heap.h"

#include "platform/fault_hook.h"
#include "windows_api.h"

namespace platform {

HANDLE GetProcessHeap() { return ::GetProcessHeap(); }

SIZE_T HeapCompact(HANDLE heap, DWORD flags) {
  if (auto e = faults::Take("HeapCompact")) {
    ::SetLastError(*e);
    return 0;
  }
  return ::HeapCompact(heap, flags);
}

}  // namespace platform
