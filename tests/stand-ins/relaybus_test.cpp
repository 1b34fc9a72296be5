// The broker's own pieces without the processes: how its log quotes, counts and rotates, and
// what a record's archive may hold before the broker decodes it.
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "broker_log.h"
#include "broker_wire.h"
#include "framework/event_archive.h"

namespace {

namespace fs = std::filesystem;
using relaybus::BrokerLog;
using relaybus::Quote;

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(BrokerQuote, EscapesWhatCouldBreakOrForgeALine) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  const Case cases[] = {
      {"OVX.Service.ApplyFileHardenPolicy", "OVX.Service.ApplyFileHardenPolicy"},
      {"a\nsubscribe forged (peer 00)", "a\\nsubscribe forged (peer 00)"},
      {"cr\rtab\tback\\slash", "cr\\rtab\\tback\\\\slash"},
      {std::string("nul\0esc\x1b del\x7f", 13), "nul\\x00esc\\x1B del\\x7F"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},  // UTF-8 stays
      {"c1\xC2\x85 ls\xE2\x80\xA8", "c1\\u{0085} ls\\u{2028}"},       // line breaks of other kinds
      {"bad\xFF\xC0\xAF cut\xE2\x82", "bad\\xFF\\xC0\\xAF cut\\xE2\\x82"},  // not UTF-8, overlong, cut short
      {"\xED\xA0\x80", "\\xED\\xA0\\x80"},                                    // a lone surrogate
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.text), c.quoted) << c.text;
}

TEST(BrokerQuote, CutsLongTextAndSaysHowLongItWas) {
  const std::string name(1 << 20, 'n');
  const std::string quoted = Quote(name);
  EXPECT_EQ(quoted, std::string(relaybus::kQuoteLimitBytes, 'n') + "... (1048576 bytes)");
  EXPECT_EQ(Quote("abcdef", 6), "abcdef");
  // The cut may split a character: the piece left is escaped, never passed on broken.
  EXPECT_EQ(Quote("ab\xE2\x82\xAC", 3), "ab\\xE2... (5 bytes)");
}

class BrokerLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    folder = fs::temp_directory_path() / ("relaybus-log-" + std::to_string(random()));
    file = folder / "logs" / "relaybus.log";
  }
  void TearDown() override { fs::remove_all(folder); }

  BrokerLog::Clock Clock() {
    return [this] { return now; };
  }

  fs::path folder;
  fs::path file;
  std::chrono::steady_clock::time_point now{};
};

TEST_F(BrokerLogTest, RepeatedRefusalsGiveAFewLinesAndOneCount) {
  BrokerLog log(BrokerLog::kRotateAtBytes, Clock());
  for (int i = 0; i < 20000; ++i) log.Refuse(file, "malformed message", "drop malformed message " + std::to_string(i));
  log.Refuse(file, "oversized message", "drop oversized message");  // another kind has its own count
  auto lines = Lines(ReadText(file));
  ASSERT_EQ(lines.size(), BrokerLog::kRefusalsWritten + 1);
  EXPECT_EQ(lines.front(), "drop malformed message 0");

  // Within the window nothing more is written, and a later tick still has work (the broker
  // keeps its timer for it); once the window has passed, the count, and nothing is left.
  now += BrokerLog::kRefusalWindow - std::chrono::seconds(1);
  EXPECT_TRUE(log.Tick(file));
  EXPECT_EQ(Lines(ReadText(file)).size(), lines.size());
  now += std::chrono::seconds(1);
  EXPECT_FALSE(log.Tick(file));
  lines = Lines(ReadText(file));
  ASSERT_EQ(lines.size(), BrokerLog::kRefusalsWritten + 2);
  EXPECT_EQ(lines.back(), "malformed message: 19995 more refused in 10 s, not logged one by one");

  // A new window writes again.
  log.Refuse(file, "malformed message", "drop malformed message again");
  EXPECT_EQ(Lines(ReadText(file)).back(), "drop malformed message again");
}

TEST_F(BrokerLogTest, PendingCountsAreWrittenAtTheEnd) {
  BrokerLog log(BrokerLog::kRotateAtBytes, Clock());
  for (int i = 0; i < 8; ++i) log.Refuse(file, "malformed record", "drop malformed record");
  log.Tick(file, true);
  EXPECT_EQ(Lines(ReadText(file)).back(), "malformed record: 3 more refused in 0 s, not logged one by one");
}

