// The emulation's registry file (registry.reg): its reader and writer on their own, and what
// several processes of one machine do to it. POSIX only: Windows keeps its registry itself.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "child_process.h"
#include "platform/faults.h"
#include "platform/posix/reg_file.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "test_machine.h"

namespace {

using namespace platform;
using platform::posix::FormatRegFile;
using platform::posix::ParseRegFile;
using platform::posix::RegFileDamage;
using platform::posix::RegKey;
using ovx::testing::TestMachine;
namespace fs = std::filesystem;

const std::string kHeader = "Windows Registry Editor Version 5.00\r\n\r\n";

// The file form as UTF-8 text (FormatRegFile writes UTF-16LE with a byte order mark), with a
// byte that was not UTF-8 shown as U+FFFD.
std::string Text(const std::string& fileBytes) { return ToUtf8(posix::ShownText(posix::DecodeRegText(fileBytes))); }

const RegKey* FindKey(const RegKey& root, const std::vector<std::u16string>& path) {
  const RegKey* key = &root;
  for (const auto& part : path) {
    key = key->FindChild(part);
    if (key == nullptr) return nullptr;
  }
  return key;
}

std::vector<BYTE> Wide(std::u16string_view text) {
  std::vector<BYTE> bytes;
  for (char16_t c : text) {
    bytes.push_back(static_cast<BYTE>(c & 0xFF));
    bytes.push_back(static_cast<BYTE>(c >> 8));
  }
  return bytes;
}

// A section header naming a key `depth` levels below HKEY_LOCAL_MACHINE.
std::string DeepSection(std::size_t depth) {
  std::string section = "[HKEY_LOCAL_MACHINE";
  for (std::size_t i = 0; i < depth; ++i) section += "\\k";
  return section + "]";
}

// --- Depth -------------------------------------------------------------------------------------

TEST(RegFileEmulation, DeepTreeIsWrittenAndFreedWithoutOneCallPerLevel) {
  constexpr std::size_t kLevels = 200000;
  {
    RegKey root;
    RegKey* key = &root.Child(u"HKEY_LOCAL_MACHINE");
    for (std::size_t i = 0; i < kLevels; ++i) key = &key->Child(u"k");
    const BYTE one[4] = {1, 0, 0, 0};
    key->SetValue(u"Bottom", 4, one);
    std::string text = Text(FormatRegFile(root));
    EXPECT_TRUE(text == kHeader + DeepSection(kLevels) + "\r\n\"Bottom\"=dword:00000001\r\n\r\n");
  }  // the tree is freed here, level by level
}

TEST(RegFileEmulation, KeysDeeperThan512LevelsAreNotRead) {
  struct Case {
    std::size_t depth;
    bool read;
  };
  for (const Case c : {Case{1, true}, Case{512, true}, Case{513, false}, Case{100000, false}}) {
    SCOPED_TRACE(c.depth);
    const std::string file = kHeader + "[HKEY_LOCAL_MACHINE\\Top]\r\n\"Kept\"=\"yes\"\r\n\r\n" + DeepSection(c.depth) +
                             "\r\n\"V\"=\"x\"\r\n";
    RegKey root;
    std::vector<RegFileDamage> damaged;
    ParseRegFile(file, root, &damaged);
    const RegKey* key = root.FindChild(u"HKEY_LOCAL_MACHINE");
    for (std::size_t i = 0; key != nullptr && i < c.depth; ++i) key = key->FindChild(u"k");
    EXPECT_EQ(key != nullptr && key->FindValue(u"V") != nullptr, c.read);
    EXPECT_NE(FindKey(root, {u"HKEY_LOCAL_MACHINE", u"Top"})->FindValue(u"Kept"), nullptr);
    if (c.read) {
      EXPECT_TRUE(damaged.empty());
      continue;
    }
    // The section is reported with its line; its value, now outside any key, with its own.
    ASSERT_EQ(damaged.size(), 2u);
    EXPECT_EQ(damaged[0].line, 6u);
    EXPECT_EQ(ToUtf8(damaged[0].reason), "key deeper than 512 levels");
    EXPECT_EQ(damaged[1].line, 7u);
    // Written back, both lines are there as they were and read the same way again.
    std::string written = FormatRegFile(root);
    EXPECT_NE(Text(written).find(DeepSection(c.depth) + "\r\n\"V\"=\"x\"\r\n"), std::string::npos);
    RegKey again;
    std::vector<RegFileDamage> damagedAgain;
    ParseRegFile(written, again, &damagedAgain);
    EXPECT_EQ(damagedAgain.size(), 2u);
    EXPECT_EQ(FormatRegFile(again), written);
  }
}

// --- Lines that do not parse -------------------------------------------------------------------

struct DamageCase {
  const char* what;
  std::string lines;   // between "Before" and "After" under [HKEY_LOCAL_MACHINE\Software\P]
  std::vector<std::string> reasons;  // one per damaged item, in order
  bool afterIsRead;    // "After" still belongs to the key
  std::string shown = {};  // the lines as the written file shows them, when not as in `lines`
};

TEST(RegFileEmulation, DamagedLinesAreReportedAndWrittenBackAsTheyWere) {
  const DamageCase cases[] = {
      {"bad hex", "\"Bad\"=hex:0g,01\r\n", {"bad hex data"}, true},
      {"bad dword", "\"Bad\"=dword:123456789\r\n", {"dword that is not 1 to 8 hex digits"}, true},
      {"unterminated name", "\"Bad=dword:1\r\n", {"value name without its closing quote"}, true},
      {"text with more after it", "\"Bad\"=\"x\" y\r\n", {"text followed by more than its closing quote"}, true},
      {"unterminated text", "\"Bad\"=\"no end\r\n", {"text without its closing quote"}, true},
      {"truncated section header", "[HKEY_LOCAL_MACHINE\\Software\\Q\r\n",
       {"section header without its closing bracket", "value outside any key"}, false},
      {"continuation that does not go on", "\"Bad\"=hex:01,02,\\\r\n",
       {"hex data continued with '\\' on a line that no hex data follows"}, true},
      {"damage inside a continued value", "\"Bad\"=hex:01,\\\r\n  0x,03\r\n", {"bad hex data"}, true},
      {"section under no root", "[\\-]\r\n\"In\"=\"x\"\r\n",
       {"section that does not start with a root key", "value outside any key", "value outside any key"}, false},
      {"stray text", "garbage\r\n", {"not a key, a value or a comment"}, true},
      {"bytes that are not UTF-8", "\"Bad\"=\"7.2\xFF\xFE.0\"\r\n", {"text that is not valid UTF-8"}, true,
       "\"Bad\"=\"7.2\uFFFD\uFFFD.0\"\r\n"},
      {"a truncated sequence", "\"Bad\"=\"caf\xC3\"\r\n", {"text that is not valid UTF-8"}, true,
       "\"Bad\"=\"caf\uFFFD\"\r\n"},
      {"an encoded surrogate", "\"Bad\"=\"\xED\xA0\x80\"\r\n", {"text that is not valid UTF-8"}, true,
       "\"Bad\"=\"\uFFFD\uFFFD\uFFFD\"\r\n"},
      {"a section with bytes that are not UTF-8", "[HKEY_LOCAL_MACHINE\\Software\\Caf\xE9]\r\n\"In\"=\"x\"\r\n",
       {"text that is not valid UTF-8", "value outside any key", "value outside any key"}, false,
       "[HKEY_LOCAL_MACHINE\\Software\\Caf\uFFFD]\r\n\"In\"=\"x\"\r\n"},
      {"bytes that are not UTF-8 after a section's bracket",
       "[HKEY_LOCAL_MACHINE\\Software\\Q]\xFF\r\n\"In\"=\"x\"\r\n",
       {"text that is not valid UTF-8", "value outside any key", "value outside any key"}, false,
       "[HKEY_LOCAL_MACHINE\\Software\\Q]\uFFFD\r\n\"In\"=\"x\"\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file =
        kHeader + "[HKEY_LOCAL_MACHINE\\Software\\P]\r\n\"Before\"=\"1\"\r\n" + c.lines + "\"After\"=\"2\"\r\n";
    RegKey root;
    std::vector<RegFileDamage> damaged;
    ParseRegFile(file, root, &damaged);
    const RegKey* key = FindKey(root, {u"HKEY_LOCAL_MACHINE", u"Software", u"P"});
    ASSERT_NE(key, nullptr);
    EXPECT_NE(key->FindValue(u"Before"), nullptr);
    EXPECT_EQ(key->FindValue(u"After") != nullptr, c.afterIsRead);
    EXPECT_EQ(key->FindValue(u"Bad"), nullptr);
    ASSERT_EQ(damaged.size(), c.reasons.size());
    EXPECT_EQ(damaged[0].line, 5u) << "the first line of the damaged item";
    for (std::size_t i = 0; i < damaged.size(); ++i) EXPECT_EQ(ToUtf8(damaged[i].reason), c.reasons[i]);

    // Written back, the damaged lines are there unchanged; read again, they are skipped again,
    // and writing once more changes nothing.
    const std::string written = FormatRegFile(root);
    const std::string text = Text(written);
    EXPECT_NE(text.find(c.shown.empty() ? c.lines : c.shown), std::string::npos) << text;
    RegKey again;
    std::vector<RegFileDamage> damagedAgain;
    ParseRegFile(written, again, &damagedAgain);
    EXPECT_EQ(damagedAgain.size(), damaged.size()) << text;
    const RegKey* keyAgain = FindKey(again, {u"HKEY_LOCAL_MACHINE", u"Software", u"P"});
    ASSERT_NE(keyAgain, nullptr);
    EXPECT_EQ(keyAgain->Values().size(), key->Values().size());
    EXPECT_EQ(FormatRegFile(again), written);
  }
}

TEST(RegFileEmulation, EveryKeyNameReadsBackAsWritten) {
  const std::u16string names[] = {u"-", u"-Software", u"--", u"a]b", u"[x", u";x", u"@", u"\"q\"", u" lead"};
  RegKey root;
  RegKey& machine = root.Child(u"HKEY_LOCAL_MACHINE");
  for (const auto& name : names) machine.Child(name).SetValue(u"V", 1, Wide(std::u16string(name) + u'\0'));
  RegKey& top = root.Child(u"HKEY_CURRENT_USER");
  top.listed = true;
  RegKey again;
  std::vector<RegFileDamage> damaged;
  ParseRegFile(FormatRegFile(root), again, &damaged);
  EXPECT_TRUE(damaged.empty());
  for (const auto& name : names) {
    SCOPED_TRACE(ToUtf8(name));
    const RegKey* key = FindKey(again, {u"HKEY_LOCAL_MACHINE", name});
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->Name(), name);
    ASSERT_NE(key->FindValue(u"V"), nullptr);
    EXPECT_EQ(key->FindValue(u"V")->data, Wide(std::u16string(name) + u'\0'));
  }
  EXPECT_NE(again.FindChild(u"HKEY_CURRENT_USER"), nullptr);
  EXPECT_EQ(again.Children().size(), 2u) << "no other root appears";
}

TEST(RegFileEmulation, SectionNamedDashIsNotADeleteOnceWrittenBack) {
  // "[\-]" names no root: it is kept as a line and never becomes "[-]", which would read as a
  // delete section.
  const std::string file = kHeader + "[HKEY_LOCAL_MACHINE\\-]\r\n\"V\"=\"x\"\r\n\r\n[\\-]\r\n";
  RegKey root;
  ParseRegFile(file, root);
  const std::string written = FormatRegFile(root);
  EXPECT_EQ(Text(written).find("[-]"), std::string::npos);
  RegKey again;
  ParseRegFile(written, again);
  const RegKey* dash = FindKey(again, {u"HKEY_LOCAL_MACHINE", u"-"});
  ASSERT_NE(dash, nullptr);
  EXPECT_NE(dash->FindValue(u"V"), nullptr);
  EXPECT_EQ(again.Children().size(), 1u);
}

// --- REGEDIT4 -----------------------------------------------------------------------------------

TEST(RegFileEmulation, Regedit4FilesAreAnsiAndTheirStringListsAreWidened) {
  // Code page 1252: 0xE9 is e-acute, 0x80 the euro sign.
  const std::string file =
      "REGEDIT4\r\n\r\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Caf\xE9]\r\n"
      "\"Nam\xE9\"=\"\x80 5\"\r\n"
      "\"Expand\"=hex(2):25,41,25,e9,00\r\n"
      "\"Multi\"=hex(7):61,00,80,00,00\r\n"
      "\"Binary\"=hex:e9,80\r\n";
  RegKey root;
  std::vector<RegFileDamage> damaged;
  ParseRegFile(file, root, &damaged);
  EXPECT_TRUE(damaged.empty());
  const RegKey* key = FindKey(root, {u"HKEY_LOCAL_MACHINE", u"Software", u"Caf\u00E9"});
  ASSERT_NE(key, nullptr);
  const struct {
    const char16_t* name;
    DWORD type;
    std::vector<BYTE> data;
  } expected[] = {
      {u"Nam\u00E9", 1, Wide(std::u16string(u"\u20AC 5") + u'\0')},
      {u"Expand", 2, Wide(std::u16string(u"%A%\u00E9") + u'\0')},
      {u"Multi", 7, Wide(std::u16string(u"a\0\u20AC\0\0", 5))},
      {u"Binary", 3, {0xE9, 0x80}},  // bytes stay bytes
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(ToUtf8(e.name));
    const posix::RegValue* value = key->FindValue(e.name);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->type, e.type);
    EXPECT_EQ(value->data, e.data);
  }
}

