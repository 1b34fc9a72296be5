// check-policy: the module's own parsers run on the policy, on the emulated machine, without
// the driver. What it shows is what the module would commit: the targets in device or key
// form, the elements it rejects with the lines it logs for them, and the list requests.
#include <iomanip>
#include <iostream>
#include <limits>
#include <memory>

#include "logging/memory_logger.h"
#include "platform/agent/console.h"
#include "driver/driver_contract.h"
#include "module/commit_requests.h"
#include "module/hardening.h"
#include "ovxctl.h"
#include "platform/text.h"

namespace ovxctl {
namespace {

// The module object gets this name, so that what its construction logs on the machine is
// told apart from the running module's lines.
constexpr const char16_t* kModuleName = u"ovxctl";

json FileTargets(const FileEntryList& list) {
  json entries = json::array();
  for (const FileEntry& entry : list) {
    entries.push_back({{"flags", entry.Flags}, {"fileName", platform::ToUtf8(entry.FileName)}});
  }
  return entries;
}

json RegistryTargets(const RegistryEntryList& list) {
  json entries = json::array();
  for (const RegistryEntry& entry : list) {
    entries.push_back({{"keyName", platform::ToUtf8(entry.KeyName)},
                       {"valueName", platform::ToUtf8(entry.ValueName)},
                       {"reserved1", platform::ToUtf8(entry.Reserved1)},
                       {"reserved2", platform::ToUtf8(entry.Reserved2)}});
  }
  return entries;
}

// The requests of one packed list, each read back with the driver's parser to count its records.
void AddRequests(const PackResult& packed, json& requests, json& tooLarge) {
  for (const PackedRequest& request : packed.requests) {
    json shown = {{"command", std::string(ovxdriver::CommandShortName(request.command))},
                  {"code", request.command},
                  {"bytes", request.bytes.size()}};
    std::size_t records = 0;
    if (!request.bytes.empty()) {
      const bool registry = request.command == ovxdriver::HARDEN_REGISTRY;
      const ovxdriver::ParsedRequest parsed =
          registry ? ovxdriver::ParseRegistryRequest(request.bytes.data(), request.bytes.size())
                   : ovxdriver::ParseFileRequest(request.bytes.data(), request.bytes.size());
      if (!parsed) shown["decodeError"] = parsed.reason + " (offset " + std::to_string(parsed.offset) + ")";
      records = registry ? parsed.registry.size() : parsed.files.size();
    }
    shown["records"] = records;
    requests.push_back(std::move(shown));
  }
  for (const WString& name : packed.tooLarge) tooLarge.push_back(platform::ToUtf8(name));
}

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
}

}  // namespace

int CheckPolicy(const CommonOptions& common, PolicyKind kind, const std::string& policyFile) {
  auto machine = OpenMachine(common);
  if (!machine) return kExitUsage;
  auto document = ReadWholeFile(policyFile);
  if (!document) {
    Complain("cannot read policy file " + policyFile);
    return kExitUsage;
  }
  if (document->size() > std::numeric_limits<std::uint32_t>::max()) {
    Complain("policy file " + policyFile + " is too large for a record");
    return kExitUsage;
  }

  std::unique_ptr<Hardening> module;
  MemoryLogger* logger = nullptr;  // owned by the module
  {
    // Construction loads the machine's configuration, broker and logging libraries, and may
    // say so on the console. The module's own logger is made too, for what it says there, and
    // gives way to one that keeps the lines.
    platform::agent::StdoutToStderr guard;
    HardeningParts parts;
    parts.makeLogger = [&logger](const WString& name) {
      const CLogger agentLogger(name.c_str());
      auto memory = std::make_unique<MemoryLogger>(name.c_str());
      logger = memory.get();
      return memory;
    };
    module = std::make_unique<Hardening>(kModuleName, std::move(parts));
  }

  const bool file = kind == PolicyKind::File;
  EventData record(u"OVX.Service", file ? u"ApplyFileHardenPolicy" : u"ApplyRegistryHardenPolicy", u"");
  record.Sender = u"OVX.Service";
  record.SetPayload(document->data(), static_cast<std::uint32_t>(document->size()));
  bool accepted = false;
  {
    platform::agent::StdoutToStderr guard;
    accepted = file ? module->ParseData(&record) : module->ParseRegData(&record);
  }

  json rejected = json::array();
  for (const LoggedLine& line : logger->Lines()) {
    if (line.level == loglevel::kError) rejected.push_back(platform::ToUtf8(line.text));
  }
  json result = {
      {"machine", machine->root.string()},
      {"policy", fs::absolute(policyFile).lexically_normal().string()},
      {"kind", file ? "file" : "registry"},
      {"accepted", accepted},
  };
  if (file) {
    result["files"] = FileTargets(module->FileList);
    result["directories"] = FileTargets(module->DirectoryList);
  } else {
    result["registry"] = RegistryTargets(module->RegistryList);
  }
  result["rejected"] = std::move(rejected);

  // The module commits only a policy it accepted: files first, then directories.
  json requests = json::array();
  json tooLarge = json::array();
  if (accepted && file) {
    AddRequests(PackFileList(module->FileList, FileListKind::Files), requests, tooLarge);
    AddRequests(PackFileList(module->DirectoryList, FileListKind::Directories), requests, tooLarge);
  } else if (accepted) {
    AddRequests(PackRegistryList(module->RegistryList), requests, tooLarge);
  }
  result["requests"] = std::move(requests);
  result["tooLarge"] = std::move(tooLarge);
  module.reset();

  Print(common, result, RenderCheck);
  return accepted ? kExitOk : kExitFailed;
}

}  // namespace ovxctl
