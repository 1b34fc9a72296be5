// Sends what the process writes to standard output to standard error while it lives, so that a
// tool's own output (which a script may read as JSON) does not mix with console lines written
// by code it runs.
#pragma once
#ifndef OVX_AGENT_MACHINE
#error "The agent's machine: only the stand-ins, tools and tests reach it (ovxplatform_agent)"
#endif

namespace platform::agent {

class StdoutToStderr {
 public:
  StdoutToStderr();
  ~StdoutToStderr();
  StdoutToStderr(const StdoutToStderr&) = delete;
  StdoutToStderr& operator=(const StdoutToStderr&) = delete;

 private:
  int saved_ = -1;
};

}  // namespace platform::agent
