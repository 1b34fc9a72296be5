// The driver stand-in as the module meets it through the device: what it accepts, what it
// refuses, what it keeps, and what it writes into the machine folder.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "driver/driver_contract.h"
#include "driver_backend.h"
#include "platform/device.h"
#include "platform/common/iso_time.h"
#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/handles.h"
#include "platform/posix/child_process.h"
#include "platform/posix/device_server.h"
#include "platform/posix/machine.h"
#include "platform/text.h"
#include "send_request.h"
#include "test_machine.h"

namespace {

using namespace ovxdriver;
using ovx::standin::ParseCommand;
using ovx::standin::ParseRefusal;
using ovx::standin::Refusal;
using ovx::testing::DriverBackend;
using ovx::testing::DriverKind;
using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

using ovx::testing::Send;

// `count` records whose entries take more than the index holds inline: they get a file of their
// own. Each name ends in its number.
std::vector<FileRecord> LargeFileSet(std::size_t count = 60, const std::string& stem = "f") {
  std::vector<FileRecord> records;
  for (std::size_t i = 0; i < count; ++i) {
    records.push_back({16, u"\\Device\\HarddiskVolume2\\" + platform::FromUtf8(stem) + WString(60, u'x') +
                               platform::FromUtf8(std::to_string(i))});
  }
  return records;
}

// Sends records as the module packs them: requests of at most 4096 bytes, then the commit.
std::uint32_t SendInBatches(std::uint32_t harden, std::uint32_t commit, const std::vector<FileRecord>& records) {
  std::vector<FileRecord> batch;
  for (const FileRecord& record : records) {
    batch.push_back(record);
    if (BuildFileRequest(batch).size() > 4096) {
      batch.pop_back();
      if (const std::uint32_t answer = Send(harden, BuildFileRequest(batch)); answer != 0) return answer;
      batch = {record};
    }
  }
  if (!batch.empty()) {
    if (const std::uint32_t answer = Send(harden, BuildFileRequest(batch)); answer != 0) return answer;
  }
  return Send(commit);
}

// A serving driver removes what no index names after a commit's answer: its folder is looked at
// once that is done. The device answers one request at a time, and its answer to a frame that
// every device refuses by itself (nothing is recorded) comes after the work of the one before.
void LetTheDriverTidyUp() {
  const auto machine = platform::posix::CurrentMachine();
  if (!machine) return;
  const fs::path socket = machine->DeviceSocket(kDeviceShortName);
  if (fs::exists(socket)) {
    EXPECT_TRUE(platform::posix::DeviceAnswers(socket, std::chrono::seconds(10)));
  }
}

// Files in one of the driver's folders.
std::size_t FilesIn(const fs::path& folder) {
  LetTheDriverTidyUp();
  std::size_t files = 0;
  if (!fs::exists(folder)) return 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++files;
  return files;
}

// Versions of the index under index/ that hold an index: the next version, made ready after each
// answer, is empty until a commit writes it.
std::size_t WrittenIndexVersions(const fs::path& driverFolder) {
  LetTheDriverTidyUp();
  std::size_t versions = 0;
  if (!fs::exists(driverFolder / "index")) return 0;
  for (const auto& entry : fs::directory_iterator(driverFolder / "index")) {
    if (!entry.is_regular_file() || entry.file_size() != 0) ++versions;
  }
  return versions;
}

// The next version of the index made ready: at most one empty file under index/.
std::size_t PreparedIndexVersions(const fs::path& driverFolder) {
  return FilesIn(driverFolder / "index") - WrittenIndexVersions(driverFolder);
}

TEST(DriverStandInSettings, CommandsAndRefusalsFromText) {
  EXPECT_EQ(ParseCommand("HARDEN_FILES"), HARDEN_FILES);
  EXPECT_EQ(ParseCommand("OVXDriverAccess::ACTIVATE"), ACTIVATE);
  EXPECT_EQ(ParseCommand("0xA5002487"), COMMIT_REGISTRY_LIST);
  EXPECT_EQ(ParseCommand("12"), 12u);
  EXPECT_EQ(ParseCommand("harden_files"), std::nullopt);
  EXPECT_EQ(ParseCommand(""), std::nullopt);
  EXPECT_EQ(ParseCommand("0x"), std::nullopt);

  Refusal once = ParseRefusal("HARDEN_FILES=5", false);
  EXPECT_EQ(once.code, HARDEN_FILES);
  EXPECT_EQ(once.error, 5u);
  EXPECT_EQ(once.times, 1u);
  EXPECT_EQ(once.skip, 0u);
  Refusal always = ParseRefusal("ACTIVATE=0x224@2", true);
  EXPECT_EQ(always.error, 548u);
  EXPECT_EQ(always.times, 0u);
  EXPECT_EQ(always.skip, 2u);
  for (const char* bad : {"HARDEN_FILES", "NOPE=5", "HARDEN_FILES=0", "HARDEN_FILES=x", "HARDEN_FILES=5@", "=5"}) {
    EXPECT_THROW(ParseRefusal(bad, false), std::invalid_argument) << bad;
  }
}

class DriverStandIn : public ::testing::TestWithParam<DriverKind> {
 protected:
  void Load(std::vector<Refusal> refusals = {}) {
    driver = std::make_unique<DriverBackend>(GetParam(), machine.Root(), std::move(refusals));
  }