// --- Several processes on one machine ------------------------------------------------------------

class RegistryWritersEmulation : public ::testing::Test {
 protected:
  void SetUp() override { machine_.WriteRegistry("[HKEY_LOCAL_MACHINE\\Software\\OvxTest]\r\n\"Base\"=\"1\"\r\n"); }

  fs::path File() const { return machine_.Root() / "registry.reg"; }

  static mode_t ModeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
  }

  // Runs the writer program to its end: its exit status.
  int RunWriter(const std::string& prefix, int count) {
    return ovx::testing::RunProgram(ovx::testing::BinDir() / "registry_writer", {prefix, std::to_string(count)}).first;
  }

  // Writes one value from this process and closes the key, so that the file is written back.
  static void WriteHere(const char16_t* name) {
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\OvxTest", 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
    const DWORD one = 1;
    ASSERT_EQ(RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one), ERROR_SUCCESS);
    ASSERT_EQ(RegCloseKey(key), ERROR_SUCCESS);
  }

  // The registry events recorded in a machine's event log: {message, the line it is about}.
  static std::vector<std::pair<std::string, std::string>> RegistryEvents(const TestMachine& machine) {
    std::vector<std::pair<std::string, std::string>> events;
    std::ifstream in(machine.Root() / "eventlog.jsonl");
    std::string line;
    while (std::getline(in, line)) {
      auto record = nlohmann::json::parse(line);
      if (record["source"] != "Registry") continue;
      const auto& strings = record["strings"];
      events.emplace_back(strings[0].get<std::string>(), strings.size() > 1 ? strings[1].get<std::string>() : "");
    }
    return events;
  }
  std::vector<std::pair<std::string, std::string>> RegistryEvents() const { return RegistryEvents(machine_); }

  TestMachine machine_;
};

