// The agent's real processes on a machine made fresh for each test, the same cases on the
// emulated machine and on Windows (under Wine): the service host with the module library, the
// broker and logging libraries it loads, and the driver (tests/support/agent_suite.h).
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_suite.h"
#include "broker_client.h"
#include "broker_transport.h"

namespace {

using namespace std::chrono_literals;
using ovx::testing::Eventually;
using ovx::testing::Occurrences;

// Long enough for Wine, which starts a program in about a second.
constexpr auto kPatience = 20s;

// The helpers read the driver's committed lists and publish policies. The same checks run on the
// emulated machine and under Wine through AgentSuite.
class Agent : public ovx::testing::AgentSuite {
 protected:
  // Registry entries become "key|value", so a key with no value name reads as "key|"; other lists
  // use fileName. A non-object state or a missing list gives an empty vector. The function is
  // static so it can read the control tool's JSON as well as Committed().
  static std::vector<std::string> Names(const nlohmann::json& state, const std::string& list) {
    std::vector<std::string> names;
    if (!state.is_object() || !state.contains(list)) return names;
    for (const auto& entry : state[list]["entries"]) {
      names.push_back(list == "registry" ? entry["keyName"].get<std::string>() + "|" + entry["valueName"].get<std::string>()
                                         : entry["fileName"].get<std::string>());
    }
    return names;
  }

  // The lists are read afresh on each call, so the result can be polled inside Eventually.
  std::vector<std::string> CommittedNames(const std::string& list) const { return Names(Committed(), list); }

  // A registry name must include its "|value" part here, unlike the broker tests, which match on
  // key names only.
  bool Holds(const std::string& list, const std::string& name) const {
    const auto names = CommittedNames(list);
    return std::find(names.begin(), names.end(), name) != names.end();
  }

  // Waits until the module has handled `count` notifications of the given kind.
  bool HandledNotifications(const std::string& notification, std::size_t count) {
    // The log builds up over the whole test, so a count of 2 means one more notification after the
    // start-up one.
    return Eventually([&] { return Occurrences(ModuleLog(), notification) >= count; }, kPatience);
  }

