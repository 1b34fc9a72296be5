// Where the agent's parts outside the module (the broker and logging libraries, the service
// host, the control tool) find their machine: its data folder, where the logs go, where the
// current policies lie. On POSIX the machine is the emulated one that OVX_MACHINE names (see
// docs/machine-folder.md); on Windows it is the machine itself, the agent's data folder being
// "Quorvex\QVAgent" under the common application data folder (C:\ProgramData).
#pragma once
#ifndef OVX_AGENT_MACHINE
#error "The agent's machine: only the stand-ins, tools and tests reach it (ovxplatform_agent)"
#endif
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace platform::agent {

struct Places {
  // Tells machines apart: a process that sees another identity serves another machine (POSIX:
  // the machine folder, which may change between tests in one process).
  std::string identity;
  std::filesystem::path data;      // the machine's folder for the agent's parts
  std::filesystem::path logs;      // logs/ below it: quillog.log, relaybus.log
  std::filesystem::path policies;  // policies/ below it: the current policies the host hands out
};

// The machine this process serves, or nothing when there is none (POSIX: OVX_MACHINE unset or
// not naming a valid machine folder; Windows: no common application data folder).
std::optional<Places> CurrentPlaces();

// The identity of the machine this process serves, cheap enough to ask before every log line;
// null when no machine is selected.
const char* MachineIdentity();

// Chooses the machine a tool works on and makes it this process's machine: on POSIX the
// machine folder `folder`, else the one $OVX_MACHINE names; on Windows the machine itself
// (`folder` must be empty). Nothing, with the reason, when there is none.
std::optional<Places> OpenMachine(const std::string& folder, std::string* reason);

// Where the device \\.\<shortName> of the current machine is served: on POSIX its socket in the
// machine folder, on Windows the device's own name.
std::string DeviceServedAt(const char16_t* shortName);

// Whether the device's driver answers a request within the time-out (POSIX: its server takes a
// request on the socket; Windows: the device opens, so its driver dispatches).
bool DeviceAnswers(const char16_t* shortName, std::chrono::milliseconds timeout);

// Makes `folder` the machine of this process and of the processes it starts. False when this
// platform has one machine only (Windows) and `folder` is not empty.
bool SelectMachine(const std::string& folder);

}  // namespace platform::agent
