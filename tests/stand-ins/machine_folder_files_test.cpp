// The files the agent's parts create in the machine folder: owner-only, and never written
// through a symbolic link that someone planted at their place.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "broker_log.h"
#include "driver/driver_contract.h"
#include "driver_stand_in.h"
#include "logging/logger.h"
#include "platform/errors.h"
#include "platform/eventlog.h"
#include "platform/agent/replace_file.h"
#include "platform/text.h"
#include "send_request.h"
#include "test_machine.h"

namespace {

namespace fs = std::filesystem;
using ovx::testing::TestMachine;

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

unsigned ModeOf(const fs::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

// A file outside the machine folder, beside it, for planted links to point at.
fs::path OutsideFile(const TestMachine& machine) {
  return machine.Root().parent_path() / (machine.Root().filename().string() + "-outside") / "target";
}

void InstallQuillog(TestMachine& machine) { machine.InstallLibrary("libquillog.so", "C:\\Windows\\System32\\quillog.dll"); }

// Each part writes as it does in service; the result says how it reported that it could not.
struct Part {
  const char* name;
  const char* file;  // relative to the machine folder
  // Writes (or tries to): what the part reported, empty when it reported nothing. With
  // `planted`, links wait at the names of files the part creates later (the others are planted
  // before it starts).
  std::function<std::string(TestMachine&, bool planted)> write;
};

void PrintTo(const Part& part, std::ostream* out) { *out << part.name; }

std::string ReportAnEvent(TestMachine&, bool) {
  platform::HANDLE source = platform::RegisterEventSourceW(nullptr, u"QVAgent");
  if (source == nullptr) return "no source";
  const platform::WCHAR* strings[] = {u"event text"};
  std::string reported;
  if (!platform::ReportEventW(source, platform::EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, strings, nullptr)) {
    reported = "ReportEventW failed with " + std::to_string(platform::GetLastError());
  }
  platform::DeregisterEventSource(source);
  return reported;
}

std::string LogThroughQuillog(TestMachine& machine, bool) {
  InstallQuillog(machine);
  ::testing::internal::CaptureStderr();
  {
    CLogger logger(u"Hardening");
    logger.LogMsg(250, u"log text");
  }
  return ::testing::internal::GetCapturedStderr();
}

std::string LogThroughTheBroker(TestMachine& machine, bool) {
  ::testing::internal::CaptureStderr();
  {
    relaybus::BrokerLog log;
    log.Write(machine.Root() / "logs" / "relaybus.log", "broker text");
  }
  return ::testing::internal::GetCapturedStderr();
}

std::string StartTheDriver(TestMachine& machine, bool) {
  ovx::standin::DriverStandIn driver({machine.Root(), {}});
  try {
    driver.Start();
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

// A commit of the files list: the driver's files for later generations are where links wait.
std::string CommitThroughTheDriver(TestMachine& machine, bool planted) {
  ovx::standin::DriverStandIn driver({machine.Root(), {}});
  driver.Start();
  for (int generation = 1; planted && generation < 64; ++generation) {
    for (const char* list : ovx::standin::kCommittedLists) {
      const fs::path path = machine.Root() / "driver" / ovx::standin::CommittedEntriesName(list, generation);
      if (!fs::exists(fs::symlink_status(path))) fs::create_symlink(OutsideFile(machine), path);
    }
  }
  using namespace ovxdriver;
  std::string reported;
  // Entries enough for a file of their own (a few would be held in the index).
  for (int batch = 0; batch < 3; ++batch) {
    std::vector<FileRecord> records;
    for (int i = 0; i < 20; ++i) records.push_back({16, WString(60, u'a') + platform::FromUtf8(std::to_string(batch * 100 + i))});
    if (ovx::testing::Send(HARDEN_FILES, BuildFileRequest(records)) != 0) reported += "batch refused; ";
  }
  const std::uint32_t answer = ovx::testing::Send(COMMIT_FILES_LIST);
  if (answer != 0) reported += "commit answered " + std::to_string(answer);
  driver.Stop();
  return reported;
}

const Part kParts[] = {
    {"EventLog", "eventlog.jsonl", ReportAnEvent},
    {"QuillogLog", "logs/quillog.log", LogThroughQuillog},
    {"BrokerLog", "logs/relaybus.log", LogThroughTheBroker},
    {"DriverJournal", "driver/journal.jsonl", StartTheDriver},
    {"CommittedFile", "driver/committed/files.N.json", CommitThroughTheDriver},
};

class MachineFolderFiles : public ::testing::TestWithParam<Part> {
 protected:
  fs::path Outside() const { return OutsideFile(machine); }
  TestMachine machine;
};

// A link planted where a part writes: the part refuses it and says so, and the file the link
// points at is left exactly as it was.
TEST_P(MachineFolderFiles, APlantedLinkIsNotWrittenThrough) {
  const Part& part = GetParam();
  fs::create_directories(Outside().parent_path());
  std::ofstream(Outside(), std::ios::binary) << "outside\n";
  fs::permissions(Outside(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  const std::string file = part.file;
  if (file.find(".N.") == std::string::npos) {
    fs::create_directories((machine.Root() / file).parent_path());
    fs::create_symlink(Outside(), machine.Root() / file);
  }

  const std::string reported = part.write(machine, true);
  EXPECT_FALSE(reported.empty()) << "the part did not report the link";
  EXPECT_EQ(ReadAll(Outside()), "outside\n");
  EXPECT_EQ(ModeOf(Outside()), 0640u);
  fs::remove_all(Outside().parent_path());
}

// Every file a part creates is its owner's alone, and so is every folder.
TEST_P(MachineFolderFiles, WhatThePartCreatesIsOwnerOnly) {
  const Part& part = GetParam();
  fs::remove_all(machine.Root() / "logs");
  if (part.name == std::string("QuillogLog")) fs::create_directory(machine.Root() / "logs");
  const std::string reported = part.write(machine, false);
  EXPECT_TRUE(reported.empty()) << reported;
  std::vector<fs::path> created;
  for (const char* folder : {"logs", "driver"}) {
    if (!fs::exists(machine.Root() / folder)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(machine.Root() / folder)) created.push_back(entry.path());
  }
  if (fs::exists(machine.Root() / "eventlog.jsonl")) created.push_back(machine.Root() / "eventlog.jsonl");
  ASSERT_FALSE(created.empty());
  for (const fs::path& path : created) {
    if (fs::is_symlink(path)) continue;  // committed.json: a link's mode means nothing
    EXPECT_EQ(ModeOf(path), fs::is_directory(path) ? 0700u : 0600u) << path;
  }
  if (part.name != std::string("QuillogLog") && fs::exists(machine.Root() / "logs")) {
    EXPECT_EQ(ModeOf(machine.Root() / "logs"), 0700u);
  }
}

// The current policies the host keeps: links planted at a policy file and beside it are
// replaced, never followed, and the file the links point at stays as it was.
TEST(KeptPolicies, LinksAtThePolicyFileAndBesideItAreReplacedNotWrittenThrough) {
  TestMachine machine;
  const fs::path outside = OutsideFile(machine);
  fs::create_directories(outside.parent_path());
  std::ofstream(outside, std::ios::binary) << "outside\n";
  fs::permissions(outside, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  const fs::path policies = machine.Root() / "policies";
  fs::create_directories(policies);
  fs::create_symlink(outside, policies / "file-policy.xml");
  fs::create_symlink(outside, policies / "file-policy.xml.new");

  std::string reason;
  ASSERT_TRUE(platform::agent::ReplaceWholeFile(policies / "file-policy.xml", "<policy/>", reason)) << reason;
  EXPECT_EQ(ReadAll(outside), "outside\n");
  EXPECT_EQ(ModeOf(outside), 0640u);
  EXPECT_FALSE(fs::is_symlink(policies / "file-policy.xml"));
  EXPECT_EQ(ReadAll(policies / "file-policy.xml"), "<policy/>");
  EXPECT_EQ(ModeOf(policies / "file-policy.xml"), 0600u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(policies / "file-policy.xml.new")));
  fs::remove_all(outside.parent_path());
}

INSTANTIATE_TEST_SUITE_P(Parts, MachineFolderFiles, ::testing::ValuesIn(kParts),
                         [](const ::testing::TestParamInfo<Part>& part) { return std::string(part.param.name); });

}  // namespace
