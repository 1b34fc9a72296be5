// The request layouts and the driver's request checks.
#include "driver/driver_contract.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace ovxdriver;

// Little-endian pieces written out by hand, independent of the helpers under test.
void Put32(Bytes& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
void PutText(Bytes& out, const std::string& ascii) {
  for (char c : ascii) {
    out.push_back(static_cast<std::uint8_t>(c));
    out.push_back(0);
  }
  out.push_back(0);
  out.push_back(0);
}
void Poke32(Bytes& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}
WString Wide(const std::string& ascii) { return WString(ascii.begin(), ascii.end()); }

TEST(DriverCommandSet, NamesEveryCodeOnceAndNothingElse) {
  for (const Command& command : kCommands) {
    EXPECT_EQ(CommandShortName(command.code), command.name);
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
  Put32(expected, 76);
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
  EXPECT_EQ(Load32(request.data() + 8), 6u);
  EXPECT_EQ(Load32(request.data() + 12), 12u);
  EXPECT_EQ(Load32(request.data() + 16), 20u);

  Bytes keyOnly = BuildRegistryRequest({{u"", u"", u"", u""}});
  EXPECT_EQ(Load32(keyOnly.data() + 4), 18u);  // an empty KeyName still takes its terminator
}

TEST(DriverRequestLayout, LengthsDoNotWrapForHugeTexts) {
  const std::size_t huge = std::size_t{1} << 33;
  EXPECT_GT(TextBytes(huge), std::uint64_t{kMaxRecordLength});
  EXPECT_EQ(FileRecordLength(WStringView(nullptr, 0)), 10u);
}

TEST(DriverRequestCheck, AcceptsWhatTheHelpersBuildAndReadsItBack) {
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
  Bytes request = BuildFileRequest({{16, WString(2039, u'a')}});
  ASSERT_EQ(request.size(), 4096u);
  EXPECT_TRUE(ParseFileRequest(request.data(), request.size()));
}

struct MalformedCase {
  const char* name;
  bool registry;
  std::function<Bytes()> make;
  const char* reason;  // part of the expected reason
};
void PrintTo(const MalformedCase& c, std::ostream* out) { *out << c.name; }

Bytes TwoFiles() { return BuildFileRequest({{16, u"ab"}, {16, u"cde"}}); }    // records of 14 and 16 bytes
Bytes OneKey() { return BuildRegistryRequest({{u"K", u"", u"Run", u"x"}}); }  // area: K(4) Run(8) x(4)

const MalformedCase kMalformed[] = {
    {"Empty", false, [] { return Bytes{}; }, "shorter than"},
    {"OnlyTotalLength", false,
     [] {
       return Bytes{4, 0, 0, 0};
     },
     "shorter than"},
    {"NoRecords", false, [] { return Bytes{8, 0, 0, 0, 0, 0, 0, 0}; }, "no record"},
    {"TotalLengthTooSmall", false,
     [] {
       Bytes b = TwoFiles();
       Poke32(b, 0, static_cast<std::uint32_t>(b.size() - 2));
       return b;
     },
     "differs from"},
    {"TotalLengthTooLarge", false,
     [] {
       Bytes b = TwoFiles();
       Poke32(b, 0, static_cast<std::uint32_t>(b.size() + 4));
       return b;
     },
     "differs from"},
    {"LongerThan4096", false,
     [] {
       Bytes b = BuildFileRequest({{16, WString(2039, u'a')}, {16, u""}});
       return b;
     },
     "longer than 4096"},
    {"TerminatorMissing", false,
     [] {
       Bytes b = TwoFiles();
       Poke32(b, b.size() - 4, 0x41);
       return b;
     },
     "terminator"},
    {"RecordRunsPastTheEnd", false,
     [] {
       Bytes b = TwoFiles();
       Poke32(b, 4 + 14, 17 + 4);
       return b;
     },
     "runs past"},
    {"RecordShorterThanItsHeader", false,
     [] {
       Bytes b = TwoFiles();
       Poke32(b, 4, 6);
       return b;
     },
     "shorter than the smallest"},
    {"OddRecordLength", false,
     [] {
       Bytes b = BuildFileRequest({{16, u"abc"}, {16, u"d"}});
       Poke32(b, 4, 15);
       return b;
     },
     "odd"},
    {"FileNameNotTerminated", false,
     [] {
       Bytes b = TwoFiles();
       b[4 + 12] = 'x';  // the terminator of "ab"
       return b;
     },
     "not terminated"},
    {"FileNameEndsEarly", false,
     [] {
       Bytes b = TwoFiles();
       b[4 + 8] = 0;  // "ab" becomes "" followed by stray bytes
       return b;
     },
     "ends before its record"},
    {"ZeroRecordLengthBeforeTheEnd", false,
     [] {
       Bytes b = TwoFiles();
       Poke32(b, 4 + 14, 0);
       return b;
     },
     "before the end"},
    {"KeyNameNotTerminated", true,
     [] {
       Bytes b = BuildRegistryRequest({{u"K", u"", u"", u""}});
       b[4 + 16 + 2] = 'x';
       return b;
     },
     "KeyName is not terminated"},
    {"ValueNameOffsetOutsideTheTextArea", true,
     [] {
       Bytes b = OneKey();
       Poke32(b, 4 + 8, 16);
       return b;
     },
     "outside the text area"},
    {"ValueNameOffsetWithAGap", true,
     [] {
       Bytes b = OneKey();
       Poke32(b, 4 + 8, 6);
       return b;
     },
     "not where the previous text ends"},
    {"ValueNameOffsetInsideKeyName", true,
     [] {
       Bytes b = OneKey();
       Poke32(b, 4 + 8, 2);
       return b;
     },
     "not where the previous text ends"},
    {"OffsetsOutOfOrder", true,
     [] {
       Bytes b = OneKey();
       Poke32(b, 4 + 4, 12);  // Reserved1 claims the text after ValueName
       return b;
     },
     "not where the previous text ends"},
    {"TextAreaWithLeftovers", true,
     [] {
       Bytes b = OneKey();
       Poke32(b, 4 + 12, 0);  // Reserved2 dropped, its bytes stay
       return b;
     },
     "bytes after its last text"},
    {"OffsetNamesAnEmptyText", true,
     [] {
       Bytes b;
       Put32(b, 30);
       Put32(b, 22);
       Put32(b, 0);
       Put32(b, 4);  // ValueName at 4: only a terminator there
       Put32(b, 0);
       PutText(b, "K");
       b.push_back(0);
       b.push_back(0);
       Put32(b, 0);
       return b;
     },
     "names an empty text"},
    {"ValueNameNotTerminated", true,
     [] {
       Bytes b = OneKey();
       b[4 + 16 + 4 + 6] = 'x';  // the terminator of "Run"
       b[4 + 16 + 4 + 8] = 'y';  // and of "x", so no zero follows inside the record
       b[4 + 16 + 4 + 10] = 'z';
       return b;
     },
     "not terminated"},
    {"FileRequestReadAsRegistry", true, [] { return TwoFiles(); }, "shorter than the smallest"},
};

class MalformedRequest : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedRequest, IsRefusedWithItsReasonAndNothingKept) {
  const MalformedCase& c = GetParam();
  Bytes request = c.make();
  ParsedRequest parsed = c.registry ? ParseRegistryRequest(request.data(), request.size())
                                    : ParseFileRequest(request.data(), request.size());
  EXPECT_FALSE(parsed);
  EXPECT_NE(parsed.reason.find(c.reason), std::string::npos) << parsed.reason;
  EXPECT_LE(parsed.offset, request.size());
  EXPECT_TRUE(parsed.files.empty());
  EXPECT_TRUE(parsed.registry.empty());
}

INSTANTIATE_TEST_SUITE_P(Layouts, MalformedRequest, ::testing::ValuesIn(kMalformed),
                         [](const auto& tested) { return std::string(tested.param.name); });

TEST(DriverRequestCheck, ANullBufferIsRefused) { EXPECT_FALSE(ParseFileRequest(nullptr, 76)); }

}  // namespace
