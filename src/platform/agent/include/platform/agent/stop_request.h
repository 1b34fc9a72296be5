// How a program of the agent is asked to stop: SIGINT or SIGTERM on POSIX; on Windows a console
// control event (Ctrl+C, Ctrl+Break, closing the console) or the named event that
// StopEventName gives for the process, which a test or a service controller sets.
#pragma once
#ifndef OVX_AGENT_MACHINE
#error "The agent's machine: only the stand-ins, tools and tests reach it (ovxplatform_agent)"
#endif
#include <cstdint>
#include <memory>
#include <string>

namespace platform::agent {

class StopRequests {
 public:
  // Starts catching stop requests for the whole process (one object at a time).
  StopRequests();
  ~StopRequests();
  StopRequests(const StopRequests&) = delete;
  StopRequests& operator=(const StopRequests&) = delete;

  // Blocks until a stop is requested (true) or Cancel is called (false). A request that came
  // before the call counts.
  bool Wait();
  // Ends a Wait from any thread: the program is stopping for another reason.
  void Cancel();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// This process's id, as RequestStop takes it.
std::uint32_t OwnProcessId();

// Asks process `pid` to stop, as a service controller or a test would. False when it cannot be
// reached.
bool RequestStop(std::uint32_t pid);

// The event that asks process `pid` to stop, on platforms that have one ("Local\..."); empty
// where stop requests are signals.
std::u16string StopEventName(std::uint32_t pid);

}  // namespace platform::agent
