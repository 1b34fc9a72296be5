// Committing when the request buffer cannot be obtained. The buffer comes from the
// non-throwing array new, which this program replaces so that it can refuse one.
#include <gtest/gtest.h>

#include <new>

#include "commit_test_support.h"
#include "driver_backend.h"
#include "module/commit_requests.h"
#include "recording_logger.h"
#include "test_machine.h"

namespace {
bool refuseNextRequestBuffer = false;
}  // namespace

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  if (refuseNextRequestBuffer && size == 4096) {
    refuseNextRequestBuffer = false;
    return nullptr;
  }
  try {
    return ::operator new[](size);
  } catch (...) {
    return nullptr;
  }
}

namespace {

using namespace ovx::testing;

TEST(CommitWithoutBuffer, NoBatchButTheListIsEmptiedAndCommitted) {
  TestMachine machine;
  DriverBackend driver(DriverKind::InProcess, machine.Root());
  RecordingLogger logger;

  FileEntryList files = FileList({"\\Device\\HarddiskVolume2\\a"});
  refuseNextRequestBuffer = true;
  EXPECT_FALSE(CommitFileList(&logger, files, FileListKind::Files));
  EXPECT_TRUE(files.empty());
  EXPECT_EQ(logger.CountExact("DoFileHardening: Memory allocation failure.", 210), 1u);

  FileEntryList directories = FileList({"\\Device\\HarddiskVolume2\\d"});
  refuseNextRequestBuffer = true;
  EXPECT_FALSE(CommitFileList(&logger, directories, FileListKind::Directories));
  EXPECT_EQ(logger.CountExact("DoDirectoryHardening: Memory allocation failure.", 210), 1u);

  RegistryEntryList keys = {{u"\\Registry\\Machine\\SOFTWARE\\T", u"", u"", u""}};
  refuseNextRequestBuffer = true;
  EXPECT_FALSE(CommitRegistryList(&logger, keys));
  EXPECT_TRUE(keys.empty());
  EXPECT_EQ(logger.CountExact("DoRegistryHardening: Memory allocation failure.", 210), 1u);

  EXPECT_EQ(logger.Count("to be Hardened"), 0u) << logger.Dump();
  auto journal = driver.Journal();
  ASSERT_EQ(journal.size(), 3u);
  EXPECT_EQ(journal[0].command, "COMMIT_FILES_LIST");
  EXPECT_EQ(journal[1].command, "COMMIT_DIRECTORY_LIST");
  EXPECT_EQ(journal[2].command, "COMMIT_REGISTRY_LIST");

  // An empty list needs no buffer at all.
  refuseNextRequestBuffer = true;
  FileEntryList empty;
  EXPECT_TRUE(CommitFileList(&logger, empty, FileListKind::Files));
  refuseNextRequestBuffer = false;
}

}  // namespace
