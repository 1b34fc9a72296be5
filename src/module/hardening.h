// The hardening module object: its run loop, its target lists, and the operations that parse
// policies into those lists and commit them to the driver.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "config/agent_configuration.h"
#include "framework/ovx_module.h"
#include "logging/logger.h"
#include "module/targets.h"

namespace pugi {
class xml_node;
}

// What tests and tools may put in place of the module's own parts. Each is made where the module
// would make its own, so the order of construction stays as it is.
struct HardeningParts {
  // Null: the broker library's queue. Otherwise owned by the caller, and alive longer than the module.
  EventQueue* queue = nullptr;
  // Empty: a CLogger on the logging library. Otherwise called once, with the module's name, and
  // must return a logger.
  std::function<std::unique_ptr<CLogger>(const WString& moduleName)> makeLogger;
};

class Hardening : public OVXModule {
 public:
  explicit Hardening(WString moduleName);
  Hardening(WString moduleName, HardeningParts parts);
  ~Hardening() override;

  // The run loop.
  void Execute() override;

  // File and directory policy (file_policy.cpp).
  bool ParseData(EventData* record);
  bool HandleFileElement(const pugi::xml_node& element);
  bool HandleDirectoryElement(const pugi::xml_node& element);
  bool AddFile(const WString& path);
  bool AddDirectory(const WString& path);

  // Registry policy (registry_policy.cpp).
  bool ParseRegData(EventData* record);

  // Commits to the driver (commit_requests.cpp); each empties its list.
  bool DoFileHardening();
  bool DoDirectoryHardening();
  bool DoRegistryHardening();

  AgentConfiguration Configuration;
  std::unique_ptr<CLogger> Logger;
  FileEntryList FileList;
  FileEntryList DirectoryList;
  RegistryEntryList RegistryList;

 private:
  void Dispatch(EventData* record);
  void RequestPolicies(std::uint32_t timeoutMilliseconds, bool logFailures);
};

// Device form of a path: the drive letter (or the system drive) replaced by the volume's
// device name. Nothing when a part does not fit or the drive has no device name.
std::optional<WString> ToDevicePath(const WString& path, const WString& systemDrive);