TEST_F(BrokerLogTest, RotatesAtItsSizeLimitKeepingOneOldFile) {
  constexpr std::uintmax_t kLimit = 1000;
  BrokerLog log(kLimit, Clock());
  const std::string line(99, 'x');  // 100 bytes with its line break
  for (int i = 0; i < 25; ++i) log.Write(file, line);
  fs::path old = file;
  old += ".1";
  ASSERT_TRUE(fs::exists(old));
  EXPECT_LE(fs::file_size(file), kLimit);
  EXPECT_EQ(fs::file_size(old), kLimit);
  EXPECT_EQ(fs::file_size(file) + fs::file_size(old), 1500u);  // the 25 lines of the last two files
  // A file removed by another hand is made again, once the recheck interval has passed.
  // (Windows removes no log that is open.)
  std::error_code removeError;
  fs::remove(file, removeError);
  if (removeError) GTEST_SKIP() << "the open log cannot be removed here: " << removeError.message();
  now += BrokerLog::kRecheckInterval;
  log.Write(file, "after");
  EXPECT_EQ(ReadText(file), "after\n");
}

// The log looks for a removed or rotated file at most once per recheck interval: the lines
// written within it still go to the file taken away, and the first one after it starts the file
// at the path. No line is lost on the way.
struct TakeAwayCase {
  const char* name;
  void (*act)(const fs::path& file);
  std::vector<std::string> logLines;  // relaybus.log afterwards
  const char* aside;                  // the file that keeps the earlier lines, if any
  std::vector<std::string> asideLines;
};

void PrintTo(const TakeAwayCase& c, std::ostream* out) { *out << c.name; }

class BrokerLogTakeAwayTest : public BrokerLogTest, public ::testing::WithParamInterface<TakeAwayCase> {};

TEST_P(BrokerLogTakeAwayTest, TheFirstLineAfterTheIntervalGoesToTheFileAtThePath) {
  const TakeAwayCase& c = GetParam();
  BrokerLog log(BrokerLog::kRotateAtBytes, Clock());
  log.Write(file, "before");
  now += BrokerLog::kRecheckInterval;  // the interval is counted from the last look, not the open
  log.Write(file, "looked");
  c.act(file);
  if (fs::exists(file.parent_path() / "locked")) GTEST_SKIP() << "the open log cannot be taken away here";
  now += BrokerLog::kRecheckInterval - std::chrono::milliseconds(1);
  log.Write(file, "within");
  now += std::chrono::milliseconds(1);
  log.Write(file, "after");
  log.Write(file, "later");
  EXPECT_EQ(Lines(ReadText(file)), c.logLines);
  if (c.aside == nullptr) return;
  EXPECT_EQ(Lines(ReadText(file.parent_path() / c.aside)), c.asideLines);
}

// Marks the case as one this system cannot act out (Windows removes or renames no open file).
void TakeAway(const fs::path& file, void (*act)(const fs::path&, std::error_code&)) {
  std::error_code error;
  act(file, error);
  if (error) std::ofstream(file.parent_path() / "locked") << error.message();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BrokerLogTakeAwayTest,
    ::testing::Values(
        TakeAwayCase{"Removed",
                     [](const fs::path& file) {
                       TakeAway(file, [](const fs::path& f, std::error_code& e) { fs::remove(f, e); });
                     },
                     {"after", "later"}, nullptr, {}},
        TakeAwayCase{"RotatedAwayByAnotherProcess",
                     [](const fs::path& file) {
                       TakeAway(file, [](const fs::path& f, std::error_code& e) {
                         fs::rename(f, fs::path(f) += ".1", e);
                       });
                     },
                     {"after", "later"}, "relaybus.log.1", {"before", "looked", "within"}},
        TakeAwayCase{"ReplacedByAnotherFile",
                     [](const fs::path& file) {
                       TakeAway(file, [](const fs::path& f, std::error_code& e) {
                         const fs::path other = f.parent_path() / "other.log";
                         std::ofstream(other) << "another writer\n";
                         fs::rename(other, f, e);
                       });
                     },
                     {"another writer", "after", "later"}, nullptr, {}}));

// Another process's lines count towards the size limit: the file rotates when the file itself is
// full, not when this log's own count says so.
TEST_F(BrokerLogTest, RotatesOnTheFileSizeWithAnotherWritersLines) {
  constexpr std::uintmax_t kLimit = 1000;
  BrokerLog mine(kLimit, Clock());
  BrokerLog theirs(kLimit, Clock());
  const std::string line(99, 'x');  // 100 bytes with its line break
  for (int i = 0; i < 8; ++i) {
    mine.Write(file, line);
    theirs.Write(file, line);
    now += BrokerLog::kRecheckInterval;
  }
  fs::path old = file;
  old += ".1";
  ASSERT_TRUE(fs::exists(old));
  EXPECT_EQ(fs::file_size(old), kLimit);
  EXPECT_EQ(fs::file_size(file) + fs::file_size(old), 1600u) << "no line is lost";
}

