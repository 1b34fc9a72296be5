// The agent's machine on POSIX: a fresh copy of the example machine folder, the driver stand-in
// ovx-driver serving it, the host started with OVX_MACHINE naming it.
#include <csignal>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>

#include "agent_suite.h"
#include "child_process.h"
#include "committed_state.h"

namespace ovx::testing {

namespace fs = std::filesystem;

struct AgentPlace {
  fs::path root;
  fs::path agentFolder;
  std::unique_ptr<ChildProcess> driver;
  std::unique_ptr<ChildProcess> host;
  int toolRuns = 0;
};

namespace {

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

AgentSuite::AgentSuite() : place_(std::make_unique<AgentPlace>()) {}
AgentSuite::~AgentSuite() = default;

void AgentSuite::SetUp() {
  std::random_device random;
  place_->root = fs::temp_directory_path() / ("ovx-agent-" + std::to_string(random()) + std::to_string(random()));
  fs::copy(fs::path(OVX_SOURCE_DIR) / "examples" / "machine", place_->root, fs::copy_options::recursive);
  place_->agentFolder = place_->root / "drives" / "C" / "Program Files" / "Quorvex" / "QVAgent";
  fs::create_symlink(BinDir() / "libRelaybus.so", place_->agentFolder / "Relaybus.dll");
  fs::create_symlink(BinDir() / "libquillog.so", place_->agentFolder / "quillog.dll");
}

void AgentSuite::TearDown() {
  place_->host.reset();
  place_->driver.reset();
  std::error_code ec;
  if (!HasFailure()) {
    fs::remove_all(place_->root, ec);
  } else {
    std::cerr << "machine kept at " << place_->root << "\n";
  }
}

void AgentSuite::StartDriver(const DriverRefusals& refusals) {
  std::vector<std::string> options{"--machine", place_->root.string()};
  for (const auto& setting : refusals.once) options.insert(options.end(), {"--refuse", setting});
  for (const auto& setting : refusals.always) options.insert(options.end(), {"--refuse-always", setting});
  place_->driver = std::make_unique<ChildProcess>(BinDir() / "ovx-driver", options, place_->root / "driver.out");
  ASSERT_TRUE(WaitUntil([&] { return place_->driver->Output().find("serving") != std::string::npos; },
                        std::chrono::seconds(10)))
      << place_->driver->Output();
}

void AgentSuite::StartHost(const std::map<std::string, std::string>& environment) {
  auto variables = environment;
  variables["OVX_MACHINE"] = place_->root.string();
  place_->host = std::make_unique<ChildProcess>(
      BinDir() / "ovx-host",
      std::vector<std::string>{"--module", (BinDir() / "libovxhardening.so").string(), "--name", "Hardening"},
      place_->root / "host.out", variables);
}

std::optional<int> AgentSuite::StopHost(std::chrono::milliseconds within) {
  place_->host->Signal(SIGTERM);
  return place_->host->Wait(within);
}

std::optional<int> AgentSuite::WaitHost(std::chrono::milliseconds within) { return place_->host->Wait(within); }
bool AgentSuite::HostRunning() const { return place_->host->Running(); }
std::string AgentSuite::HostOutput() const { return place_->host->Output(); }
const char* AgentSuite::HostLineEnd() { return "\n"; }

nlohmann::json AgentSuite::Committed() const {
  ovx::standin::CommittedState state = ovx::standin::ReadCommitted(place_->root / "driver");
  if (!state.error.empty()) return nlohmann::json(nlohmann::json::value_t::discarded);
  if (!state.Found()) return nlohmann::json::object();
  return std::move(state.lists);
}

std::string AgentSuite::DeviceForm(const std::string& windowsPath) const {
  // The example machine's drives (machine.json).
  const std::string drive = windowsPath.substr(0, 2);
  const std::string device = drive == "C:" ? "\\Device\\HarddiskVolume2" : drive == "D:" ? "\\Device\\HarddiskVolume3" : "";
  return device + windowsPath.substr(2);
}

std::string AgentSuite::ModuleLog() const { return ReadAll(place_->root / "logs" / "quillog.log"); }
std::string AgentSuite::BrokerLog() const { return ReadAll(place_->root / "logs" / "relaybus.log"); }

void AgentSuite::WritePolicy(const std::string& fileName, const std::string& text) {
  std::ofstream(place_->root / "policies" / fileName, std::ios::binary) << text;
}

void AgentSuite::RemovePolicies() { fs::remove_all(place_->root / "policies"); }

void AgentSuite::RemoveAgentLibrary(const std::string& fileName) { fs::remove(place_->agentFolder / fileName); }

fs::path AgentSuite::BrokerMachine() const { return place_->root; }

std::optional<int> AgentSuite::RunTool(const std::vector<std::string>& arguments, std::string* output) {
  ChildProcess tool(BinDir() / "ovxctl", arguments, place_->root / ("ovxctl-" + std::to_string(++place_->toolRuns) + ".out"), {{"OVX_MACHINE", place_->root.string()}});
  const auto code = tool.Wait(std::chrono::seconds(20));
  *output = tool.Output();
  return code;
}

}  // namespace ovx::testing
