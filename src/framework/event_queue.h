// The broker library's event queue as modules see it. The library ("Relaybus") hands it out
// through its export GetEventQueueInstance; the slot order is the library's and is kept as is.
#pragma once
#include <cstdint>

#include "framework/event_data.h"
#include "platform/types.h"

namespace xplat {
class EventSignal;
}

class EventQueue {
 public:
  // Slots 0 to 3 belong to the broker's owner (the service host); modules never call them.
  virtual std::uint32_t QueueVersion() = 0;
  virtual bool Open(const char16_t* endpoint) = 0;
  virtual void Close() = 0;
  virtual std::uint32_t QueuedCount() = 0;

  // Slots 4 to 9, the module's operations.
  virtual bool RegisterForEvent(WString fullName, xplat::EventSignal* signal) = 0;
  virtual bool UnregisterForEvent(WString fullName, xplat::EventSignal* signal) = 0;
  // The record stays the caller's: the queue copies what it keeps.
  virtual bool SendEvent(EventData* record) = 0;
  // The queue keeps ownership until ReleaseEvent.
  virtual EventData* PullEvent(xplat::EventSignal* signal) = 0;
  virtual bool HasPendingEvent(xplat::EventSignal* signal) = 0;
  virtual void ReleaseEvent(EventData* record) = 0;

 protected:
  // The queue belongs to the library; nobody deletes it through this interface.
  ~EventQueue() = default;
};

extern "C" {
using GetEventQueueInstanceFunction = EventQueue* (*)();
}

inline constexpr const char* kEventQueueFactoryName = "GetEventQueueInstance";
