// Committing the target lists: the requests as the driver receives them, byte for byte, and
// the messages, against the driver stand-in inside the test and as its own process.
#include "module/commit_requests.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "commit_test_support.h"
#include "driver/driver_access.h"
#include "driver/driver_contract.h"
#include "driver_backend.h"
#include "platform/device.h"
#include "platform/handles.h"
#include "platform/text.h"
#include "recording_logger.h"
#include "test_machine.h"

namespace {

using namespace ovx::testing;
using ovx::standin::Refusal;

class CommitRequests : public ::testing::TestWithParam<DriverKind> {
 protected:
  void Load(std::vector<Refusal> refusals = {}) {
    driver = std::make_unique<DriverBackend>(GetParam(), machine.Root(), std::move(refusals));
  }
  std::vector<JournalEntry> Journal() const { return driver->Journal(); }
  // The trace, per-record and other lines, as "level text".
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    for (const auto& line : logger.Lines()) lines.push_back(std::to_string(line.level) + " " + line.Utf8());
    return lines;
  }

  TestMachine machine;
  RecordingLogger logger;
  std::unique_ptr<DriverBackend> driver;
};

TEST_P(CommitRequests, OneFileAsInTheWorkedExample) {
  Load();
  const std::string path = "\\Device\\HarddiskVolume2\\a.txt";
  FileEntryList list = FileList({path});
  EXPECT_TRUE(CommitFileList(&logger, list, FileListKind::Files));
  EXPECT_TRUE(list.empty());

  Bytes expected;
  Put32(expected, 76);
  Put32(expected, 68);
  Put32(expected, 16);
  PutText(expected, path);
  Put32(expected, 0);
  auto journal = Journal();
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0].command, "HARDEN_FILES");
  EXPECT_EQ(journal[0].bytes, expected);
  EXPECT_EQ(journal[1].command, "COMMIT_FILES_LIST");
  EXPECT_EQ(journal[1].length, 0u);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"180 Enter DoFileHardening", "200 File to be Hardened: " + path,
                                               "180 Exit DoFileHardening"}));
  ASSERT_EQ(driver->Committed()["files"]["entries"].size(), 1u);
  EXPECT_EQ(driver->Committed()["files"]["entries"][0]["fileName"], path);
}

TEST_P(CommitRequests, OneRegistryEntryAsInTheWorkedExample) {
  Load();
  RegistryEntryList list = {{u"\\Registry\\Machine\\SOFTWARE\\Test", u"", u"", u"Run"}};
  EXPECT_TRUE(CommitRegistryList(&logger, list));
  EXPECT_TRUE(list.empty());

  Bytes expected;
  Put32(expected, 96);
  Put32(expected, 88);
  Put32(expected, 0);
  Put32(expected, 64);
  Put32(expected, 0);
  PutText(expected, "\\Registry\\Machine\\SOFTWARE\\Test");
  PutText(expected, "Run");
  Put32(expected, 0);
  auto journal = Journal();
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0].command, "HARDEN_REGISTRY");
  EXPECT_EQ(journal[0].bytes, expected);
  EXPECT_EQ(journal[1].command, "COMMIT_REGISTRY_LIST");
  EXPECT_EQ(journal[1].length, 0u);
  EXPECT_EQ(Lines(),
            (std::vector<std::string>{"180 Enter DoRegistryHardening",
                                      "200 Registry entry to be Hardened: \\Registry\\Machine\\SOFTWARE\\Test\\Run",
                                      "180 Exit DoRegistryHardening"}));
}

TEST_P(CommitRequests, ARegistryEntryWithoutValueNameHasOnlyItsKey) {
  Load();
  RegistryEntryList list = {{u"\\Registry\\Machine\\SOFTWARE\\Test", u"", u"", u""}};
  EXPECT_TRUE(CommitRegistryList(&logger, list));
  auto journal = Journal();
  ASSERT_EQ(journal.size(), 2u);
  const Bytes& request = journal[0].bytes;
  ASSERT_EQ(request.size(), 8u + 16u + 64u);
  EXPECT_EQ(Get32(request, 4), 80u);
  EXPECT_EQ(Get32(request, 8), 0u);
  EXPECT_EQ(Get32(request, 12), 0u);
  EXPECT_EQ(Get32(request, 16), 0u);
  EXPECT_TRUE(logger.Contains("Registry entry to be Hardened: \\Registry\\Machine\\SOFTWARE\\Test\\", 200));
}

