// The control tool run as its own process against the real host and driver stand-in, each
// test on a fresh copy of the example machine.
#include <chrono>
#include <csignal>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_fixture.h"
#include "broker_client.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using ovx::testing::BinDir;
using ovx::testing::ReadText;
using ovx::testing::WaitUntil;

struct ToolRun {
  int code = -1;
  std::string out;  // standard output only
  std::string err;
  json Json() const { return json::parse(out, nullptr, false); }
};

// Targets as comparable rows, in order.
std::vector<std::string> Rows(const json& entries) {
  std::vector<std::string> rows;
  for (const auto& entry : entries) {
    rows.push_back(entry.contains("keyName") ? entry["keyName"].get<std::string>() + "|" + entry["valueName"].get<std::string>()
                                             : std::to_string(entry["flags"].get<int>()) + "|" + entry["fileName"].get<std::string>());
  }
  return rows;
}

class Ovxctl : public ovx::testing::AgentTest {
 protected:
  // Both processes up and the start-up policies committed.
  void StartAgent() {
    StartDriver();
    StartHost();
    ASSERT_TRUE(WaitUntil([&] { return !Committed("registry").empty(); }, 10s)) << host->Output();
    ASSERT_TRUE(WaitUntil([&] { return !Committed("directories").empty(); }, 10s)) << host->Output();
  }

  // ovxctl with its standard output and standard error kept apart, so that --json output can
  // be checked to be JSON and nothing else.
  ToolRun Ctl(std::vector<std::string> arguments) {
    arguments.insert(arguments.end(), {"--machine", root.string()});
    const fs::path errors = root / ("ovxctl-" + std::to_string(++runs) + ".err");
    std::vector<std::string> shell{"-c", "exec \"$0\" \"$@\" 2>\"$OVXCTL_ERRORS\"", (BinDir() / "ovxctl").string()};
    shell.insert(shell.end(), arguments.begin(), arguments.end());
    auto [code, out] = ovx::testing::RunProgram("/bin/sh", shell, {{"OVXCTL_ERRORS", errors.string()}});
    return {code, out, ReadText(errors)};
  }

  // The committed entries of one list, as `driver show --json` gives them.
  std::vector<std::string> Committed(const std::string& list) {
    const ToolRun show = Ctl({"driver", "show", "--json"});
    const json state = show.Json();
    if (show.code != 0 || state.is_discarded() || state[list]["committedAt"].is_null()) return {};
    return Rows(state[list]["entries"]);
  }

