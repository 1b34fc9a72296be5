// The request layouts and the driver's request checks.
#include "driver/driver_contract.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "malformed_requests.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace ovxdriver;
using namespace ovx::testing::requests;

WString Wide(const std::string& ascii) { return WString(ascii.begin(), ascii.end()); }

TEST(DriverCommandSet, NamesEveryCodeOnceAndNothingElse) {
  for (const Command& command : kCommands) {
    EXPECT_EQ(CommandShortName(command.code), command.name);
    // The mask keeps the top 16 bits and the low two, so the access and function bits between them
    // are the only ones free to differ from one command to the next.
    EXPECT_EQ(command.code & 0xFFFF0003u, 0xA5000003u) << command.name;  // device type, METHOD_NEITHER
  }
  EXPECT_EQ(CommandShortName(0), "");
  EXPECT_EQ(CommandShortName(ControlCode(0x913)), "");
  EXPECT_EQ(CommandShortName(HARDEN_FILES ^ 0x1), "");  // same function, another method
}

TEST(DriverRequestLayout, FileWorkedExampleByteForByte) {
  const std::string name = "\\Device\\HarddiskVolume2\\a.txt";
  ASSERT_EQ(name.size(), 29u);
  Bytes expected;
  // The request opens with its total length: 76 = 4 for this field + 68 for the record + 4 for the
  // final zero word.
  Put32(expected, 76);
  // The record length is 68 = 4 for itself + 4 for the flags (16) + 60 for 29 two-byte characters
  // and a two-byte terminator.
  Put32(expected, 68);
  Put32(expected, 16);
  PutText(expected, name);
  Put32(expected, 0);
  ASSERT_EQ(expected.size(), 76u);

  EXPECT_EQ(FileRecordLength(Wide(name)), 68u);
  EXPECT_EQ(BuildFileRequest({{16, Wide(name)}}), expected);
}

TEST(DriverRequestLayout, RegistryWorkedExampleByteForByte) {
  const std::string key = "\\Registry\\Machine\\SOFTWARE\\Test";
  ASSERT_EQ(key.size(), 31u);
  Bytes expected;
  // The total is 96 and the record is 88 = a 16-byte header + 64 for the 31-character key and its
  // terminator + 8 for "Run" and its terminator. Next come the offsets of Reserved1, ValueName and
  // Reserved2 in the text area. An empty optional text takes no bytes and has offset 0, so
  // ValueName sits at 64.
  Put32(expected, 96);
  Put32(expected, 88);
  Put32(expected, 0);
  Put32(expected, 64);
  Put32(expected, 0);
  PutText(expected, key);
  PutText(expected, "Run");
  Put32(expected, 0);

  EXPECT_EQ(RegistryRecordLength({Wide(key), u"", u"Run", u""}), 88u);
  EXPECT_EQ(BuildRegistryRequest({{Wide(key), u"", u"Run", u""}}), expected);
}

TEST(DriverRequestLayout, RegistryOffsetsFollowTheTextAreaOrder) {
  Bytes request = BuildRegistryRequest({{u"\\K", u"r1", u"val", u"r2x"}});
  // KeyName 6 bytes, Reserved1 6, ValueName 8, Reserved2 8.
  EXPECT_EQ(Load32(request.data() + 4), 16u + 28u);
  // Each offset is the sum of the texts before it: Reserved1 at 6, ValueName at 6 + 6 = 12,
  // Reserved2 at 12 + 8 = 20.
  EXPECT_EQ(Load32(request.data() + 8), 6u);
  EXPECT_EQ(Load32(request.data() + 12), 12u);
  EXPECT_EQ(Load32(request.data() + 16), 20u);

  Bytes keyOnly = BuildRegistryRequest({{u"", u"", u"", u""}});
  EXPECT_EQ(Load32(keyOnly.data() + 4), 18u);  // an empty KeyName still takes its terminator
}

TEST(DriverRequestLayout, LengthsDoNotWrapForHugeTexts) {
  // Because the bytes are counted in 64 bits, a text of 2^33 characters stays above the record
  // limit instead of wrapping to a small 32-bit value that would pass.
  const std::size_t huge = std::size_t{1} << 33;
  EXPECT_GT(TextBytes(huge), std::uint64_t{kMaxRecordLength});
  // A null view of length zero counts as an empty name: 8 header bytes plus the 2-byte terminator.
  EXPECT_EQ(FileRecordLength(WStringView(nullptr, 0)), 10u);
}

