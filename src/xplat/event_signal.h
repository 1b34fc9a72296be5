// The signal through which the event queue wakes a module: an automatic-reset kernel event
// with a name that lives only in this object.
#pragma once
#include <cstdint>
#include <memory>

#include "platform/types.h"

namespace xplat {

class EventSignal {
 public:
  explicit EventSignal(WString name) : name_(std::move(name)) {}
  EventSignal(const EventSignal&) = delete;
  EventSignal& operator=(const EventSignal&) = delete;

  // Slot order is shared with the broker library, which holds the signal: keep it.
  virtual ~EventSignal() = default;
  virtual void Reset() = 0;
  virtual bool Set() = 0;
  virtual bool Wait(std::uint32_t milliseconds) = 0;

  const WString& Name() const { return name_; }

 protected:
  WString name_;
};

class WinEventSignal : public EventSignal {
 public:
  // The kernel event is unnamed; a failed creation leaves the handle null.
  explicit WinEventSignal(WString name);
  ~WinEventSignal() override;
  void Reset() override;
  bool Set() override;
  bool Wait(std::uint32_t milliseconds) override;

  bool HasEvent() const { return handle_ != nullptr; }

 private:
  platform::HANDLE handle_ = nullptr;
};

std::unique_ptr<EventSignal> CreateEventSignal(WString name);

}  // namespace xplat
