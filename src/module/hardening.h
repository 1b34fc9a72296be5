// The hardening module object: its run loop, its target lists, and the operations that parse
// policies into those lists and commit them to the driver.
#pragma once
#include <cstdint>
#include <optional>

#include "config/agent_configuration.h"
#include "framework/ovx_module.h"
#include "logging/logger.h"
#include "module/targets.h"

namespace pugi {
class xml_node;
}

class Hardening : public OVXModule {
 public:
  explicit Hardening(WString moduleName);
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
  CLogger* Logger = nullptr;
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
