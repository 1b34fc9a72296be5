// Another program of the emulated machine run as a child process (a stand-in for one of the
// agent's parts), for tests and tools that need the real process boundary.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform::posix {

class ChildProcess {
 public:
  // Starts `program` with `arguments` and this process's environment. The child's standard
  // output comes to ReadLine, its standard input is empty and its errors go where ours go. It
  // gets SIGTERM when the thread that started it ends, so no child outlives a crashed test.
  // Throws std::system_error when the program cannot be started.
  ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The next line of the child's output without its line break; nothing at the end of it.
  std::optional<std::string> ReadLine();

  // Asks the child to end (SIGTERM) and waits for it. Returns its exit status, or 128 plus the
  // signal that ended it; the same value again when it has already been stopped.
  int Stop();

  int Id() const { return pid_; }

 private:
  int pid_ = -1;
  int output_ = -1;
  std::string pending_;
  std::optional<int> status_;
};

}  // namespace platform::posix
