// The agent's real processes on a machine made fresh for each test, the same cases on every
// platform: the service host with the module library, the broker and logging libraries it loads,
// and the driver. What a machine is differs (agent_suite_posix.cpp: a copy of the example machine
// folder and the ovx-driver process; agent_suite_win32.cpp: Windows itself, the agent's folder,
// keys and data made afresh, the kernel-mode driver's service started with the test's settings);
// the cases see only this fixture.
#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_machine.h"

namespace ovx::testing {

// Whether `condition` holds within `timeout`, asked every 50 ms.
inline bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// The driver's refusal settings, as `--refuse` and `--refuse-always` take them
// ("HARDEN_FILES=5").
struct DriverRefusals {
  std::vector<std::string> once;
  std::vector<std::string> always;
};

// This platform's part of the fixture.
struct AgentPlace;

class AgentSuite : public ::testing::Test {
 protected:
  AgentSuite();
  ~AgentSuite() override;
  void SetUp() override;
  void TearDown() override;

  // Starts the driver with the given refusals and waits until its device serves.
  void StartDriver(const DriverRefusals& refusals = {});
  void StartHost(const std::map<std::string, std::string>& environment = {});
  // Asks the host to stop as its service controller would; its exit code once it ended.
  std::optional<int> StopHost(std::chrono::milliseconds within = std::chrono::seconds(10));
  std::optional<int> WaitHost(std::chrono::milliseconds within);
  bool HostRunning() const;
  std::string HostOutput() const;
  // The host's output ends its lines as this platform's C runtime does in a file.
  static const char* HostLineEnd();

  // The driver's committed lists as the emulated driver writes them ({"files": {"committedAt",
  // "entries"}, ...}), an empty object before there are any, a discarded value when unreadable.
  nlohmann::json Committed() const;
  // The module commits files, then directories, then the registry list at start-up.
  bool StartupCommitted() const;

  // A path of the machine in the device form the module sends the driver:
  // "C:\\Data\\a.exe" -> "\\Device\\HarddiskVolume2\\Data\\a.exe" on the example machine.
  std::string DeviceForm(const std::string& windowsPath) const;

  std::string ModuleLog() const;
  std::string BrokerLog() const;
  // Replaces one of the current policies the host hands out ("registry-policy.xml").
  void WritePolicy(const std::string& fileName, const std::string& text);
  // Takes away the folder of the current policies, with what it holds.
  void RemovePolicies();
  // Takes a library out of the agent's folder ("Relaybus.dll").
  void RemoveAgentLibrary(const std::string& fileName);
  // What relaybus::BrokerClient takes to reach this machine's broker.
  std::filesystem::path BrokerMachine() const;
  // Runs the control tool on this machine to its end: its exit code, its output in *output.
  std::optional<int> RunTool(const std::vector<std::string>& arguments, std::string* output);

  // Where a service manager runs the host (Windows; agent_suite_win32.cpp): installs it with
  // `sc create` as a demand-start service of its own process and starts it with `sc start`.
  bool StartHostService(std::string* why);
  // Stops it with `sc stop`; once the manager reports it stopped within `within`, the exit code
  // it reported (the service-specific one when it reported ERROR_SERVICE_SPECIFIC_ERROR).
  std::optional<unsigned long> StopHostService(std::chrono::milliseconds within, std::string* why);

 private:
  std::unique_ptr<AgentPlace> place_;
};

inline bool AgentSuite::StartupCommitted() const {
  const auto state = Committed();
  if (state.is_discarded()) return false;
  for (const char* list : {"files", "directories", "registry"}) {
    if (!state.contains(list) || state[list]["committedAt"].is_null()) return false;
  }
  return true;
}

}  // namespace ovx::testing
