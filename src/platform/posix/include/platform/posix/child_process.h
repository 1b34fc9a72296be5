// Another program of the emulated machine run as a child process (a stand-in for one of the
// agent's parts), for tests, tools and benchmarks that need the real process boundary.
#pragma once
#ifndef OVX_PLATFORM_EMULATION
#error "The emulated machine's internals: only the stand-ins, tools and tests reach them (ovxplatform_posix)"
#endif
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace platform::posix {

class ChildProcess {
 public:
  // Starts `program` with `arguments`; its standard output and errors go to `outputFile`
  // (appended), its standard input is empty. `environment` entries are added to (or replace)
  // this process's environment. The child gets SIGTERM when the thread that started it ends,
  // so no child outlives a crashed test. Throws std::system_error when it cannot be started.
  ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
               const std::filesystem::path& outputFile, const std::map<std::string, std::string>& environment = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  void Signal(int signal);
  // The exit status (128 + the signal that ended it), or nothing if still running after `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // SIGTERM, then SIGKILL if it has not ended within `grace`; returns the exit status.
  int Stop(std::chrono::milliseconds grace = std::chrono::seconds(10));
  bool Running();
  // Everything the child has written so far.
  std::string Output() const;
  int Id() const { return pid_; }

 private:
  int pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path outputFile_;
};

// Runs a program to its end: {exit status, output}; -1 when it did not end within `timeout`.
std::pair<int, std::string> RunProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                                       const std::map<std::string, std::string>& environment = {},
                                       std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Polls `condition` until it holds or `timeout` passes.
template <typename Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

}  // namespace platform::posix
