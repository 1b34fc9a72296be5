// The driver stand-in's gathered records: what a set reads back is what the contract's parser
// reads from the same requests, whatever blocks its texts landed in, and a refused request
// leaves the set as it was.
#include "gathered_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "malformed_requests.h"

namespace {

using namespace ovx::standin;
using namespace ovx::testing::requests;

// Full requests of long keys (three of over 580 units each), so that a few dozen of them fill
// more than one of the set's blocks (65,536 units).
std::vector<Bytes> LongKeyRequests(int requests, char16_t mark) {
  std::vector<Bytes> out;
  for (int r = 0; r < requests; ++r) {
    std::vector<RegistryRecord> keys;
    for (int k = 0; k < 3; ++k) {
      const WString name =
          u"\\REGISTRY\\MACHINE\\SOFTWARE\\" + WString(560 + r % 7 + k, mark) + static_cast<char16_t>(u'0' + k);
      keys.push_back({name, k == 1 ? u"first reserved" : u"", k == 2 ? u"" : u"Välue", k == 1 ? u"second" : u""});
    }
    out.push_back(BuildRegistryRequest(keys));
  }
  return out;
}

TEST(GatheredRecords, ReadBackAsTheContractReadsTheSameRequestsAcrossBlocks) {
  GatheredRecords<RegistryRecordView> gathered;
  std::vector<RegistryRecord> parsed;
  for (const Bytes& request : LongKeyRequests(80, u'k')) {  // about 145,000 units of text
    ASSERT_TRUE(gathered.Add(request.data(), request.size()));
    ASSERT_TRUE(ParseRegistryRequest(request.data(), request.size(), parsed));
  }
  const std::vector<RegistryRecord> back = Records(gathered);
  ASSERT_EQ(back.size(), parsed.size());
  for (std::size_t i = 0; i < back.size(); ++i) {
    EXPECT_EQ(back[i].keyName, parsed[i].keyName) << i;
    EXPECT_EQ(back[i].reserved1, parsed[i].reserved1) << i;
    EXPECT_EQ(back[i].valueName, parsed[i].valueName) << i;
    EXPECT_EQ(back[i].reserved2, parsed[i].reserved2) << i;
  }

  GatheredRecords<FileRecordView> files;
  const Bytes request = BuildFileRequest({{16, u"C:\\a"}, {32, u"C:\\Ünïcode"}});
  ASSERT_TRUE(files.Add(request.data(), request.size()));
  const std::vector<FileRecord> filesBack = Records(files);
  ASSERT_EQ(filesBack.size(), 2u);
  EXPECT_EQ(filesBack[1].flags, 32u);
  EXPECT_EQ(filesBack[1].fileName, u"C:\\Ünïcode");
}

// A set emptied after a swap gathers the next one over its old texts; the set swapped away still
// reads as before, and sets compare by their records, not by where the texts lie.
TEST(GatheredRecords, SwappedAndEmptiedSetsKeepTheirRecordsApart) {
  const std::vector<Bytes> first = LongKeyRequests(50, u'a');
  const std::vector<Bytes> second = LongKeyRequests(50, u'b');
  GatheredRecords<RegistryRecordView> pending;
  GatheredRecords<RegistryRecordView> committed;
  for (const Bytes& request : first) ASSERT_TRUE(pending.Add(request.data(), request.size()));
  const std::vector<RegistryRecord> firstBack = Records(pending);
  committed.swap(pending);
  pending.clear();
  for (const Bytes& request : second) ASSERT_TRUE(pending.Add(request.data(), request.size()));
  EXPECT_FALSE(pending == committed);
  const std::vector<RegistryRecord> stillFirst = Records(committed);
  ASSERT_EQ(stillFirst.size(), firstBack.size());
  for (std::size_t i = 0; i < stillFirst.size(); ++i) EXPECT_EQ(stillFirst[i].keyName, firstBack[i].keyName) << i;

  // The same records, gathered in another order of blocks (one small request before them),
  // compare equal once the small one is gone.
  GatheredRecords<RegistryRecordView> again;
  const Bytes small = BuildRegistryRequest({{u"\\REGISTRY\\MACHINE\\x", u"", u"", u""}});
  ASSERT_TRUE(again.Add(small.data(), small.size()));
  again.clear();
  for (const Bytes& request : first) ASSERT_TRUE(again.Add(request.data(), request.size()));
  EXPECT_TRUE(again == committed);
}

class RefusedRequest : public ::testing::TestWithParam<MalformedCase> {};

template <typename View, typename Name>
void RefusedBetweenTwoBatches(const Bytes& bad, const ParsedRequest& alone, const Bytes& before, const Bytes& after,
                              Name name) {
  GatheredRecords<View> set;
  ASSERT_TRUE(set.Add(before.data(), before.size()));
  const ParsedRequest refused = set.Add(bad.data(), bad.size());
  EXPECT_FALSE(refused);
  EXPECT_EQ(refused.reason, alone.reason);
  EXPECT_EQ(refused.offset, alone.offset);
  ASSERT_TRUE(set.Add(after.data(), after.size()));
  const auto back = Records(set);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(name(back[0]), u"before");
  EXPECT_EQ(name(back[1]), u"after");
}

// Refused after other batches, a request keeps nothing, for the reason the contract's parser
// gives; the next request's records follow the earlier ones as if it had never come.
TEST_P(RefusedRequest, LeavesTheSetAsItWas) {
  const MalformedCase& c = GetParam();
  const Bytes bad = c.make();
  if (c.registry) {
    const std::vector<RegistryRecord> before = {{u"before", u"", u"v", u""}};
    const std::vector<RegistryRecord> after = {{u"after", u"", u"w", u""}};
    RefusedBetweenTwoBatches<RegistryRecordView>(bad, ParseRegistryRequest(bad.data(), bad.size()),
                                                 BuildRegistryRequest(before), BuildRegistryRequest(after),
                                                 [](const RegistryRecord& r) { return r.keyName; });
  } else {
    const std::vector<FileRecord> before = {{1, u"before"}};
    const std::vector<FileRecord> after = {{2, u"after"}};
    RefusedBetweenTwoBatches<FileRecordView>(bad, ParseFileRequest(bad.data(), bad.size()), BuildFileRequest(before),
                                             BuildFileRequest(after), [](const FileRecord& r) { return r.fileName; });
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, RefusedRequest, ::testing::ValuesIn(kMalformed),
                         [](const auto& tested) { return std::string(tested.param.name); });

}  // namespace
