// What `status` says of the module and its policies: read from the module's log (when it last
// applied each kind, whether it still writes), the broker's figures (records waiting) and the
// same comparison `verify` makes.
#include "module_status.h"

#include <fstream>
#include <iostream>

namespace ovxctl {
namespace {

// The module writes this line when a policy of the kind reaches it.
const char* NotificationOf(PolicyKind kind) {
  // ReadModuleLog compares whole line texts against this, so any change of wording on the module's
  // side stops lastApplied from being found.
  return kind == PolicyKind::File ? "Received file hardening policy notification."
                                  : "Received registry hardening policy notification.";
}

// The parts of one log line that status uses; the level is dropped.
struct LogLine {
  std::string time;
  std::string module;
  std::string text;
};

// "<time> <level> <module> <text>"; lines of the control tool's own module object are not the
// module's.
std::optional<LogLine> ParseLogLine(const std::string& line) {
  // Splits on the first three spaces only, so the text keeps its own spaces: "<time> INFO
  // Hardening Exit Execute()" gives module "Hardening" and text "Exit Execute()".
  const auto first = line.find(' ');
  if (first == std::string::npos) return std::nullopt;
  const auto second = line.find(' ', first + 1);
  if (second == std::string::npos) return std::nullopt;
  const auto third = line.find(' ', second + 1);
  if (third == std::string::npos) return std::nullopt;
  LogLine parsed{line.substr(0, first), line.substr(second + 1, third - second - 1), line.substr(third + 1)};
  // A line whose first word is not an ISO time, such as a continuation line, is dropped, as is
  // every line of the tool's own module object.
  if (!ParseIsoTime(parsed.time) || parsed.module == "ovxctl") return std::nullopt;
  return parsed;
}

}  // namespace

// found is false only when the log cannot be opened. lastLine and lastText come from the last line
// kept, and each lastApplied slot keeps the latest matching notification (0 for file, 1 for
// registry).
ModuleLog ReadModuleLog(const Machine& machine) {
  ModuleLog log;
  // Opened in binary mode, so a CR before each LF stays in the line and is stripped by hand below.
  std::ifstream in(machine.logs / "quillog.log", std::ios::binary);
  if (!in) return log;
  log.found = true;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto parsed = ParseLogLine(line);
    if (!parsed) continue;
    log.lastLine = parsed->time;
    log.lastText = parsed->text;
    for (PolicyKind kind : {PolicyKind::File, PolicyKind::Registry}) {
      if (parsed->text == NotificationOf(kind)) log.lastApplied[kind == PolicyKind::File ? 0 : 1] = parsed->time;
    }
  }
  return log;
}

json ModuleAlive(const ModuleLog& log, const json& brokerFigures, bool brokerReachable, std::chrono::seconds stallAfter) {
  json module = {{"logFound", log.found}};
  if (!log.lastLine.empty()) module["lastLine"] = log.lastLine;
  // Figures that are not an object count as no records waiting.
  const std::uint64_t waiting = brokerFigures.is_object() ? brokerFigures.value("queuedRecords", std::uint64_t{0}) : 0;
  module["recordsWaiting"] = waiting;
  std::string state;
  if (!brokerReachable) {
    state = "not running";  // its host serves the broker
  } else if (log.lastText == "Exit Execute()") {
    state = "stopped";
  } else {
    state = "responding";
    // An empty lastLine does not parse, so a module that has written nothing stays "responding".
    const auto last = ParseIsoTime(log.lastLine);
    const auto now = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
    // Without a line of its own yet the module cannot be told stalled from starting.
    if (waiting > 0 && last && now - *last > stallAfter) {
      state = "not responding";
      module["silentSeconds"] = std::chrono::duration_cast<std::chrono::seconds>(now - *last).count();
    }
  }
  module["state"] = state;
  return module;
}

