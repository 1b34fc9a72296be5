// The tool runs on Linux only, next to the emulated machine: plain descriptor calls suffice.
#include "console_guard.h"

#include <unistd.h>

#include <cstdio>

namespace ovxctl {

ConsoleToStderr::ConsoleToStderr() {
  std::fflush(stdout);
  saved_ = dup(STDOUT_FILENO);
  if (saved_ >= 0 && dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    close(saved_);
    saved_ = -1;
  }
}

ConsoleToStderr::~ConsoleToStderr() {
  std::fflush(stdout);
  if (saved_ < 0) return;
  dup2(saved_, STDOUT_FILENO);
  close(saved_);
}

}  // namespace ovxctl