  ovx::testing::TestMachine machine;
  std::unique_ptr<DriverBackend> driver;
};

TEST_P(DriverStandIn, AbsentUntilStarted) {
  EXPECT_EQ(Send(COMMIT_FILES_LIST), platform::ERROR_FILE_NOT_FOUND);
  Load();
  EXPECT_EQ(Send(COMMIT_FILES_LIST), 0u);
  driver->Stop();
  EXPECT_EQ(Send(COMMIT_FILES_LIST), platform::ERROR_FILE_NOT_FOUND);
}

TEST_P(DriverStandIn, AnswersEveryCommandOfTheSetAndRefusesOthers) {
  Load();
  const std::size_t sent = ovx::testing::ExpectTheAnswerToEveryCommand();

  auto journal = driver->Journal();
  ASSERT_EQ(journal.size(), sent);
  EXPECT_EQ(journal[kCommands.size()].command, "INFO");
  EXPECT_EQ(journal[kCommands.size()].length, 100u);
  EXPECT_EQ(journal[kCommands.size() + 1].command, "");
  EXPECT_EQ(journal[kCommands.size() + 1].code, 0xA500244Fu);
  EXPECT_EQ(journal[kCommands.size() + 1].answer, 1u);
}

TEST_P(DriverStandIn, GathersBatchesAndReplacesTheSetOnCommit) {
  Load();
  nlohmann::json last;
  ovx::testing::ExpectBatchesGatheredAndReplacedOnCommit([&] { return driver->Committed(); }, &last);
}

TEST_P(DriverStandIn, AMalformedBatchKeepsNothing) {
  Load();
  ASSERT_EQ(Send(HARDEN_FILES, BuildFileRequest({{16, u"good"}})), 0u);
  Bytes bad = BuildFileRequest({{16, u"bad1"}, {16, u"bad2"}});
  bad[bad.size() - 1] = 1;  // no terminator
  EXPECT_EQ(Send(HARDEN_FILES, bad), platform::ERROR_INVALID_PARAMETER);
  // A file request is no registry request.
  EXPECT_EQ(Send(HARDEN_REGISTRY, BuildFileRequest({{16, u"x"}})), platform::ERROR_INVALID_PARAMETER);
  Bytes oversized = BuildFileRequest({{16, WString(2039, u'a')}, {16, u"b"}});
  EXPECT_EQ(Send(HARDEN_FILES, oversized), platform::ERROR_INVALID_PARAMETER);
  ASSERT_EQ(Send(COMMIT_FILES_LIST), 0u);
  ASSERT_EQ(Send(COMMIT_REGISTRY_LIST), 0u);

  nlohmann::json committed = driver->Committed();
  ASSERT_EQ(committed["files"]["entries"].size(), 1u);
  EXPECT_EQ(committed["files"]["entries"][0]["fileName"], "good");
  EXPECT_TRUE(committed["registry"]["entries"].empty());
  auto journal = driver->Journal();
  ASSERT_EQ(journal.size(), 6u);
  EXPECT_EQ(journal[1].answer, 87u);
  EXPECT_NE(journal[1].reason.find("terminator"), std::string::npos) << journal[1].reason;
  EXPECT_EQ(journal[1].bytes, bad);
  EXPECT_NE(journal[3].reason.find("4096"), std::string::npos) << journal[3].reason;
}

TEST_P(DriverStandIn, RefusesAsToldOnceAfterSkippingOrAlways) {
  Load({{HARDEN_FILES, 5, 1, 1}, {COMMIT_FILES_LIST, 158, 0, 0}});
  Bytes batch = BuildFileRequest({{16, u"a"}});
  EXPECT_EQ(Send(HARDEN_FILES, batch), 0u);  // skipped
  EXPECT_EQ(Send(HARDEN_FILES, batch), 5u);  // refused once
  EXPECT_EQ(Send(HARDEN_FILES, batch), 0u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Send(COMMIT_FILES_LIST), 158u);
  EXPECT_EQ(Send(COMMIT_DIRECTORY_LIST), 0u);
  // A refused commit changes nothing.
  EXPECT_TRUE(driver->Committed()["files"]["entries"].empty());
  auto journal = driver->Journal();
  ASSERT_EQ(journal.size(), 7u);
  EXPECT_EQ(journal[1].answer, 5u);
  EXPECT_EQ(journal[1].reason, "refused by setting");
}

TEST_P(DriverStandIn, JournalShowsEachRequestInFull) {
  Load();
  Bytes batch = BuildFileRequest({{16, u"\\Device\\HarddiskVolume2\\a.txt"}});
  ASSERT_EQ(Send(HARDEN_FILES, batch), 0u);
  std::ifstream in(machine.Root() / "driver" / "journal.jsonl");
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  nlohmann::json entry = nlohmann::json::parse(line);
  EXPECT_EQ(entry["command"], "HARDEN_FILES");
  EXPECT_EQ(entry["code"], 0xA5002467u);
  EXPECT_EQ(entry["codeHex"], "0xA5002467");
  EXPECT_EQ(entry["length"], 76);
  EXPECT_EQ(entry["bytes"].get<std::string>().substr(0, 24), "4c0000004400000010000000");
  EXPECT_EQ(entry["answer"], 0);
  EXPECT_TRUE(entry["time"].is_string());
  EXPECT_FALSE(entry.contains("reason"));
  EXPECT_FALSE(std::getline(in, line));
}

// Readers parse the journal with the JSON library: each line is exactly the library's text of
// what it holds, whatever the request (cut, refused with a reason, of no known command, empty).
TEST_P(DriverStandIn, JournalLinesAreTheLibrarysTextOfThemselves) {
  Load({{ACTIVATE, 1234567890, 1, 0}});
  Bytes every(256);
  for (std::size_t i = 0; i < every.size(); ++i) every[i] = static_cast<std::uint8_t>(i);
  Bytes bad = BuildFileRequest({{16, u"x"}});
  bad.back() = 1;
  const struct {
    std::uint32_t code;
    Bytes input;
  } requests[] = {
      {HARDEN_FILES, BuildFileRequest({{0xFFFFFFFF, WString(2039, u'\x7f')}})},
      {INFO, every},
      {INFO, {0xde, 0xad, 0xbe, 0xef, 0x00, 0x9a, 0xff}},
      {INFO, Bytes(kMaxRequestLength + 1, 0xAB)},
      {HARDEN_FILES, bad},
      {ACTIVATE, {}},
      {0xFFFFFFFF, {}},
      {0, {0}},
      {COMMIT_FILES_LIST, {}},
  };
  for (const auto& r : requests) Send(r.code, r.input);
  std::ifstream in(machine.Root() / "driver" / "journal.jsonl", std::ios::binary);
  std::size_t lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    const nlohmann::json entry = nlohmann::json::parse(line);
    EXPECT_EQ(line, entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    if (lines < std::size(requests)) {
      EXPECT_EQ(entry["code"], requests[lines].code) << line;
      EXPECT_EQ(entry["codeHex"].get<std::string>().size(), 10u) << line;
      std::string hex;
      const Bytes& input = requests[lines].input;
      for (std::size_t i = 0; i < std::min(input.size(), ovx::standin::kJournalQuoteLimit); ++i) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", input[i]);
        hex += pair;
      }
      EXPECT_EQ(entry["bytes"], hex) << line;
    }
  }
  EXPECT_EQ(lines, std::size(requests));
}

