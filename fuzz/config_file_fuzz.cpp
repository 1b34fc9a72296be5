// Arbitrary bytes as OVXConfig.xml: the parse may refuse them, never crash, and a refused file
// changes no setting. Run with -close_fd_mask=1: every refused file prints its console line.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "config/agent_configuration.h"

namespace {

// Loaded once; without a machine its registry and file steps fail quietly and leave the defaults.
const AgentConfiguration& Loaded() {
  static const AgentConfiguration configuration;
  return configuration;
}

bool SameSettings(const AgentConfiguration& a, const AgentConfiguration& b) {
  return a.serverAddress == b.serverAddress && a.serverPort == b.serverPort && a.securePort == b.securePort &&
         a.useSsl == b.useSsl && a.proxyAddress == b.proxyAddress && a.proxyPort == b.proxyPort &&
         a.proxyUserName == b.proxyUserName && a.proxyPassword == b.proxyPassword;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The file stream gives each byte as the character of the same code; so does this one.
  std::wstring text(data, data + size);
  std::wistringstream stream(text);
  AgentConfiguration configuration = Loaded();
  if (configuration.ReadConfigStream(stream) && !SameSettings(configuration, Loaded())) __builtin_trap();
  return 0;
}