TEST_P(CommitRequests, TheLongestFileNameFillsARequestAndOneMoreIsLeftOut) {
  Load();
  const std::string fits = PathOfLength(2039, 1);
  const std::string tooLong = PathOfLength(2040, 2);
  FileEntryList list = FileList({fits, tooLong});
  EXPECT_TRUE(CommitFileList(&logger, list, FileListKind::Files));
  EXPECT_TRUE(list.empty());
  auto journal = Journal();
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0].length, 4096u);
  EXPECT_EQ(Get32(journal[0].bytes, 0), 4096u);
  EXPECT_EQ(Get32(journal[0].bytes, 4), 4088u);
  EXPECT_EQ(Get32(journal[0].bytes, 4092), 0u);
  EXPECT_EQ(journal[0].answer, 0u);
  EXPECT_EQ(journal[1].command, "COMMIT_FILES_LIST");
  EXPECT_EQ(
      logger.Count("Error: FileName entry too large for buffer, File to be Hardened: " + tooLong.substr(0, 100), 210),
      1u);
  EXPECT_EQ(logger.Count("File to be Hardened: \\Device", 200), 1u);
}

TEST_P(CommitRequests, AnOversizedEntrySendsTheBatchBeforeItAndIsSkipped) {
  Load();
  FileEntryList list =
      FileList({"\\Device\\HarddiskVolume2\\one", PathOfLength(3000, 2), "\\Device\\HarddiskVolume2\\two"});
  EXPECT_TRUE(CommitFileList(&logger, list, FileListKind::Files));
  auto journal = Journal();
  ASSERT_EQ(journal.size(), 3u);
  for (int i : {0, 1}) {
    auto parsed = ovxdriver::ParseFileRequest(journal[i].bytes.data(), journal[i].bytes.size());
    ASSERT_TRUE(parsed) << parsed.reason;
    ASSERT_EQ(parsed.files.size(), 1u);
    EXPECT_EQ(parsed.files[0].fileName, i == 0 ? u"\\Device\\HarddiskVolume2\\one" : u"\\Device\\HarddiskVolume2\\two");
  }
  EXPECT_EQ(journal[2].command, "COMMIT_FILES_LIST");
  std::size_t first = logger.Find("File to be Hardened: \\Device\\HarddiskVolume2\\one");
  std::size_t tooLarge = logger.Find("Error: FileName entry too large for buffer");
  std::size_t second = logger.Find("File to be Hardened: \\Device\\HarddiskVolume2\\two");
  EXPECT_LT(first, tooLarge);
  EXPECT_LT(tooLarge, second);
  EXPECT_NE(second, RecordingLogger::npos);
}