  // A new client is opened for each publish. The ASSERT returns only from this helper, so a
  // refused publish fails the test while the test body keeps running.
  void Publish(const std::u16string& type, const std::string& document) {
    relaybus::BrokerClient client(BrokerMachine());
    EventData record(u"OVX.Service", type, u"");
    record.Sender = u"OVX.Service";
    record.SetPayload(document.data(), static_cast<std::uint32_t>(document.size()));
    auto error = client.Publish(record);
    ASSERT_FALSE(error.has_value()) << *error;
  }
};

constexpr const char* kFileNotification = "Received file hardening policy notification.";
constexpr const char* kRegistryNotification = "Received registry hardening policy notification.";

// The example machine's start-up policies must be committed in device form. A published file
// policy must then replace the file list entirely.
TEST_F(Agent, StartupPoliciesAreCommittedAndAPublishedPolicyReplacesThem) {
  StartDriver();
  StartHost();
  ASSERT_TRUE(Eventually([&] { return StartupCommitted(); }, kPatience)) << HostOutput() << ModuleLog();
  EXPECT_TRUE(Holds("files", DeviceForm("C:\\Windows\\notepad.exe"))) << Committed().dump(2);
  EXPECT_TRUE(Holds("registry", "\\Registry\\Machine\\SOFTWARE\\Quorvex\\QVAgent|Path"));
  EXPECT_TRUE(Holds("directories", DeviceForm("C:\\Program Files\\Quorvex\\QVAgent")));
  EXPECT_TRUE(Holds("files", DeviceForm("C:\\Data\\tool1.exe")));
  EXPECT_TRUE(Holds("files", DeviceForm("D:\\Tools\\scan.exe")));

  // The new policy has one file and no directory, so the directory list must become empty as well.
  Publish(u"ApplyFileHardenPolicy", R"(<policy><file filename="D:\Tools\scan.cfg"/></policy>)");
  // Files are committed before directories: wait for both lists of the new policy.
  const std::vector<std::string> files{DeviceForm("D:\\Tools\\scan.cfg")};
  // Both lists are checked in one wait, because the file list is committed first and the directory
  // list only afterwards.
  EXPECT_TRUE(Eventually([&] { return CommittedNames("files") == files && CommittedNames("directories").empty(); }, kPatience))
      << Committed().dump(2);
  EXPECT_EQ(StopHost(), 0) << HostOutput();
}

// The policy file changes on disk, and the empty UpdatePolicy record makes the module ask for its
// policies again. The key has no value element, so it reads "…Contoso|".
TEST_F(Agent, UpdatePolicyMakesTheModuleAskAgain) {
  StartDriver();
  StartHost();
  ASSERT_TRUE(Eventually([&] { return StartupCommitted(); }, kPatience)) << ModuleLog();
  WritePolicy("registry-policy.xml", R"(<policy><key name="HKEY_LOCAL_MACHINE\SOFTWARE\Contoso"/></policy>)");
  Publish(u"UpdatePolicy", "");
  ASSERT_TRUE(Eventually([&] { return CommittedNames("registry") == std::vector<std::string>{"\\Registry\\Machine\\SOFTWARE\\Contoso|"}; },
                         kPatience))
      << ModuleLog();
  EXPECT_EQ(StopHost(), 0);
}

// The host's service keeps the latest published policy of each kind: a module that comes back
// and asks for its policies gets those, not the ones the machine started with.
TEST_F(Agent, ARestartedModuleGetsTheLatestPublishedPolicies) {
  StartDriver();
  StartHost();
  ASSERT_TRUE(Eventually([&] { return StartupCommitted(); }, kPatience)) << HostOutput() << ModuleLog();
  Publish(u"ApplyFileHardenPolicy", R"(<policy><file filename="D:\Tools\kept.cfg"/></policy>)");
  Publish(u"ApplyRegistryHardenPolicy", R"(<policy><key name="HKEY_LOCAL_MACHINE\SOFTWARE\Kept"/></policy>)");
  const std::vector<std::string> files{DeviceForm("D:\\Tools\\kept.cfg")};
  const std::vector<std::string> registry{"\\Registry\\Machine\\SOFTWARE\\Kept|"};
  ASSERT_TRUE(Eventually([&] { return CommittedNames("files") == files && CommittedNames("registry") == registry; }, kPatience))
      << ModuleLog();
  ASSERT_EQ(StopHost(), 0) << HostOutput();

  // The log carries over from the first run, so the restart is recognized by the count rising
  // above this value, not merely by the line appearing.
  const std::size_t committed = Occurrences(ModuleLog(), "Exit DoRegistryHardening");
  StartHost();
  // The restarted module's start-up policies, committed again (the registry list last).
  ASSERT_TRUE(Eventually([&] { return Occurrences(ModuleLog(), "Exit DoRegistryHardening") > committed; }, kPatience))
      << HostOutput() << ModuleLog();
  // The restarted module gets the published lists: only kept.cfg, no directories, and the Kept
  // key, not the start-up policies.
  EXPECT_EQ(CommittedNames("files"), files) << Committed().dump(2);
  EXPECT_TRUE(CommittedNames("directories").empty()) << Committed().dump(2);
  EXPECT_EQ(CommittedNames("registry"), registry) << Committed().dump(2);
  EXPECT_EQ(StopHost(), 0) << HostOutput();
}

// The host keeps a policy even when someone took its folder away after an earlier one.
TEST_F(Agent, APolicyIsKeptAfterThePoliciesFolderWasTakenAway) {
  // RemovePolicies deletes the policies folder between two publishes. The second policy must still
  // be kept and served to the restarted module.
  StartDriver();
  StartHost();
  ASSERT_TRUE(Eventually([&] { return StartupCommitted(); }, kPatience)) << HostOutput() << ModuleLog();
  Publish(u"ApplyFileHardenPolicy", R"(<policy><file filename="D:\Tools\first.cfg"/></policy>)");
  ASSERT_TRUE(Eventually([&] { return Holds("files", DeviceForm("D:\\Tools\\first.cfg")); }, kPatience)) << ModuleLog();
  RemovePolicies();
  Publish(u"ApplyFileHardenPolicy", R"(<policy><file filename="D:\Tools\kept.cfg"/></policy>)");
  const std::vector<std::string> files{DeviceForm("D:\\Tools\\kept.cfg")};
  ASSERT_TRUE(Eventually([&] { return CommittedNames("files") == files; }, kPatience)) << ModuleLog();
  ASSERT_EQ(StopHost(), 0) << HostOutput();

  // The wait keys on the directory hardening's exit line, counted the same way as in the previous
  // test.
  const std::size_t committed = Occurrences(ModuleLog(), "Exit DoDirectoryHardening");
  StartHost();
  ASSERT_TRUE(Eventually([&] { return Occurrences(ModuleLog(), "Exit DoDirectoryHardening") > committed; }, kPatience))
      << HostOutput() << ModuleLog();
  EXPECT_EQ(CommittedNames("files"), files) << HostOutput() << Committed().dump(2);
  EXPECT_EQ(StopHost(), 0) << HostOutput();
}

// Two truncated documents are published. Each must be received and parsed, and the committed lists
// must stay equal to what start-up left.
TEST_F(Agent, MalformedPolicyLeavesTheCommittedListsUntouched) {
  StartDriver();
  StartHost();
  ASSERT_TRUE(Eventually([&] { return StartupCommitted(); }, kPatience)) << ModuleLog();
  const auto before = Committed();
  Publish(u"ApplyFileHardenPolicy", "<policy><file filename=\"C:\\x\"");
  Publish(u"ApplyRegistryHardenPolicy", "<policy><key name=");
  // A count of 2 is the start-up notification plus the malformed one.
  ASSERT_TRUE(HandledNotifications(kFileNotification, 2));
  ASSERT_TRUE(HandledNotifications(kRegistryNotification, 2));
  ASSERT_TRUE(Eventually([&] { return Occurrences(ModuleLog(), "Exit ParseRegData") >= 2; }, kPatience));
  EXPECT_EQ(Committed(), before);
  EXPECT_EQ(StopHost(), 0);
}

TEST_F(Agent, RefusedBatchGivesTheDriverLinesAndStillCommits) {
  // The "once" fault refuses the first HARDEN_FILES request with code 5, the access-denied code
  // that appears in the expected log line.
  StartDriver({.once = {"HARDEN_FILES=5"}, .always = {}});
  StartHost();
  ASSERT_TRUE(HandledNotifications(kRegistryNotification, 1));
  const std::string log = ModuleLog();
  EXPECT_NE(log.find("WindowsDriver::write: Invalid Password or invalid Quorvex signature (access denied to driver)."
                     "(code:5) for OVXDriverAccess::HARDEN_FILES"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Error HELPER writing to ovx.sys OVXDriverAccess::HARDEN_FILES"), std::string::npos);
  // The file list was committed without the refused batch; the directories went through.
  ASSERT_TRUE(Eventually([&] { return StartupCommitted(); }, kPatience)) << ModuleLog();
  // The refused file batch leaves the committed file list empty, while the directory batch that
  // follows is still committed.
  EXPECT_TRUE(CommittedNames("files").empty());
  EXPECT_FALSE(CommittedNames("directories").empty());
  EXPECT_NE(HostOutput().find("WindowsDriver::Invalid Password"), std::string::npos) << HostOutput();
  EXPECT_EQ(StopHost(), 0);
}

// No driver is started here. The module reports the failure to open it at least three times and
// keeps running.
TEST_F(Agent, AbsentDriverIsReportedAndTheModuleKeepsRunning) {
  StartHost();
  ASSERT_TRUE(HandledNotifications(kRegistryNotification, 1)) << HostOutput() << ModuleLog();
  EXPECT_GE(Occurrences(ModuleLog(), "Error opening ovx.sys"), 3u);
  EXPECT_TRUE(HostRunning());
  // Nothing to show: the control tool says so with its own exit code.
  std::string output;
  // With no driver there is nothing to show; exit code 3 says so.
  EXPECT_EQ(RunTool({"driver", "show"}, &output), 3) << output;
  EXPECT_EQ(StopHost(), 0) << HostOutput();
}

TEST_F(Agent, MissingBrokerLibraryLetsTheModuleStopCleanly) {
  // Without the broker library the module cannot register for events, so the host must still end
  // with exit code 0.
  RemoveAgentLibrary("Relaybus.dll");
  StartHost();
  EXPECT_EQ(WaitHost(kPatience), 0) << HostOutput();
  // HostLineEnd gives the platform's line end, which is "\r\n" on Windows.
  EXPECT_NE(HostOutput().find(std::string("Relaybus.dll not loaded.") + HostLineEnd()), std::string::npos) << HostOutput();
  EXPECT_NE(ModuleLog().find("ERROR: Hardening unable to register for events - terminating"), std::string::npos)
      << ModuleLog();
}

TEST_F(Agent, TerminateEndsTheHostCleanly) {
  StartDriver();
  StartHost();
  ASSERT_TRUE(HandledNotifications(kRegistryNotification, 1)) << HostOutput() << ModuleLog();
  EXPECT_EQ(StopHost(), 0) << HostOutput();
  EXPECT_NE(HostOutput().find("host: stop requested"), std::string::npos) << HostOutput();
  EXPECT_NE(HostOutput().find("host: module stopped"), std::string::npos) << HostOutput();
  EXPECT_NE(ModuleLog().find("Exit Hardening::~Hardening()"), std::string::npos) << ModuleLog();
}

// Every policy request is refused, which keeps the module in its start-up retry loop. A stop
// request must still end the host in under two seconds.
TEST_F(Agent, TerminateDuringStartupRetriesEndsTheHostWithinTwoSeconds) {
  StartDriver();
  // The broker refuses every policy request, so the module keeps retrying once a second.
  StartHost({{"OVX_FAULTS", "EventQueue.SendEvent:1:0:0:OVX.Service.RequestPolicy"}});
  // Two refusals show that the module is already retrying before the stop is sent.
  ASSERT_TRUE(Eventually([&] { return Occurrences(BrokerLog(), "refuse send") >= 2; }, kPatience));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(StopHost(2s), 0) << HostOutput();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_NE(ModuleLog().find("Exit Hardening::~Hardening()"), std::string::npos) << ModuleLog();
}

TEST_F(Agent, UpdateFromTheControlToolMakesTheModuleAskAgain) {
  StartHost();
  ASSERT_TRUE(HandledNotifications(kRegistryNotification, 1)) << HostOutput() << ModuleLog();
  std::string output;
  // Exit code 1 reflects that the broker is reachable while the driver is absent.
  EXPECT_EQ(RunTool({"status", "--json"}, &output), 1) << output;  // the broker answers, the driver is absent
  EXPECT_NE(output.find("\"reachable\": true"), std::string::npos) << output;
  // The broker's door (the named pipe on Windows), as JSON writes it.
  EXPECT_NE(output.find(nlohmann::json(relaybus::DoorAddress(BrokerMachine())).dump()), std::string::npos) << output;
  ASSERT_EQ(RunTool({"update"}, &output), 0) << output;
  EXPECT_TRUE(HandledNotifications(kRegistryNotification, 2)) << ModuleLog();
  EXPECT_EQ(StopHost(), 0) << HostOutput();
}

// What the control tool shows is what the driver committed: read back from the driver itself
// (its state query on Windows, its files on the emulated machine), after a published policy.
TEST_F(Agent, ControlToolShowsTheListsTheDriverCommitted) {
  StartDriver();
  StartHost();
  ASSERT_TRUE(Eventually([&] { return StartupCommitted(); }, kPatience)) << ModuleLog();
  Publish(u"ApplyRegistryHardenPolicy",
          R"(<policy><key name="HKEY_LOCAL_MACHINE\SOFTWARE\Contoso"><value name="Run"/></key></policy>)");
  const std::vector<std::string> registry{"\\Registry\\Machine\\SOFTWARE\\Contoso|Run"};
  ASSERT_TRUE(Eventually([&] { return CommittedNames("registry") == registry; }, kPatience)) << ModuleLog();

  std::string output;
  ASSERT_EQ(RunTool({"driver", "show", "--json"}, &output), 0) << output;
  const auto shown = nlohmann::json::parse(output, nullptr, false);
  ASSERT_TRUE(shown.is_object()) << output;
  EXPECT_EQ(shown["served"], true);
  const auto committed = Committed();
  // All three lists must match the committed ones exactly, and each must carry a commit time.
  for (const char* list : {"files", "directories", "registry"}) {
    EXPECT_EQ(shown[list], committed[list]) << list;
    EXPECT_FALSE(shown[list]["committedAt"].is_null()) << list;
  }
  EXPECT_EQ(Names(shown, "registry"), registry);
  const auto files = Names(shown, "files");
  EXPECT_NE(std::find(files.begin(), files.end(), DeviceForm("C:\\Windows\\notepad.exe")), files.end()) << output;

  ASSERT_EQ(RunTool({"driver", "show"}, &output), 0) << output;
  EXPECT_NE(output.find(": running"), std::string::npos) << output;
  EXPECT_NE(output.find("registry: 1 committed at "), std::string::npos) << output;
  EXPECT_NE(output.find("\\Registry\\Machine\\SOFTWARE\\Contoso  Run"), std::string::npos) << output;

  // The journal's last request is the registry commit; the one before it carried the record.
  ASSERT_EQ(RunTool({"driver", "journal", "--json", "--last", "2"}, &output), 0) << output;
  const auto journal = nlohmann::json::parse(output, nullptr, false);
  ASSERT_TRUE(journal.is_object()) << output;
  ASSERT_EQ(journal["requests"].size(), 2u) << output;
  EXPECT_EQ(journal["requests"][0]["command"], "HARDEN_REGISTRY") << output;
  ASSERT_EQ(journal["requests"][0]["records"].size(), 1u) << output;
  EXPECT_EQ(journal["requests"][0]["records"][0]["keyName"], "\\Registry\\Machine\\SOFTWARE\\Contoso") << output;
  EXPECT_EQ(StopHost(), 0) << HostOutput();
}

// verify must agree at start-up. explain must map each target to the line of the policy element
// that produces it, or, for a target nothing produces, return code 1 with closest matches.
TEST_F(Agent, ControlToolExplainsAndVerifiesWhatTheDriverHolds) {
  StartDriver();
  StartHost();
  ASSERT_TRUE(Eventually([&] { return StartupCommitted(); }, kPatience)) << ModuleLog();

  std::string output;
  ASSERT_EQ(RunTool({"verify", "--json"}, &output), 0) << output;
  EXPECT_EQ(nlohmann::json::parse(output, nullptr, false)["agree"], true) << output;

  struct Case {
    std::string target;
    int code;
    // A line of 0 marks a target that no element produces.
    std::size_t line;  // of the element that produces it
  };
  const Case cases[] = {
      {"C:\\Windows\\notepad.exe", 0, 3},
      {"C:\\Data\\tool1.exe", 0, 7},
      {"HKLM\\SOFTWARE\\Quorvex\\QVAgent", 0, 4},
      {"C:\\Data\\tool9.exe", 1, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RunTool({"explain", c.target, "--json"}, &output), c.code) << c.target << "\n" << output;
    const auto result = nlohmann::json::parse(output, nullptr, false);
    ASSERT_TRUE(result.is_object()) << output;
    if (c.line == 0) {
      EXPECT_TRUE(result["producedBy"].empty()) << output;
      EXPECT_FALSE(result["closest"].empty()) << output;
      continue;
    }
    ASSERT_FALSE(result["producedBy"].empty()) << output;
    EXPECT_EQ(result["producedBy"][0]["element"]["line"], c.line) << output;
    EXPECT_EQ(result["producedBy"][0]["driver"]["held"], true) << output;
  }

  // A published policy becomes the service's current one: once it is committed, verify agrees again.
  Publish(u"ApplyRegistryHardenPolicy", R"(<policy><key name="HKEY_LOCAL_MACHINE\SOFTWARE\Contoso"/></policy>)");
  const std::vector<std::string> registry{"\\Registry\\Machine\\SOFTWARE\\Contoso|"};
  ASSERT_TRUE(Eventually([&] { return CommittedNames("registry") == registry; }, kPatience)) << ModuleLog();
  // verify is retried until it exits with 0, because the service's current policy and the driver's
  // lists may briefly differ.
  EXPECT_TRUE(Eventually([&] { return RunTool({"verify"}, &output) == 0; }, kPatience)) << output;
  EXPECT_EQ(StopHost(), 0) << HostOutput();
}

// A pattern of 120,000 stars must neither stop the host nor block the file that follows it in the
// same policy.
TEST_F(Agent, OverLongPatternIsLoggedAndTheHostKeepsServing) {
  StartDriver();
  StartHost();
  ASSERT_TRUE(HandledNotifications(kRegistryNotification, 1));
  const std::string stars(120000, '*');
  Publish(u"ApplyFileHardenPolicy",
          "<policy><directory path=\"C:\\Data\" pattern=\"" + stars + "\"/><file filename=\"C:\\after.exe\"/></policy>");
  ASSERT_TRUE(Eventually([&] { return CommittedNames("files") == std::vector<std::string>{DeviceForm("C:\\after.exe")}; }, kPatience))
      << HostOutput() << ModuleLog();
  // The search line is checked only for its first 1000 stars after the folder prefix.
  EXPECT_NE(ModuleLog().find("Harden Directory search: C:\\Data\\" + stars.substr(0, 1000)), std::string::npos);
  EXPECT_TRUE(HostRunning());
  EXPECT_EQ(StopHost(), 0) << HostOutput();
}

// Four bad messages each get an error answer, and a well-formed publish afterwards must still be
// committed.
TEST_F(Agent, GarbageOnTheBrokerEndpointIsDroppedAndTheModuleKeepsWorking) {
  StartDriver();
  StartHost();
  ASSERT_TRUE(HandledNotifications(kRegistryNotification, 1));
  {
    relaybus::BrokerClient garbage(BrokerMachine());
    for (const std::vector<std::string>& message :
         {std::vector<std::string>{"publish", "22 serialization::archive 18 garbage"},
          std::vector<std::string>{"no-such-command"}, std::vector<std::string>{"publish"},
          std::vector<std::string>{"publish", std::string(17 << 20, 'x')}}) {  // the last over the limit
      const auto answer = garbage.Request(message, 10s);
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(answer->front(), "error");
    }
    relaybus::BrokerClient client(BrokerMachine());
    ASSERT_TRUE(client.Ping());
  }
  Publish(u"ApplyRegistryHardenPolicy", R"(<policy><key name="HKEY_LOCAL_MACHINE\SOFTWARE\After"/></policy>)");
  ASSERT_TRUE(Eventually([&] { return CommittedNames("registry") == std::vector<std::string>{"\\Registry\\Machine\\SOFTWARE\\After|"}; }, kPatience));
  const std::string journal = BrokerLog();
  // The three malformed messages are logged as dropped, and the oversized one is logged exactly
  // once under its own wording.
  EXPECT_GE(Occurrences(journal, "drop malformed"), 3u) << journal;
  EXPECT_EQ(Occurrences(journal, "drop oversized message from a peer"), 1u) << journal;
  EXPECT_EQ(StopHost(), 0);
}

}  // namespace