TEST_P(DriverStandIn, OnlyOneDriverServesTheDevice) {
  Load();
  ASSERT_EQ(Send(HARDEN_FILES, BuildFileRequest({{16, u"kept"}})), 0u);
  ASSERT_EQ(Send(COMMIT_FILES_LIST), 0u);
  ovx::standin::DriverStandIn second({machine.Root(), {}});
  EXPECT_THROW(second.Start(), std::runtime_error);
  // The running driver's statement stays as it was.
  EXPECT_EQ(driver->Committed()["files"]["entries"].size(), 1u);
  EXPECT_EQ(Send(COMMIT_DIRECTORY_LIST), 0u);
}

// What a peer sends must not make the journal huge: one line quotes at most the largest list
// request, and a stream of refused requests is journaled in part and counted.
TEST_P(DriverStandIn, TheJournalQuotesLittleAndCountsWhatItLeavesOut) {
  Load();
  EXPECT_EQ(Send(INFO, Bytes(1 << 20, 0x0A)), 0u);
  const int refused = static_cast<int>(ovx::standin::kJournalRefusalBurst) + 50;
  for (int i = 0; i < refused; ++i) ASSERT_EQ(Send(HARDEN_FILES, Bytes{1, 2, 3}), platform::ERROR_INVALID_PARAMETER);
  ASSERT_EQ(Send(COMMIT_FILES_LIST), 0u);

  std::ifstream in(machine.Root() / "driver" / "journal.jsonl");
  std::vector<nlohmann::json> lines;
  for (std::string line; std::getline(in, line);) {
    EXPECT_LE(line.size(), 2 * ovx::standin::kJournalQuoteLimit + 300);
    lines.push_back(nlohmann::json::parse(line));
  }
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0]["length"], 1 << 20);
  std::string quoted;
  for (std::size_t i = 0; i < ovx::standin::kJournalQuoteLimit; ++i) quoted += "0a";
  EXPECT_EQ(lines[0]["bytes"], quoted);
  EXPECT_EQ(lines[0]["bytesCut"], true);
  // What was left out is counted in notes, each written before the next line that is.
  int journaled = 0;
  int left = 0;
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    if (lines[i].contains("suppressedRefusals")) {
      left += lines[i]["suppressedRefusals"].get<int>();
    } else {
      EXPECT_EQ(lines[i]["answer"], 87) << i;
      ++journaled;
    }
  }
  EXPECT_GT(left, 0);
  EXPECT_GE(journaled, static_cast<int>(ovx::standin::kJournalRefusalBurst));
  EXPECT_EQ(journaled + left, refused);
  EXPECT_EQ(lines.back()["command"], "COMMIT_FILES_LIST");
  EXPECT_EQ(driver->Journal().size(), static_cast<std::size_t>(journaled) + 2);
}

// A commit writes only its own list: with a large set committed in one list, a commit of
// another leaves that set's file untouched. The index names whole files and nothing is left over;
// a list that shrinks into the index leaves no file behind.
TEST_P(DriverStandIn, ACommitWritesOnlyItsOwnList) {
  Load();
  std::vector<RegistryRecord> keys;
  for (int i = 0; i < 120; ++i) keys.push_back({u"\\Registry\\Machine\\SOFTWARE\\K" + platform::FromUtf8(std::to_string(i)), u"", u"", u""});
  for (std::size_t at = 0; at < keys.size(); at += 40) {
    ASSERT_EQ(Send(HARDEN_REGISTRY, BuildRegistryRequest({keys.begin() + static_cast<std::ptrdiff_t>(at),
                                                          keys.begin() + static_cast<std::ptrdiff_t>(at + 40)})),
              0u);
  }
  ASSERT_EQ(Send(COMMIT_REGISTRY_LIST), 0u);
  const fs::path folder = machine.Root() / "driver";
  auto index = [&] { return nlohmann::json::parse(std::ifstream(folder / "committed.json")); };
  const std::string registryFile = index()["registry"]["entriesFile"];
  const auto registryWritten = fs::last_write_time(folder / registryFile);
  ASSERT_EQ(SendInBatches(HARDEN_FILES, COMMIT_FILES_LIST, LargeFileSet(60, "first")), 0u);
  const std::string filesBefore = index()["files"]["entriesFile"];

  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(SendInBatches(HARDEN_FILES, COMMIT_FILES_LIST, LargeFileSet(60, "r" + std::to_string(round))), 0u);
  }
  const nlohmann::json after = index();
  EXPECT_EQ(after["registry"]["entriesFile"], registryFile);
  EXPECT_EQ(fs::last_write_time(folder / registryFile), registryWritten);
  EXPECT_EQ(after["registry"]["count"], 120);
  EXPECT_NE(after["files"]["entriesFile"], filesBefore);
  EXPECT_EQ(after["files"]["count"], 60);
  // One entries file per large list: each commit removed the file it replaced. The empty
  // directory list is in the index.
  EXPECT_EQ(FilesIn(folder / "committed"), 2u);
  EXPECT_EQ(after["directories"]["entries"], nlohmann::json::array());
  const nlohmann::json committed = driver->Committed();
  EXPECT_EQ(committed["registry"]["entries"].size(), 120u);
  ASSERT_EQ(committed["files"]["entries"].size(), 60u);
  EXPECT_EQ(committed["files"]["entries"][59]["fileName"], platform::ToUtf8(LargeFileSet(60, "r2")[59].fileName));

  // A small set goes into the index, and the file of the large one before it goes.
  ASSERT_EQ(Send(HARDEN_FILES, BuildFileRequest({{16, u"small"}})), 0u);
  ASSERT_EQ(Send(COMMIT_FILES_LIST), 0u);
  EXPECT_EQ(index()["files"]["entries"], nlohmann::json::parse(R"([{"fileName": "small", "flags": 16}])"));
  EXPECT_FALSE(index()["files"].contains("entriesFile"));
  EXPECT_EQ(FilesIn(folder / "committed"), 1u);
  EXPECT_EQ(fs::last_write_time(folder / registryFile), registryWritten);
}

