// The logging library stand-in behind the real logger.
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "child_process.h"
#include "logging/logger.h"
#include "platform/agent_keys.h"
#include "test_machine.h"

namespace {

using ovx::testing::TestMachine;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class QuillogTest : public ::testing::Test {
 protected:
  std::unique_ptr<CLogger> Make(const std::string& level) {
    machine.InstallLibrary("libquillog.so", "C:\\Windows\\System32\\quillog.dll");
    machine.WriteRegistry(ovx::testing::MachineKeyLine(kAgentKey) + "\r\n\"LogLevelOverride\"=\"" + level + "\"\r\n");
    return std::make_unique<CLogger>(u"Hardening");
  }
  std::vector<std::string> LogLines() const { return Lines(machine.ReadFileText("logs/quillog.log")); }

  TestMachine machine;
};

TEST_F(QuillogTest, WritesMessagesAtOrAboveTheLevelAsTimedLines) {
  auto logger = Make("Diagnostic");
  EXPECT_EQ(logger->GetLevel(), 190);
  EXPECT_TRUE(logger->GetOverrideFlag());
  logger->LogMsg(190, u"kept %d \u00e9", 1);
  logger->LogMsg(180, u"dropped");
  logger->LogMsg(250, u"kept too");

  const auto lines = LogLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], ::testing::MatchesRegex(
                            "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z 190 Hardening kept 1 \xc3\xa9"));
  EXPECT_THAT(lines[1], ::testing::EndsWith(" 250 Hardening kept too"));
}

// Control characters in a message (a file name from a policy, say) are escaped, so that one
// message is always one line of the log and one record for `ovxctl log`, which shows the text
// as written. Backslashes stay as they are: the module's texts are full of Windows paths. Line
// breaks that end a message are the line's own end.
TEST_F(QuillogTest, ControlCharactersAreEscapedSoThatAMessageIsOneRecord) {
  struct EscapeCase {
    std::u16string text;
    std::string written;
  };
  const std::vector<EscapeCase> cases = {
      {u"a\r\nb", "a\\r\\nb"},
      {u"x.txt\n2024-05-01T12:00:00.000Z 210 Hardening forged", "x.txt\\n2024-05-01T12:00:00.000Z 210 Hardening forged"},
      {u"\x1b[31mred\x1b[0m", "\\x1B[31mred\\x1B[0m"},
      {u"bell\a\x01", "bell\\x07\\x01"},
      {u"tab\there", "tab\\there"},
      {u"del\x7f", "del\\x7F"},
      {u"next\u0085line", "next\\u{0085}line"},
      {u"sep\u2028par\u2029", "sep\\u{2028}par\\u{2029}"},
      {u"caf\u00e9\rx", "caf\xc3\xa9\\rx"},
      {u"C:\\new\\x1B.txt", "C:\\new\\x1B.txt"},
      {u"ends\r\nin\r\n\n", "ends\\r\\nin"},
  };
  auto logger = Make("normal");
  for (const auto& c : cases) logger->LogMsg(210, u"%ws", c.text.c_str());
  CLogger forged(u"Hard\r\ning");
  forged.LogMsg(210, u"named");

  const auto lines = LogLines();
  ASSERT_EQ(lines.size(), cases.size() + 1);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_THAT(lines[i], ::testing::EndsWith(" 210 Hardening " + cases[i].written)) << "case " << i;
  }
  EXPECT_THAT(lines.back(), ::testing::EndsWith(" 210 Hard\\r\\ning named"));

  const auto [status, output] =
      ovx::testing::RunProgram(ovx::testing::BinDir() / "ovxctl", {"log", "--json", "--machine", machine.Root().string()});
  ASSERT_EQ(status, 0) << output;
  const nlohmann::json log = nlohmann::json::parse(output);
  ASSERT_EQ(log["total"], cases.size() + 1) << output;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(log["lines"][i]["level"], 210) << "case " << i;
    EXPECT_EQ(log["lines"][i]["module"], "Hardening") << "case " << i;
    EXPECT_EQ(log["lines"][i]["text"], cases[i].written) << "case " << i;
  }
}

TEST_F(QuillogTest, KeepsItsSettings) {
  auto logger = Make("all");
  logger->SetLibraryOption32(12);
  logger->SetLibraryOption8(3);
  EXPECT_EQ(logger->GetLevel(), 1);
  EXPECT_EQ(logger->GetLibraryOption32(), 12u);
  EXPECT_EQ(logger->GetLibraryOption8(), 3);
  EXPECT_EQ(logger->GetLibraryText(), u"quillog");
  logger->SetLevel(255);
  logger->LogMsg(254, u"dropped");
  EXPECT_TRUE(LogLines().empty());
}

