/*
 * Tests AgentConfiguration on an emulated machine. Each test writes registry text in .reg form and
 * an OVXConfig.xml into the machine, builds a configuration through Load, and checks the folders
 * it derives, what it prints and what it publishes under the configuration key. Published and
 * QueryValue read that key back. kStaleConfig seeds it so a test can tell overwritten values from
 * deleted ones. Registry and files must be written before Load, since building the configuration
 * reads and publishes at once, as the tests that check Published right after Load show.
 */
#include "config/agent_configuration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "config_test_support.h"
#include "platform/faults.h"
#include "platform/text.h"
#include "test_machine.h"

namespace ovx::testing {
namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// The configuration key's header with no values: enough for the key to exist, so publishing can
// succeed (without it nothing is published, as WithoutTheConfigurationKeyNothingIsPublished
// shows).
const std::string kConfigSection = MachineKeyLine(kAgentConfigKey) + "\n";
// Left behind by an earlier load, so that deleting and overwriting both show.
const std::string kStaleConfig = kConfigSection +
                                 "\"MessagingServerAddress\"=\"stale.example\"\n"
                                 "\"MessagingServerProxyAddress\"=\"old-proxy\"\n"
                                 "\"MessagingServerProxyPort\"=\"8080\"\n"
                                 "\"MessagingServerProxyUserName\"=\"old-user\"\n";

// Each line in values must end with its own newline; the added "\n" leaves a blank line that
// closes the section before the next one.
std::string AgentSection(const std::string& values) {
  return MachineKeyLine(kAgentKey) + "\n" + values + "\n";
}

// A .reg hex list of UTF-16LE text, with or without its terminating NUL.
std::string HexText(const std::u16string& text, bool terminated) {
  // Each char16_t gives its low byte, then its high byte. For example u"C:" gives "43,00,3a,00",
  // and with terminated set ",00,00" follows.
  std::string hex;
  // Two hex digits and snprintf's NUL fit in four chars.
  char byte[4];
  auto add = [&](unsigned value) {
    std::snprintf(byte, sizeof byte, "%02x", value);
    // A comma goes before every byte but the first.
    if (!hex.empty()) hex += ',';
    hex += byte;
  };
  for (char16_t c : text) {
    add(c & 0xFFu);
    add(c >> 8);
  }
  if (terminated) {
    add(0);
    add(0);
  }
  return hex;
}

class AgentConfigurationTest : public ::testing::Test {
 protected:
  // Loads a configuration and returns what the load printed.
  std::string Load() {
    // Capture starts before construction, so everything the constructor prints is returned. The
    // new configuration is built before the old one is destroyed by the assignment.
    CaptureStdout();
    config = std::make_unique<AgentConfiguration>();
    return GetCapturedStdout();
  }

  // The path is in Windows form with a backslash; the default folder is the default persist
  // folder.
  void WriteConfigFile(const std::string& xml, const std::string& folder = kDefaultPersist) {
    machine.WriteFile(folder + "\\OVXConfig.xml", xml);
  }

  // With kStaleConfig seeded, these checks prove the load overwrote the stale address and deleted
  // all three proxy values.
  void ExpectDefaultsPublished() {
    EXPECT_EQ(Published(u"MessagingServerAddress"), "localhost");
    EXPECT_EQ(Published(u"MessagingServerPort"), "80");
    EXPECT_EQ(Published(u"MessagingServerIsSSL"), "true");
    EXPECT_FALSE(QueryValue(kAgentConfigKey, u"MessagingServerProxyAddress"));
    EXPECT_FALSE(QueryValue(kAgentConfigKey, u"MessagingServerProxyPort"));
    EXPECT_FALSE(QueryValue(kAgentConfigKey, u"MessagingServerProxyUserName"));
  }

