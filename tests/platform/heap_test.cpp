// Contract tests of the process heap; the suite HeapEmulation at the end checks what the
// emulation decides and that compacting really gives memory back.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/heap.h"

namespace {

using namespace platform;

TEST(Heap, TheProcessHeapIsOneHandleThatCanBeCompacted) {
  const HANDLE heap = GetProcessHeap();
  ASSERT_NE(heap, nullptr);
  EXPECT_EQ(GetProcessHeap(), heap);
  // Flags 0: the process heap is shared by every thread, which HEAP_NO_SERIALIZE would not allow.
  SetLastError(0);
  const SIZE_T largestFree = HeapCompact(heap, 0);
  // Zero is a success too when the heap keeps no free block; then the last error stays 0.
  if (largestFree == 0) {
    EXPECT_EQ(GetLastError(), 0u);
  }
}

TEST(Heap, AnInjectedFaultMakesCompactionFail) {
  faults::ScopedFault fault({"HeapCompact", ERROR_NOT_ENOUGH_MEMORY});
  EXPECT_EQ(HeapCompact(GetProcessHeap(), 0), 0u);
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
}

// What only the emulation decides.
TEST(HeapEmulation, OtherHandlesAndFlagsAreRefused) {
  int notAHeap = 0;
  struct Case {
    HANDLE heap;
    DWORD flags;
    DWORD error;
  } const cases[] = {
      {nullptr, 0, ERROR_INVALID_HANDLE},
      {&notAHeap, 0, ERROR_INVALID_HANDLE},
      {GetProcessHeap(), 0x4, ERROR_INVALID_PARAMETER},  // HEAP_GENERATE_EXCEPTIONS is not for compaction
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("flags " + std::to_string(c.flags));
    SetLastError(0);
    EXPECT_EQ(HeapCompact(c.heap, c.flags), 0u);
    EXPECT_EQ(GetLastError(), c.error);
  }
}

long ResidentKiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return resident * 4;
}

// Blocks freed between blocks still held stay with the allocator until the heap is compacted.
TEST(HeapEmulation, CompactingGivesBackWhatFreedBlocksHeld) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator keeps freed blocks in quarantine";
#endif
  constexpr std::size_t kBlocks = 200000;
  constexpr std::size_t kBlockBytes = 200;  // small blocks, as a parse leaves them: from the heap, not mapped alone
  constexpr std::size_t kHeldEvery = 100;   // one block in a hundred outlives the others, as a parse's results do
  std::vector<std::unique_ptr<char[]>> blocks(kBlocks);
  for (auto& block : blocks) {
    block.reset(new char[kBlockBytes]);
    std::fill_n(block.get(), kBlockBytes, 'x');
  }
  for (std::size_t i = 0; i < kBlocks; ++i) {
    if (i % kHeldEvery != 0) blocks[i].reset();
  }
  const long before = ResidentKiB();
  EXPECT_NE(HeapCompact(GetProcessHeap(), 0), 0u);
  const long after = ResidentKiB();
  const long freedKiB = static_cast<long>(kBlocks * kBlockBytes / 1024);
  EXPECT_GT(before - after, freedKiB / 2) << "resident " << before << " KiB before, " << after << " KiB after";
  for (std::size_t i = 0; i < kBlocks; i += kHeldEvery) EXPECT_EQ(blocks[i][0], 'x');
}

}  // namespace