TEST_F(RegistryWritersEmulation, TwoProcessesWritingAtOnceLoseNothing) {
  constexpr int kWrites = 200;
  const fs::path writer = ovx::testing::BinDir() / "registry_writer";
  const fs::path output = machine_.Root() / "writers.out";
  ovx::testing::ChildProcess first(writer, {"A", std::to_string(kWrites)}, output);
  ovx::testing::ChildProcess second(writer, {"B", std::to_string(kWrites)}, output);
  ASSERT_EQ(first.Wait(std::chrono::seconds(90)), 0);
  ASSERT_EQ(second.Wait(std::chrono::seconds(90)), 0);

  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\OvxTest", 0, KEY_READ, &key), ERROR_SUCCESS);
  int missing = 0;
  for (const char* prefix : {"A", "B"}) {
    for (int i = 0; i < kWrites; ++i) {
      const WString name = FromUtf8(prefix + std::to_string(i));
      DWORD number = 0xFFFFFFFF;
      DWORD size = sizeof number;
      if (RegQueryValueExW(key, name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&number), &size) !=
              ERROR_SUCCESS ||
          number != static_cast<DWORD>(i)) {
        ++missing;
      }
    }
  }
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExW(key, u"Base", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(missing, 0);
}

TEST_F(RegistryWritersEmulation, DamagedLinesAreReportedOnceWithTheirLineAndKept) {
  machine_.WriteRegistry(
      "[HKEY_LOCAL_MACHINE\\Software\\OvxTest]\r\n"
      "\"Base\"=\"1\"\r\n"
      "\"Bad\"=hex:0g\r\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Cut\r\n"
      "\"Version\"=\"7.2\xFF\xFE.0\"\r\n");
  // Each process that reads and writes the file back: this one, and two others.
  WriteHere(u"Mine");
  ASSERT_EQ(RunWriter("C", 1), 0);
  ASSERT_EQ(RunWriter("D", 1), 0);

  const auto events = RegistryEvents();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].first, "registry.reg line 5: bad hex data; the line is skipped and kept as written");
  EXPECT_EQ(events[0].second, "\"Bad\"=hex:0g");
  EXPECT_EQ(events[1].first,
            "registry.reg line 6: section header without its closing bracket; the line is skipped and kept as written");
  EXPECT_EQ(events[1].second, "[HKEY_LOCAL_MACHINE\\Software\\Cut");
  // A line with bytes that are not UTF-8 is one more such line, quoted with U+FFFD for them.
  EXPECT_EQ(events[2].first,
            "registry.reg line 7: text that is not valid UTF-8; the line is skipped and kept as written");
  EXPECT_EQ(events[2].second, "\"Version\"=\"7.2\uFFFD\uFFFD.0\"");

  const std::string text = machine_.ReadRegistry();
  EXPECT_NE(text.find("\r\n\"Bad\"=hex:0g\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\r\n[HKEY_LOCAL_MACHINE\\Software\\Cut\r\n"), std::string::npos) << text;
  for (const char* value : {"\"Base\"=\"1\"", "\"Mine\"=dword:00000001", "\"C0\"=dword:00000000", "\"D0\"="}) {
    EXPECT_NE(text.find(value), std::string::npos) << value;
  }
  // Its bytes are all there, each as the one unit that stands for it in the UTF-16 file.
  std::ifstream file(File(), std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_NE(raw.find(std::string("2\0\xFF\xDC\xFE\xDC.\0", 8)), std::string::npos);
  EXPECT_EQ(ModeOf(machine_.Root() / "eventlog.jsonl"), 0600u);
}