  fs::path WritePolicy(const std::string& name, const std::string& text) {
    const fs::path path = root / name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  int runs = 0;
};

TEST_F(Ovxctl, WithNothingRunningEveryCommandSaysWhatIsMissing) {
  struct Case {
    std::vector<std::string> arguments;
    int code;
    std::string said;  // on standard error
  };
  const Case cases[] = {
      {{"status"}, 1, ""},
      {{"update"}, 1, "broker unreachable: no endpoint"},
      {{"apply-file-policy", (root / "policies" / "file-policy.xml").string()}, 1, "broker unreachable"},
      {{"driver", "show"}, 3, "the driver has never run on this machine"},
      {{"driver", "journal"}, 3, "the driver has never run on this machine"},
      {{"log"}, 3, "the module has written no log"},
      {{"verify"}, 3, "the driver has never run on this machine"},
  };
  for (const Case& c : cases) {
    const ToolRun run = Ctl(c.arguments);
    EXPECT_EQ(run.code, c.code) << c.arguments[0] << "\n" << run.out << run.err;
    EXPECT_NE(run.err.find(c.said), std::string::npos) << c.arguments[0] << ": " << run.err;
  }
  const ToolRun status = Ctl({"status"});
  EXPECT_NE(status.out.find("broker:  unreachable"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("driver:  not served"), std::string::npos) << status.out;
  const json state = Ctl({"status", "--json"}).Json();
  EXPECT_EQ(state["broker"]["reachable"], false);
  EXPECT_EQ(state["driver"]["served"], false);
  EXPECT_EQ(state["machine"], root.string());

  // An endpoint left behind by a host that died answers nothing: still unreachable, after the wait.
  fs::create_directories(root / "broker");
  std::ofstream(root / "broker" / "relaybus.ipc") << "";
  const ToolRun stale = Ctl({"terminate", "--json"});
  EXPECT_EQ(stale.code, 1);
  EXPECT_NE(stale.err.find("broker unreachable: no answer"), std::string::npos) << stale.err;
  EXPECT_EQ(stale.Json()["published"], false) << stale.out;
}

TEST_F(Ovxctl, PublishedPoliciesReplaceTheCommittedListsAsCheckPolicyForesaw) {
  StartAgent();
  const ToolRun status = Ctl({"status", "--json"});
  EXPECT_EQ(status.code, 0) << status.out << status.err;
  EXPECT_EQ(status.Json()["broker"]["reachable"], true);
  EXPECT_EQ(status.Json()["driver"]["served"], true);

  // Variables, a pattern, a whole directory, and two elements the module rejects.
  const fs::path filePolicy = WritePolicy("files.xml", R"(<policy>
  <file filename="D:\Tools\scan.cfg"/>
  <file filename="%SystemRoot%\regedit.exe"/>
  <file filename="Q:\nowhere.txt"/>
  <file/>
  <directory path="C:\Data" pattern="tool?.exe"/>
  <directory path="%ProgramFiles%\Quorvex"/>
</policy>)");
  const ToolRun check = Ctl({"check-policy", "--file", filePolicy.string(), "--json"});
  ASSERT_EQ(check.code, 0) << check.out << check.err;
  const json foreseen = check.Json();
  ASSERT_FALSE(foreseen.is_discarded()) << check.out;
  EXPECT_EQ(foreseen["accepted"], true);
  EXPECT_EQ(foreseen["rejected"], json::array({"AddFile: Cannot convert path to device form: Q:\\nowhere.txt",
                                               "HandleFileElement: No FileName attribute."}));
  const auto files = Rows(foreseen["files"]);
  const auto directories = Rows(foreseen["directories"]);
  ASSERT_GE(files.size(), 3u);
  EXPECT_EQ(files.front(), "16|\\Device\\HarddiskVolume3\\Tools\\scan.cfg");
  EXPECT_EQ(directories, std::vector<std::string>{"16|\\Device\\HarddiskVolume2\\Program Files\\Quorvex"});

  const ToolRun apply = Ctl({"apply-file-policy", filePolicy.string()});
  ASSERT_EQ(apply.code, 0) << apply.out << apply.err;
  ASSERT_TRUE(WaitUntil([&] { return Committed("files") == files && Committed("directories") == directories; }, 10s))
      << Ctl({"driver", "show"}).out;

  // The requests it foresaw are the ones the driver received, record for record.
  const json& requests = foreseen["requests"];
  ASSERT_FALSE(requests.empty());
  const ToolRun journal = Ctl({"driver", "journal", "--json", "--last", std::to_string(requests.size())});
  ASSERT_EQ(journal.code, 0) << journal.err;
  const json received = journal.Json()["requests"];
  ASSERT_EQ(received.size(), requests.size()) << journal.out;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(received[i]["command"], requests[i]["command"]) << i;
    EXPECT_EQ(received[i]["length"], requests[i]["bytes"]) << i;
    EXPECT_EQ(received[i]["answer"], 0) << i;
    if (received[i]["command"] == "HARDEN_FILES") {
      EXPECT_EQ(Rows(received[i]["records"]), files);
    }
    if (received[i].contains("records")) {
      EXPECT_EQ(received[i]["records"].size(), requests[i]["records"]) << i;
    }
  }
  EXPECT_EQ(received.back()["command"], "COMMIT_DIRECTORY_LIST");

  // A registry policy through the general publish command.
  const fs::path registryPolicy = WritePolicy("keys.xml", R"(<policy>
  <key name="HKEY_LOCAL_MACHINE\SOFTWARE\Contoso"><value name="Run"/><value name="Path"/></key>
  <key name="HKEY_CURRENT_USER\Software\Fabrikam"/>
</policy>)");
  const json keys = Ctl({"check-policy", "--registry", registryPolicy.string(), "--json"}).Json();
  const auto targets = Rows(keys["registry"]);
  EXPECT_EQ(targets, (std::vector<std::string>{"\\Registry\\Machine\\SOFTWARE\\Contoso|Run",
                                                "\\Registry\\Machine\\SOFTWARE\\Contoso|Path",
                                                "\\Registry\\User\\Software\\Fabrikam|"}));
  const ToolRun publish = Ctl({"publish", "--source", "OVX.Service", "--type", "ApplyRegistryHardenPolicy", "--payload",
                           registryPolicy.string(), "--json"});
  ASSERT_EQ(publish.code, 0) << publish.err;
  EXPECT_EQ(publish.Json()["event"], "OVX.Service.ApplyRegistryHardenPolicy");
  ASSERT_TRUE(WaitUntil([&] { return Committed("registry") == targets; }, 10s)) << Ctl({"driver", "show"}).out;

  // The table a person reads.
  const ToolRun show = Ctl({"driver", "show"});
  EXPECT_NE(show.out.find("\\Device\\HarddiskVolume3\\Tools\\scan.cfg"), std::string::npos) << show.out;
  const std::size_t key = show.out.find("\\Registry\\User\\Software\\Fabrikam ");
  ASSERT_NE(key, std::string::npos) << show.out;
  EXPECT_EQ(show.out.substr(show.out.find_first_not_of(' ', show.out.find(' ', key)), 12), "(whole key)\n") << show.out;
}

// A driver that takes connections but answers nothing (here: stopped) is not reported as served.
TEST_F(Ovxctl, StatusSaysWhenTheDriverIsNotAnswering) {
  StartDriver();
  driver->Signal(SIGSTOP);
  const ToolRun status = Ctl({"status"});
  const json state = Ctl({"status", "--json"}).Json();
  const ToolRun show = Ctl({"driver", "show"});
  driver->Signal(SIGCONT);
  EXPECT_EQ(status.code, 1);
  EXPECT_NE(status.out.find("driver:  not answering at "), std::string::npos) << status.out;
  EXPECT_EQ(state["driver"]["served"], true);
  EXPECT_EQ(state["driver"]["answering"], false);
  EXPECT_NE(show.out.find(": not answering"), std::string::npos) << show.out;

  const json resumed = Ctl({"status", "--json"}).Json();
  EXPECT_EQ(resumed["driver"]["answering"], true) << resumed.dump();
}

TEST_F(Ovxctl, UpdateMakesTheModuleAskAgainAndTerminateStopsTheHost) {
  StartAgent();
  std::ofstream(root / "policies" / "registry-policy.xml")
      << R"(<policy><key name="HKEY_LOCAL_MACHINE\SOFTWARE\Contoso"/></policy>)";
  const ToolRun update = Ctl({"update"});
  ASSERT_EQ(update.code, 0) << update.err;
  EXPECT_NE(update.out.find("published OVX.Service.UpdatePolicy"), std::string::npos) << update.out;
  ASSERT_TRUE(WaitUntil([&] { return Committed("registry") == std::vector<std::string>{"\\Registry\\Machine\\SOFTWARE\\Contoso|"}; }, 10s))
      << ReadText(root / "logs" / "quillog.log");
  EXPECT_NE(Ctl({"log", "--last", "200"}).out.find("Received UpdatePolicy notification."), std::string::npos);

  const ToolRun terminate = Ctl({"terminate"});
  ASSERT_EQ(terminate.code, 0) << terminate.err;
  EXPECT_EQ(host->Wait(10s), 0) << host->Output();
  EXPECT_NE(host->Output().find("host: module stopped"), std::string::npos) << host->Output();
  EXPECT_EQ(Ctl({"status"}).code, 1);
}

TEST_F(Ovxctl, ARecordNobodyTakesIsReportedWithItsOwnExitCode) {
  StartAgent();
  const ToolRun run = Ctl({"publish", "--source", "Nobody", "--type", "Listens", "--json"});
  EXPECT_EQ(run.code, 4) << run.out << run.err;
  const json result = run.Json();
  ASSERT_FALSE(result.is_discarded()) << run.out;
  EXPECT_EQ(result["published"], false);
  EXPECT_EQ(result["error"], "nobody took the record: no subscriber for Nobody.Listens");
  EXPECT_NE(run.err.find("ovxctl: not delivered: Nobody.Listens: nobody took the record"), std::string::npos) << run.err;
  // A record someone takes is still published with 0.
  EXPECT_EQ(Ctl({"update"}).code, 0);
}

TEST_F(Ovxctl, CheckPolicyReportsARejectedPolicyAndKeepsItsJsonClean) {
  // Without the logging library the module says so on the console while it is constructed.
  fs::remove(agentFolder / "quillog.dll");
  const fs::path broken = WritePolicy("broken.xml", "<policy><key name=");
  const ToolRun check = Ctl({"check-policy", "--registry", broken.string(), "--json"});
  EXPECT_EQ(check.code, 1);
  const json result = check.Json();
  ASSERT_FALSE(result.is_discarded()) << check.out;
  EXPECT_EQ(result["accepted"], false);
  EXPECT_TRUE(result["requests"].empty());
  ASSERT_EQ(result["rejected"].size(), 1u);
  EXPECT_NE(result["rejected"][0].get<std::string>().find("ParseRegData: Policy document is not well-formed XML"),
            std::string::npos);
  EXPECT_NE(check.err.find("quillog.dll not found."), std::string::npos) << check.err;

  const ToolRun text = Ctl({"check-policy", "--registry", broken.string()});
  EXPECT_NE(text.out.find("rejected as a whole"), std::string::npos) << text.out;
}

TEST_F(Ovxctl, LargePoliciesAfterManyDepartedSubscribersArePublishedAndReportedSo) {
  StartAgent();
  for (int i = 0; i < 300; ++i) {
    relaybus::BrokerClient peer(root);
    ASSERT_TRUE(peer.Subscribe("OVX.Service.ApplyFileHardenPolicy"));
  }
  const std::string filler(4 << 20, 'f');
  for (int i = 0; i < 3; ++i) {
    const std::string name = "large" + std::to_string(i) + ".txt";
    const ToolRun run = Ctl({"apply-file-policy", WritePolicy("large.xml", "<policy><!--" + filler + "--><file filename=\"C:\\Data\\" + name + "\"/></policy>").string()});
    EXPECT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("published OVX.Service.ApplyFileHardenPolicy"), std::string::npos) << run.out << run.err;
    EXPECT_TRUE(WaitUntil([&] { return Committed("files") == std::vector<std::string>{"16|\\Device\\HarddiskVolume2\\Data\\" + name}; }, 20s));
  }
  EXPECT_TRUE(WaitUntil([&] { return Ctl({"status", "--json"}).Json()["broker"]["figures"]["peerSubscriptions"] == 0; }, 10s))
      << Ctl({"status"}).out;
  const ToolRun status = Ctl({"status"});
  EXPECT_NE(status.out.find("(0 peer subscriptions, "), std::string::npos) << status.out;
}

