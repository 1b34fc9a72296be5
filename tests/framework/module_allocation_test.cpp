// A module whose broker binding cannot be allocated. This program replaces the global
// allocation functions, so that it can refuse one allocation and count what is still held.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "fake_event_queue.h"
#include "framework/ovx_module.h"
#include "test_machine.h"

namespace {

std::atomic<std::size_t> refusedSize{0};  // 0: refuse nothing
std::atomic<bool> refused{false};
std::atomic<long> held{0};

void* Allocate(std::size_t size) {
  std::size_t armed = size;
  if (size != 0 && refusedSize.compare_exchange_strong(armed, 0)) {
    refused = true;
    return nullptr;
  }
  void* memory = std::malloc(size != 0 ? size : 1);
  if (memory != nullptr) ++held;
  return memory;
}

void Release(void* memory) {
  if (memory == nullptr) return;
  --held;
  std::free(memory);
}

}  // namespace

void* operator new(std::size_t size) {
  if (void* memory = Allocate(size)) return memory;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  if (void* memory = Allocate(size)) return memory;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void operator delete(void* memory) noexcept { Release(memory); }
void operator delete[](void* memory) noexcept { Release(memory); }
void operator delete(void* memory, std::size_t) noexcept { Release(memory); }
void operator delete[](void* memory, std::size_t) noexcept { Release(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { Release(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { Release(memory); }

namespace {

using ovx::testing::FakeEventQueue;
using ovx::testing::TestMachine;

TEST(ModuleConstruction, ABindingThatCannotBeAllocatedLeavesNothingBehind) {
  TestMachine machine;
  FakeEventQueue queue;
  // Once in full first, so that what the platform keeps for the process is already there.
  { OVXModule module(u"Hardening", queue); }
  queue.calls.clear();
  queue.calls.reserve(16);

  const long before = held;
  refusedSize = sizeof(BrokerBinding);
  EXPECT_THROW(OVXModule(u"Hardening", queue), std::bad_alloc);
  refusedSize = 0;

  ASSERT_TRUE(refused);
  // The signal made before the binding is released again, and nothing was subscribed.
  EXPECT_EQ(held - before, 0);
  EXPECT_TRUE(queue.calls.empty());
}

}  // namespace