TEST_F(RegistryWritersEmulation, WriteBackKeepsTheFileModeAndANewFileIsOwnerOnly) {
  fs::permissions(File(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  WriteHere(u"Kept");
  EXPECT_EQ(ModeOf(File()), 0640u);

  fs::remove(File());
  const DWORD one = 1;
  ASSERT_EQ(RegSetValueExW(HKEY_CURRENT_USER, u"New", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one),
            ERROR_SUCCESS);
  EXPECT_EQ(ModeOf(File()), 0600u);
  EXPECT_EQ(ModeOf(machine_.Root()), 0700u) << "the machine folder is the owner's alone";
}

TEST_F(RegistryWritersEmulation, TemporaryFilesOfDeadWritersAreRemoved) {
  // A writer killed between creating its temporary file and renaming it.
  ovx::testing::ChildProcess dead("/bin/sleep", {"60"}, machine_.Root() / "sleep.out");
  const int deadPid = dead.Id();
  dead.Signal(SIGKILL);
  ASSERT_TRUE(dead.Wait(std::chrono::seconds(10)).has_value());
  const fs::path stale = machine_.Root() / ("registry.reg." + std::to_string(deadPid) + ".tmp");
  // One of a writer still alive (the process that runs this test's runner) is left alone.
  const fs::path live = machine_.Root() / ("registry.reg." + std::to_string(::getppid()) + ".tmp");
  const fs::path unrelated = machine_.Root() / "registry.reg.notes.tmp";
  for (const auto& path : {stale, live, unrelated}) std::ofstream(path) << "partial";

  WriteHere(u"Value");
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(live));
  EXPECT_TRUE(fs::exists(unrelated));
}

TEST_F(RegistryWritersEmulation, AFailedWriteBackIsWrittenLaterAndOtherWritersAreStillSeen) {
  // The disk is full for this process's first two write-backs.
  faults::ScopedFault full({"WriteFile", 112, u"registry.reg", 0, 2});
  WriteHere(u"Port");
  EXPECT_EQ(machine_.ReadRegistry().find("\"Port\""), std::string::npos);
  // Another writer changes the file meanwhile.
  ASSERT_EQ(RunWriter("W", 1), 0);

  auto read = [](const char16_t* name) {
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\OvxTest", 0, KEY_READ, &key), ERROR_SUCCESS);
    DWORD size = 0;
    const LSTATUS status = RegQueryValueExW(key, name, nullptr, nullptr, nullptr, &size);
    RegCloseKey(key);
    return status;
  };
  // The next open tries again, and fails again, but sees the other writer's value beside its own.
  EXPECT_EQ(read(u"W0"), ERROR_SUCCESS);
  EXPECT_EQ(read(u"Port"), ERROR_SUCCESS);
  // Then the write goes through: both writers' values are in the file.
  const std::string text = machine_.ReadRegistry();
  for (const char* value : {"\"Base\"=\"1\"", "\"Port\"=dword:00000001", "\"W0\"=dword:00000000"}) {
    EXPECT_NE(text.find(value), std::string::npos) << value << "\n" << text;
  }
  // One report for the failures, however many attempts failed.
  const auto events = RegistryEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first,
            "registry.reg could not be written (error 112); the changes are kept and written at the next chance");

  // Written, the registry follows other writers again.
  ASSERT_EQ(RunWriter("X", 1), 0);
  EXPECT_EQ(read(u"X0"), ERROR_SUCCESS);
}