// The entries hold each entry as the JSON library dumps it, one a line, whatever the names hold:
// quotes, backslashes, control characters, text beyond ASCII, a lone surrogate; in a file of
// their own (the registry list, made large) as in the index (the small files list).
TEST_P(DriverStandIn, EntriesFilesHoldTheLibrarysTextOfEachEntry) {
  Load();
  const std::vector<WString> names = {
      u"\\Registry\\Machine\\SOFTWARE\\Plain", u"quote\"d", u"tab\tand\nline\r\b\f\x01\x1f\x7f",
      u"caf\u00e9 \u65e5\u672c", u"pair \U0001F600", WString(u"lone ") + char16_t(0xD800) + u" end", u"~ !#$%&'()*+,-./"};
  std::vector<FileRecord> files;
  std::vector<RegistryRecord> keys;
  for (std::size_t i = 0; i < names.size(); ++i) {
    files.push_back({static_cast<std::uint32_t>(i * 1000003), names[i]});
    keys.push_back({names[i], u"", names[(i + 1) % names.size()], u""});
  }
  keys.push_back({u"K", u"r1", u"", u"r2"});
  for (int i = 0; keys.size() < 60; ++i) {
    keys.push_back({u"\\Registry\\Machine\\SOFTWARE\\Padding" + platform::FromUtf8(std::to_string(i)), u"", u"", u""});
  }
  ASSERT_EQ(Send(HARDEN_FILES, BuildFileRequest(files)), 0u);
  ASSERT_EQ(Send(COMMIT_FILES_LIST), 0u);
  ASSERT_EQ(Send(HARDEN_REGISTRY, BuildRegistryRequest({keys.begin(), keys.begin() + 30})), 0u);
  ASSERT_EQ(Send(HARDEN_REGISTRY, BuildRegistryRequest({keys.begin() + 30, keys.end()})), 0u);
  ASSERT_EQ(Send(COMMIT_REGISTRY_LIST), 0u);

  using json = nlohmann::json;
  auto expected = [](const json& entries) {
    std::string text = "[";
    for (std::size_t i = 0; i < entries.size(); ++i) {
      text += i == 0 ? "\n  " : ",\n  ";
      text += entries[i].dump(-1, ' ', false, json::error_handler_t::replace);
    }
    return text + "\n]\n";
  };
  json fileEntries = json::array();
  for (const auto& record : files) {
    fileEntries.push_back({{"flags", record.flags}, {"fileName", platform::ToUtf8(record.fileName)}});
  }
  json keyEntries = json::array();
  for (const auto& record : keys) {
    keyEntries.push_back({{"keyName", platform::ToUtf8(record.keyName)}, {"valueName", platform::ToUtf8(record.valueName)},
                          {"reserved1", platform::ToUtf8(record.reserved1)}, {"reserved2", platform::ToUtf8(record.reserved2)}});
  }
  const fs::path folder = machine.Root() / "driver";
  std::ifstream indexFile(folder / "committed.json", std::ios::binary);
  const std::string indexText(std::istreambuf_iterator<char>(indexFile), {});
  const json index = json::parse(indexText);
  std::ifstream in(folder / index["registry"]["entriesFile"].get<std::string>(), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), expected(keyEntries));
  // In the index, the same text but for the file's last line break.
  std::string inlineFiles = expected(fileEntries);
  inlineFiles.pop_back();
  EXPECT_NE(indexText.find("\"entries\": " + inlineFiles + "}"), std::string::npos) << indexText;
  EXPECT_NE(indexText.find("\"directories\": {\"committedAt\": null, \"count\": 0, \"entries\": []}"), std::string::npos)
      << indexText;
}

// Every ASCII character, alone and among others, as the library escapes it.
TEST_P(DriverStandIn, EntriesFilesEscapeEveryAsciiCharacterAsTheLibraryDoes) {
  Load();
  std::vector<FileRecord> files;
  WString all;
  for (char16_t c = 1; c < 0x80; ++c) {
    files.push_back({c, WString(1, c)});
    all += c;
  }
  files.push_back({0, all});
  ASSERT_EQ(Send(HARDEN_FILES, BuildFileRequest(files)), 0u);
  ASSERT_EQ(Send(COMMIT_FILES_LIST), 0u);

  using json = nlohmann::json;
  std::string expected = "[";
  for (std::size_t i = 0; i < files.size(); ++i) {
    expected += i == 0 ? "\n  " : ",\n  ";
    expected += json{{"fileName", platform::ToUtf8(files[i].fileName)}, {"flags", files[i].flags}}.dump(
        -1, ' ', false, json::error_handler_t::replace);
  }
  expected += "\n]\n";
  const fs::path folder = machine.Root() / "driver";
  const json index = json::parse(std::ifstream(folder / "committed.json"));
  std::ifstream in(folder / index["files"]["entriesFile"].get<std::string>(), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), expected);
}

// A list committed again with the same entries keeps its file and only moves its commit time;
// the index is read through committed.json, and its old versions and old files go.
TEST_P(DriverStandIn, TheSameEntriesCommittedAgainKeepTheirFile) {
  Load();
  const fs::path folder = machine.Root() / "driver";
  auto index = [&] { return nlohmann::json::parse(std::ifstream(folder / "committed.json")); };
  const std::vector<FileRecord> large = LargeFileSet();
  ASSERT_EQ(SendInBatches(HARDEN_DIRECTORY, COMMIT_DIRECTORY_LIST, large), 0u);
  const nlohmann::json first = index();
  ASSERT_TRUE(first["directories"]["entriesFile"].is_string());
  for (int round = 0; round < 4; ++round) ASSERT_EQ(SendInBatches(HARDEN_DIRECTORY, COMMIT_DIRECTORY_LIST, large), 0u);
  const nlohmann::json same = index();
  EXPECT_EQ(same["directories"]["entriesFile"], first["directories"]["entriesFile"]);
  EXPECT_GE(same["directories"]["committedAt"].get<std::string>(), first["directories"]["committedAt"].get<std::string>());
  std::vector<FileRecord> other = large;
  other.back().flags = 17;  // other flags: other entries
  ASSERT_EQ(SendInBatches(HARDEN_DIRECTORY, COMMIT_DIRECTORY_LIST, other), 0u);
  EXPECT_NE(index()["directories"]["entriesFile"], first["directories"]["entriesFile"]);
  EXPECT_EQ(FilesIn(folder / "committed"), 1u);
  ASSERT_EQ(Send(COMMIT_DIRECTORY_LIST), 0u);  // nothing gathered: an empty list replaces it
  const nlohmann::json committed = driver->Committed();
  EXPECT_TRUE(committed["directories"]["entries"].empty());
  EXPECT_EQ(index()["directories"]["count"], 0);

  // Every list is in the index now: no entries file, and no written version of the index, is left.
  EXPECT_EQ(WrittenIndexVersions(folder), 0u);
  EXPECT_LE(PreparedIndexVersions(folder), 1u);
  EXPECT_EQ(FilesIn(folder / "committed"), 0u);
}

