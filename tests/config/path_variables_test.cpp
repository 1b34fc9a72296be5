/*
 * Tests ExpandPathVariables on an emulated machine whose environment comes from machine.json,
 * whose agent configuration key starts empty, and whose default persist folder holds a minimal
 * configuration file. Each test expands texts and compares the results with expected strings.
 * Together they check four things: a single left-to-right pass with case-insensitive names,
 * unknown tokens kept verbatim, agent names read from the registry, and that every call reloads
 * the configuration and republishes its registry values. The last test changes the configuration
 * file between expansions and checks that the next expansion sees each change.
 */
#include "config/path_variables.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "config_test_support.h"
#include "platform/text.h"
#include "test_machine.h"

namespace ovx::testing {
namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// Registry section headers for WriteRegistry text, each followed by a newline so value lines can
// be appended directly.
const std::string kAgentKeySection = MachineKeyLine(kAgentKey) + "\n";
const std::string kConfigSection = MachineKeyLine(kAgentConfigKey) + "\n";
// In AgentNamesAreAnsweredFromTheRegistry, the "Path" under this key is what %PatchAgentPath%
// expands to.
const std::string kLegacySection = "[HKEY_LOCAL_MACHINE\\Software\\Wow6432Node\\Halvorn\\Update Agent]\n";

// Names of 1022 and 1023 characters: the longest that is looked up, and the first that is not.
const std::string kName1022 = "N" + std::string(1021, 'x');
const std::string kName1023 = "N" + std::string(1022, 'x');

// Each test gets a fresh TestMachine, so registry and file changes made by one test never reach
// another.
class ExpandPathVariablesTest : public ::testing::Test {
 protected:
  // The machine description is written first so that every environment value below is visible
  // before any expansion runs.
  ExpandPathVariablesTest() {
    std::map<std::string, std::string> environment = kStandardEnvironment;
    environment["A"] = "alpha";
    environment["C"] = "gamma";
    environment["EmptyVar"] = "";
    // Holds a variable reference, to show that values are inserted without being expanded again.
    environment["Holder"] = "%PersistPath%\\held";
    // Ends in a percent sign, to show that a percent inside a value does not pair with one in the
    // surrounding text.
    environment["PercentValue"] = "50%";
    environment[kName1022] = "long-1022";
    environment[kName1023] = "long-1023";
    DescribeMachine(machine, "C:\\Program Files\\Agent\\host.exe", environment);
    machine.WriteRegistry(kConfigSection);
    // Every expansion loads the configuration; a file keeps that load quiet.
    machine.WriteFile(std::string(kDefaultPersist) + "\\OVXConfig.xml", "<configuration><server/></configuration>");
  }

  // Round-trips through the platform's wide string so that the cases can be written as UTF-8
  // literals.
  static std::string Expand(const std::string& text) {
    return platform::ToUtf8(ExpandPathVariables(platform::FromUtf8(text).c_str()));
  }