TEST_F(RegistryWritersEmulation, LinksInTheMachineFolderAreNotFollowed) {
  struct LinkCase {
    const char* what;
    std::string linkName;  // in the machine folder, to a file outside it
    bool written;          // the value reaches registry.reg
  };
  const LinkCase cases[] = {
      {"the temporary file", "registry.reg." + std::to_string(::getpid()) + ".tmp", true},
      {"the registry itself", "registry.reg", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestMachine machine;
    machine.WriteRegistry("[HKEY_LOCAL_MACHINE\\Software\\OvxTest]\r\n\"Base\"=\"1\"\r\n");
    const fs::path outside = machine.Root().parent_path() / (machine.Root().filename().string() + ".outside");
    const std::string outsideText = kHeader + "[HKEY_LOCAL_MACHINE\\Software\\OvxTest\\Outside]\r\n\"V\"=\"1\"\r\n";
    std::ofstream(outside, std::ios::binary) << outsideText;
    fs::remove(machine.Root() / c.linkName);
    fs::create_symlink(outside, machine.Root() / c.linkName);

    // Only the outside file has this key: it is never read.
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\OvxTest\\Outside", 0, KEY_READ, &key),
              ERROR_FILE_NOT_FOUND);
    // A change through a root is written back at once.
    const DWORD one = 1;
    EXPECT_EQ(RegSetValueExW(HKEY_LOCAL_MACHINE, u"New", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one),
              ERROR_SUCCESS);

    std::ifstream in(outside, std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), outsideText)
        << "nothing is written through a link";
    EXPECT_EQ(fs::is_symlink(machine.Root() / "registry.reg"), !c.written);
    if (c.written) {
      EXPECT_NE(machine.ReadRegistry().find("\"New\"=dword:00000001"), std::string::npos);
      EXPECT_FALSE(fs::exists(fs::symlink_status(machine.Root() / c.linkName)));
    } else {
      const auto events = RegistryEvents(machine);
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].first,
                "registry.reg could not be written (it is a link, which is not followed); the changes are kept and "
                "written at the next chance");
    }
    fs::remove(outside);
  }
}

}  // namespace