TEST_P(CommitRequests, ManyEntriesGoInFullRequestsInListOrderThenOneCommit) {
  Load();
  std::vector<std::string> paths;
  for (int i = 0; i < 120; ++i) paths.push_back(PathOfLength(40 + (i * 37) % 400, i));
  FileEntryList list = FileList(paths);
  EXPECT_TRUE(CommitFileList(&logger, list, FileListKind::Directories));
  EXPECT_TRUE(list.empty());

  auto journal = Journal();
  ASSERT_GE(journal.size(), 3u);
  std::vector<WString> sent;
  for (std::size_t i = 0; i + 1 < journal.size(); ++i) {
    const JournalEntry& entry = journal[i];
    EXPECT_EQ(entry.command, "HARDEN_DIRECTORY");
    EXPECT_LE(entry.length, 4096u);
    auto parsed = ovxdriver::ParseFileRequest(entry.bytes.data(), entry.bytes.size());
    ASSERT_TRUE(parsed) << parsed.reason;
    for (const auto& record : parsed.files) sent.push_back(record.fileName);
    // Each request is as full as it can be: the next entry would not have fit.
    if (i + 2 < journal.size()) {
      const std::uint64_t next = ovxdriver::FileRecordLength(Wide(paths[sent.size()]));
      EXPECT_GT(entry.length + next, 4096u) << "request " << i;
    }
  }
  EXPECT_EQ(journal.back().command, "COMMIT_DIRECTORY_LIST");
  ASSERT_EQ(sent.size(), paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(platform::ToUtf8(sent[i]), paths[i]);
  EXPECT_EQ(logger.Count("Directory to be Hardened: ", 200), paths.size());
  EXPECT_EQ(driver->Committed()["directories"]["entries"].size(), paths.size());
}

TEST_P(CommitRequests, ManyRegistryEntriesSplitTheSameWay) {
  Load();
  RegistryEntryList list;
  for (int i = 0; i < 80; ++i) {
    list.push_back({Wide("\\Registry\\Machine\\SOFTWARE\\Vendor\\Key" + std::to_string(i) + std::string(i * 3, 'k')),
                    u"", u"", i % 3 == 0 ? WString() : Wide("Value" + std::to_string(i))});
  }
  const RegistryEntryList original = list;
  EXPECT_TRUE(CommitRegistryList(&logger, list));
  auto journal = Journal();
  ASSERT_GE(journal.size(), 3u);
  std::vector<ovxdriver::RegistryRecord> sent;
  for (std::size_t i = 0; i + 1 < journal.size(); ++i) {
    EXPECT_EQ(journal[i].command, "HARDEN_REGISTRY");
    EXPECT_LE(journal[i].length, 4096u);
    auto parsed = ovxdriver::ParseRegistryRequest(journal[i].bytes.data(), journal[i].bytes.size());
    ASSERT_TRUE(parsed) << parsed.reason;
    sent.insert(sent.end(), parsed.registry.begin(), parsed.registry.end());
  }
  EXPECT_EQ(journal.back().command, "COMMIT_REGISTRY_LIST");
  ASSERT_EQ(sent.size(), original.size());
  auto it = original.begin();
  for (const auto& record : sent) {
    EXPECT_EQ(record.keyName, it->KeyName);
    EXPECT_EQ(record.valueName, it->ValueName);
    ++it;
  }
}

TEST_P(CommitRequests, AnEmptyListSendsOnlyTheCommit) {
  Load({{OVXDriverAccess::COMMIT_REGISTRY_LIST, 5, 1, 0}});
  FileEntryList files;
  EXPECT_TRUE(CommitFileList(&logger, files, FileListKind::Files));
  EXPECT_EQ(Lines(), (std::vector<std::string>{"180 Enter DoFileHardening", "180 Exit DoFileHardening"}));
  RegistryEntryList keys;
  EXPECT_FALSE(CommitRegistryList(&logger, keys));  // the result is the commit's
  auto journal = Journal();
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0].command, "COMMIT_FILES_LIST");
  EXPECT_EQ(journal[1].command, "COMMIT_REGISTRY_LIST");
  EXPECT_EQ(logger.CountExact("ERROR writing registry commit request", 250), 1u);
}

TEST_P(CommitRequests, ARefusedFirstBatchStopsPackingButTheListIsStillCommitted) {
  Load({{OVXDriverAccess::HARDEN_FILES, 5, 1, 0}});
  std::vector<std::string> paths;
  for (int i = 0; i < 30; ++i) paths.push_back(PathOfLength(300, i));  // three requests' worth
  FileEntryList list = FileList(paths);
  EXPECT_FALSE(CommitFileList(&logger, list, FileListKind::Files));
  EXPECT_TRUE(list.empty());
  auto journal = Journal();
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0].command, "HARDEN_FILES");
  EXPECT_EQ(journal[0].answer, 5u);
  EXPECT_EQ(journal[1].command, "COMMIT_FILES_LIST");
  EXPECT_EQ(journal[1].answer, 0u);
  EXPECT_EQ(logger.CountExact("Error HELPER writing to ovx.sys OVXDriverAccess::HARDEN_FILES", 250), 1u);
  EXPECT_EQ(logger.Count("ERROR writing file commit request"), 0u);
  EXPECT_EQ(logger.Lines().back().Utf8(), "Exit DoFileHardening");
  EXPECT_TRUE(driver->Committed()["files"]["entries"].empty());
}

TEST_P(CommitRequests, ARefusedLaterBatchLeavesOnlyTheEarlierOnesWithTheDriver) {
  Load({{OVXDriverAccess::HARDEN_DIRECTORY, 87, 1, 1}});
  std::vector<std::string> paths;
  for (int i = 0; i < 30; ++i) paths.push_back(PathOfLength(300, i));
  FileEntryList list = FileList(paths);
  EXPECT_FALSE(CommitFileList(&logger, list, FileListKind::Directories));
  auto journal = Journal();
  ASSERT_EQ(journal.size(), 3u);
  EXPECT_EQ(journal[0].answer, 0u);
  EXPECT_EQ(journal[1].answer, 87u);
  EXPECT_EQ(journal[2].command, "COMMIT_DIRECTORY_LIST");
  auto first = ovxdriver::ParseFileRequest(journal[0].bytes.data(), journal[0].bytes.size());
  ASSERT_TRUE(first);
  EXPECT_EQ(driver->Committed()["directories"]["entries"].size(), first.files.size());
}

