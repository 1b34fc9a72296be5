// Arbitrary bytes as OVXConfig.xml, read from the machine's file through the same wide file
// stream and parse the agent configuration's load uses: the parse may refuse them, never crash,
// and a refused file changes no setting. Run with -close_fd_mask=1: every refused file prints
// its console line.
#include <cstddef>
#include <cstdint>
#include <fstream>

#include "config/agent_configuration.h"
#include "fuzz_machine.h"

namespace {

struct Fixture {
  ovx::fuzzing::FuzzMachine machine;
  std::filesystem::path file = machine.DriveC() / "OVXConfig.xml";
  // Loaded once, before any file exists: the defaults.
  AgentConfiguration defaults;

  Fixture() { defaults.configFilePath = u"C:\\OVXConfig.xml"; }
};

Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

bool SameSettings(const AgentConfiguration& a, const AgentConfiguration& b) {
  return a.serverAddress == b.serverAddress && a.serverPort == b.serverPort && a.securePort == b.securePort &&
         a.useSsl == b.useSsl && a.proxyAddress == b.proxyAddress && a.proxyPort == b.proxyPort &&
         a.proxyUserName == b.proxyUserName && a.proxyPassword == b.proxyPassword;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fixture& fixture = Shared();
  {
    std::ofstream out(fixture.file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  AgentConfiguration configuration = fixture.defaults;
  if (configuration.ReadConfigFile() && !SameSettings(configuration, fixture.defaults)) __builtin_trap();
  return 0;
}