// A small set is held in the index itself and a large one in a file of its own; both stay
// readable once the driver has stopped, and the next driver starts from empty lists.
TEST_P(DriverStandIn, SmallSetsAreHeldInTheIndexAndLargeOnesInAFileOfTheirOwn) {
  Load();
  const fs::path folder = machine.Root() / "driver";
  ASSERT_EQ(Send(HARDEN_FILES, BuildFileRequest({{16, u"\\Device\\HarddiskVolume2\\small.txt"}})), 0u);
  ASSERT_EQ(Send(COMMIT_FILES_LIST), 0u);
  const std::vector<FileRecord> large = LargeFileSet();
  ASSERT_EQ(SendInBatches(HARDEN_DIRECTORY, COMMIT_DIRECTORY_LIST, large), 0u);
  driver->Stop();

  const nlohmann::json index = nlohmann::json::parse(std::ifstream(folder / "committed.json"));
  EXPECT_FALSE(index["files"].contains("entriesFile"));
  EXPECT_EQ(index["files"]["count"], 1);
  EXPECT_FALSE(index["directories"].contains("entries"));
  EXPECT_EQ(index["directories"]["count"], large.size());
  auto state = ovx::standin::ReadCommitted(folder);
  ASSERT_TRUE(state.error.empty()) << state.error;
  ASSERT_EQ(state.lists["files"]["entries"].size(), 1u);
  EXPECT_EQ(state.lists["files"]["entries"][0]["fileName"], "\\Device\\HarddiskVolume2\\small.txt");
  ASSERT_EQ(state.lists["directories"]["entries"].size(), large.size());
  for (std::size_t i = 0; i < large.size(); ++i) {
    EXPECT_EQ(state.lists["directories"]["entries"][i]["fileName"], platform::ToUtf8(large[i].fileName)) << i;
  }
  EXPECT_TRUE(state.lists["registry"]["entries"].empty());

  driver.reset();
  fs::remove(machine.Root() / "ovx-driver.out");  // the next program's line, not this one's, says it serves
  Load();
  state = ovx::standin::ReadCommitted(folder);
  ASSERT_TRUE(state.error.empty()) << state.error;
  for (const char* list : ovx::standin::kCommittedLists) EXPECT_TRUE(state.lists[list]["entries"].empty()) << list;
  EXPECT_EQ(FilesIn(folder / "committed"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Driver, DriverStandIn, ::testing::Values(DriverKind::InProcess, DriverKind::Process),
                         [](const auto& tested) { return ovx::testing::DriverKindName(tested.param); });

TEST(DriverStandInJournal, RotatesAtItsLimitKeepingTwoOlderFiles) {
  ovx::testing::TestMachine machine;
  ovx::standin::DriverSettings settings{machine.Root(), {}};
  settings.journalLimit = 2000;
  ovx::standin::DriverStandIn driver(settings);
  driver.Start();
  for (int i = 0; i < 40; ++i) ASSERT_EQ(Send(HARDEN_FILES, BuildFileRequest({{16, u"file" + platform::FromUtf8(std::to_string(i))}})), 0u);
  driver.Stop();

  std::vector<std::string> names;
  for (const char* file : {"journal.2.jsonl", "journal.1.jsonl", "journal.jsonl"}) {
    const fs::path path = machine.Root() / "driver" / file;
    ASSERT_TRUE(fs::exists(path)) << file;
    EXPECT_LT(fs::file_size(path), settings.journalLimit + 1000) << file;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
      const Bytes bytes = [&] {
        Bytes decoded;
        const std::string hex = nlohmann::json::parse(line)["bytes"].get<std::string>();
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
          decoded.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
        }
        return decoded;
      }();
      names.push_back(platform::ToUtf8(ParseFileRequest(bytes.data(), bytes.size()).files.at(0).fileName));
    }
  }
  EXPECT_FALSE(fs::exists(machine.Root() / "driver" / "journal.3.jsonl"));
  // The newest lines, in order, with none lost between the files.
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.back(), "file39");
  for (std::size_t i = 1; i < names.size(); ++i) {
    EXPECT_EQ(std::stoi(names[i].substr(4)), std::stoi(names[i - 1].substr(4)) + 1) << i;
  }
}

// Every file under driver/ that no index names, every temporary and every version of the index
// left under index/, is a commit that was not taken back.
std::vector<std::string> LeftOverFiles(const fs::path& folder) {
  LetTheDriverTidyUp();
  const nlohmann::json index = nlohmann::json::parse(std::ifstream(folder / "committed.json"));
  std::vector<std::string> left;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = fs::relative(entry.path(), folder).generic_string();
    if (name.ends_with(".new")) left.push_back(name);
    // A version of the index is put in place at once, and the one it replaced removed; the next
    // version, made ready after the answer, is empty until a commit writes it.
    if (name.starts_with("index/") && !(entry.is_regular_file() && entry.file_size() == 0)) left.push_back(name);
    if (!name.starts_with("committed/")) continue;
    const bool named = std::any_of(std::begin(ovx::standin::kCommittedLists), std::end(ovx::standin::kCommittedLists),
                                   [&](const char* list) { return index[list].value("entriesFile", "") == name; });
    if (!named) left.push_back(name);
  }
  return left;
}