// committed sums entries over every list of the kind (files and directories for the file kind).
// refused sums the records of the refused requests, where a request without records, such as a
// commit, adds 0.
json PolicyStatus(OfflineModule& offline, const Machine& machine, PolicyKind kind, const Holdings& holdings,
                  const ModuleLog& log) {
  json status = {{"kind", KindName(kind)}};
  // Index 0 for file and 1 for registry, as ReadModuleLog fills the slots.
  const std::string& applied = log.lastApplied[kind == PolicyKind::File ? 0 : 1];
  status["lastApplied"] = applied.empty() ? json(nullptr) : json(applied);
  if (holdings.committed.status != kExitOk) {
    status["error"] = holdings.committed.error;
    return status;
  }
  const json compared = CompareKind(offline, machine, kind, holdings);
  status["currentPolicy"] = compared["present"];
  // A digest is shown only when a current policy exists to compare with.
  if (compared["present"].get<bool>()) status["digest"] = compared["digest"];
  std::size_t committed = 0;
  std::size_t refused = 0;
  for (const std::string& list : ListsOf(kind)) {
    committed += holdings.committed.committed.value(list, json::object()).value("entries", json::array()).size();
    for (const json& request : RefusedBeforeLastCommit(holdings, list)) {
      refused += request.contains("records") ? request["records"].size() : 0;
    }
  }
  status["committed"] = committed;
  status["refused"] = refused;
  status["agree"] = compared["agree"];
  return status;
}

}  // namespace ovxctl

namespace ovxctl {

// Reads the "broker" object the caller already put into result. The policies are compared only
// when the committed lists could be read, and one OfflineModule serves both kinds, since Read
// resets it each time.
bool AddModuleStatus(const Machine& machine, json& result, std::chrono::seconds stallAfter) {
  const json& broker = result["broker"];
  const ModuleLog log = ReadModuleLog(machine);
  result["module"] = ModuleAlive(log, broker.value("figures", json()), broker.value("reachable", false), stallAfter);
  const Holdings holdings = ReadHoldings(machine);
  json policies = json::array();
  // Stays true when no policy was compared, and a status without "agree" does not turn it false.
  bool agree = true;
  if (holdings.committed.status == kExitOk) {
    OfflineModule offline;
    for (PolicyKind kind : {PolicyKind::File, PolicyKind::Registry}) {
      json status = PolicyStatus(offline, machine, kind, holdings, log);
      agree = agree && status.value("agree", true);
      policies.push_back(std::move(status));
    }
  }
  result["policies"] = std::move(policies);
  result["agree"] = agree;
  // A drift is shown, and `verify` is the command whose exit code says it: scripts that wait for
  // the parts to be up must not wait for the lists to agree.
  return result["module"]["state"] != "not responding";
}

// The text form of what AddModuleStatus added, for example "module:  responding, 2 records
// waiting". A policy with an error shows only its last-applied time and the error.
void RenderModuleStatus(const json& result) {
  const json& module = result["module"];
  std::cout << "module:  " << module["state"].get<std::string>();
  if (module.contains("lastLine")) std::cout << ", last wrote at " << module["lastLine"].get<std::string>();
  if (module["recordsWaiting"].get<std::uint64_t>() > 0) {
    std::cout << ", " << module["recordsWaiting"].get<std::uint64_t>() << " records waiting";
  }
  if (module.contains("silentSeconds")) std::cout << " (silent for " << module["silentSeconds"].get<long long>() << " s)";
  std::cout << "\n";
  for (const json& policy : result["policies"]) {
    std::cout << "policy:  " << policy["kind"].get<std::string>() << ": last applied "
              << (policy["lastApplied"].is_string() ? policy["lastApplied"].get<std::string>() : std::string("never"));
    if (policy.contains("error")) {
      std::cout << "; driver: " << policy["error"].get<std::string>() << "\n";
      continue;
    }
    std::cout << "; " << policy["committed"].get<std::size_t>() << " entries committed, "
              << policy["refused"].get<std::size_t>() << " refused; ";
    if (!policy["currentPolicy"].get<bool>()) {
      std::cout << "no current policy\n";
    } else {
      std::cout << (policy["agree"].get<bool>() ? "agrees with" : "DIFFERS from") << " the current policy "
                << policy["digest"].get<std::string>()
                << (policy["agree"].get<bool>() ? "" : " (ovxctl verify tells how)") << "\n";
    }
  }
}

}  // namespace ovxctl