  TestMachine machine;
  std::unique_ptr<AgentConfiguration> config;
};

// With no identity values, every folder lies under the common data folder with the default names.
TEST_F(AgentConfigurationTest, WithoutIdentityValuesReadsTheFileFromTheDefaultPersistFolder) {
  machine.WriteRegistry(kStaleConfig);
  WriteConfigFile(R"(<configuration><server address="srv.example" port="8443"/></configuration>)");

  // A load that reads the file prints nothing.
  EXPECT_EQ(Load(), "");

  EXPECT_EQ(config->commonAppDataFolder, u"C:\\ProgramData");
  EXPECT_EQ(config->agentDataFolder, u"C:\\ProgramData\\Quorvex\\QVAgent");
  EXPECT_EQ(config->cacheFolder, u"C:\\ProgramData\\Quorvex\\QVAgent\\data\\cache");
  EXPECT_EQ(config->GetPersistPath(), u"C:\\ProgramData\\Quorvex\\QVAgent\\data\\persist");
  EXPECT_EQ(config->configFilePath, u"C:\\ProgramData\\Quorvex\\QVAgent\\data\\persist\\OVXConfig.xml");
  EXPECT_EQ(Published(u"MessagingServerAddress"), "srv.example");
  EXPECT_EQ(Published(u"MessagingServerPort"), "8443");
}

TEST_F(AgentConfigurationTest, DataFolderFollowsTheIdentityValues) {
  struct Case {
    std::string values;
    std::string folder;
  };
  // Each identity value replaces one folder level, Version changes none, and an empty OEMName
  // counts as none.
  const Case cases[] = {
      {"\"OEMName\"=\"Acme\"\n", "C:\\ProgramData\\Acme\\QVAgent"},
      {"\"AgentName\"=\"Guard\"\n", "C:\\ProgramData\\Quorvex\\Guard"},
      {"\"OEMName\"=\"Acme\"\n\"AgentName\"=\"Guard\"\n\"Version\"=\"7.1\"\n", "C:\\ProgramData\\Acme\\Guard"},
      {"\"OEMName\"=\"\"\n", "C:\\ProgramData\\Quorvex\\QVAgent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.values);
    // The registry is rewritten for each case, and the file goes to that case's own persist
    // folder.
    machine.WriteRegistry(AgentSection(c.values) + kConfigSection);
    // Each folder holds a file of its own, so the address shows which one was read.
    WriteConfigFile("<configuration><server address=\"" + c.folder + "\"/></configuration>",
                    c.folder + "\\data\\persist");

    EXPECT_EQ(Load(), "");

    EXPECT_EQ(platform::ToUtf8(config->agentDataFolder), c.folder);
    EXPECT_EQ(platform::ToUtf8(config->GetPersistPath()), c.folder + "\\data\\persist");
    EXPECT_EQ(Published(u"MessagingServerAddress"), c.folder);
  }
  // config now holds the last case, which sets no Version, so the reload with the third case is
  // what shows version read.
  EXPECT_EQ(config->version, u"");
  machine.WriteRegistry(AgentSection(cases[2].values));
  Load();
  EXPECT_EQ(config->oemName, u"Acme");
  EXPECT_EQ(config->agentName, u"Guard");
  EXPECT_EQ(config->version, u"7.1");
}

TEST_F(AgentConfigurationTest, WithoutTheCommonDataFolderTheFoldersStartAtTheRoot) {
  // For this scope SHGetFolderPathW fails, so the common folder is empty and every derived path
  // starts with a backslash.
  platform::faults::ScopedFault fault({.call = "SHGetFolderPathW", .error = platform::ERROR_ACCESS_DENIED});
  machine.WriteRegistry(kConfigSection);

  Load();

  EXPECT_EQ(config->commonAppDataFolder, u"");
  EXPECT_EQ(config->GetPersistPath(), u"\\Quorvex\\QVAgent\\data\\persist");
  ExpectDefaultsPublished();
}

TEST_F(AgentConfigurationTest, MissingFilePrintsOneLineAndPublishesTheDefaults) {
  machine.WriteRegistry(kStaleConfig);

  // A missing file is reported as a read error at row 1, col 1, and the defaults replace the stale
  // values.
  EXPECT_EQ(Load(), "Error in XML file. Error is Error reading from file/stream row 1 and col 1\n");

  ExpectDefaultsPublished();
  EXPECT_EQ(config->serverAddress, u"localhost");
  EXPECT_TRUE(config->useSsl);
}

TEST_F(AgentConfigurationTest, UnreadableFileIsReportedAsAMissingOne) {
  const std::string line = "Error in XML file. Error is Error reading from file/stream row 1 and col 1\n";
  machine.WriteRegistry(kStaleConfig);
  // A folder in the file's place cannot be read, and it prints the same line as a missing file.
  machine.MakeFolder(std::string(kDefaultPersist) + "\\OVXConfig.xml");
  EXPECT_EQ(Load(), line);
  ExpectDefaultsPublished();

  std::filesystem::remove(machine.HostPath(std::string(kDefaultPersist) + "\\OVXConfig.xml"));
  WriteConfigFile(R"(<configuration><server address="srv"/></configuration>)");
  // The fault fails only the first open: the second ReadConfigFile below succeeds. ReadConfigFile
  // returns true when it took no settings, and then leaves serverAddress as it was.
  platform::faults::ScopedFault fault({.call = "OpenWideFileStream", .error = platform::ERROR_ACCESS_DENIED});
  CaptureStdout();
  EXPECT_TRUE(config->ReadConfigFile());
  EXPECT_EQ(GetCapturedStdout(), line);
  EXPECT_EQ(config->serverAddress, u"localhost");
  EXPECT_FALSE(config->ReadConfigFile());
  EXPECT_EQ(config->serverAddress, u"srv");
}

TEST_F(AgentConfigurationTest, FileWithoutTheServerElementPublishesTheDefaultsSilently) {
  // None of these has a server element directly under a root named configuration. Element names
  // are case-sensitive, and a nested or root-level server does not count.
  const char* const documents[] = {
      R"(<settings><server address="x" port="1" usesssl="false"/></settings>)",
      R"(<configuration/>)",
      R"(<configuration><client address="x"/></configuration>)",
      R"(<configuration><group><server address="x"/></group></configuration>)",
      R"(<Configuration><Server address="x"/></Configuration>)",
      R"(<server address="x"/>)",
  };
  for (const char* document : documents) {
    SCOPED_TRACE(document);
    machine.WriteRegistry(kStaleConfig);
    WriteConfigFile(document);

    EXPECT_EQ(Load(), "");

    ExpectDefaultsPublished();
    // No server element is no error: nothing is printed, yet ReadConfigFile reports that no
    // settings were taken.
    EXPECT_TRUE(config->ReadConfigFile());
  }
}

TEST_F(AgentConfigurationTest, MalformedFileNamesTheLineAndColumnOfTheError) {
  struct Case {
    std::string document;
    std::string line;
  };
  // Rows and columns are 1-based, as the parser reports them.
  const Case cases[] = {
      {"", "No document element found row 1 and col 1"},
      {"<a></b>", "Start-end tags mismatch row 1 and col 6"},
      // The byte E9 is one character of the file although the parser counts it twice.
      {"<configuration>\n  <server address=\"caf\xE9\" port=\"1\"\n  <proxy/>\n</configuration>\n",
       "Error parsing start element tag row 3 and col 3"},
      {"<configuration>\n<server address=\"\xE9\xE9\" <x", "Error parsing start element tag row 2 and col 22"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    machine.WriteRegistry(kStaleConfig);
    WriteConfigFile(c.document);

    EXPECT_EQ(Load(), "Error in XML file. Error is " + c.line + "\n");

    ExpectDefaultsPublished();
  }
}

// 16 MiB is the largest file or stream that loads.
TEST_F(AgentConfigurationTest, MoreThan16MiBFailTheLoad) {
  const std::string document = R"(<configuration><server address="srv"/></configuration>)";
  const std::size_t bound = 16 * 1024 * 1024;
  const std::string tooLarge = "Error in XML file. Error is Could not allocate memory row 1 and col 1\n";
  // White space after the document element is part of a well-formed document.
  const auto padded = [&](std::size_t size) { return document + std::string(size - document.size(), ' '); };

  machine.WriteRegistry(kStaleConfig);
  // One byte past the bound fails with the allocation message, and the defaults are published.
  WriteConfigFile(padded(bound + 1));
  EXPECT_EQ(Load(), tooLarge);
  ExpectDefaultsPublished();

  // The same bound on the characters a stream holds, for a file that grows while it is read.
  struct Case {
    std::size_t size;
    std::string printed;
    std::u16string address;
  } const cases[] = {
      {bound, "", u"srv"},
      {bound + 1, tooLarge, u"localhost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string text = padded(c.size);
    // Each byte is widened to one wchar_t, so the stream holds exactly c.size characters.
    std::wistringstream stream(std::wstring(text.begin(), text.end()));
    // Reset before each case, so the address shows whether the stream was taken.
    config->serverAddress = u"localhost";
    CaptureStdout();
    // The call returns true exactly when it printed an error.
    EXPECT_EQ(config->ReadConfigStream(stream), !c.printed.empty());
    EXPECT_EQ(GetCapturedStdout(), c.printed);
    EXPECT_EQ(config->serverAddress, c.address);
  }
}

TEST_F(AgentConfigurationTest, OnlyTheTextFalseInAnyCaseTurnsSslOff) {
  struct Case {
    std::string attribute;
    std::string published;
  };
  // Only the text false in any case turns SSL off. A leading space, other words, or the misspelt
  // name usessl keep it on.
  const Case cases[] = {
      {R"(usesssl="false")", "false"}, {R"(usesssl="FALSE")", "false"}, {R"(usesssl="False")", "false"},
      {R"(usesssl="fAlSe")", "false"}, {R"(usesssl="no")", "true"},     {R"(usesssl="0")", "true"},
      {R"(usesssl="")", "true"},       {R"(usesssl=" false")", "true"}, {R"(usesssl="falsey")", "true"},
      {R"(usessl="false")", "true"},   {"", "true"},
  };
  // The registry is written once; each case overwrites the file and loads again.
  machine.WriteRegistry(kConfigSection);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attribute);
    WriteConfigFile("<configuration><server " + c.attribute + "/></configuration>");

    Load();

    EXPECT_EQ(Published(u"MessagingServerIsSSL"), c.published);
  }
}

// Five of the seven values come from the file, OVXExecutePath comes from the host executable, and
// the secure port and proxy password stay in memory only.
TEST_F(AgentConfigurationTest, PublishesTheSevenValuesInOrderAndKeepsThePasswordInMemory) {
  machine.WriteRegistry(kConfigSection);
  WriteConfigFile(R"(<?xml version="1.0"?>
<configuration>
  <server address="" port="9000" secureport="9443" usesssl="false">
    <proxy address="proxy.local" port="3128" username="svc" password="s3cret-Pw"/>
  </server>
</configuration>
)");

  EXPECT_EQ(Load(), "");

  // An empty address is still written: one NUL, two bytes.
  auto address = QueryValue(kAgentConfigKey, u"MessagingServerAddress");
  ASSERT_TRUE(address);
  EXPECT_EQ(address->type, platform::REG_SZ);
  // Two bytes: a REG_SZ holding only its terminating NUL.
  EXPECT_EQ(address->bytes.size(), 2u);
  EXPECT_EQ(Published(u"MessagingServerPort"), "9000");
  EXPECT_EQ(Published(u"MessagingServerProxyAddress"), "proxy.local");
  EXPECT_EQ(Published(u"MessagingServerProxyPort"), "3128");
  EXPECT_EQ(Published(u"MessagingServerProxyUserName"), "svc");
  EXPECT_EQ(Published(u"MessagingServerIsSSL"), "false");
  EXPECT_EQ(Published(u"OVXExecutePath"), "C:\\Program Files\\Quorvex\\QVAgent");
  EXPECT_EQ(config->securePort, u"9443");
  EXPECT_EQ(config->proxyPassword, u"s3cret-Pw");

  // A new key lists its values in the order they were first written.
  std::string stored;
  // Dropping every NUL byte turns the UTF-16LE ASCII names into plain text that find can search.
  for (char c : machine.ReadRegistry()) {
    if (c != '\0') stored += c;  // the file is UTF-16LE; its names are ASCII
  }
  const char* const order[] = {"\"MessagingServerAddress\"",      "\"MessagingServerPort\"",
                               "\"MessagingServerProxyAddress\"", "\"MessagingServerProxyPort\"",
                               "\"MessagingServerProxyUserName\"", "\"MessagingServerIsSSL\"",
                               "\"OVXExecutePath\""};
  // previous starts at 0, so even the first name must lie past the file's start, after the key
  // header.
  std::size_t previous = 0;
  for (const char* name : order) {
    std::size_t at = stored.find(name);
    ASSERT_NE(at, std::string::npos) << name;
    EXPECT_GT(at, previous) << name;
    previous = at;
  }
  // Neither the password nor the secure port appears anywhere in the stored registry.
  EXPECT_EQ(stored.find("s3cret"), std::string::npos);
  EXPECT_EQ(stored.find("9443"), std::string::npos);
}

// A proxy element with no attributes deletes the stale proxy values, and a proxy outside the
// server element is ignored.
TEST_F(AgentConfigurationTest, ProxyWithoutAttributesDeletesTheProxyValues) {
  const char* const documents[] = {
      R"(<configuration><server address="srv"><proxy/></server></configuration>)",
      // Only a proxy inside the server element counts.
      R"(<configuration><proxy address="p" port="1" username="u"/><server address="srv"/></configuration>)",
  };
  for (const char* document : documents) {
    SCOPED_TRACE(document);
    machine.WriteRegistry(kStaleConfig);
    WriteConfigFile(document);

    Load();

    EXPECT_EQ(Published(u"MessagingServerAddress"), "srv");
    EXPECT_FALSE(QueryValue(kAgentConfigKey, u"MessagingServerProxyAddress"));
    EXPECT_FALSE(QueryValue(kAgentConfigKey, u"MessagingServerProxyPort"));
    EXPECT_FALSE(QueryValue(kAgentConfigKey, u"MessagingServerProxyUserName"));
  }
}

TEST_F(AgentConfigurationTest, EachByteOfTheFileBecomesOneCharacter) {
  machine.WriteRegistry(kConfigSection);
  // E9 alone, then C3 A9 (é in UTF-8) read as two characters, as the classic locale reads them.
  WriteConfigFile("<configuration><server address=\"caf\xE9\" port=\"\xC3\xA9\"/></configuration>");

  EXPECT_EQ(Load(), "");

  // E9 becomes U+00E9, and C3 A9 becomes U+00C3 U+00A9.
  EXPECT_EQ(config->serverAddress, u"caf\u00e9");
  EXPECT_EQ(config->serverPort, u"\u00c3\u00a9");
  EXPECT_EQ(Published(u"MessagingServerAddress"), "caf\u00e9");
}

// Without the configuration key, the identity values are still read, but PublishSettings fails
// with ERROR_FILE_NOT_FOUND and creates nothing.
TEST_F(AgentConfigurationTest, WithoutTheConfigurationKeyNothingIsPublished) {
  machine.WriteRegistry(AgentSection("\"OEMName\"=\"Acme\"\n"));

  Load();

  EXPECT_EQ(config->oemName, u"Acme");
  EXPECT_FALSE(QueryValue(kAgentConfigKey, u"MessagingServerAddress"));
  EXPECT_EQ(config->PublishSettings(), static_cast<platform::LSTATUS>(platform::ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(QueryValue(kAgentConfigKey, u"MessagingServerAddress"));
}

TEST_F(AgentConfigurationTest, AKeyThatGrantsOnlyReadingIsOneThatCannotBeOpened) {
  // Both keys are opened with all access, for reading as well: a key whose access list grants
  // reading alone refuses that open, and the load goes on as without the key.
  struct Case {
    const char* what;
    std::string readOnlyKey;
    bool identityRead;  // the agent key's values are read
    bool published;     // the settings reach the configuration key
  };
  const Case cases[] = {
      {"agent key", "HKEY_LOCAL_MACHINE\\" + platform::ToUtf8(kAgentKey), false, true},
      {"configuration key", "HKEY_LOCAL_MACHINE\\" + platform::ToUtf8(kAgentConfigKey), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case builds a machine of its own, so one key's denied write access does not carry into
    // the other case.
    TestMachine readOnly;
    readOnly.WriteRegistry(AgentSection("\"OEMName\"=\"Acme\"\n\"Path\"=\"C:\\\\Agent\"\n") + kStaleConfig);
    readOnly.DenyWriteAccess(c.readOnlyKey);
    // The file lies in both the default and the identity-named persist folder, so the server
    // address is read whether or not the agent key opened.
    for (const char* folder : {kDefaultPersist, "C:\\ProgramData\\Acme\\QVAgent\\data\\persist"}) {
      readOnly.WriteFile(std::string(folder) + "\\OVXConfig.xml",
                         "<configuration><server address=\"srv.example\"/></configuration>");
    }

    EXPECT_EQ(Load(), "");

    EXPECT_EQ(config->oemName, c.identityRead ? u"Acme" : u"");
    EXPECT_EQ(config->GetAgentPath(), c.identityRead ? u"C:\\Agent" : u"");
    EXPECT_EQ(config->serverAddress, u"srv.example");
    // When the configuration key cannot be opened, the stale values stay as they were.
    EXPECT_EQ(Published(u"MessagingServerAddress"), c.published ? "srv.example" : "stale.example");
    EXPECT_EQ(Published(u"MessagingServerProxyAddress"),
              c.published ? std::nullopt : std::optional<std::string>("old-proxy"));
    EXPECT_EQ(config->PublishSettings(),
              static_cast<platform::LSTATUS>(c.published ? platform::ERROR_SUCCESS : platform::ERROR_ACCESS_DENIED));
  }
}

TEST_F(AgentConfigurationTest, AgentValuesAreTakenOnlyAsWellFormedStrings) {
  // 1022 characters are the longest value taken; 1023 are refused.
  const std::u16string chars1022(1022, u'x');
  const std::u16string chars1023(1023, u'x');
  struct Case {
    const char16_t* name;
    std::string stored;
    std::u16string expected;
  };
  // Only well-formed REG_SZ and REG_EXPAND_SZ values are taken: NUL-terminated and of even length.
  // An expand string comes back unexpanded, and anything else reads as empty.
  const Case cases[] = {
      {u"Plain", R"("C:\\Agent")", u"C:\\Agent"},
      {u"Empty", R"("")", u""},
      {u"NoData", "hex(1):", u""},
      {u"Dword", "dword:00000001", u""},
      {u"Binary", "hex:" + HexText(u"C:\\Agent", true), u""},
      {u"MultiString", "hex(7):" + HexText(u"C:\\Agent", true) + ",00,00", u""},
      {u"NoTerminator", "hex(1):" + HexText(u"C:\\Agent", false), u""},
      {u"OddLength", "hex(1):" + HexText(u"C:\\Agent", true) + ",00", u""},
      {u"Expand", "hex(2):" + HexText(u"%ProgramFiles%\\Agent", true), u"%ProgramFiles%\\Agent"},
      {u"Longest", "\"" + platform::ToUtf8(chars1022) + "\"", chars1022},
      {u"TooLong", "\"" + platform::ToUtf8(chars1023) + "\"", u""},
  };
  std::string values;
  // All cases become values of the one agent key.
  for (const Case& c : cases) values += "\"" + platform::ToUtf8(c.name) + "\"=" + c.stored + "\n";
  machine.WriteRegistry(AgentSection(values) + kConfigSection);
  Load();

  for (const Case& c : cases) {
    SCOPED_TRACE(platform::ToUtf8(c.name));
    EXPECT_EQ(config->ReadAgentValue(c.name), c.expected);
  }
  EXPECT_EQ(config->ReadAgentValue(u"Missing"), u"");
}

// Rewriting the registry after Load changes what these return, and a removed value reads as empty.
TEST_F(AgentConfigurationTest, AgentAndXulPathsAreReadAtEveryCall) {
  machine.WriteRegistry(kConfigSection);
  Load();
  EXPECT_EQ(config->GetAgentPath(), u"");
  EXPECT_EQ(config->GetXULPath(), u"");

  machine.WriteRegistry(AgentSection(R"("Path"="C:\\Agent")" "\n" R"("XULPath"="C:\\Agent\\xul")"));
  EXPECT_EQ(config->GetAgentPath(), u"C:\\Agent");
  EXPECT_EQ(config->GetXULPath(), u"C:\\Agent\\xul");

  machine.WriteRegistry(AgentSection(R"("Path"="D:\\Moved")"));
  EXPECT_EQ(config->GetAgentPath(), u"D:\\Moved");
  EXPECT_EQ(config->GetXULPath(), u"");
}

// An empty or non-string result is not kept, so the next call reads again. The first path found is
// kept even after the registry changes.
TEST_F(AgentConfigurationTest, PatchAgentPathIsReadUntilFoundAndThenKept) {
  const std::string legacyKey = "[HKEY_LOCAL_MACHINE\\Software\\Wow6432Node\\Halvorn\\Update Agent]\n";
  machine.WriteRegistry(kConfigSection);
  Load();
  EXPECT_EQ(config->GetPatchAgentPath(), u"");
  EXPECT_EQ(config->GetPatchAgentPath(), u"");

  machine.WriteRegistry(legacyKey + "\"Path\"=dword:00000001\n");
  EXPECT_EQ(config->GetPatchAgentPath(), u"");

  machine.WriteRegistry(legacyKey + R"("Path"="C:\\Halvorn\\Update")" "\n");
  EXPECT_EQ(config->GetPatchAgentPath(), u"C:\\Halvorn\\Update");

  machine.WriteRegistry(legacyKey + R"("Path"="D:\\Elsewhere")" "\n");
  EXPECT_EQ(config->GetPatchAgentPath(), u"C:\\Halvorn\\Update");
}

TEST_F(AgentConfigurationTest, PublishesTheFolderOfTheHostExecutable) {
  const std::string deep = "C:\\" + std::string(200, 'a') + "\\" + std::string(100, 'b') + "\\host.exe";
  struct Case {
    std::string executable;
    std::string folder;
  };
  // The folder is the path up to its last backslash, and a path with none is kept whole. The deep
  // path has 313 characters: cut to 255, it is C:\, 200 a's, a backslash and 51 b's, and its last
  // backslash ends the a folder.
  const Case cases[] = {
      {"C:\\Program Files\\Agent\\host.exe", "C:\\Program Files\\Agent"},
      {"C:\\host.exe", "C:"},
      {"host.exe", "host.exe"},
      // Cut to 255 characters, the path still ends its last whole folder with a backslash.
      {deep, "C:\\" + std::string(200, 'a')},
      // No executable to name: the value is written empty.
      {"", ""},
  };
  machine.WriteRegistry(kConfigSection);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.executable);
    DescribeMachine(machine, c.executable, kStandardEnvironment);

    Load();

    EXPECT_EQ(Published(u"OVXExecutePath"), c.folder);
  }
}

TEST_F(AgentConfigurationTest, SystemDriveComesFromTheEnvironment) {
  struct Case {
    std::optional<std::string> value;
    std::u16string expected;
  };
  // An unset or empty SystemDrive falls back to c:, and 63 characters are the most taken.
  const Case cases[] = {
      {std::nullopt, u"c:"},
      {"", u"c:"},
      {"D:", u"D:"},
      {std::string(63, 'Z'), std::u16string(63, u'Z')},
      // Too long for the 64-character buffer: treated as no drive at all.
      {std::string(64, 'Z'), u"c:"},
  };
  machine.WriteRegistry(kConfigSection);
  Load();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    std::map<std::string, std::string> environment = {{"SystemRoot", "C:\\Windows"}};
    if (c.value) environment["SystemDrive"] = *c.value;
    // The machine is described again after Load, so each case shows that GetSystemDrive reads the
    // environment at every call.
    DescribeMachine(machine, "C:\\host.exe", environment);

    EXPECT_EQ(config->GetSystemDrive(), c.expected);
  }
}

}  // namespace
}  // namespace ovx::testing