// A commit the driver cannot write down is answered with the failure. The lists stay as last
// committed, whole and readable, nothing half-written is left, and the failed commit's batches
// do not reach the next one.
TEST(DriverStandInFullDisk, ACommitThatCannotBeWrittenDownIsRefusedAndChangesNothing) {
  struct Case {
    const char16_t* failing;  // the file whose write fails
    std::size_t kept;         // entries committed before
    std::size_t lost;         // entries of the commit that fails
  };
  // One entry stays in the index; sixty take a file of their own.
  const Case cases[] = {{u"entries", 1, 60}, {u"index", 1, 1}, {u"index", 60, 60}, {u"index", 60, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::ToUtf8(c.failing) + " " + std::to_string(c.kept) + " " + std::to_string(c.lost));
    ovx::testing::TestMachine machine;
    ovx::standin::DriverStandIn driver({machine.Root(), {}});
    driver.Start();
    const std::vector<FileRecord> kept = LargeFileSet(c.kept, "kept");
    ASSERT_EQ(SendInBatches(HARDEN_FILES, COMMIT_FILES_LIST, kept), 0u);
    {
      platform::faults::ScopedFault full({"DriverStandIn.WriteFile", platform::ERROR_DISK_FULL, c.failing});
      EXPECT_EQ(SendInBatches(HARDEN_FILES, COMMIT_FILES_LIST, LargeFileSet(c.lost, "lost")), platform::ERROR_DISK_FULL);
    }
    const fs::path folder = machine.Root() / "driver";
    const auto state = ovx::standin::ReadCommitted(folder);
    ASSERT_TRUE(state.error.empty()) << state.error;
    ASSERT_EQ(state.lists["files"]["entries"].size(), c.kept);
    EXPECT_EQ(state.lists["files"]["entries"][0]["fileName"], platform::ToUtf8(kept[0].fileName));
    ASSERT_EQ(driver.CommittedFiles().size(), c.kept);
    EXPECT_EQ(driver.CommittedFiles()[0].fileName, kept[0].fileName);
    EXPECT_TRUE(LeftOverFiles(folder).empty()) << LeftOverFiles(folder).front();

    ASSERT_EQ(Send(HARDEN_FILES, BuildFileRequest({{16, u"next"}})), 0u);
    ASSERT_EQ(Send(COMMIT_FILES_LIST), 0u);
    ASSERT_EQ(driver.CommittedFiles().size(), 1u);
    EXPECT_EQ(driver.CommittedFiles()[0].fileName, u"next");
    EXPECT_TRUE(LeftOverFiles(folder).empty()) << LeftOverFiles(folder).front();
  }
}

// On a full disk (here the process's file size limit, which needs no root): the commit that
// does not fit is answered ERROR_DISK_FULL and the previous lists stay readable; the journal
// lines that do not fit are left out whole, never torn, and the driver goes on serving.
TEST(DriverStandInProgram, OnAFullDiskCommitsFailAndTheJournalHoldsWholeLines) {
  ovx::testing::TestMachine machine;
  constexpr rlim_t kLimit = 64 * 1024;
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit limited = saved;
  limited.rlim_cur = kLimit;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  std::unique_ptr<platform::posix::ChildProcess> driver;
  try {
    driver = std::make_unique<platform::posix::ChildProcess>(ovx::testing::BinDir() / "ovx-driver",
                                                          std::vector<std::string>{"--machine", machine.Root().string()},
                                                          machine.Root() / "ovx-driver.out");
  } catch (...) {
    ::setrlimit(RLIMIT_FSIZE, &saved);
    throw;
  }
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  ASSERT_TRUE(platform::posix::WaitUntil([&] { return driver->Output().find("serving") != std::string::npos; },
                                      std::chrono::seconds(10)))
      << driver->Output();

  ASSERT_EQ(Send(HARDEN_FILES, BuildFileRequest({{16, u"kept"}})), 0u);
  ASSERT_EQ(Send(COMMIT_FILES_LIST), 0u);
  // About 100 KB of entries, and 300 KB of journal lines quoting their batches.
  const WString name = u"\\Device\\HarddiskVolume2\\" + WString(70, u'x');
  for (int batch = 0; batch < 36; ++batch) {
    std::vector<FileRecord> records;
    for (int i = 0; i < 19; ++i) records.push_back({16, name + platform::FromUtf8(std::to_string(batch * 100 + i))});
    ASSERT_EQ(Send(HARDEN_FILES, BuildFileRequest(records)), 0u) << batch;
  }
  EXPECT_EQ(Send(COMMIT_FILES_LIST), platform::ERROR_DISK_FULL);

  const fs::path folder = machine.Root() / "driver";
  auto state = ovx::standin::ReadCommitted(folder);
  ASSERT_TRUE(state.error.empty()) << state.error;
  ASSERT_EQ(state.lists["files"]["entries"].size(), 1u);
  EXPECT_EQ(state.lists["files"]["entries"][0]["fileName"], "kept");
  EXPECT_TRUE(LeftOverFiles(folder).empty()) << LeftOverFiles(folder).front();

  std::ifstream in(folder / "journal.jsonl", std::ios::binary);
  const std::string journal(std::istreambuf_iterator<char>(in), {});
  EXPECT_LE(journal.size(), kLimit);
  ASSERT_FALSE(journal.empty());
  EXPECT_EQ(journal.back(), '\n');
  std::istringstream lines(journal);
  std::size_t whole = 0;
  for (std::string line; std::getline(lines, line); ++whole) {
    EXPECT_TRUE(nlohmann::json::accept(line)) << "line " << whole << ": " << line.substr(0, 80) << "...";
  }
  EXPECT_GE(whole, 3u);

  // Room enough for a small list: it is committed.
  ASSERT_EQ(Send(HARDEN_FILES, BuildFileRequest({{16, u"small"}})), 0u);
  ASSERT_EQ(Send(COMMIT_FILES_LIST), 0u);
  state = ovx::standin::ReadCommitted(folder);
  ASSERT_TRUE(state.error.empty()) << state.error;
  ASSERT_EQ(state.lists["files"]["entries"].size(), 1u);
  EXPECT_EQ(state.lists["files"]["entries"][0]["fileName"], "small");
  EXPECT_EQ(driver->Stop(), 0) << driver->Output();
}

TEST(DriverStandInProgram, RefusesBadSettingsAndAMissingMachine) {
  ovx::testing::TestMachine machine;
  for (std::vector<std::string> arguments :
       {std::vector<std::string>{"--refuse", "NOPE=5"},
        std::vector<std::string>{"--machine", (machine.Root() / "none").string()}}) {
    const auto [status, output] = platform::posix::RunProgram(ovx::testing::BinDir() / "ovx-driver", arguments);
    EXPECT_NE(status, 0) << output;
    EXPECT_EQ(output.find("serving"), std::string::npos) << output;
  }
}

