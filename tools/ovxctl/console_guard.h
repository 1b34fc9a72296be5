// Sends what is written to standard output to standard error while it lives: the module's own
// console lines ("quillog.dll not found. ...") must not mix with the tool's output, which a
// script may read as JSON.
#pragma once

namespace ovxctl {

class ConsoleToStderr {
 public:
  ConsoleToStderr();
  ~ConsoleToStderr();
  ConsoleToStderr(const ConsoleToStderr&) = delete;
  ConsoleToStderr& operator=(const ConsoleToStderr&) = delete;

 private:
  int saved_ = -1;
};

}  // namespace ovxctl
