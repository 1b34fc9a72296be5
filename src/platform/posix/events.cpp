#include "platform/events.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/errors.h"
#include "platform/fault_hook.h"
#include "platform/posix/kernel_object.h"

namespace platform {
namespace {

struct EventState {
  std::mutex mutex;
  std::condition_variable changed;
  bool manualReset;
  bool signalled;
};

// Live events by handle. A waiter holds the state by shared ownership, so a CloseHandle from
// another thread in the middle of a wait cannot free what the waiter sleeps on.
struct EventTable {
  std::mutex mutex;
  std::unordered_map<HANDLE, std::shared_ptr<EventState>> events;
};

EventTable& Events() {
  static auto* table = new EventTable;  // outlives callers' statics
  return *table;
}

class Event final : public posix::KernelObject {
 public:
  ~Event() override {
    EventTable& table = Events();
    std::lock_guard lock(table.mutex);
    table.events.erase(this);
  }
};

std::shared_ptr<EventState> Find(HANDLE handle) {
  EventTable& table = Events();
  std::lock_guard lock(table.mutex);
  auto found = table.events.find(handle);
  if (found == table.events.end()) return nullptr;
  return found->second;
}

// The event behind a handle for one call: null, with the last error set, when a fault is
// injected for the call or the handle is no live event.
std::shared_ptr<EventState> EventFor(const char* call, HANDLE handle) {
  if (auto e = faults::Take(call)) {
    SetLastError(*e);
    return nullptr;
  }
  auto state = Find(handle);
  if (state == nullptr) SetLastError(ERROR_INVALID_HANDLE);
  return state;
}

}  // namespace

HANDLE CreateEventW(void* /*securityAttributes*/, BOOL manualReset, BOOL initialState, const WCHAR* name) {
  if (auto e = faults::Take("CreateEventW", name != nullptr ? WStringView(name) : WStringView())) {
    SetLastError(*e);
    return nullptr;
  }
  // Names are not emulated: every event is a new, unnamed one.
  auto state = std::make_shared<EventState>();
  state->manualReset = manualReset != FALSE;
  state->signalled = initialState != FALSE;
  auto object = std::make_unique<Event>();
  HANDLE handle = object.get();
  {
    EventTable& table = Events();
    std::lock_guard lock(table.mutex);
    table.events[handle] = std::move(state);
  }
  posix::RegisterHandle(std::move(object));
  SetLastError(ERROR_SUCCESS);
  return handle;
}

BOOL SetEvent(HANDLE event) {
  auto state = EventFor("SetEvent", event);
  if (state == nullptr) return FALSE;
  {
    std::lock_guard lock(state->mutex);
    state->signalled = true;
  }
  state->changed.notify_all();
  return TRUE;
}

BOOL ResetEvent(HANDLE event) {
  auto state = EventFor("ResetEvent", event);
  if (state == nullptr) return FALSE;
  std::lock_guard lock(state->mutex);
  state->signalled = false;
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  auto state = EventFor("WaitForSingleObject", handle);
  if (state == nullptr) return WAIT_FAILED;
  std::unique_lock lock(state->mutex);
  auto isSignalled = [&] { return state->signalled; };
  if (milliseconds == INFINITE) {
    state->changed.wait(lock, isSignalled);
  } else {
    // Steady time: a change of the wall clock neither cuts nor stretches the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    if (!state->changed.wait_until(lock, deadline, isSignalled)) return WAIT_TIMEOUT;
  }
  // An automatic-reset event releases one waiter per signal.
  if (!state->manualReset) state->signalled = false;
  return WAIT_OBJECT_0;
}

}  // namespace platform
