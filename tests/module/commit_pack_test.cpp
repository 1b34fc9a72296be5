// The offline form of a commit: the requests a list would produce, without a driver.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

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

// Records that add up to a request of exactly 4096 bytes share it; one UTF-16 unit more moves
// the last record to a request of its own, or leaves out a record that alone would exceed one.
TEST(PackTest, RequestsFilledToTheLimitAndOneUnitOver) {
  struct Case {
    const char* name;
    FileEntryList files;
    RegistryEntryList keys;
    std::vector<std::size_t> requestBytes;  // of the harden requests, in order
    std::size_t tooLarge;
  };
  // A file record is 8 + 2 * (n + 1) bytes; a registry record 16 + 2 * (key + 1) + 2 * (value + 1).
  const std::vector<Case> cases = {
      {"TwoFilesFillARequest", {{16, WString(1000, u'a')}, {16, WString(1034, u'b')}}, {}, {4096}, 0},
      {"TwoFilesOneUnitOver", {{16, WString(1000, u'a')}, {16, WString(1035, u'b')}}, {}, {2018, 2088}, 0},
      {"ManyFilesFillARequest",
       {{16, WString(100, u'a')}, {16, WString(200, u'b')}, {16, WString(300, u'c')}, {16, WString(1424, u'd')}},
       {},
       {4096},
       0},
      {"ManyFilesOneUnitOver",
       {{16, WString(100, u'a')}, {16, WString(200, u'b')}, {16, WString(300, u'c')}, {16, WString(1425, u'd')}},
       {},
       {1238, 2868},
       0},
      {"TwoKeysFillARequest",
       {},
       {{WString(1000, u'k'), u"", u"", u""}, {WString(500, u'l'), u"", u"", WString(525, u'v')}},
       {4096},
       0},
      {"TwoKeysOneUnitOver",
       {},
       {{WString(1000, u'k'), u"", u"", u""}, {WString(500, u'l'), u"", u"", WString(526, u'v')}},
       {2026, 2080},
       0},
      {"OneKeyFillsARequest", {}, {{WString(2000, u'k'), u"", u"", WString(34, u'v')}}, {4096}, 0},
      {"OneKeyOneUnitOverIsLeftOut", {}, {{WString(2000, u'k'), u"", u"", WString(35, u'v')}}, {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool registry = !c.keys.empty();
    const PackResult packed = registry ? PackRegistryList(c.keys) : PackFileList(c.files, FileListKind::Files);
    ASSERT_EQ(packed.requests.size(), c.requestBytes.size() + 1);
    std::size_t records = 0;
    for (std::size_t i = 0; i < c.requestBytes.size(); ++i) {
      const std::vector<std::uint8_t>& bytes = packed.requests[i].bytes;
      EXPECT_EQ(packed.requests[i].command, registry ? ovxdriver::HARDEN_REGISTRY : ovxdriver::HARDEN_FILES);
      ASSERT_EQ(bytes.size(), c.requestBytes[i]) << "request " << i;
      const ovxdriver::ParsedRequest parsed = registry ? ovxdriver::ParseRegistryRequest(bytes.data(), bytes.size())
                                                       : ovxdriver::ParseFileRequest(bytes.data(), bytes.size());
      ASSERT_TRUE(parsed) << parsed.reason << " at " << parsed.offset;
      records += registry ? parsed.registry.size() : parsed.files.size();
    }
    EXPECT_EQ(packed.requests.back().command,
              registry ? ovxdriver::COMMIT_REGISTRY_LIST : ovxdriver::COMMIT_FILES_LIST);
    EXPECT_TRUE(packed.requests.back().bytes.empty());
    EXPECT_EQ(packed.tooLarge.size(), c.tooLarge);
    EXPECT_EQ(records + c.tooLarge, registry ? c.keys.size() : c.files.size());
  }
}

TEST(PackTest, EmptyDirectoryListIsOnlyItsCommit) {
  const PackResult packed = PackFileList({}, FileListKind::Directories);
  ASSERT_EQ(packed.requests.size(), 1u);
  EXPECT_EQ(packed.requests[0].command, ovxdriver::COMMIT_DIRECTORY_LIST);
}

}  // namespace
