// The agent's configuration as the module sees it: identity values from the agent's registry
// key, its data folders, and the messaging settings from OVXConfig.xml, which the load
// publishes into the agent's configuration key.
#pragma once
#include <iosfwd>

#include "platform/types.h"

class AgentConfiguration {
 public:
  // Performs the whole load, registry writes included. Never fails.
  AgentConfiguration();
  ~AgentConfiguration();

  WString GetAgentPath();
  WString GetXULPath();
  WString GetPatchAgentPath();
  WString GetPersistPath();
  WString GetProxyAddress();
  WString GetProxyPort();
  WString GetProxyUserName();
  WString GetSystemDrive();

  // Steps of the load; public for tests.
  WString ReadAgentValue(const char16_t* name);
  bool ReadConfigFile();  // true on failure
  // The parse behind ReadConfigFile, on any wide stream of the file's characters; true on failure.
  bool ReadConfigStream(std::wistream& stream);
  platform::LSTATUS PublishSettings();

  WString oemName;
  WString agentName;
  WString version;
  WString commonAppDataFolder;
  WString agentDataFolder;
  WString cacheFolder;
  WString persistFolder;
  WString configFilePath;
  WString patchAgentPath;
  WString proxyPassword;  // memory only
  WString proxyAddress;
  WString proxyPort;
  WString proxyUserName;
  bool useSsl = true;
  WString serverAddress;
  WString serverPort;
  WString securePort;
};