// The one reader of the committed lists, against what a driver killed at any moment, or a
// stranger, can leave in the driver folder.
class CommittedStateReader : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(folder / "committed"); }
  void Write(const std::string& name, const std::string& text) { std::ofstream(folder / name) << text; }
  // An index whose three lists are whole files with `count` entries each.
  void WriteWholeState(std::size_t count = 1) {
    nlohmann::json index = nlohmann::json::object();
    for (const char* list : ovx::standin::kCommittedLists) {
      nlohmann::json entries = nlohmann::json::array();
      for (std::size_t i = 0; i < count; ++i) entries.push_back({{"fileName", "x"}, {"flags", 16}});
      const std::string name = ovx::standin::CommittedEntriesName(list, 7);
      Write(name, entries.dump());
      index[list] = {{"committedAt", nullptr}, {"count", count}, {"entriesFile", name}};
    }
    Write("committed.json", index.dump());
  }
  ovx::testing::TestMachine machine;
  fs::path folder = machine.Root() / "driver";
};

TEST_F(CommittedStateReader, NoIndexIsADriverThatNeverRan) {
  const auto state = ovx::standin::ReadCommitted(folder);
  EXPECT_FALSE(state.Found());
  EXPECT_TRUE(state.error.empty());
}

TEST_F(CommittedStateReader, AnIndexNamingWholeFilesReadsAsTheLists) {
  WriteWholeState(2);
  // What a driver killed half-way through a commit leaves: a file that no index names yet.
  Write("committed/files.8.json", "[\n  {\"fileName\": \"half");
  const auto state = ovx::standin::ReadCommitted(folder);
  ASSERT_TRUE(state.error.empty()) << state.error;
  for (const char* list : ovx::standin::kCommittedLists) {
    EXPECT_EQ(state.lists[list]["entries"].size(), 2u) << list;
    EXPECT_TRUE(state.lists[list]["committedAt"].is_null()) << list;
  }
}

TEST_F(CommittedStateReader, AnIndexThatIsNotTheDriversIsRefused) {
  struct Case {
    const char* name;
    std::string index;
  };
  const Case cases[] = {
      {"not JSON", "{\"files\": "},
      {"not an object", "[]"},
      {"a list missing", R"({"files": {"count": 0, "entriesFile": "committed/files.7.json"}})"},
      {"a name outside the folder",
       R"({"directories": {"count": 1, "entriesFile": "../journal.jsonl"}, "files": {"count": 1, "entriesFile": "committed/files.7.json"}, "registry": {"count": 1, "entriesFile": "committed/registry.7.json"}})"},
      {"another list's file",
       R"({"directories": {"count": 1, "entriesFile": "committed/files.7.json"}, "files": {"count": 1, "entriesFile": "committed/files.7.json"}, "registry": {"count": 1, "entriesFile": "committed/registry.7.json"}})"},
      {"a count the file does not hold",
       R"({"directories": {"count": 5, "entriesFile": "committed/directories.7.json"}, "files": {"count": 1, "entriesFile": "committed/files.7.json"}, "registry": {"count": 1, "entriesFile": "committed/registry.7.json"}})"},
  };
  for (const Case& c : cases) {
    WriteWholeState();
    Write("committed.json", c.index);
    const auto state = ovx::standin::ReadCommitted(folder);
    EXPECT_FALSE(state.error.empty()) << c.name;
    EXPECT_FALSE(state.Found()) << c.name;
  }
  WriteWholeState();
  Write("committed/files.7.json", "{}");
  EXPECT_NE(ovx::standin::ReadCommitted(folder).error.find("not a list"), std::string::npos);
}

// The one writer, read back by the one reader: every text comes back as it went in, whatever
// JSON has to escape in it, held in the index (a few entries) or in a file of their own (many),
// and a commit of the same set again keeps its entries where they are.
TEST_F(CommittedStateReader, WhatTheStoreWritesReadsBackAsWritten) {
  const std::u16string texts[] = {
      u"C:\\Windows\\System32\\drivers\\etc\\hosts",
      u"quote \" and slash / and back\\slash",
      u"controls \b\f\n\r\t \x01\x1f del \x7f",
      u"caf\u00e9 \u20ac \U0001F600",
      u"",
  };
  for (const std::size_t rounds : {1, 40}) {
    SCOPED_TRACE(rounds);
    std::vector<ovxdriver::FileRecord> files;
    std::vector<ovxdriver::RegistryRecord> keys;
    for (std::size_t round = 0; round < rounds; ++round) {
      for (const std::u16string& text : texts) {
        files.push_back({16, text});
        keys.push_back({text, u"", u"value " + text, u"r2"});
      }
    }
    ovx::standin::CommittedStore store(folder);
    std::string reason;
    ASSERT_EQ(store.Reset(reason), 0u) << reason;
    const auto at = std::chrono::system_clock::now();
    ASSERT_EQ(store.Commit("files", files, false, at, reason), 0u) << reason;
    ASSERT_EQ(store.Commit("registry", keys, false, at, reason), 0u) << reason;
    const nlohmann::json written = nlohmann::json::parse(std::ifstream(folder / "committed.json"))["files"];
    ASSERT_EQ(store.Commit("files", files, true, at, reason), 0u) << reason;

    const auto state = ovx::standin::ReadCommitted(folder);
    ASSERT_TRUE(state.error.empty()) << state.error;
    const nlohmann::json again = nlohmann::json::parse(std::ifstream(folder / "committed.json"))["files"];
    EXPECT_EQ(again, written);
    EXPECT_EQ(again.contains("entriesFile"), rounds > 1);
    EXPECT_EQ(state.lists["files"]["committedAt"], platform::IsoTime(at));
    EXPECT_TRUE(state.lists["directories"]["committedAt"].is_null());
    ASSERT_EQ(state.lists["files"]["entries"].size(), files.size());
    ASSERT_EQ(state.lists["registry"]["entries"].size(), keys.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
      const std::string utf8 = platform::ToUtf8(files[i].fileName);
      EXPECT_EQ(state.lists["files"]["entries"][i]["fileName"], utf8) << i;
      EXPECT_EQ(state.lists["files"]["entries"][i]["flags"], 16) << i;
      EXPECT_EQ(state.lists["registry"]["entries"][i]["keyName"], utf8) << i;
      EXPECT_EQ(state.lists["registry"]["entries"][i]["valueName"], "value " + utf8) << i;
      EXPECT_EQ(state.lists["registry"]["entries"][i]["reserved2"], "r2") << i;
    }
  }
}