TEST_F(Ovxctl, ExplainTracesATargetToItsElementAndCommitOrSaysWhatCameClosest) {
  StartAgent();
  struct Case {
    std::string target;
    int code;
    std::string how;      // of the first element that produces it; empty: none does
    std::size_t line;     // of that element (or of the closest one)
    std::string list;
    std::string step;     // a step's field that must say this
    std::string closestWhy;
  };
  const Case cases[] = {
      {"C:\\Windows\\notepad.exe", 0, "produced by", 3, "files", "deviceForm=\\Device\\HarddiskVolume2\\Windows\\notepad.exe", ""},
      {"c:\\windows\\NOTEPAD.EXE", 0, "produced by", 3, "files", "", ""},
      {"%QVXTAgentPath%\\QVAgentHost.exe", 0, "produced by", 6, "files", "written=%QVXTAgentPath%\\QVAgentHost.exe", ""},
      {"C:\\Data\\tool1.exe", 0, "produced by", 7, "files", "search=C:\\Data\\tool?.exe", ""},
      {"C:\\Program Files\\Quorvex\\QVAgent\\bin\\x.dll", 0, "below a directory of", 11, "directories", "", ""},
      {"HKLM\\SOFTWARE\\Quorvex\\QVAgent", 0, "produced by", 4, "registry",
       "keyForm=\\Registry\\Machine\\SOFTWARE\\Quorvex\\QVAgent", ""},
      {"C:\\Data\\tool9.exe", 1, "", 7, "", "", "but the file was not there"},
      {"C:\\Data\\other.exe", 1, "", 7, "", "", "does not match other.exe"},
  };
  for (const Case& c : cases) {
    const ToolRun run = Ctl({"explain", c.target, "--json"});
    EXPECT_EQ(run.code, c.code) << c.target << "\n" << run.out << run.err;
    const json result = run.Json();
    ASSERT_FALSE(result.is_discarded()) << c.target << ": " << run.out;
    if (c.how.empty()) {
      EXPECT_TRUE(result["producedBy"].empty()) << c.target;
      ASSERT_FALSE(result["closest"].empty()) << c.target << ": " << run.out;
      EXPECT_EQ(result["closest"][0]["element"]["line"], c.line) << c.target;
      EXPECT_NE(result["closest"][0]["why"].get<std::string>().find(c.closestWhy), std::string::npos) << run.out;
      continue;
    }
    ASSERT_FALSE(result["producedBy"].empty()) << c.target << ": " << run.out;
    const json& found = result["producedBy"][0];
    EXPECT_EQ(found["how"], c.how) << c.target;
    EXPECT_EQ(found["element"]["line"], c.line) << c.target;
    EXPECT_EQ(found["element"]["column"], c.list == "registry" ? 5 : 3) << c.target;
    EXPECT_EQ(found["steps"]["list"], c.list) << c.target;
    EXPECT_EQ(found["digest"].get<std::string>().rfind("sha1:", 0), 0u);
    EXPECT_EQ(found["driver"]["held"], true) << c.target << ": " << run.out;
    EXPECT_GT(found["driver"].value("sinceSequence", 0), 0) << c.target;
    if (!c.step.empty()) {
      const auto equals = c.step.find('=');
      EXPECT_EQ(found["steps"][c.step.substr(0, equals)], c.step.substr(equals + 1)) << c.target << ": " << run.out;
    }
  }
  const ToolRun text = Ctl({"explain", "%QVXTAgentPath%\\QVAgentHost.exe"});
  EXPECT_NE(text.out.find("variable  %QVXTAgentPath% = C:\\Program Files\\Quorvex\\QVAgent"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("driver    holds it since commit #"), std::string::npos) << text.out;
}

TEST_F(Ovxctl, VerifyAgreesThenNamesTheCauseOfEachDrift) {
  StartAgent();
  const ToolRun agreeing = Ctl({"verify", "--json"});
  ASSERT_EQ(agreeing.code, 0) << agreeing.out << agreeing.err;
  EXPECT_EQ(agreeing.Json()["agree"], true);

  // A drive whose device name changed since the commit.
  const fs::path machineFile = root / "machine.json";
  const std::string machine = ReadText(machineFile);
  std::string moved = machine;
  moved.replace(moved.find("HarddiskVolume3"), 15, "HarddiskVolume7");
  std::this_thread::sleep_for(20ms);  // a later write time than the commit's
  std::ofstream(machineFile, std::ios::binary | std::ios::trunc) << moved;
  const ToolRun drifted = Ctl({"verify", "--json"});
  EXPECT_EQ(drifted.code, 1) << drifted.out;
  const json file = drifted.Json()["policies"][0];
  EXPECT_EQ(file["kind"], "file");
  EXPECT_EQ(Rows(file["lists"]["files"]["missing"]), std::vector<std::string>{"16|\\Device\\HarddiskVolume7\\Tools\\scan.exe"});
  EXPECT_EQ(Rows(file["lists"]["files"]["unexpected"]), std::vector<std::string>{"16|\\Device\\HarddiskVolume3\\Tools\\scan.exe"});
  EXPECT_NE(file["causes"].dump().find("machine.json was written at"), std::string::npos) << file.dump(2);
  EXPECT_EQ(drifted.Json()["policies"][1]["agree"], true);
  std::ofstream(machineFile, std::ios::binary | std::ios::trunc) << machine;

  // A policy the service holds that the module never applied: the module is down.
  ASSERT_EQ(StopHost(), 0);
  std::this_thread::sleep_for(20ms);
  std::ofstream(root / "policies" / "registry-policy.xml") << R"(<policy><key name="HKEY_LOCAL_MACHINE\SOFTWARE\Contoso"/></policy>)";
  const ToolRun unapplied = Ctl({"verify"});
  EXPECT_EQ(unapplied.code, 1);
  EXPECT_NE(unapplied.out.find("missing     \\Registry\\Machine\\SOFTWARE\\Contoso  (whole key)"), std::string::npos) << unapplied.out;
  EXPECT_NE(unapplied.out.find("cause: published but never applied"), std::string::npos) << unapplied.out;
}

TEST_F(Ovxctl, VerifyNamesABatchTheDriverRefused) {
  StartDriver({"--refuse", "HARDEN_REGISTRY=1450"});
  StartHost();
  ToolRun run;
  EXPECT_TRUE(WaitUntil([&] {
    run = Ctl({"verify", "--json"});
    return run.out.find("a refused request: HARDEN_REGISTRY answered 1450") != std::string::npos;
  }, 10s)) << run.out << ModuleLog();
  EXPECT_EQ(run.code, 1) << run.out;
  EXPECT_EQ(run.Json()["policies"][1]["agree"], false);
}

TEST_F(Ovxctl, StatusSaysWhenTheModuleStopsRespondingWhileRecordsWait) {
  StartAgent();
  const json healthy = Ctl({"status", "--json"}).Json();
  EXPECT_EQ(healthy["module"]["state"], "responding") << healthy.dump(2);
  ASSERT_EQ(healthy["policies"].size(), 2u);
  EXPECT_EQ(healthy["policies"][0]["agree"], true);
  EXPECT_TRUE(healthy["policies"][0]["lastApplied"].is_string());
  EXPECT_GT(healthy["policies"][0]["committed"], 0);

  // The module waits on a driver that answers nothing, and a second policy waits for it.
  driver->Signal(SIGSTOP);
  const fs::path policy = WritePolicy("one.xml", R"(<policy><file filename="C:\Data\one.txt"/></policy>)");
  ASSERT_EQ(Ctl({"apply-file-policy", policy.string()}).code, 0);
  ASSERT_EQ(Ctl({"apply-file-policy", policy.string()}).code, 0);
  std::this_thread::sleep_for(1500ms);
  const ToolRun stalled = Ctl({"status", "--json", "--stall-after", "1"});
  driver->Signal(SIGCONT);
  EXPECT_EQ(stalled.code, 1);
  const json module = stalled.Json()["module"];
  EXPECT_EQ(module["state"], "not responding") << stalled.out;
  EXPECT_GT(module["recordsWaiting"], 0) << stalled.out;
}

TEST_F(Ovxctl, CheckPolicyPlacesEachRejectedElementAndApplyRefusesWhatProtectsNothing) {
  const fs::path policy = WritePolicy("places.xml", "<policy>\n  <file filename=\"C:\\a.exe\"/>\n\n    <file/>\n  <directory pattern=\"*.exe\"/>\n</policy>\n");
  const json check = Ctl({"check-policy", "--file", policy.string(), "--json"}).Json();
  ASSERT_EQ(check["rejectedElements"].size(), 2u) << check.dump(2);
  EXPECT_EQ(check["rejectedElements"][0]["line"], 4);
  EXPECT_EQ(check["rejectedElements"][0]["column"], 5);
  EXPECT_EQ(check["rejectedElements"][0]["reasons"], json::array({"HandleFileElement: No FileName attribute."}));
  EXPECT_EQ(check["rejectedElements"][1]["line"], 5);
  EXPECT_EQ(check["summary"], json({{"files", 1}, {"directories", 0}}));

  struct Case {
    std::string name;
    std::string text;
    std::string said;
  };
  const Case refused[] = {
      {"notxml.xml", "this is not XML", "rejects this policy as a whole"},
      {"empty.xml", "<policy/>", "every files protection the driver holds is lifted"},
  };
  for (const Case& c : refused) {
    const ToolRun run = Ctl({"apply-file-policy", WritePolicy(c.name, c.text).string()});
    EXPECT_EQ(run.code, 1) << c.name;
    EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("not published"), std::string::npos) << run.err;
    EXPECT_EQ(run.out.find("published"), std::string::npos) << run.out;
  }
  // --force sends it: the broker is not running here, so that is what it says.
  const ToolRun forced = Ctl({"apply-file-policy", "--force", (root / "empty.xml").string()});
  EXPECT_NE(forced.err.find("broker unreachable"), std::string::npos) << forced.err;

  const ToolRun usage = Ctl({"no-such-command"});
  EXPECT_EQ(usage.code, 2);
  EXPECT_EQ(usage.err.rfind("ovxctl: ", 0), 0u) << usage.err;
}

}  // namespace
