// The real processes on Windows (under Wine): the service host with the module library, the
// broker and logging libraries it loads from a fresh agent folder, the agent's keys in the
// machine's registry and its data folder (C:\ProgramData\Quorvex\QVAgent) made afresh for each
// test. The kernel driver is absent. The same cases, with the same checks, as on the emulated
// machine.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <vector>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "platform/agent/places.h"
#include "platform/agent/program.h"
#include "platform/agent/stop_request.h"
#include "platform/text.h"
#include "test_machine.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ovx::testing::Occurrences;

// A folder of the build host as this machine sees it: Wine maps the host's root to Z:.
fs::path BuildHostFolder(const char* unixPath) { return fs::path(std::string("Z:") + unixPath); }

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The example machine's registry as UTF-8 .reg text without its header, the agent's folder
// moved to `agentFolder`.
std::string ExampleRegistry(const std::string& agentFolder) {
  const std::string bytes = ReadText(BuildHostFolder(OVX_SOURCE_DIR) / "examples" / "machine" / "registry.reg");
  std::string text = bytes;
  if (bytes.rfind("\xFF\xFE", 0) == 0) {  // UTF-16LE, as the registry editor writes it
    std::u16string wide;
    for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
      wide += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) | static_cast<unsigned char>(bytes[i + 1]) << 8);
    }
    text = platform::ToUtf8(wide);
  }
  const auto firstKey = text.find('[');
  if (firstKey == std::string::npos) throw std::runtime_error("the example registry names no key");
  text = text.substr(firstKey);
  std::string escaped;
  for (const char c : agentFolder) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
  const std::string example = "C:\\\\Program Files\\\\Quorvex\\\\QVAgent";
  for (auto at = text.find(example); at != std::string::npos; at = text.find(example, at + escaped.size())) {
    text.replace(at, example.size(), escaped);
  }
  return text;
}

class Agent : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto found = platform::agent::CurrentPlaces();
    ASSERT_TRUE(found.has_value());
    places = *found;
    std::error_code error;
    fs::remove_all(places.data, error);
    fs::create_directories(places.logs);
    fs::copy(BuildHostFolder(OVX_SOURCE_DIR) / "examples" / "machine" / "policies", places.policies,
             fs::copy_options::recursive);

    std::random_device random;
    const std::string folder = "C:\\QVAgent-" + std::to_string(random());
    agentFolder = fs::path(folder);
    fs::create_directories(agentFolder);
    const fs::path bin = BuildHostFolder(OVX_BIN_DIR);
    for (const char* file : {"ovx-host.exe", "ovxctl.exe", "ovxhardening.dll", "Relaybus.dll", "quillog.dll", "libovxplatform.dll",
                             "libstdc++-6.dll", "libgcc_s_seh-1.dll", "libwinpthread-1.dll"}) {
      fs::copy_file(bin / file, agentFolder / file, fs::copy_options::overwrite_existing);
    }
    machine.WriteRegistry(ExampleRegistry(folder));
  }

  void TearDown() override {
    host.reset();
    std::error_code error;
    if (!HasFailure()) {
      fs::remove_all(agentFolder, error);
    } else {
      std::cerr << "agent folder kept at " << agentFolder.string() << ", data at " << places.data.string() << "\n";
    }
  }

  void StartHost(const std::map<std::string, std::string>& environment = {}) {
    host = std::make_unique<platform::agent::Program>(
        agentFolder / "ovx-host.exe",
        std::vector<std::string>{"--module", (agentFolder / "ovxhardening.dll").string(), "--name", "Hardening"},
        agentFolder / "host.out", environment);
  }

  // Asks the host to stop as a service controller would, once it listens for the request.
  std::optional<int> StopHost(std::chrono::milliseconds within = 10s) {
    if (!WaitUntil([&] { return host->Output().find("running") != std::string::npos; }, 10s)) return std::nullopt;
    if (!platform::agent::RequestStop(host->Pid())) return std::nullopt;
    return host->Wait(within);
  }

  // Runs the control tool to its end; its exit code, and its output in `output`.
  std::optional<int> RunTool(const std::vector<std::string>& arguments, std::string* output) {
    platform::agent::Program tool(agentFolder / "ovxctl.exe", arguments, agentFolder / "ovxctl.out");
    const auto code = tool.Wait(20s);
    *output = tool.Output();
    return code;
  }

  bool HandledNotifications(const std::string& notification, std::size_t count) {
    return WaitUntil([&] { return Occurrences(ModuleLog(), notification) >= count; }, 20s);
  }

  std::string ModuleLog() const { return ReadText(places.logs / "quillog.log"); }

  ovx::testing::TestMachine machine;
  platform::agent::Places places;
  fs::path agentFolder;
  std::unique_ptr<platform::agent::Program> host;
};

constexpr const char* kRegistryNotification = "Received registry hardening policy notification.";

TEST_F(Agent, AbsentDriverIsReportedAndTheModuleKeepsRunning) {
  StartHost();
  ASSERT_TRUE(HandledNotifications(kRegistryNotification, 1)) << host->Output() << ModuleLog();
  EXPECT_GE(Occurrences(ModuleLog(), "Error opening ovx.sys"), 3u);
  EXPECT_TRUE(host->Running());
  EXPECT_EQ(StopHost(), 0) << host->Output();
}

TEST_F(Agent, MissingBrokerLibraryLetsTheModuleStopCleanly) {
  fs::remove(agentFolder / "Relaybus.dll");
  StartHost();
  EXPECT_EQ(host->Wait(20s), 0) << host->Output();
  // The runtime writes its "\n" to a file as Windows' line end.
  EXPECT_NE(host->Output().find("Relaybus.dll not loaded.\r\n"), std::string::npos) << host->Output();
  EXPECT_NE(ModuleLog().find("ERROR: Hardening unable to register for events - terminating"), std::string::npos)
      << ModuleLog();
}

TEST_F(Agent, TerminateEndsTheHostCleanly) {
  StartHost();
  ASSERT_TRUE(HandledNotifications(kRegistryNotification, 1)) << host->Output() << ModuleLog();
  EXPECT_EQ(StopHost(), 0) << host->Output();
  EXPECT_NE(host->Output().find("host: stop requested"), std::string::npos) << host->Output();
  EXPECT_NE(host->Output().find("host: module stopped"), std::string::npos) << host->Output();
  EXPECT_NE(ModuleLog().find("Exit Hardening::~Hardening()"), std::string::npos) << ModuleLog();
}

TEST_F(Agent, UpdatePolicyFromTheControlToolMakesTheModuleAskAgain) {
  StartHost();
  ASSERT_TRUE(HandledNotifications(kRegistryNotification, 1)) << host->Output() << ModuleLog();
  std::string output;
  EXPECT_EQ(RunTool({"status", "--json"}, &output), 1) << output;  // the broker answers, the driver is absent
  EXPECT_NE(output.find("\"reachable\": true"), std::string::npos) << output;
  // The pipe's name, as JSON writes it.
  EXPECT_NE(output.find(R"(\\\\.\\pipe\\Quorvex.QVAgent.Relaybus)"), std::string::npos) << output;
  ASSERT_EQ(RunTool({"update"}, &output), 0) << output;
  EXPECT_TRUE(HandledNotifications(kRegistryNotification, 2)) << ModuleLog();
  EXPECT_EQ(StopHost(), 0) << host->Output();
}

}  // namespace
