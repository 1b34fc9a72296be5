#include "platform/agent/stop_request.h"

#include <string>

#include "windows_api.h"

namespace platform::agent {
namespace {

HANDLE gStopEvent = nullptr;  // the running object's event, set by the console handler

BOOL WINAPI OnConsoleControl(DWORD) {
  ::SetEvent(gStopEvent);
  return TRUE;
}

}  // namespace

struct StopRequests::State {
  HANDLE stop = nullptr;
  HANDLE cancel = nullptr;
};

StopRequests::StopRequests() : state_(std::make_unique<State>()) {
  const std::u16string name = StopEventName(::GetCurrentProcessId());
  state_->stop = ::CreateEventW(nullptr, TRUE, FALSE, win32::Wide(name.c_str()));
  state_->cancel = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  gStopEvent = state_->stop;
  ::SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

StopRequests::~StopRequests() {
  ::SetConsoleCtrlHandler(OnConsoleControl, FALSE);
  gStopEvent = nullptr;
  if (state_->stop != nullptr) ::CloseHandle(state_->stop);
  if (state_->cancel != nullptr) ::CloseHandle(state_->cancel);
}

bool StopRequests::Wait() {
  if (state_->stop == nullptr || state_->cancel == nullptr) return false;
  const HANDLE events[] = {state_->stop, state_->cancel};
  return ::WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_OBJECT_0;
}

void StopRequests::Cancel() {
  if (state_->cancel != nullptr) ::SetEvent(state_->cancel);
}

std::uint32_t OwnProcessId() { return ::GetCurrentProcessId(); }

bool RequestStop(std::uint32_t pid) {
  const std::u16string name = StopEventName(pid);
  const HANDLE event = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, win32::Wide(name.c_str()));
  if (event == nullptr) return false;
  const bool set = ::SetEvent(event) != FALSE;
  ::CloseHandle(event);
  return set;
}

std::u16string StopEventName(std::uint32_t pid) {
  std::u16string name = u"Local\\OVX.Stop.";
  for (char c : std::to_string(pid)) name += static_cast<char16_t>(c);
  return name;
}

}  // namespace platform::agent