TEST(DriverRequestCheck, AcceptsWhatTheHelpersBuildAndReadsItBack) {
  // The request comes to 4 + 60 + 10 + 4010 + 4 = 4088 bytes, which still fits in one request; the
  // empty name checks that a bare terminator reads back as an empty string.
  std::vector<FileRecord> files = {{16, u"\\Device\\HarddiskVolume2\\a"}, {7, u""}, {16, WString(2000, u'x')}};
  Bytes request = BuildFileRequest(files);
  ParsedRequest parsed = ParseFileRequest(request.data(), request.size());
  ASSERT_TRUE(parsed) << parsed.reason;
  ASSERT_EQ(parsed.files.size(), 3u);
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(parsed.files[i].flags, files[i].flags);
    EXPECT_EQ(parsed.files[i].fileName, files[i].fileName);
  }

  std::vector<RegistryRecord> keys = {{u"\\Registry\\Machine\\A", u"", u"", u""},
                                      {u"\\Registry\\Machine\\B", u"x", u"Run", u"y"},
                                      {u"", u"", u"v", u""}};
  Bytes registry = BuildRegistryRequest(keys);
  ParsedRequest parsedKeys = ParseRegistryRequest(registry.data(), registry.size());
  ASSERT_TRUE(parsedKeys) << parsedKeys.reason;
  ASSERT_EQ(parsedKeys.registry.size(), 3u);
  EXPECT_EQ(parsedKeys.registry[1].keyName, u"\\Registry\\Machine\\B");
  EXPECT_EQ(parsedKeys.registry[1].reserved1, u"x");
  EXPECT_EQ(parsedKeys.registry[1].valueName, u"Run");
  EXPECT_EQ(parsedKeys.registry[1].reserved2, u"y");
  EXPECT_EQ(parsedKeys.registry[2].keyName, u"");
  EXPECT_EQ(parsedKeys.registry[2].valueName, u"v");
}

TEST(DriverRequestCheck, AcceptsARequestOfExactly4096Bytes) {
  // The 2039 characters make a record of 8 + 2 × 2040 = 4088 bytes and a request of 4 + 4088 + 4 =
  // 4096, the largest that is accepted.
  Bytes request = BuildFileRequest({{16, WString(2039, u'a')}});
  ASSERT_EQ(request.size(), 4096u);
  EXPECT_TRUE(ParseFileRequest(request.data(), request.size()));
}

class MalformedRequest : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedRequest, IsRefusedWithItsReasonAndNothingKept) {
  const MalformedCase& c = GetParam();
  Bytes request = c.make();
  ParsedRequest parsed = c.registry ? ParseRegistryRequest(request.data(), request.size())
                                    : ParseFileRequest(request.data(), request.size());
  EXPECT_FALSE(parsed);
  // The reason only has to contain the case's text. The offset must lie within the request, and a
  // refusal leaves both record vectors empty.
  EXPECT_NE(parsed.reason.find(c.reason), std::string::npos) << parsed.reason;
  EXPECT_LE(parsed.offset, request.size());
  EXPECT_TRUE(parsed.files.empty());
  EXPECT_TRUE(parsed.registry.empty());
}

// Appended to gathered batches, a refused request takes back the records it had appended before
// its fault was found, and is refused for the same reason.
TEST_P(MalformedRequest, LeavesTheGatheredRecordsAsTheyWere) {
  const MalformedCase& c = GetParam();
  Bytes request = c.make();
  const ParsedRequest alone = c.registry ? ParseRegistryRequest(request.data(), request.size())
                                         : ParseFileRequest(request.data(), request.size());
  // Both vectors start with one record. Only the vector that matches the case's layout is passed,
  // and both must still hold just that record afterwards.
  std::vector<FileRecord> files = {{16, u"gathered"}};
  std::vector<RegistryRecord> keys = {{u"gathered", u"", u"", u""}};
  const ParsedRequest appended = c.registry ? ParseRegistryRequest(request.data(), request.size(), keys)
                                            : ParseFileRequest(request.data(), request.size(), files);
  EXPECT_FALSE(appended);
  // Gathered records must not change the verdict: the reason and the fault offset equal those of
  // the same bytes parsed alone.
  EXPECT_EQ(appended.reason, alone.reason);
  EXPECT_EQ(appended.offset, alone.offset);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].fileName, u"gathered");
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].keyName, u"gathered");
}

TEST(DriverRequestCheck, AppendsAfterTheGatheredRecords) {
  std::vector<FileRecord> files = {{1, u"first"}};
  Bytes request = BuildFileRequest({{2, u"second"}, {3, u"third"}});
  // Parsing appends in request order after what the vector already held, so "first" stays at index
  // 0 and "third" lands at index 2.
  ASSERT_TRUE(ParseFileRequest(request.data(), request.size(), files));
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].fileName, u"first");
  EXPECT_EQ(files[2].fileName, u"third");
  EXPECT_EQ(files[2].flags, 3u);
}

INSTANTIATE_TEST_SUITE_P(Layouts, MalformedRequest, ::testing::ValuesIn(kMalformed),
                         [](const auto& tested) { return std::string(tested.param.name); });

// A null buffer given a nonzero length, here 76, is refused and not read.
TEST(DriverRequestCheck, ANullBufferIsRefused) { EXPECT_FALSE(ParseFileRequest(nullptr, 76)); }

}  // namespace
