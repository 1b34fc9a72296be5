#include "platform/heap.h"

#include <malloc.h>

#include "platform/errors.h"
#include "platform/fault_hook.h"

namespace platform {
namespace {

// The C library's allocator is the process's one heap; its handle only has to be recognisable.
int processHeap;

}  // namespace

HANDLE GetProcessHeap() { return &processHeap; }

SIZE_T HeapCompact(HANDLE heap, DWORD flags) {
  if (auto e = faults::Take("HeapCompact")) {
    SetLastError(*e);
    return 0;
  }
  if (heap != GetProcessHeap()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  if ((flags & ~HEAP_NO_SERIALIZE) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Returns whole free pages in and at the end of every arena to the system. The allocator keeps
  // no record of its largest free block; what it keeps free in all is the nearest figure.
  ::malloc_trim(0);
  const struct mallinfo2 figures = ::mallinfo2();
  return figures.fordblks;
}

}  // namespace platform
