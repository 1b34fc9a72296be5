/*
 * Works out where the agent's identity, data, logs and policies live on the machine whose folder
 * an environment variable names, and answers device questions against that same machine.
 * OpenMachine takes the folder from its argument or from the variable, makes it absolute and
 * normal, lets posix::Machine::Load vet it, then writes it back into the variable. Every other
 * call here reads the machine again through posix::CurrentMachine, so they follow whatever the
 * variable names when they run.
 */
#include "platform/agent/places.h"

#include <cstdlib>

#include "platform/posix/device_server.h"
#include "platform/posix/machine.h"

namespace platform::agent {

std::optional<Places> CurrentPlaces() {
  const auto machine = posix::CurrentMachine();
  if (!machine) return std::nullopt;
  // Identity is the variable's text when it is set and non-empty, otherwise the root as a string.
  return Places{.identity = MachineIdentity() != nullptr ? MachineIdentity() : machine->Root().string(),
                .data = machine->Root(),
                .logs = machine->LogsFolder(),
                .policies = machine->Root() / "policies"};
}

const char* MachineIdentity() {
  const char* variable = std::getenv(posix::kMachineVariable);
  // An unset variable and an empty one both give nullptr.
  return variable != nullptr && *variable != '\0' ? variable : nullptr;
}

bool SelectMachine(const std::string& folder) {
  // An empty folder leaves the variable alone and counts as success; the 1 makes setenv overwrite
  // an existing value.
  return folder.empty() || ::setenv(posix::kMachineVariable, folder.c_str(), 1) == 0;
}

std::optional<Places> OpenMachine(const std::string& folder, std::string* reason) {
  std::string chosen = folder;
  if (chosen.empty()) {
    if (const char* variable = std::getenv(posix::kMachineVariable)) chosen = variable;
  }
  if (chosen.empty()) {
    *reason = std::string("no machine folder: pass --machine DIR or set ") + posix::kMachineVariable;
    return std::nullopt;
  }
  std::error_code error;
  std::filesystem::path root = std::filesystem::absolute(chosen, error);
  // If absolute() fails, the path is used as given.
  if (error) root = chosen;
  root = root.lexically_normal();
  // Example: "/m/a/../dir/" normalizes to "/m/dir/", whose filename is empty, so it becomes
  // "/m/dir".
  if (!root.has_filename() && root.has_parent_path()) root = root.parent_path();  // "dir/" names dir
  try {
    // Load is only a test here: its result is dropped, and whatever it throws becomes the reason.
    posix::Machine::Load(root);
  } catch (const std::exception& e) {
    *reason = root.string() + " is not a machine folder: " + e.what();
    return std::nullopt;
  }
  // The platform calls (devices, registry, drives) work on the machine this variable names.
  ::setenv(posix::kMachineVariable, root.c_str(), 1);
  // CurrentPlaces reads the machine back through the variable set just above.
  auto places = CurrentPlaces();
  if (!places) *reason = root.string() + " is not a machine folder";
  return places;
}

std::string DeviceServedAt(const char16_t* shortName) {
  const auto machine = posix::CurrentMachine();
  return machine ? machine->DeviceSocket(shortName).string() : std::string();
}

bool DeviceAnswers(const char16_t* shortName, std::chrono::milliseconds timeout) {
  const auto machine = posix::CurrentMachine();
  return machine && posix::DeviceAnswers(machine->DeviceSocket(shortName), timeout);
}

}  // namespace platform::agent
