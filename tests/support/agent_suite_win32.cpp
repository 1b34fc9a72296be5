// The agent's machine on Windows (under Wine): Windows itself. Each test gets a fresh agent
// folder (the host, the module, the broker and logging libraries, the runtime DLLs), the example
// machine's agent keys imported into the registry pointing at it, the data folder
// (C:\ProgramData\Quorvex\QVAgent) made afresh with the example policies, and the kernel-mode
// driver's service "ovx" started with the test's refusal settings (stopped for every test, so a
// driver that is not started is absent). The committed lists are read back from the driver
// through its state query.
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "agent_suite.h"
#include "driver/driver_query.h"
#include "kernel_driver_service.h"
#include "platform/agent/places.h"
#include "platform/agent/program.h"
#include "platform/agent/stop_request.h"
#include "platform/dosdevice.h"
#include "platform/filesearch.h"
#include "platform/text.h"

namespace ovx::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct AgentPlace {
  TestMachine machine;
  platform::agent::Places places;
  fs::path agentFolder;
  std::unique_ptr<platform::agent::Program> host;
  bool hostService = false;  // installed as a service: removed at the end of the test
  int toolRuns = 0;
};

namespace {

// Where the module lies, under the agent's folder: apart from the host and its libraries.
constexpr const char* kModuleFolder = "Modules\\Hardening";

constexpr const char* kHostService = "ovx-host";

// Runs the service control tool to its end: its exit code, its output in *output.
std::optional<int> RunServiceControl(const std::vector<std::string>& arguments, std::string* output) {
  static int runs = 0;
  const fs::path out = fs::temp_directory_path() / ("ovx-sc-" + std::to_string(++runs) + ".out");
  platform::agent::Program tool("C:\\windows\\system32\\sc.exe", arguments, out);
  const auto code = tool.Wait(30s);
  *output = tool.Output();
  std::error_code ignored;
  fs::remove(out, ignored);
  return code;
}

void RemoveHostService() {
  std::string output;
  RunServiceControl({"stop", kHostService}, &output);
  RunServiceControl({"delete", kHostService}, &output);
}

// The number after "NAME :" in `sc query`'s output.
std::optional<unsigned long> QueryField(const std::string& output, const std::string& name) {
  const auto at = output.find(name);
  if (at == std::string::npos) return std::nullopt;
  const auto colon = output.find(':', at);
  if (colon == std::string::npos) return std::nullopt;
  try {
    return std::stoul(output.substr(colon + 1), nullptr, 0);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Once the service manager reports the host stopped, the exit code it reported.
std::optional<unsigned long> HostServiceExitCode() {
  constexpr unsigned long kStopped = 1;                     // SERVICE_STOPPED
  constexpr unsigned long kServiceSpecificError = 1066;  // ERROR_SERVICE_SPECIFIC_ERROR
  std::string output;
  if (RunServiceControl({"query", kHostService}, &output) != 0) return std::nullopt;
  if (QueryField(output, "STATE") != kStopped) return std::nullopt;
  const auto exitCode = QueryField(output, "WIN32_EXIT_CODE");
  if (exitCode == kServiceSpecificError) return QueryField(output, "SERVICE_EXIT_CODE");
  return exitCode;
}

// A folder of the build host as this machine sees it: Wine maps the host's root to Z:.
fs::path BuildHostFolder(const char* unixPath) { return fs::path(std::string("Z:") + unixPath); }

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The example machine's registry as UTF-8 .reg text without its header, the agent's folder
// moved to `agentFolder`.
std::string ExampleRegistry(const std::string& agentFolder) {
  const std::string bytes = ReadAll(BuildHostFolder(OVX_SOURCE_DIR) / "examples" / "machine" / "registry.reg");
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

}  // namespace

AgentSuite::AgentSuite() : place_(std::make_unique<AgentPlace>()) {}
AgentSuite::~AgentSuite() = default;

void AgentSuite::SetUp() {
  // The driver of the previous test goes with what it held.
  StopKernelDriver();
  const auto found = platform::agent::CurrentPlaces();
  ASSERT_TRUE(found.has_value());
  place_->places = *found;
  std::error_code error;
  fs::remove_all(place_->places.data, error);
  fs::create_directories(place_->places.logs);
  fs::copy(BuildHostFolder(OVX_SOURCE_DIR) / "examples" / "machine" / "policies", place_->places.policies,
           fs::copy_options::recursive);

  std::random_device random;
  const std::string folder = "C:\\QVAgent-" + std::to_string(random());
  place_->agentFolder = fs::path(folder);
  fs::create_directories(place_->agentFolder);
  const fs::path bin = BuildHostFolder(OVX_BIN_DIR);
  // The host with the agent's libraries; each program and library carries its C++ runtime.
  for (const char* file : {"ovx-host.exe", "ovxctl.exe", "Relaybus.dll", "quillog.dll", "ovx_boost_thread.dll"}) {
    fs::copy_file(bin / file, place_->agentFolder / file, fs::copy_options::overwrite_existing);
  }
  // The module in a folder of its own, with nothing beside it.
  fs::create_directories(place_->agentFolder / kModuleFolder);
  fs::copy_file(bin / "ovxhardening.dll", place_->agentFolder / kModuleFolder / "ovxhardening.dll",
                fs::copy_options::overwrite_existing);
  place_->machine.WriteRegistry(ExampleRegistry(folder));

  // The example machine's files on its drives C: and D:, where Windows has none of its own there
  // already; the test machine takes them away again.
  const fs::path drives = BuildHostFolder(OVX_SOURCE_DIR) / "examples" / "machine" / "drives";
  for (const auto& entry : fs::recursive_directory_iterator(drives)) {
    if (!entry.is_regular_file()) continue;
    const fs::path relative = fs::relative(entry.path(), drives);
    const std::string target = (*relative.begin()).string() + ":\\" + relative.lexically_relative(*relative.begin()).string();
    if (fs::exists(target)) continue;
    place_->machine.WriteFile(target, ReadAll(entry.path()));
  }
}

void AgentSuite::TearDown() {
  place_->host.reset();
  if (place_->hostService) RemoveHostService();
  StopKernelDriver();
  std::error_code error;
  if (!HasFailure()) {
    fs::remove_all(place_->agentFolder, error);
  } else {
    std::cerr << "agent folder kept at " << place_->agentFolder.string() << ", data at "
              << place_->places.data.string() << "\n";
  }
}

void AgentSuite::StartDriver(const DriverRefusals& refusals) {
  std::string why;
  ASSERT_TRUE(StartKernelDriver({.refuse = refusals.once, .refuseAlways = refusals.always}, &why)) << why;
}

void AgentSuite::StartHost(const std::map<std::string, std::string>& environment) {
  place_->host = std::make_unique<platform::agent::Program>(
      place_->agentFolder / "ovx-host.exe",
      std::vector<std::string>{"--module", (place_->agentFolder / kModuleFolder / "ovxhardening.dll").string(), "--name",
                               "Hardening"},
      place_->agentFolder / "host.out", environment);
}

std::optional<int> AgentSuite::StopHost(std::chrono::milliseconds within) {
  // A stop request reaches the host once it listens for one.
  if (!Eventually([&] { return place_->host->Output().find("running") != std::string::npos; }, 10s)) return std::nullopt;
  if (!platform::agent::RequestStop(place_->host->Pid())) return std::nullopt;
  return place_->host->Wait(within);
}

std::optional<int> AgentSuite::WaitHost(std::chrono::milliseconds within) { return place_->host->Wait(within); }
bool AgentSuite::HostRunning() const { return place_->host->Running(); }
std::string AgentSuite::HostOutput() const { return place_->host->Output(); }
// The runtime writes "\n" to a file as Windows' line end.
const char* AgentSuite::HostLineEnd() { return "\r\n"; }

nlohmann::json AgentSuite::Committed() const {
  ovxdriver::DriverQuery query = ovxdriver::QueryDriver();
  if (!query.Ok()) return nlohmann::json(nlohmann::json::value_t::discarded);
  return std::move(query.committed);
}

std::string AgentSuite::DeviceForm(const std::string& windowsPath) const {
  // As this machine names its drives' devices.
  platform::WCHAR device[platform::MAX_PATH] = {};
  const WString drive = platform::FromUtf8(windowsPath.substr(0, 2));
  if (platform::QueryDosDeviceW(drive.c_str(), device, platform::MAX_PATH) == 0) return {};
  return platform::ToUtf8(WString(device)) + windowsPath.substr(2);
}

std::string AgentSuite::ModuleLog() const { return ReadAll(place_->places.logs / "quillog.log"); }
std::string AgentSuite::BrokerLog() const { return ReadAll(place_->places.logs / "relaybus.log"); }

void AgentSuite::WritePolicy(const std::string& fileName, const std::string& text) {
  std::ofstream(place_->places.policies / fileName, std::ios::binary) << text;
}

void AgentSuite::RemovePolicies() { fs::remove_all(place_->places.policies); }

void AgentSuite::RemoveAgentLibrary(const std::string& fileName) { fs::remove(place_->agentFolder / fileName); }

fs::path AgentSuite::BrokerMachine() const { return {}; }

std::optional<int> AgentSuite::RunTool(const std::vector<std::string>& arguments, std::string* output) {
  platform::agent::Program tool(place_->agentFolder / "ovxctl.exe", arguments,
                                place_->agentFolder / ("ovxctl-" + std::to_string(++place_->toolRuns) + ".out"));
  const auto code = tool.Wait(20s);
  *output = tool.Output();
  return code;
}

bool AgentSuite::StartHostService(std::string* why) {
  RemoveHostService();  // one left over by an earlier run
  const fs::path host = place_->agentFolder / "ovx-host.exe";
  const fs::path module = place_->agentFolder / kModuleFolder / "ovxhardening.dll";
  const std::string command = host.string() + " --module " + module.string() + " --name Hardening";
  std::string output;
  if (RunServiceControl({"create", kHostService, "binPath=", command, "type=", "own", "start=", "demand"}, &output) != 0) {
    *why = "sc create: " + output;
    return false;
  }
  place_->hostService = true;
  if (RunServiceControl({"start", kHostService}, &output) != 0) {
    *why = "sc start: " + output;
    return false;
  }
  return true;
}

std::optional<unsigned long> AgentSuite::StopHostService(std::chrono::milliseconds within, std::string* why) {
  std::string output;
  if (RunServiceControl({"stop", kHostService}, &output) != 0) {
    *why = "sc stop: " + output;
    return std::nullopt;
  }
  std::optional<unsigned long> exitCode;
  if (!Eventually([&] { return (exitCode = HostServiceExitCode()).has_value(); }, within)) {
    *why = "the service did not report stopped";
    return std::nullopt;
  }
  return exitCode;
}

}  // namespace ovx::testing
