// Contract tests of kernel events and waits. No case depends on how long anything takes: waits
// either find the state they check at once or are released by another thread.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "platform/events.h"
#include "platform/faults.h"
#include "platform/filesearch.h"
#include "platform/handles.h"
#include "test_machine.h"

namespace {

using namespace platform;

TEST(Events, SignalsAreKeptOrConsumedByTheResetMode) {
  // Steps: S = SetEvent, R = ResetEvent, 1 = wait finds it signalled, 0 = wait times out.
  struct Case {
    const char* name;
    BOOL manualReset;
    BOOL initialState;
    const char* steps;
  } const cases[] = {
      {"automatic, initially set: one wait consumes it", FALSE, TRUE, "10"},
      {"automatic, initially clear", FALSE, FALSE, "0S10"},
      {"automatic, two sets before a wait count once", FALSE, FALSE, "SS10"},
      {"automatic, reset before the wait", FALSE, TRUE, "R0"},
      {"manual, initially set: stays set", TRUE, TRUE, "111R0"},
      {"manual, set then reset", TRUE, FALSE, "0S11R0S1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UniqueEvent event(CreateEventW(nullptr, c.manualReset, c.initialState, nullptr));
    ASSERT_TRUE(event);
    for (const char* step = c.steps; *step != 0; ++step) {
      SCOPED_TRACE(std::string("step ") + *step);
      switch (*step) {
        case 'S':
          EXPECT_TRUE(SetEvent(event.get()));
          break;
        case 'R':
          EXPECT_TRUE(ResetEvent(event.get()));
          break;
        default:
          EXPECT_EQ(WaitForSingleObject(event.get(), 0), *step == '1' ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
      }
    }
  }
}

TEST(Events, ATimedWaitOnAClearEventTimesOut) {
  UniqueEvent event(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  ASSERT_TRUE(event);
  EXPECT_EQ(WaitForSingleObject(event.get(), 20), WAIT_TIMEOUT);
}

TEST(Events, ASetFromAnotherThreadReleasesAnEndlessWait) {
  UniqueEvent event(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  ASSERT_TRUE(event);
  DWORD result = WAIT_FAILED;
  std::thread waiter([&] { result = WaitForSingleObject(event.get(), INFINITE); });
  EXPECT_TRUE(SetEvent(event.get()));
  waiter.join();
  EXPECT_EQ(result, WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_TIMEOUT);  // the waiter took the signal
}

TEST(Events, AManualEventReleasesEveryWaiter) {
  UniqueEvent event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ASSERT_TRUE(event);
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      if (WaitForSingleObject(event.get(), INFINITE) == WAIT_OBJECT_0) ++released;
    });
  }
  EXPECT_TRUE(SetEvent(event.get()));
  for (auto& waiter : waiters) waiter.join();
  EXPECT_EQ(released.load(), 4);
}

TEST(Events, AnAutomaticEventReleasesOneWaiterPerSignal) {
  UniqueEvent event(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  ASSERT_TRUE(event);
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      if (WaitForSingleObject(event.get(), INFINITE) == WAIT_OBJECT_0) ++released;
    });
  }
  // Each signal is consumed by exactly one waiter, so three signals end all three waits and
  // none is left over; a lost or doubled signal would hang the join or leave the event set.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(SetEvent(event.get()));
    while (released.load() < i + 1) std::this_thread::yield();
  }
  for (auto& waiter : waiters) waiter.join();
  EXPECT_EQ(released.load(), 3);
  EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_TIMEOUT);
}

TEST(Events, NullAndClosedHandlesAreInvalid) {
  HANDLE event = CreateEventW(nullptr, TRUE, TRUE, u"Ignored");
  ASSERT_NE(event, nullptr);
  ASSERT_TRUE(CloseHandle(event));
  for (HANDLE handle : {static_cast<HANDLE>(nullptr), event}) {
    SetLastError(0);
    EXPECT_EQ(WaitForSingleObject(handle, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    SetLastError(0);
    EXPECT_FALSE(SetEvent(handle));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    SetLastError(0);
    EXPECT_FALSE(ResetEvent(handle));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  }
  EXPECT_FALSE(CloseHandle(event));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(Events, AnInjectedFaultMakesCreationFail) {
  faults::ScopedFault fault({"CreateEventW", ERROR_NOT_ENOUGH_MEMORY});
  EXPECT_EQ(CreateEventW(nullptr, FALSE, FALSE, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
  UniqueEvent next(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  EXPECT_TRUE(next);
}

// What only the emulation does.
TEST(EventsEmulation, OtherKindsOfHandleCannotBeWaitedOn) {
  ovx::testing::TestMachine machine;
  machine.WriteFile("C:\\Data\\a.txt");
  WIN32_FIND_DATAW data;
  UniqueFind search(FindFirstFileW(u"C:\\Data\\*", &data));
  ASSERT_TRUE(search);
  EXPECT_EQ(WaitForSingleObject(search.get(), 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(SetEvent(search.get()));
}

}  // namespace
