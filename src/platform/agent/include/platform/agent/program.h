// Starting one of the agent's programs as a separate process, as a test or a service controller
// does: its output to a file, its id for stop requests, its exit code. Only the Windows build
// has it (the emulation's tests start programs through platform/posix/child_process.h).
#pragma once
#ifndef OVX_AGENT_MACHINE
#error "The agent's machine: only the stand-ins, tools and tests reach it (ovxplatform_agent)"
#endif
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::agent {

class Program {
 public:
  // Starts `path` with `arguments`, standard output and error going to `output` (replaced), and
  // `environment` added to this process's variables. Throws std::runtime_error when it cannot.
  Program(const std::filesystem::path& path, const std::vector<std::string>& arguments,
          const std::filesystem::path& output, const std::map<std::string, std::string>& environment = {});
  // Ends the program if it still runs.
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  std::uint32_t Pid() const;
  bool Running() const;
  // Its exit code once it ended within `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // What it wrote so far.
  std::string Output() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace platform::agent
