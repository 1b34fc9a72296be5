// The module library, loaded as the host loads it, when memory runs out while Execute builds the
// module. This program replaces the allocation functions so that it can refuse large requests.
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include <boost/thread/thread.hpp>
#include <gtest/gtest.h>

#include "platform/dynlib.h"
#include "test_machine.h"

namespace {
std::atomic<bool> refuseLargeAllocations{false};
constexpr std::size_t kLarge = 1 << 20;
}  // namespace

// Kept out of line: once inlined, GCC pairs the malloc and free inside with the operators' own
// callers and warns of a mismatch.
[[gnu::noinline]] void* operator new(std::size_t size) {
  if (refuseLargeAllocations.load(std::memory_order_relaxed) && size >= kLarge) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using ExecuteFunction = int (*)(const char16_t*);

// No exception leaves Execute while the module is built: the host's thread gets -1 back.
TEST(ModuleAllocation, FailureWhileBuildingTheModuleGivesMinusOne) {
  ovx::testing::TestMachine machine;
  machine.InstallLibrary("libquillog.so", "C:\\Windows\\System32\\quillog.dll");
  const std::u16string path = (ovx::testing::BinDir() / "libovxhardening.so").u16string();
  platform::HMODULE library = platform::LoadLibraryW(path.c_str());
  ASSERT_NE(library, nullptr);
  auto execute = platform::GetProcAddressAs<ExecuteFunction>(library, "Execute");
  ASSERT_NE(execute, nullptr);

  // A name whose copy is the first allocation the refusal catches.
  const std::u16string name(kLarge, u'H');
  int result = -2;
  bool escaped = false;
  boost::thread host([&] {
    refuseLargeAllocations = true;
    try {
      result = execute(name.c_str());
    } catch (...) {
      escaped = true;
    }
    refuseLargeAllocations = false;
  });
  host.join();
  EXPECT_FALSE(escaped);
  EXPECT_EQ(result, -1);
  platform::FreeLibrary(library);
}

}  // namespace