// ---- What a record's archive may hold ----

std::unique_ptr<EventData> Record(std::uint32_t payloadBytes, int entries, const WString& text) {
  auto record = std::make_unique<EventData>(u"OVX.Service", u"ApplyFileHardenPolicy", text);
  record->Sender = text;
  record->TextA = u"a\u00e9\u20ac";
  std::string payload(payloadBytes, '\0');
  for (std::uint32_t i = 0; i < payloadBytes; ++i) payload[i] = static_cast<char>(i * 7 + 3);
  record->SetPayload(payload.data(), payloadBytes);
  for (int i = 0; i < entries; ++i) record->Entries.push_back({i - 2, text, WString(static_cast<std::size_t>(i), u'x')});
  return record;
}

// The archive of a record with `entries` empty entries, written as a peer could: valid, and
// small for what it holds.
std::string EmptyEntries(std::uint64_t entries) {
  std::string text = relaybus::wire::ToArchive(EventData{});
  const auto count = text.find_last_not_of(" \n");
  text.resize(count);  // the default record's entry count "0" goes
  text += std::to_string(entries);
  for (std::uint64_t i = 0; i < entries; ++i) text += " 0 0  0 ";
  return text + "\n";
}

TEST(RecordLimits, MeasuringAgreesWithTheLoader) {
  std::vector<std::string> archives;
  for (std::uint32_t payload : {0u, 1u, 2u, 3u, 4u, 5u, 54u, 55u, 56u, 57u, 4096u, 100000u}) {
    for (int entries : {0, 1, 7}) {
      for (const WString& text : {WString(), WString(u"with \0 nul and \n line", 22), WString(300, u' ')}) {
        archives.push_back(relaybus::wire::ToArchive(*Record(payload, entries, text)));
      }
    }
  }
  for (const auto& entry : fs::directory_iterator(fs::path(OVX_SOURCE_DIR) / "fuzz" / "corpus" / "event_archive")) {
    archives.push_back(ReadText(entry.path()));
  }
  archives.push_back(EmptyEntries(3));
  for (const std::string& archive : archives) {
    std::string reason;
    auto loaded = relaybus::wire::FromArchive(archive, &reason);
    ASSERT_NE(loaded, nullptr) << reason << "\n" << archive.substr(0, 200);
    const auto shape = relaybus::wire::MeasureArchive(archive);
    ASSERT_TRUE(shape.has_value()) << archive.substr(0, 200);
    EXPECT_EQ(shape->entries, loaded->Entries.size());
    EXPECT_GE(shape->bytes, loaded->PayloadLength);
  }
}

TEST(RecordLimits, ManyEntriesAreRefusedBeforeDecoding) {
  struct Case {
    std::uint64_t entries;
    bool accepted;
  };
  for (const Case c : {Case{relaybus::wire::kMaxRecordEntries, true}, Case{relaybus::wire::kMaxRecordEntries + 1, false},
                       Case{2'000'000, false}}) {
    std::string reason;
    auto loaded = relaybus::wire::FromArchive(EmptyEntries(c.entries), &reason);
    EXPECT_EQ(loaded != nullptr, c.accepted) << c.entries;
    if (!c.accepted) {
      EXPECT_EQ(reason, "record has " + std::to_string(c.entries) + " entries, more than 65536");
    }
  }
}

TEST(RecordLimits, OverLimitsNamesTheLimitPassed) {
  using relaybus::wire::RecordShape;
  EXPECT_FALSE(relaybus::wire::OverLimits(RecordShape{65536, 32u << 20}).has_value());
  EXPECT_EQ(relaybus::wire::OverLimits(RecordShape{0, (32u << 20) + 1}),
            "record of 33554433 bytes decoded, more than 33554432");
  EXPECT_EQ(relaybus::wire::OverLimits(RecordShape{UINT64_MAX, 0}),
            "record has 18446744073709551615 entries, more than 65536");
}

TEST(RecordLimits, TextThatDoesNotFollowTheFormIsRefused) {
  const std::string whole = relaybus::wire::ToArchive(*Record(100, 2, u"name"));
  for (const std::string& text : {whole.substr(0, whole.size() / 2), whole.substr(0, whole.size() - 4),
                                  std::string("22 serialization::archive 18 garbage"),
                                  EmptyEntries(5).substr(0, EmptyEntries(5).size() - 9)}) {
    std::string reason;
    EXPECT_EQ(relaybus::wire::FromArchive(text, &reason), nullptr) << text.substr(0, 100);
    EXPECT_FALSE(reason.empty());
  }
}

}  // namespace
