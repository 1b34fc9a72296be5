#include "xplat/event_signal.h"

#include "platform/events.h"
#include "platform/handles.h"

namespace xplat {

WinEventSignal::WinEventSignal(WString name) : EventSignal(std::move(name)) {
  handle_ = platform::CreateEventW(nullptr, platform::FALSE, platform::FALSE, nullptr);
}

WinEventSignal::~WinEventSignal() {
  if (handle_ != nullptr) platform::CloseHandle(handle_);
}

void WinEventSignal::Reset() {
  if (handle_ != nullptr) platform::ResetEvent(handle_);
}

bool WinEventSignal::Set() { return handle_ != nullptr && platform::SetEvent(handle_) != platform::FALSE; }

bool WinEventSignal::Wait(std::uint32_t milliseconds) {
  return platform::WaitForSingleObject(handle_, milliseconds) == platform::WAIT_OBJECT_0;
}

std::unique_ptr<EventSignal> CreateEventSignal(WString name) {
  return std::make_unique<WinEventSignal>(std::move(name));
}

}  // namespace xplat
