// The real processes on a fresh copy of the example machine: the service host with the module
// library, the broker and logging libraries it loads, and the driver stand-in.
#include <signal.h>

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "broker_client.h"
#include "child_process.h"
#include "test_machine.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ovx::testing::BinDir;
using ovx::testing::ChildProcess;
using ovx::testing::WaitUntil;

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::size_t Occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++count;
  return count;
}

class Agent : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    root = fs::temp_directory_path() / ("ovx-e2e-" + std::to_string(random()));
    fs::copy(fs::path(OVX_SOURCE_DIR) / "examples" / "machine", root, fs::copy_options::recursive);
    const fs::path agent = root / "drives" / "C" / "Program Files" / "Quorvex" / "QVAgent";
    fs::create_symlink(BinDir() / "libRelaybus.so", agent / "Relaybus.dll");
    fs::create_symlink(BinDir() / "libquillog.so", agent / "quillog.dll");
  }

  void TearDown() override {
    host.reset();
    driver.reset();
    std::error_code ec;
    if (!HasFailure()) fs::remove_all(root, ec);
    else std::cerr << "machine kept at " << root << "\n";
  }

  void StartDriver(std::vector<std::string> options = {}) {
    options.insert(options.begin(), {"--machine", root.string()});
    driver = std::make_unique<ChildProcess>(BinDir() / "ovx-driver", options, root / "driver.out");
    ASSERT_TRUE(WaitUntil([&] { return driver->Output().find("serving") != std::string::npos; }, 10s))
        << driver->Output();
  }

  void StartHost(std::map<std::string, std::string> environment = {}) {
    environment["OVX_MACHINE"] = root.string();
    host = std::make_unique<ChildProcess>(
        BinDir() / "ovx-host",
        std::vector<std::string>{"--module", (BinDir() / "libovxhardening.so").string(), "--name", "Hardening"},
        root / "host.out", environment);
  }

  std::optional<int> StopHost(std::chrono::milliseconds within = 10s) {
    host->Signal(SIGTERM);
    return host->Wait(within);
  }

  nlohmann::json Committed() const {
    const std::string text = ReadText(root / "driver" / "committed.json");
    if (text.empty()) return nlohmann::json::object();
    return nlohmann::json::parse(text, nullptr, false);
  }

  std::vector<std::string> CommittedNames(const std::string& list) const {
    std::vector<std::string> names;
    const auto state = Committed();
    if (!state.contains(list)) return names;
    for (const auto& entry : state[list]["entries"]) {
      names.push_back(list == "registry" ? entry["keyName"].get<std::string>() + "|" + entry["valueName"].get<std::string>()
                                         : entry["fileName"].get<std::string>());
    }
    return names;
  }

  bool Holds(const std::string& list, const std::string& name) const {
    const auto names = CommittedNames(list);
    return std::find(names.begin(), names.end(), name) != names.end();
  }

  std::string ModuleLog() const { return ReadText(root / "logs" / "quillog.log"); }

  // Waits until the module has handled `count` notifications of the given kind.
  bool HandledNotifications(const std::string& notification, std::size_t count) {
    return WaitUntil([&] { return Occurrences(ModuleLog(), notification) >= count; }, 10s);
  }

  void Publish(const std::u16string& type, const std::string& document) {
    relaybus::BrokerClient client(root);
    EventData record(u"OVX.Service", type, u"");
    record.Sender = u"OVX.Service";
    record.SetPayload(document.data(), static_cast<std::uint32_t>(document.size()));
    auto error = client.Publish(record);
    ASSERT_FALSE(error.has_value()) << *error;
  }

  fs::path root;
  std::unique_ptr<ChildProcess> driver;
  std::unique_ptr<ChildProcess> host;
};

constexpr const char* kFileNotification = "Received file hardening policy notification.";
constexpr const char* kRegistryNotification = "Received registry hardening policy notification.";

TEST_F(Agent, StartupPoliciesAreCommittedAndAPublishedPolicyReplacesThem) {
  StartDriver();
  StartHost();
  ASSERT_TRUE(WaitUntil([&] { return Holds("files", "\\Device\\HarddiskVolume2\\Windows\\notepad.exe"); }, 10s))
      << host->Output() << ModuleLog();
  ASSERT_TRUE(WaitUntil([&] { return Holds("registry", "\\Registry\\Machine\\SOFTWARE\\Quorvex\\QVAgent|Path"); }, 10s));
  EXPECT_TRUE(Holds("directories", "\\Device\\HarddiskVolume2\\Program Files\\Quorvex\\QVAgent"));
  EXPECT_TRUE(Holds("files", "\\Device\\HarddiskVolume2\\Data\\tool1.exe"));
  EXPECT_TRUE(Holds("files", "\\Device\\HarddiskVolume3\\Tools\\scan.exe"));

  Publish(u"ApplyFileHardenPolicy", R"(<policy><file filename="D:\Tools\scan.cfg"/></policy>)");
  ASSERT_TRUE(WaitUntil([&] { return CommittedNames("files") == std::vector<std::string>{"\\Device\\HarddiskVolume3\\Tools\\scan.cfg"}; }, 10s))
      << ReadText(root / "driver" / "committed.json");
  EXPECT_TRUE(CommittedNames("directories").empty());
  EXPECT_EQ(StopHost(), 0) << host->Output();
}

