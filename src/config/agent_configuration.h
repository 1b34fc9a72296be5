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

  // The steps of the load, which the constructor runs in this order and whose results it
  // ignores. Each may also be run again on its own, against the machine as it is then, to
  // read or publish afresh; none of them writes to the log.

  // A string value of the agent key, read afresh; empty when it is missing or not a
  // well-formed string of at most 1022 characters.
  WString ReadAgentValue(const char16_t* name);
  // Reads configFilePath into the messaging settings. True on failure: the file could not be
  // read or parsed, or is larger than 16 MiB (one line on standard output), or it has no
  // configuration/server element; the settings are then left as they were. The file is parsed
  // again only when it may have changed since the last parse in this process: what the system
  // says of it (times, size, attributes) differs, or it was changed too recently for its times
  // to tell.
  bool ReadConfigFile();
  // The parse behind ReadConfigFile, on any wide stream of the file's characters; true on failure.
  bool ReadConfigStream(std::wistream& stream);
  // Writes the messaging settings and the host's folder into the configuration key. The
  // registry's code when the key cannot be opened (nothing is written), otherwise ERROR_SUCCESS.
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
