// The real processes on a fresh copy of the example machine: the service host with the module
// library, the broker and logging libraries it loads, and the driver stand-in.
#include <chrono>
#include <csignal>
#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_fixture.h"
#include "broker_client.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ovx::testing::ReadText;
using ovx::testing::Occurrences;
using ovx::testing::WaitUntil;

class Agent : public ovx::testing::AgentTest {
 protected:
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
};

constexpr const char* kFileNotification = "Received file hardening policy notification.";
constexpr const char* kRegistryNotification = "Received registry hardening policy notification.";

TEST_F(Agent, StartupPoliciesAreCommittedAndAPublishedPolicyReplacesThem) {
  StartDriver();
  StartHost();
  ASSERT_TRUE(WaitUntil([&] { return StartupCommitted(); }, 10s)) << host->Output() << ModuleLog();
  EXPECT_TRUE(Holds("files", "\\Device\\HarddiskVolume2\\Windows\\notepad.exe"));
  EXPECT_TRUE(Holds("registry", "\\Registry\\Machine\\SOFTWARE\\Quorvex\\QVAgent|Path"));
  EXPECT_TRUE(Holds("directories", "\\Device\\HarddiskVolume2\\Program Files\\Quorvex\\QVAgent"));
  EXPECT_TRUE(Holds("files", "\\Device\\HarddiskVolume2\\Data\\tool1.exe"));
  EXPECT_TRUE(Holds("files", "\\Device\\HarddiskVolume3\\Tools\\scan.exe"));

  Publish(u"ApplyFileHardenPolicy", R"(<policy><file filename="D:\Tools\scan.cfg"/></policy>)");
  // Files are committed before directories: wait for both lists of the new policy.
  const std::vector<std::string> files{"\\Device\\HarddiskVolume3\\Tools\\scan.cfg"};
  EXPECT_TRUE(WaitUntil([&] { return CommittedNames("files") == files && CommittedNames("directories").empty(); }, 10s))
      << Committed().dump(2);
  EXPECT_EQ(StopHost(), 0) << host->Output();
}

TEST_F(Agent, UpdatePolicyMakesTheModuleAskAgain) {
  StartDriver();
  StartHost();
  ASSERT_TRUE(WaitUntil([&] { return StartupCommitted(); }, 10s)) << ModuleLog();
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
  ASSERT_TRUE(WaitUntil([&] { return StartupCommitted(); }, 10s)) << ModuleLog();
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
  ASSERT_TRUE(WaitUntil([&] { return StartupCommitted(); }, 10s)) << ModuleLog();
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

TEST_F(Agent, OverLongPatternIsLoggedAndTheHostKeepsServing) {
  StartDriver();
  StartHost();
  ASSERT_TRUE(HandledNotifications(kRegistryNotification, 1));
  const std::string stars(120000, '*');
  Publish(u"ApplyFileHardenPolicy",
          "<policy><directory path=\"C:\\Data\" pattern=\"" + stars + "\"/><file filename=\"C:\\after.exe\"/></policy>");
  ASSERT_TRUE(WaitUntil([&] { return CommittedNames("files") == std::vector<std::string>{"\\Device\\HarddiskVolume2\\after.exe"}; }, 10s))
      << host->Output() << ModuleLog();
  EXPECT_NE(ModuleLog().find("Harden Directory search: C:\\Data\\" + stars.substr(0, 1000)), std::string::npos);
  EXPECT_TRUE(host->Running());
  EXPECT_EQ(StopHost(), 0) << host->Output();
}

TEST_F(Agent, GarbageOnTheBrokerEndpointIsDroppedAndTheModuleKeepsWorking) {
  StartDriver();
  StartHost();
  ASSERT_TRUE(HandledNotifications(kRegistryNotification, 1));
  {
    relaybus::BrokerClient garbage(root);
    for (const std::vector<std::string>& message :
         {std::vector<std::string>{"publish", "22 serialization::archive 18 garbage"},
          std::vector<std::string>{"no-such-command"}, std::vector<std::string>{"publish"},
          std::vector<std::string>{"publish", std::string(17 << 20, 'x')}}) {  // the last over the limit
      const auto answer = garbage.Request(message, 10s);
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(answer->front(), "error");
    }
    relaybus::BrokerClient client(root);
    ASSERT_TRUE(client.Ping());
  }
  Publish(u"ApplyRegistryHardenPolicy", R"(<policy><key name="HKEY_LOCAL_MACHINE\SOFTWARE\After"/></policy>)");
  ASSERT_TRUE(WaitUntil([&] { return CommittedNames("registry") == std::vector<std::string>{"\\Registry\\Machine\\SOFTWARE\\After|"}; }, 10s));
  const std::string journal = ReadText(root / "logs" / "relaybus.log");
  EXPECT_GE(Occurrences(journal, "drop malformed"), 3u) << journal;
  EXPECT_EQ(Occurrences(journal, "drop oversized message from a peer"), 1u) << journal;
  EXPECT_EQ(StopHost(), 0);
}

}  // namespace