TEST_F(Agent, UpdatePolicyMakesTheModuleAskAgain) {
  StartDriver();
  StartHost();
  ASSERT_TRUE(HandledNotifications(kRegistryNotification, 1)) << host->Output();
  std::ofstream(root / "policies" / "registry-policy.xml")
      << R"(<policy><key name="HKEY_LOCAL_MACHINE\SOFTWARE\Contoso"/></policy>)";
  Publish(u"UpdatePolicy", "");
  ASSERT_TRUE(WaitUntil([&] { return CommittedNames("registry") == std::vector<std::string>{"\\Registry\\Machine\\SOFTWARE\\Contoso|"}; }, 10s))
      << ModuleLog();
  EXPECT_EQ(StopHost(), 0);
}

TEST_F(Agent, MalformedPolicyLeavesTheCommittedListsUntouched) {
  StartDriver();
  StartHost();
  ASSERT_TRUE(HandledNotifications(kRegistryNotification, 1));
  ASSERT_TRUE(WaitUntil([&] { return !CommittedNames("files").empty(); }, 10s));
  const auto before = Committed();
  Publish(u"ApplyFileHardenPolicy", "<policy><file filename=\"C:\\x\"");
  Publish(u"ApplyRegistryHardenPolicy", "<policy><key name=");
  ASSERT_TRUE(HandledNotifications(kFileNotification, 2));
  ASSERT_TRUE(HandledNotifications(kRegistryNotification, 2));
  ASSERT_TRUE(WaitUntil([&] { return Occurrences(ModuleLog(), "Exit ParseRegData") >= 2; }, 10s));
  EXPECT_EQ(Committed(), before);
  EXPECT_EQ(StopHost(), 0);
}

TEST_F(Agent, RefusedBatchGivesTheDriverLinesAndStillCommits) {
  StartDriver({"--refuse", "HARDEN_FILES=5"});
  StartHost();
  ASSERT_TRUE(HandledNotifications(kRegistryNotification, 1));
  const std::string log = ModuleLog();
  EXPECT_NE(log.find("WindowsDriver::write: Invalid Password or invalid Quorvex signature (access denied to driver)."
                     "(code:5) for OVXDriverAccess::HARDEN_FILES"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Error HELPER writing to ovx.sys OVXDriverAccess::HARDEN_FILES"), std::string::npos);
  // The file list was committed without the refused batch; the directories went through.
  ASSERT_TRUE(WaitUntil([&] { return !Committed().empty() && !Committed()["files"]["committedAt"].is_null(); }, 10s));
  EXPECT_TRUE(CommittedNames("files").empty());
  EXPECT_FALSE(CommittedNames("directories").empty());
  EXPECT_NE(host->Output().find("WindowsDriver::Invalid Password"), std::string::npos) << host->Output();
  EXPECT_EQ(StopHost(), 0);
}

TEST_F(Agent, AbsentDriverIsReportedAndTheModuleKeepsRunning) {
  StartHost();
  ASSERT_TRUE(HandledNotifications(kRegistryNotification, 1));
  EXPECT_GE(Occurrences(ModuleLog(), "Error opening ovx.sys"), 3u);
  EXPECT_TRUE(host->Running());
  EXPECT_EQ(StopHost(), 0);
}

TEST_F(Agent, MissingBrokerLibraryLetsTheModuleStopCleanly) {
  fs::remove(root / "drives" / "C" / "Program Files" / "Quorvex" / "QVAgent" / "Relaybus.dll");
  StartHost();
  EXPECT_EQ(host->Wait(10s), 0) << host->Output();
  EXPECT_NE(host->Output().find("Relaybus.dll not loaded.\n"), std::string::npos);
  EXPECT_NE(ModuleLog().find("ERROR: Hardening unable to register for events - terminating"), std::string::npos);
}

TEST_F(Agent, TerminateDuringStartupRetriesEndsTheHostWithinTwoSeconds) {
  StartDriver();
  // The broker refuses every policy request, so the module keeps retrying once a second.
  StartHost({{"OVX_FAULTS", "EventQueue.SendEvent:1:0:0:OVX.Service.RequestPolicy"}});
  ASSERT_TRUE(WaitUntil([&] { return Occurrences(ReadText(root / "logs" / "relaybus.log"), "refuse send") >= 2; }, 10s));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(StopHost(2s), 0) << host->Output();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_NE(ModuleLog().find("Exit Hardening::~Hardening()"), std::string::npos) << ModuleLog();
}

TEST_F(Agent, GarbageOnTheBrokerEndpointIsDroppedAndTheModuleKeepsWorking) {
  StartDriver();
  StartHost();
  ASSERT_TRUE(HandledNotifications(kRegistryNotification, 1));
  {
    relaybus::BrokerClient garbage(root);
    garbage.SendRaw({"publish", "22 serialization::archive 18 garbage"});
    garbage.SendRaw({"no-such-command"});
    garbage.SendRaw({"publish"});
    garbage.SendRaw({"publish", std::string(17 << 20, 'x')});  // over the broker's message limit
    relaybus::BrokerClient client(root);
    ASSERT_TRUE(client.Ping());
  }
  Publish(u"ApplyRegistryHardenPolicy", R"(<policy><key name="HKEY_LOCAL_MACHINE\SOFTWARE\After"/></policy>)");
  ASSERT_TRUE(WaitUntil([&] { return CommittedNames("registry") == std::vector<std::string>{"\\Registry\\Machine\\SOFTWARE\\After|"}; }, 10s));
  EXPECT_GE(Occurrences(ReadText(root / "logs" / "relaybus.log"), "drop malformed"), 3u);
  EXPECT_EQ(StopHost(), 0);
}

}  // namespace