  TestMachine machine;
};

struct Case {
  std::string text;
  std::string expected;
};

// The trace is cut to 80 characters so that the 2000-character case does not flood the failure
// output.
void ExpectAll(const std::vector<Case>& cases, std::string (*expand)(const std::string&)) {
  for (const Case& c : cases) {
    EXPECT_EQ(expand(c.text), c.expected) << "text: " << c.text.substr(0, 80);
  }
}

TEST_F(ExpandPathVariablesTest, ExpandsInOnePassFromLeftToRight) {
  const std::string persist = kDefaultPersist;
  // Example: in "%A%B%C%", %A% becomes "alpha", scanning resumes at "B", and the next percent
  // opens %C%, giving "alphaBgamma".
  const std::vector<Case> cases = {
      {"", ""},
      {"C:\\Windows\\notepad.exe", "C:\\Windows\\notepad.exe"},
      {"%PersistPath%\\policies", persist + "\\policies"},
      {"%persistpath%\\policies", persist + "\\policies"},
      {"%PERSISTPATH%\\policies", persist + "\\policies"},
      {"%__test__%\\a.txt", "test\\a.txt"},
      {"%__TEST__%", "test"},
      {"%SystemRoot%\\system32", "C:\\Windows\\system32"},
      {"%SYSTEMROOT%\\system32", "C:\\Windows\\system32"},
      {"%NoSuchVariable%\\x", "%NoSuchVariable%\\x"},
      {"%%", "%%"},
      {"%%PersistPath%", "%%PersistPath%"},
      {"50%", "50%"},
      {"a%b", "a%b"},
      {"%", "%"},
      {"%A%B%C%", "alphaBgamma"},
      {"%A%%C%", "alphagamma"},
      // The closing sign of a token left as written does not open the next one.
      {"%NoSuch%PersistPath%", "%NoSuch%PersistPath%"},
      {"x%EmptyVar%y", "xy"},
      // Agent values are empty here: the key has no "Path" and the legacy key is missing.
      {"%QVXTAgentPath%\\bin", "\\bin"},
      {"%XULPath%", ""},
      {"%PatchAgentPath%\\p.exe", "\\p.exe"},
      // Values go in as they are.
      {"%Holder%", "%PersistPath%\\held"},
      {"%PercentValue%C%", "50%C%"},
      {"%" + kName1022 + "%\\x", "long-1022\\x"},
      {"%" + kName1023 + "%\\x", "%" + kName1023 + "%\\x"},
      {"%" + std::string(2000, 'q') + "%A%", "%" + std::string(2000, 'q') + "%A%"},
  };
  ExpectAll(cases, &Expand);
}

TEST_F(ExpandPathVariablesTest, AgentNamesAreAnsweredFromTheRegistry) {
  // "OEMName" moves the persist path to the Acme folder, and "XULPath" holds an unexpanded
  // variable.
  machine.WriteRegistry(kConfigSection + kAgentKeySection +
                        R"("Path"="C:\\Program Files\\Quorvex\\QVAgent")" "\n"
                        R"("XULPath"="%PersistPath%\\xul")" "\n"
                        R"("OEMName"="Acme")" "\n\n" +
                        kLegacySection + R"("Path"="C:\\Halvorn\\Update")" "\n");
  // A configuration file at the Acme persist path keeps the load under that name from printing an
  // error.
  machine.WriteFile("C:\\ProgramData\\Acme\\QVAgent\\data\\persist\\OVXConfig.xml", "<configuration/>");
  const std::vector<Case> cases = {
      {"%QVXTAgentPath%\\bin", "C:\\Program Files\\Quorvex\\QVAgent\\bin"},
      {"%qvxtagentpath%", "C:\\Program Files\\Quorvex\\QVAgent"},
      {"%PatchAgentPath%\\p.exe", "C:\\Halvorn\\Update\\p.exe"},
      {"%PersistPath%", "C:\\ProgramData\\Acme\\QVAgent\\data\\persist"},
      // A registry value that holds a variable is not expanded again.
      {"%xulpath%\\a", "%PersistPath%\\xul\\a"},
  };
  ExpectAll(cases, &Expand);
}

TEST_F(ExpandPathVariablesTest, EachCallLoadsAndPublishesTheConfigurationAfresh) {
  // Before OEMName exists, the persist path is the default one.
  EXPECT_EQ(Expand("%PersistPath%"), kDefaultPersist);

  machine.WriteFile("C:\\ProgramData\\Acme\\QVAgent\\data\\persist\\OVXConfig.xml", "<configuration/>");
  machine.WriteRegistry(kConfigSection + kAgentKeySection + "\"OEMName\"=\"Acme\"\n");
  EXPECT_EQ(Expand("%PersistPath%"), "C:\\ProgramData\\Acme\\QVAgent\\data\\persist");
  // The load's registry writes happen again, even for a text without variables.
  EXPECT_EQ(Published(u"MessagingServerAddress"), "localhost");
  // Rewriting the key with no values removes MessagingServerPort, so its reappearance proves the
  // next expansion published it again.
  machine.WriteRegistry(kConfigSection);
  EXPECT_FALSE(Published(u"MessagingServerPort"));
  EXPECT_EQ(Expand("plain"), "plain");
  EXPECT_EQ(Published(u"MessagingServerPort"), "80");
  // The executable's folder from the fixture, "C:\Program Files\Agent\host.exe" without its file
  // name.
  EXPECT_EQ(Published(u"OVXExecutePath"), "C:\\Program Files\\Agent");

  // Without a configuration file every call prints the loader's line.
  std::filesystem::remove(machine.HostPath(std::string(kDefaultPersist) + "\\OVXConfig.xml"));
  // Two calls give two lines: a failed load is repeated rather than remembered.
  CaptureStdout();
  Expand("a");
  Expand("b");
  EXPECT_EQ(GetCapturedStdout(),
            "Error in XML file. Error is Error reading from file/stream row 1 and col 1\n"
            "Error in XML file. Error is Error reading from file/stream row 1 and col 1\n");
}

// Changes to the configuration file after an expansion has read it, each of which the next
// expansion must see. The file first lies an hour back (long settled, so that a reading of it may
// be kept) or is as fresh as a write makes it.
TEST_F(ExpandPathVariablesTest, EachExpansionSeesTheConfigurationFileAsItIsNow) {
  namespace fs = std::filesystem;
  const std::string file = std::string(kDefaultPersist) + "\\OVXConfig.xml";
  const std::string first = R"(<configuration><server address="aaaa"/></configuration>)";
  const std::string second = R"(<configuration><server address="bbbb"/></configuration>)";
  const std::string missingLine = "Error in XML file. Error is Error reading from file/stream row 1 and col 1\n";
  const std::string tooLargeLine = "Error in XML file. Error is Could not allocate memory row 1 and col 1\n";
  // Each case pairs a change to the file with the address the next expansion must publish and the
  // text it must print.
  struct Change {
    const char* change;
    bool settled;
    std::function<void(TestMachine&, const fs::path&)> apply;
    std::string published;
    std::string printed;
  };
  const std::vector<Change> cases = {
      {"content changed, size the same", true,
       [&](TestMachine& m, const fs::path&) { m.WriteFile(file, second); }, "bbbb", ""},
      {"content changed within the same tick of the file clock", false,
       [&](TestMachine& m, const fs::path& host) {
         // The old time is restored after writing, so size and time both match the first content
         // ("aaaa" and "bbbb" are the same length).
         const auto time = fs::last_write_time(host);
         m.WriteFile(file, second);
         fs::last_write_time(host, time);
       },
       "bbbb", ""},
      {"replaced by a file of the same size and time", true,
       [&](TestMachine&, const fs::path& host) {
         // A separate file with the same size and time is renamed over the original.
         const fs::path other = host.parent_path() / "next.xml";
         std::ofstream(other, std::ios::binary) << second;
         fs::last_write_time(other, fs::last_write_time(host));
         fs::rename(other, host);
       },
       "bbbb", ""},
      {"removed", true, [&](TestMachine&, const fs::path& host) { fs::remove(host); }, "localhost", missingLine},
      {"grown beyond 16 MiB", true,
       [&](TestMachine& m, const fs::path&) { m.WriteFile(file, first + std::string(16 * 1024 * 1024, ' ')); },
       "localhost", tooLargeLine},
      {"made a folder", true,
       [&](TestMachine& m, const fs::path& host) {
         // A folder now sits at the configuration file's path.
         fs::remove(host);
         m.MakeFolder(file);
       },
       "localhost", missingLine},
  };
  for (const Change& c : cases) {
    SCOPED_TRACE(c.change);
    const fs::path host = machine.HostPath(file);
    // remove_all clears a folder left by the previous case before the first content is written.
    fs::remove_all(host);
    machine.WriteFile(file, first);
    // A settled file lies an hour in the past, so a reader could treat it as unchanged since last
    // time.
    if (c.settled) fs::last_write_time(host, fs::last_write_time(host) - std::chrono::hours(1));
    // Two expansions before the change give any kept reading a chance to form.
    Expand("%PersistPath%");
    Expand("%PersistPath%");
    ASSERT_EQ(Published(u"MessagingServerAddress"), "aaaa");

    c.apply(machine, host);
    CaptureStdout();
    // With no OEMName, the expanded path stays the default one whatever happens to the file.
    EXPECT_EQ(Expand("%PersistPath%\\a"), std::string(kDefaultPersist) + "\\a");
    EXPECT_EQ(GetCapturedStdout(), c.printed);
    // When the file cannot be read, the published address falls back to "localhost".
    EXPECT_EQ(Published(u"MessagingServerAddress"), c.published);
  }
}

}  // namespace
}  // namespace ovx::testing