// Texts of every length around the line buffer's blocks, with characters beyond ASCII early,
// late and in the module's name: each line is the text in UTF-8, nothing lost at a seam.
TEST_F(QuillogTest, LinesCarryTheirTextAsUtf8WhateverItsLength) {
  struct TextCase {
    std::u16string text;
    std::string utf8;
  };
  auto ascii = [](std::size_t count) { return std::string(count, 'a') + "|"; };
  auto wide = [](std::size_t count) { return std::u16string(count, u'a') + u"|"; };
  const std::vector<TextCase> cases = {
      {u"", ""},
      {wide(62), ascii(62)},
      {wide(63), ascii(63)},
      {wide(64), ascii(64)},
      {wide(127), ascii(127)},
      {wide(2047), ascii(2047)},
      {u"\u00e9" + wide(70), "\xc3\xa9" + ascii(70)},
      {wide(70) + u"\u00e9", ascii(70) + "\xc3\xa9"},
      {wide(130) + u"\u4e2d" + wide(3), ascii(130) + "\xe4\xb8\xad" + ascii(3)},
      {wide(64) + u"\U0001F600", ascii(64) + "\xf0\x9f\x98\x80"},
  };
  auto logger = Make("normal");
  for (const auto& c : cases) logger->LogMsg(200, u"%ws", c.text.c_str());
  CLogger other(u"H\u00e4rtung");
  other.LogMsg(200, u"%ws", wide(80).c_str());

  const auto lines = LogLines();
  ASSERT_EQ(lines.size(), cases.size() + 1);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_THAT(lines[i], ::testing::EndsWith(" 200 Hardening " + cases[i].utf8)) << "case " << i;
    EXPECT_EQ(lines[i].size(), std::string("2024-05-01T12:34:56.789Z 200 Hardening ").size() + cases[i].utf8.size())
        << "case " << i;
  }
  EXPECT_THAT(lines.back(), ::testing::EndsWith(" 200 H\xc3\xa4rtung " + ascii(80)));
}

TEST_F(QuillogTest, LinesFromManyThreadsStayWhole) {
  auto logger = Make("normal");
  constexpr int kThreads = 4;
  constexpr int kPerThread = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&logger, t] {
      for (int i = 0; i < kPerThread; ++i) logger->LogMsg(200, u"thread %d message %d end", t, i);
    });
  }
  for (auto& thread : threads) thread.join();
  const auto lines = LogLines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kPerThread));
  for (const auto& line : lines) EXPECT_THAT(line, ::testing::MatchesRegex(".* 200 Hardening thread [0-9] message [0-9]+ end"));
}

// The library looks for a removed log at most once per recheck interval (QUILLOG_RECHECK_MS):
// a line that starts once that long has passed after the removal goes to a new file, and with
// 0 the very next line does.
constexpr std::chrono::milliseconds kRecheck{2};

class ScopedRecheck {
 public:
  explicit ScopedRecheck(std::chrono::milliseconds interval) {
    setenv("QUILLOG_RECHECK_MS", std::to_string(interval.count()).c_str(), 1);
  }
  ~ScopedRecheck() { unsetenv("QUILLOG_RECHECK_MS"); }
  ScopedRecheck(const ScopedRecheck&) = delete;
  ScopedRecheck& operator=(const ScopedRecheck&) = delete;
};

// Looking before every line, the very next line after the removal starts the new file.
TEST_F(QuillogTest, ARemovedLogIsStartedAfresh) {
  ScopedRecheck recheck(std::chrono::milliseconds(0));
  auto logger = Make("normal");
  logger->LogMsg(200, u"before");
  std::filesystem::remove(machine.Root() / "logs" / "quillog.log");
  logger->LogMsg(200, u"after");
  const auto lines = LogLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::EndsWith(" 200 Hardening after"));
}

// Whatever someone else does to the open log, the next line once the recheck interval has passed
// lands in the file at the log's path and the lines before it stay where they were written.
struct TakeAwayCase {
  const char* name;
  void (*act)(const std::filesystem::path& logs, CLogger& logger);
  std::vector<const char*> logEnds;    // the lines of quillog.log afterwards, by their ends
  const char* aside;                   // a file of the folder that keeps the earlier lines, if any
  std::vector<const char*> asideEnds;
};

void PrintTo(const TakeAwayCase& c, std::ostream* out) { *out << c.name; }

class QuillogTakeAwayTest : public QuillogTest, public ::testing::WithParamInterface<TakeAwayCase> {};

