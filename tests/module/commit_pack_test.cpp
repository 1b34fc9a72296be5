// The offline form of a commit: the requests a list would produce, without a driver.
#include <gtest/gtest.h>

#include "driver/driver_contract.h"
#include "module/commit_requests.h"

namespace {

TEST(PackTest, FileListGivesTheRequestsOfACommitAndLeavesTheListAlone) {
  FileEntryList list{{16, u"\\Device\\HarddiskVolume2\\a.txt"}, {16, WString(2040, u'x')}};
  const PackResult packed = PackFileList(list, FileListKind::Files);
  ASSERT_EQ(packed.requests.size(), 2u);
  EXPECT_EQ(packed.requests[0].command, ovxdriver::HARDEN_FILES);
  EXPECT_EQ(packed.requests[0].bytes.size(), 76u);
  EXPECT_EQ(packed.requests[1].command, ovxdriver::COMMIT_FILES_LIST);
  EXPECT_TRUE(packed.requests[1].bytes.empty());
  ASSERT_EQ(packed.tooLarge.size(), 1u);
  EXPECT_EQ(packed.tooLarge[0].size(), 2040u);
  EXPECT_EQ(list.size(), 2u);
}

TEST(PackTest, RegistryListUsesTheRegistryCommands) {
  RegistryEntryList list{{u"\\Registry\\Machine\\SOFTWARE\\Test", u"", u"", u"Run"}};
  const PackResult packed = PackRegistryList(list);
  ASSERT_EQ(packed.requests.size(), 2u);
  EXPECT_EQ(packed.requests[0].command, ovxdriver::HARDEN_REGISTRY);
  EXPECT_EQ(packed.requests[0].bytes.size(), 96u);
  EXPECT_EQ(packed.requests[1].command, ovxdriver::COMMIT_REGISTRY_LIST);
  EXPECT_TRUE(packed.tooLarge.empty());
}

TEST(PackTest, EmptyDirectoryListIsOnlyItsCommit) {
  const PackResult packed = PackFileList({}, FileListKind::Directories);
  ASSERT_EQ(packed.requests.size(), 1u);
  EXPECT_EQ(packed.requests[0].command, ovxdriver::COMMIT_DIRECTORY_LIST);
}

}  // namespace
