// The agent machine as the stand-ins and tools meet it: stop requests and the log files'
// primitives, the same on the emulated machine and on Windows.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/agent/log_file.h"
#include "platform/agent/places.h"
#include "platform/agent/replace_file.h"
#include "platform/agent/stop_request.h"
#include "test_machine.h"

namespace {

namespace fs = std::filesystem;
using platform::agent::StopRequests;

std::uint32_t OwnPid() { return platform::agent::OwnProcessId(); }

TEST(AgentStopRequests, CancelEndsTheWaitWithoutAStop) {
  StopRequests requests;
  auto waited = std::async(std::launch::async, [&] { return requests.Wait(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  requests.Cancel();
  ASSERT_EQ(waited.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(waited.get());
}

TEST(AgentStopRequests, ARequestEndsTheWaitFromAnotherThreadOrBeforeIt) {
  for (const bool before : {true, false}) {
    SCOPED_TRACE(before ? "request before the wait" : "request during the wait");
    StopRequests requests;
    if (before) {
      ASSERT_TRUE(platform::agent::RequestStop(OwnPid()));
    }
    auto waited = std::async(std::launch::async, [&] { return requests.Wait(); });
    if (!before) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ASSERT_TRUE(platform::agent::RequestStop(OwnPid()));
    }
    ASSERT_EQ(waited.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(waited.get());
  }
}

TEST(AgentPlaces, LogsAndPoliciesLieInTheMachinesDataFolder) {
  ovx::testing::TestMachine machine;
  const auto places = platform::agent::CurrentPlaces();
  ASSERT_TRUE(places.has_value());
  ASSERT_NE(platform::agent::MachineIdentity(), nullptr);
  EXPECT_EQ(places->identity, platform::agent::MachineIdentity());
  EXPECT_EQ(places->logs, places->data / "logs");
  EXPECT_EQ(places->policies, places->data / "policies");
}

class AgentLogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("ovx-agent-log-" + std::to_string(OwnPid()));
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override {
    std::error_code error;
    fs::remove_all(folder_, error);
  }
  fs::path folder_;
};

// Whether `path` still names the file open as `fd`, as the logging library asks before a rotation.
bool OpenFileIsAt(int fd, const fs::path& path) {
  platform::agent::LogFileState open;
  return platform::agent::StateOfOpenLog(fd, open) && platform::agent::IsLogAt(path, open);
}

TEST_F(AgentLogFile, AppendsBytesAsWrittenAndKnowsItsPath) {
  const fs::path log = folder_ / "quillog.log";
  std::ofstream(log, std::ios::binary) << "first\n";
  const int fd = platform::agent::OpenLogForAppend(log);
  ASSERT_GE(fd, 0);
  // Line ends stay "\n": no text-mode translation.
  ASSERT_EQ(::write(fd, "second\n", 7), 7);
  EXPECT_TRUE(OpenFileIsAt(fd, log));
  std::ofstream(folder_ / "other.log", std::ios::binary) << "x";
  EXPECT_FALSE(OpenFileIsAt(fd, folder_ / "other.log"));
  EXPECT_FALSE(OpenFileIsAt(fd, folder_ / "missing.log"));
  ::close(fd);
  EXPECT_EQ(fs::file_size(log), 13u);
}

TEST_F(AgentLogFile, CreatesAMissingLog) {
  const fs::path log = folder_ / "new.log";
  const int fd = platform::agent::OpenLogForAppend(log);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_TRUE(fs::exists(log));
  EXPECT_LT(platform::agent::OpenLogForAppend(folder_ / "no-such-folder" / "x.log"), 0);
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A kept file is replaced whole, over what was there and over what a process that stopped
// half-way left beside it; a folder in its place is not replaced.
TEST_F(AgentLogFile, ReplaceWholeFilePutsTheNewContentsInPlaceInOneStep) {
  const fs::path kept = folder_ / "file-policy.xml";
  std::string reason;
  ASSERT_TRUE(platform::agent::ReplaceWholeFile(kept, "<first/>", reason)) << reason;
  EXPECT_EQ(ReadAll(kept), "<first/>");
  std::ofstream(folder_ / "file-policy.xml.new", std::ios::binary) << "left half-written by a stopped process";
  ASSERT_TRUE(platform::agent::ReplaceWholeFile(kept, "<second/>", reason)) << reason;
  EXPECT_EQ(ReadAll(kept), "<second/>");
  EXPECT_FALSE(fs::exists(folder_ / "file-policy.xml.new"));
  ASSERT_TRUE(platform::agent::ReplaceWholeFile(kept, "", reason)) << reason;
  EXPECT_EQ(fs::file_size(kept), 0u);

  fs::create_directory(folder_ / "a-folder");
  EXPECT_FALSE(platform::agent::ReplaceWholeFile(folder_ / "a-folder", "<x/>", reason));
  EXPECT_FALSE(reason.empty());
  EXPECT_TRUE(fs::is_directory(folder_ / "a-folder"));
  EXPECT_FALSE(platform::agent::ReplaceWholeFile(folder_ / "no-such-folder" / "x.xml", "<x/>", reason));
}

}  // namespace