TEST_P(QuillogTakeAwayTest, TheNextLineGoesToTheFileAtThePath) {
  const TakeAwayCase& c = GetParam();
  ScopedRecheck recheck(kRecheck);
  auto logger = Make("normal");
  logger->LogMsg(200, u"before");
  c.act(machine.Root() / "logs", *logger);
  std::this_thread::sleep_for(kRecheck);
  logger->LogMsg(200, u"after");

  const auto lines = LogLines();
  ASSERT_EQ(lines.size(), c.logEnds.size());
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_THAT(lines[i], ::testing::EndsWith(c.logEnds[i]));
  if (c.aside == nullptr) return;
  const auto aside = Lines(machine.ReadFileText(std::filesystem::path("logs") / c.aside));
  ASSERT_EQ(aside.size(), c.asideEnds.size());
  for (std::size_t i = 0; i < aside.size(); ++i) EXPECT_THAT(aside[i], ::testing::EndsWith(c.asideEnds[i]));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QuillogTakeAwayTest,
    ::testing::Values(
        TakeAwayCase{"RenamedAway",
                     [](const std::filesystem::path& logs, CLogger&) {
                       std::filesystem::rename(logs / "quillog.log", logs / "quillog.old");
                     },
                     {" 200 Hardening after"}, "quillog.old", {" 200 Hardening before"}},
        TakeAwayCase{"RotatedAwayByAnotherProcess",
                     [](const std::filesystem::path& logs, CLogger&) {
                       std::filesystem::rename(logs / "quillog.log", logs / "quillog.log.1");
                     },
                     {" 200 Hardening after"}, "quillog.log.1", {" 200 Hardening before"}},
        TakeAwayCase{"ReplacedByAnotherFile",
                     [](const std::filesystem::path& logs, CLogger&) {
                       std::ofstream(logs / "other.log") << "another writer\n";
                       std::filesystem::rename(logs / "other.log", logs / "quillog.log");
                     },
                     {"another writer", " 200 Hardening after"}, nullptr, {}},
        TakeAwayCase{"RemovedTwice",
                     [](const std::filesystem::path& logs, CLogger& logger) {
                       std::filesystem::remove(logs / "quillog.log");
                       logger.LogMsg(200, u"between");
                       std::filesystem::remove(logs / "quillog.log");
                     },
                     {" 200 Hardening after"}, nullptr, {}},
        TakeAwayCase{"RemovedAfterAForkedChildLoggedAndLeft",
                     [](const std::filesystem::path& logs, CLogger& logger) {
                       const pid_t child = ::fork();
                       if (child == 0) {
                         logger.LogMsg(200, u"child");
                         std::exit(0);  // with the library's teardown, as a process ends
                       }
                       ::waitpid(child, nullptr, 0);
                       std::filesystem::remove(logs / "quillog.log");
                     },
                     {" 200 Hardening after"}, nullptr, {}},
        TakeAwayCase{"RemovedWithItsFolder",
                     [](const std::filesystem::path& logs, CLogger&) {
                       std::filesystem::remove_all(logs);
                       std::filesystem::create_directory(logs);
                     },
                     {" 200 Hardening after"}, nullptr, {}},
        TakeAwayCase{"OnlyItsAttributesChanged",
                     [](const std::filesystem::path& logs, CLogger&) {
                       std::filesystem::permissions(logs / "quillog.log", std::filesystem::perms::owner_read |
                                                                              std::filesystem::perms::owner_write);
                     },
                     {" 200 Hardening before", " 200 Hardening after"}, nullptr, {}}),
    [](const ::testing::TestParamInfo<TakeAwayCase>& param) { return std::string(param.param.name); });

TEST_F(QuillogTest, RotatesAtItsSizeLimitKeepingWholeLines) {
  setenv("QUILLOG_ROTATE_BYTES", "4096", 1);
  auto logger = Make("normal");
  constexpr int kMessages = 100;  // about 6 KB: one rotation
  for (int i = 0; i < kMessages; ++i) logger->LogMsg(200, u"message %03d of the rotation test", i);
  unsetenv("QUILLOG_ROTATE_BYTES");

  const auto rotated = Lines(machine.ReadFileText("logs/quillog.log.1"));
  const auto current = LogLines();
  EXPECT_LE(machine.ReadFileText("logs/quillog.log.1").size(), 4096u);
  EXPECT_LE(machine.ReadFileText("logs/quillog.log").size(), 4096u);
  ASSERT_EQ(rotated.size() + current.size(), static_cast<std::size_t>(kMessages));
  int expected = 0;
  for (const auto* part : {&rotated, &current}) {
    for (const auto& line : *part) {
      char tail[64];
      std::snprintf(tail, sizeof tail, " 200 Hardening message %03d of the rotation test", expected++);
      EXPECT_THAT(line, ::testing::EndsWith(tail));
    }
  }
}

}  // namespace