// committed.json as a link to a version of the index: read through it; a link to a version a
// newer commit removed is not a driver that never ran.
TEST_F(CommittedStateReader, AnIndexReadThroughItsLink) {
  WriteWholeState(2);
  fs::create_directories(folder / "index");
  fs::rename(folder / "committed.json", folder / "index" / "committed.9.json");
  fs::create_symlink("index/committed.9.json", folder / "committed.json");
  auto state = ovx::standin::ReadCommitted(folder);
  ASSERT_TRUE(state.error.empty()) << state.error;
  EXPECT_EQ(state.lists["files"]["entries"].size(), 2u);

  fs::remove(folder / "index" / "committed.9.json");
  state = ovx::standin::ReadCommitted(folder);
  EXPECT_FALSE(state.Found());
  EXPECT_FALSE(state.error.empty());
}

// A restarted driver holds nothing, removes what the killed one left, and never reuses one of
// its names.
TEST_F(CommittedStateReader, ARestartedDriverClearsWhatAKilledOneLeft) {
  WriteWholeState(3);
  Write("committed/files.8.json", "[");
  ovx::standin::DriverStandIn driver({machine.Root(), {}});
  driver.Start();
  auto state = ovx::standin::ReadCommitted(folder);
  ASSERT_TRUE(state.error.empty()) << state.error;
  for (const char* list : ovx::standin::kCommittedLists) EXPECT_TRUE(state.lists[list]["entries"].empty()) << list;
  // Empty lists are held in the index: nothing of the killed driver's is left.
  EXPECT_EQ(FilesIn(folder / "committed"), 0u);

  ASSERT_EQ(SendInBatches(HARDEN_FILES, COMMIT_FILES_LIST, LargeFileSet()), 0u);
  state = ovx::standin::ReadCommitted(folder);
  ASSERT_TRUE(state.error.empty()) << state.error;
  EXPECT_EQ(state.lists["files"]["entries"].size(), LargeFileSet().size());
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(folder / "committed")) {
    ++files;
    EXPECT_GT(ovx::standin::CommittedGeneration(entry.path().filename().string()).value_or(0), 8u) << entry.path();
  }
  EXPECT_EQ(files, 1u);
}

// A driver that finds committed.json as a link to a version of the index (as earlier drivers
// left it) puts its own index in the link's place and removes the version.
TEST_F(CommittedStateReader, ARestartedDriverReplacesAnIndexLinkLeftByAnEarlierOne) {
  WriteWholeState(2);
  fs::create_directories(folder / "index");
  fs::rename(folder / "committed.json", folder / "index" / "committed.9.json");
  fs::create_symlink("index/committed.9.json", folder / "committed.json");
  ovx::standin::DriverStandIn driver({machine.Root(), {}});
  driver.Start();
  const auto state = ovx::standin::ReadCommitted(folder);
  ASSERT_TRUE(state.error.empty()) << state.error;
  for (const char* list : ovx::standin::kCommittedLists) EXPECT_TRUE(state.lists[list]["entries"].empty()) << list;
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder / "committed.json")));
  EXPECT_EQ(WrittenIndexVersions(folder), 0u);
  EXPECT_LE(PreparedIndexVersions(folder), 1u);
  EXPECT_EQ(FilesIn(folder / "committed"), 0u);
}

// A reader beside a writer that commits without pause, its lists going from the index into
// files of their own and back: every read is one whole commit of each list.
TEST_F(CommittedStateReader, AReaderBesideACommittingWriterSeesWholeCommits) {
  ovx::standin::CommittedStore store(folder);
  std::string reason;
  ASSERT_EQ(store.Reset(reason), 0u) << reason;
  // Round r commits r % 3 == 0 ? 60 : 1 entries to each list, every name ending in ".r".
  auto records = [](int round) {
    std::vector<ovxdriver::FileRecord> files;
    const std::size_t count = round % 3 == 0 ? 60 : 1;
    for (std::size_t i = 0; i < count; ++i) {
      files.push_back({16, WString(60, u'x') + platform::FromUtf8(std::to_string(i) + "." + std::to_string(round))});
    }
    return files;
  };
  std::atomic<bool> done = false;
  std::string writeFailure;
  std::thread writer([&] {
    std::string why;
    for (int round = 1; round <= 600 && writeFailure.empty() && !done; ++round) {
      for (const char* list : {"files", "directories"}) {
        if (store.Commit(list, records(round), false, std::chrono::system_clock::now(), why) != 0) writeFailure = why;
      }
    }
    done = true;
  });
  std::size_t reads = 0;
  std::size_t fromFiles = 0;
  std::string readFailure;
  // What is wrong with one read of the lists; empty when it is one whole commit of each.
  auto check = [&](const ovx::standin::CommittedState& state) -> std::string {
    if (!state.error.empty()) return state.error;
    for (const char* list : {"files", "directories"}) {
      const nlohmann::json& entries = state.lists[list]["entries"];
      if (entries.empty()) continue;  // before the first commit
      const std::string first = entries[0]["fileName"];
      const std::string round = first.substr(first.rfind('.') + 1);
      if (entries.size() != records(std::stoi(round)).size()) return std::string(list) + ": a part of round " + round;
      for (const auto& entry : entries) {
        if (!entry["fileName"].get<std::string>().ends_with("." + round)) return std::string(list) + ": rounds mixed";
      }
      if (entries.size() > 1) ++fromFiles;
    }
    return {};
  };
  while (!done && readFailure.empty()) {
    readFailure = check(ovx::standin::ReadCommitted(folder));
    ++reads;
  }
  done = true;
  writer.join();
  EXPECT_TRUE(readFailure.empty()) << readFailure;
  EXPECT_TRUE(writeFailure.empty()) << writeFailure;
  EXPECT_GT(reads, 0u);
  EXPECT_GT(fromFiles, 0u);
}

}  // namespace
