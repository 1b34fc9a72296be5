// check-policy: the module's own parsers run on the policy, on the emulated machine, without
// the driver. What it shows is what the module would commit: the targets in device or key
// form, the elements it rejects with their places and the lines it logs for them, and the list
// requests.
#include <iomanip>
#include <iostream>
#include <limits>

#include "ovxctl.h"
#include "policy_offline.h"

namespace ovxctl {
namespace {

void RenderFileList(const char* title, const json& entries) {
  std::cout << "\n" << title << " (" << entries.size() << "):\n";
  for (const auto& entry : entries) std::cout << "  " << entry["fileName"].get<std::string>() << "\n";
}

void RenderRegistryList(const json& entries) {
  std::cout << "\nregistry (" << entries.size() << "):\n";
  std::size_t width = 3;
  for (const auto& entry : entries) width = std::max(width, entry["keyName"].get<std::string>().size());
  for (const auto& entry : entries) {
    const std::string value = entry["valueName"].get<std::string>();
    std::cout << "  " << std::left << std::setw(static_cast<int>(width)) << entry["keyName"].get<std::string>() << "  "
              << (value.empty() ? "(whole key)" : value) << "\n";
  }
}

void RenderCheck(const json& result) {
  std::cout << result["kind"].get<std::string>() << " policy " << result["policy"].get<std::string>() << " on "
            << result["machine"].get<std::string>() << ": ";
  if (result["accepted"].get<bool>()) {
    std::cout << "accepted\n";
  } else {
    std::cout << "rejected as a whole: the module commits nothing and the driver keeps its lists\n";
  }
  if (result.contains("files")) {
    RenderFileList("files", result["files"]);
    RenderFileList("directories", result["directories"]);
  } else {
    RenderRegistryList(result["registry"]);
  }
  std::cout << "\nrejected (" << result["rejected"].size() << "):\n";
  for (const auto& line : result["rejected"]) std::cout << "  " << line.get<std::string>() << "\n";
  if (!result["rejectedElements"].empty()) {
    std::cout << "\nrejected elements (" << result["rejectedElements"].size() << "):\n";
    for (const auto& element : result["rejectedElements"]) std::cout << "  " << PlaceText(element) << "\n";
  }
  std::cout << "\nrequests it would send (" << result["requests"].size() << "):\n";
  for (const auto& request : result["requests"]) {
    std::cout << "  " << std::left << std::setw(22) << request["command"].get<std::string>() << std::right << std::setw(5)
              << request["bytes"].get<std::size_t>() << " bytes";
    // A commit carries no records.
    if (request["bytes"].get<std::size_t>() > 0) std::cout << "  " << request["records"].get<std::size_t>() << " records";
    if (request.contains("decodeError")) std::cout << "  (cannot decode: " << request["decodeError"].get<std::string>() << ")";
    std::cout << "\n";
  }
  if (!result["tooLarge"].empty()) {
    std::cout << "\ntoo large for one request, left out (" << result["tooLarge"].size() << "):\n";
    for (const auto& name : result["tooLarge"]) std::cout << "  " << name.get<std::string>() << "\n";
  }
  std::cout << "\nwould commit:";
  for (const auto& [list, count] : result["summary"].items()) std::cout << " " << list << " " << count.get<std::size_t>();
  std::cout << "\n";
  for (const auto& warning : result["warnings"]) std::cout << "warning: " << warning.get<std::string>() << "\n";
}

}  // namespace

json RejectedElements(const OfflinePolicy& policy) {
  json rejected = json::array();
  for (const PolicyElement& element : policy.elements) {
    if (element.rejected.empty() && element.note.empty()) continue;
    json shown = ElementJson(element);
    shown["reasons"] = element.rejected;
    if (!element.note.empty()) shown["reasons"].push_back(element.note);
    rejected.push_back(std::move(shown));
  }
  return rejected;
}

json CommitSummary(const OfflinePolicy& policy) {
  json summary = json::object();
  // Counted on the requests themselves: names too large for one request are left out.
  for (const std::string& list : ListsOf(policy.kind)) summary[list] = 0;
  for (const auto& request : policy.requests) {
    const std::string command = request.value("command", std::string());
    const char* list = command == "HARDEN_FILES"       ? "files"
                       : command == "HARDEN_DIRECTORY" ? "directories"
                       : command == "HARDEN_REGISTRY"  ? "registry"
                                                       : nullptr;
    if (list != nullptr) summary[list] = summary[list].get<std::size_t>() + request.value("records", std::size_t{0});
  }
  return summary;
}

json PolicyWarnings(const OfflinePolicy& policy) {
  json warnings = json::array();
  if (!policy.accepted) {
    warnings.push_back("the module rejects this policy as a whole" +
                       (policy.loadError.empty() ? std::string() : ": " + policy.loadError));
    return warnings;
  }
  for (const std::string& list : ListsOf(policy.kind)) {
    if (policy.lists[list].empty()) {
      warnings.push_back("the " + list + " list would be empty: every " + list + " protection the driver holds is lifted");
    }
  }
  return warnings;
}

namespace {

// The policy's bytes, or nothing with the reason said.
std::optional<std::string> ReadPolicyFile(const std::string& policyFile) {
  auto document = ReadWholeFile(policyFile);
  if (!document) {
    Complain("cannot read policy file " + policyFile);
    return std::nullopt;
  }
  if (document->size() > std::numeric_limits<std::uint32_t>::max()) {
    Complain("policy file " + policyFile + " is too large for a record");
    return std::nullopt;
  }
  return document;
}

// The machine and the policy file read offline by the module's code; kExitOk, or why not (said).
int ReadPolicyOffline(const CommonOptions& common, PolicyKind kind, const std::string& policyFile,
                      std::optional<Machine>& machine, OfflinePolicy& policy) {
  machine = OpenMachine(common);
  if (!machine) return kExitUsage;
  auto document = ReadPolicyFile(policyFile);
  if (!document) return kExitUsage;
  OfflineModule module;
  policy = module.Read(kind, *document);
  return kExitOk;
}

}  // namespace

int CheckPolicy(const CommonOptions& common, PolicyKind kind, const std::string& policyFile) {
  std::optional<Machine> machine;
  OfflinePolicy policy;
  if (const int read = ReadPolicyOffline(common, kind, policyFile, machine, policy); read != kExitOk) return read;
  json result = {
      {"machine", machine->root.string()},
      {"policy", fs::absolute(policyFile).lexically_normal().string()},
      {"kind", KindName(kind)},
      {"digest", policy.digest},
      {"accepted", policy.accepted},
  };
  for (const std::string& list : ListsOf(kind)) result[list] = policy.lists[list];
  result["rejected"] = policy.errorLines;
  result["rejectedElements"] = RejectedElements(policy);
  // The module commits only a policy it accepted: files first, then directories.
  result["requests"] = policy.requests;
  result["tooLarge"] = policy.tooLarge;
  result["summary"] = CommitSummary(policy);
  result["warnings"] = PolicyWarnings(policy);

  Print(common, result, RenderCheck);
  return policy.accepted ? kExitOk : kExitFailed;
}

int RefuseDoubtfulPolicy(const CommonOptions& common, PolicyKind kind, const std::string& policyFile) {
  std::optional<Machine> machine;
  OfflinePolicy policy;
  if (const int read = ReadPolicyOffline(common, kind, policyFile, machine, policy); read != kExitOk) return read;
  // A policy the module rejects, or one that commits nothing at all, is not sent unless asked
  // for; one that empties one of its lists is sent with a warning.
  bool commitsSomething = false;
  for (const std::string& list : ListsOf(kind)) commitsSomething = commitsSomething || !policy.lists[list].empty();
  const json warnings = PolicyWarnings(policy);
  if (policy.accepted && commitsSomething) {
    for (const auto& warning : warnings) Complain("warning: " + policyFile + ": " + warning.get<std::string>());
    return kExitOk;
  }
  for (const auto& warning : warnings) Complain(policyFile + ": " + warning.get<std::string>());
  Complain("not published; check it with `ovxctl check-policy`, or send it anyway with --force");
  if (common.json) {
    Emit({{"machine", machine->root.string()}, {"published", false}, {"error", "the policy was not sent"}, {"warnings", warnings}});
  }
  return kExitFailed;
}

}  // namespace ovxctl
