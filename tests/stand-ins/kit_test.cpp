// The stand-ins' shared log jobs: the time stamp, rotation and the counting of refusals.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "kit/log_rotation.h"
#include "kit/refusal_windows.h"
#include "platform/common/iso_time.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using ovx::kit::GenerationNumber;
using ovx::kit::RefusalWindows;

TEST(IsoTime, WritesUtcWithMilliseconds) {
  struct Case {
    sys_time<milliseconds> when;
    const char* text;
  };
  const Case cases[] = {
      {sys_days{1970y / 1 / 1}, "1970-01-01T00:00:00.000Z"},
      {sys_days{2024y / 2 / 29} + 23h + 59min + 59s + 999ms, "2024-02-29T23:59:59.999Z"},
      {sys_days{2025y / 12 / 31} + 7h + 5min + 3s + 42ms, "2025-12-31T07:05:03.042Z"},
      // The start and the end of kernel time, beyond what the system clock's own type holds.
      {sys_days{1601y / 1 / 1} + 1ms, "1601-01-01T00:00:00.001Z"},
      {sys_days{30828y / 9 / 14} + 2h, "30828-09-14T02:00:00.000Z"},  // five digits of year
      {sys_days{1969y / 12 / 31} + 23h + 59min + 59s + 1ms, "1969-12-31T23:59:59.001Z"},  // before 1970
  };
  for (const Case& test : cases) {
    EXPECT_EQ(platform::IsoTime(test.when), test.text);
    if (test.when < sys_days{1700y / 1 / 1} || test.when > sys_days{2200y / 1 / 1}) continue;
    std::string appended = "at ";
    platform::AppendIsoTime(appended, system_clock::time_point(test.when) + 999us);  // cut, not rounded
    EXPECT_EQ(appended, std::string("at ") + test.text);
  }
}

TEST(LogRotation, NamesGenerationsAndRotatesBeforeTheLimit) {
  EXPECT_EQ(ovx::kit::OlderGeneration("logs/quillog.log", 1, GenerationNumber::AfterName), fs::path("logs/quillog.log.1"));
  EXPECT_EQ(ovx::kit::OlderGeneration("driver/journal.jsonl", 2, GenerationNumber::BeforeExtension),
            fs::path("driver/journal.2.jsonl"));

  struct Case {
    std::uintmax_t size, adding, limit;
    bool due;
  };
  const Case cases[] = {
      {0, 5000, 100, false},  // an empty file takes any line
      {60, 40, 100, false},   // exactly at the limit
      {60, 41, 100, true},
      {150, 1, 100, true},  // already past it (another process wrote)
  };
  for (const Case& test : cases) {
    EXPECT_EQ(ovx::kit::RotationDue(test.size, test.adding, test.limit), test.due) << test.size << "+" << test.adding;
  }
}

TEST(LogRotation, ShiftsEachGenerationAndDropsTheOldest) {
  const fs::path folder = fs::temp_directory_path() / ("kit-rotation-" + std::to_string(std::random_device{}()));
  fs::create_directories(folder);
  const auto write = [&](const char* name, const char* text) { std::ofstream(folder / name) << text; };
  const auto read = [&](const char* name) {
    std::ifstream in(folder / name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  write("journal.jsonl", "new");
  write("journal.1.jsonl", "older");
  write("journal.2.jsonl", "oldest");
  ovx::kit::RotateLog(folder / "journal.jsonl", 2, GenerationNumber::BeforeExtension);
  EXPECT_FALSE(fs::exists(folder / "journal.jsonl"));
  EXPECT_EQ(read("journal.1.jsonl"), "new");
  EXPECT_EQ(read("journal.2.jsonl"), "older");

  // A missing generation is passed over.
  write("quillog.log", "current");
  ovx::kit::RotateLog(folder / "quillog.log", 1, GenerationNumber::AfterName);
  EXPECT_EQ(read("quillog.log.1"), "current");
  fs::remove_all(folder);
}

TEST(RefusalWindows, WritesTheFirstOfAWindowAndCountsTheRest) {
  RefusalWindows windows(2, seconds(10));
  const steady_clock::time_point start{};
  RefusalWindows::Passed passed;
  struct Step {
    const char* kind;
    seconds at;
    bool written;
    std::uint64_t passedSuppressed;
  };
  const Step steps[] = {
      {"malformed", 0s, true, 0},  {"malformed", 1s, true, 0},  {"malformed", 2s, false, 0},
      {"malformed", 3s, false, 0}, {"oversized", 3s, true, 0},  // each kind has its own window
      {"malformed", 9s, false, 0}, {"malformed", 10s, true, 3},  // a new window says what the last left out
      {"malformed", 11s, true, 0}, {"malformed", 12s, false, 0},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(windows.Admit(step.kind, start + step.at, passed), step.written) << step.kind << " at " << step.at.count();
    EXPECT_EQ(passed.suppressed, step.passedSuppressed) << step.kind << " at " << step.at.count();
  }
  // A log that says the count before its next line takes it; the window goes on.
  EXPECT_EQ(windows.TakeSuppressed("malformed"), 1u);
  EXPECT_EQ(windows.TakeSuppressed("malformed"), 0u);
  EXPECT_FALSE(windows.Admit("malformed", start + 13s, passed));

  // Ending passed windows reports each once; an open one stays until `all`.
  std::vector<std::string> reported;
  const auto report = [&](const std::string& kind, const RefusalWindows::Passed& ended) {
    reported.push_back(kind + " " + std::to_string(ended.suppressed) + " " +
                       std::to_string(duration_cast<seconds>(ended.span).count()));
  };
  EXPECT_TRUE(windows.EndPassed(start + 14s, false, report));
  EXPECT_EQ(reported, std::vector<std::string>{"oversized 0 11"});
  EXPECT_FALSE(windows.EndPassed(start + 15s, true, report));
  EXPECT_EQ(reported.back(), "malformed 1 5");
}

}  // namespace