TEST_P(CommitRequests, ARefusedCommitIsCritical) {
  Load({{OVXDriverAccess::COMMIT_FILES_LIST, 5, 1, 0}, {OVXDriverAccess::COMMIT_DIRECTORY_LIST, 5, 1, 0}});
  FileEntryList files = FileList({"\\Device\\HarddiskVolume2\\a"});
  EXPECT_FALSE(CommitFileList(&logger, files, FileListKind::Files));
  EXPECT_TRUE(files.empty());
  EXPECT_EQ(logger.CountExact("ERROR writing file commit request", 250), 1u);
  FileEntryList directories = FileList({"\\Device\\HarddiskVolume2\\d"});
  EXPECT_FALSE(CommitFileList(&logger, directories, FileListKind::Directories));
  EXPECT_EQ(logger.CountExact("ERROR writing directory commit request", 250), 1u);
  EXPECT_EQ(logger.Lines().back().Utf8(), "Exit DoDirectoryHardening");
}

TEST_P(CommitRequests, TooLargeMessagesOfEachList) {
  Load();
  FileEntryList directories = FileList({PathOfLength(2040, 1)});
  EXPECT_TRUE(CommitFileList(&logger, directories, FileListKind::Directories));
  EXPECT_EQ(logger.Count("Error: FileName entry too large for buffer, Directory to be Hardened: \\Device", 210), 1u);
  RegistryEntryList keys = {{Wide("\\Registry\\Machine\\" + std::string(2100, 'k')), u"", u"", u"Run"}};
  EXPECT_TRUE(CommitRegistryList(&logger, keys));
  EXPECT_EQ(logger.Count("Error: Registry Name entry too large for buffer, Registry to be Hardened: \\Registry", 210),
            1u);
  auto journal = Journal();
  ASSERT_EQ(journal.size(), 2u);  // only the two commits
  EXPECT_EQ(journal[0].command, "COMMIT_DIRECTORY_LIST");
  EXPECT_EQ(journal[1].command, "COMMIT_REGISTRY_LIST");
}

TEST_P(CommitRequests, WithoutALoggerTheRequestsStillGo) {
  Load();
  FileEntryList list = FileList({"\\Device\\HarddiskVolume2\\a", PathOfLength(2040, 2)});
  EXPECT_TRUE(CommitFileList(nullptr, list, FileListKind::Files));
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(Journal().size(), 2u);
}

// Another process of the same user holding many open handles to the device, sending nothing,
// must not lock the module out of its commits.
TEST_P(CommitRequests, IdleHandlesOfOthersDoNotLockTheCommitOut) {
  Load();
  std::vector<platform::UniqueFile> idle;
  for (int i = 0; i < 200; ++i) {
    idle.emplace_back(platform::CreateFileW(ovxdriver::kDeviceName, platform::GENERIC_READ | platform::GENERIC_WRITE, 0,
                                            nullptr, platform::OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(idle.back()) << i;
  }
  const std::string path = "\\Device\\HarddiskVolume2\\a.txt";
  FileEntryList list = FileList({path});
  EXPECT_TRUE(CommitFileList(&logger, list, FileListKind::Files));
  ASSERT_EQ(driver->Committed()["files"]["entries"].size(), 1u);
  EXPECT_EQ(driver->Committed()["files"]["entries"][0]["fileName"], path);
}

INSTANTIATE_TEST_SUITE_P(Driver, CommitRequests, ::testing::Values(DriverKind::InProcess, DriverKind::Process),
                         [](const auto& tested) { return DriverKindName(tested.param); });

TEST(CommitRequestsWithoutDriver, EveryRequestFailsToOpenAndTheListIsEmptied) {
  TestMachine machine;
  RecordingLogger logger;
  FileEntryList list = FileList({"\\Device\\HarddiskVolume2\\a"});
  EXPECT_FALSE(CommitFileList(&logger, list, FileListKind::Files));
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(logger.Lines().size(), 6u) << logger.Dump();
  EXPECT_EQ(logger.CountExact("Error opening ovx.sys", 250), 2u);  // the batch, then the commit
  EXPECT_EQ(logger.CountExact("ERROR writing file commit request", 250), 1u);
}

}  // namespace
