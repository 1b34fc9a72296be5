// The process's heap: the memory behind every allocation of the process.
#pragma once
#include <cstddef>

#include "platform/types.h"

namespace platform {

using SIZE_T = std::size_t;
constexpr DWORD HEAP_NO_SERIALIZE = 0x00000001;

// The heap that the process's allocations come from; the same handle on every call.
HANDLE GetProcessHeap();
// Gives the system back the memory of the heap's free blocks that whole pages hold, so that a
// process that once needed much memory does not keep it. Costly (a system call per run of free
// pages): for after a large piece of work, not after every small one. Returns the size of the
// largest free block the heap keeps (the emulation: all that the heap keeps free), or 0 (with
// the last error set when the call failed).
SIZE_T HeapCompact(HANDLE heap, DWORD flags);

}  // namespace platform
