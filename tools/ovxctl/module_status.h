// The module's side of `status`: is it alive, and what it last made of each kind of policy.
#pragma once
#include <array>
#include <chrono>
#include <string>

#include "drift.h"

namespace ovxctl {

// A module that has written nothing for this long while records wait for it is not responding.
inline constexpr std::chrono::seconds kDefaultStallAfter{60};

struct ModuleLog {
  bool found = false;
  std::string lastLine;                   // time of the module's last line
  std::string lastText;
  std::array<std::string, 2> lastApplied;  // time a file, a registry policy last reached it
};
ModuleLog ReadModuleLog(const Machine& machine);

// {"state": "responding" | "not responding" | "stopped" | "not running", "lastLine",
// "recordsWaiting", "silentSeconds"}.
json ModuleAlive(const ModuleLog& log, const json& brokerFigures, bool brokerReachable, std::chrono::seconds stallAfter);

// {"kind", "lastApplied", "currentPolicy", "digest", "committed", "refused", "agree"}.
json PolicyStatus(OfflineModule& offline, const Machine& machine, PolicyKind kind, const Holdings& holdings,
                  const ModuleLog& log);

}  // namespace ovxctl
