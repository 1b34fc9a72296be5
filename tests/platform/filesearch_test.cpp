// Contract tests of the file search: the system's wildcard rules, its order of items and its
// error codes, on a folder whose names differ in case and in the places "?" and "*" care about.
// The suite FileSearchEmulation at the end checks what only the emulation decides.
#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/filesearch.h"
#include "platform/text.h"
#include "scoped_variable.h"
#include "test_machine.h"

namespace {

using namespace platform;
using ovx::testing::TestMachine;

struct Found {
  std::vector<std::string> names;  // folders end in "\"
  DWORD error = 0;                 // of FindFirstFileW; 0 when it succeeded
};

std::string NameOf(const WIN32_FIND_DATAW& data) {
  return ToUtf8(data.cFileName) + ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? "\\" : "");
}

Found Search(const WCHAR* text) {
  Found found;
  WIN32_FIND_DATAW data;
  UniqueFind search(FindFirstFileW(text, &data));
  if (!search) {
    found.error = GetLastError();
    return found;
  }
  do {
    found.names.push_back(NameOf(data));
  } while (FindNextFileW(search.get(), &data));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  return found;
}

// Runs `action` on a thread whose stack is far smaller than a pattern's length in stack frames.
void OnASmallStack(const std::function<void()>& action) {
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, 512 * 1024), 0);
  pthread_t thread;
  auto run = [](void* argument) -> void* {
    (*static_cast<const std::function<void()>*>(argument))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attributes, run, const_cast<std::function<void()>*>(&action)), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
}

class FileSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* file : {"a.TXT", "b.txt", "README", "tool.exe", "tool1.exe", "tool12.exe", "TOOL2.EXE"}) {
      machine_.WriteFile(std::string("C:\\Data\\") + file, "12345");
    }
    machine_.MakeFolder("C:\\Data\\sub");
    machine_.MakeFolder("C:\\Data\\toolD.exe");
    machine_.WriteFile("C:\\Data\\sub\\inner.txt");
  }
  TestMachine machine_;
};

using Names = std::vector<std::string>;

TEST_F(FileSearch, PatternsMatchAsTheSystemMatchesThem) {
  const Names everything = {".\\",       "..\\",      "a.TXT",      "b.txt",     "README",
                            "sub\\",     "tool.exe",  "tool1.exe",  "tool12.exe", "TOOL2.EXE",
                            "toolD.exe\\"};
  struct Case {
    const WCHAR* text;
    Names names;
  } const cases[] = {
      {u"C:\\Data\\*", everything},
      {u"C:\\Data\\*.*", everything},  // names without a dot too
      {u"c:\\DATA\\*", everything},
      {u"C:\\Data\\TOOL1?", {}},
      {u"C:\\Data\\READM?", {"README"}},
      {u"C:\\Data\\*.txt", {"a.TXT", "b.txt"}},
      {u"C:\\Data\\t*12*", {"tool12.exe"}},
      {u"C:\\Data\\?.txt", {"a.TXT", "b.txt"}},
      {u"C:\\Data\\\\*.txt", {"a.TXT", "b.txt"}},  // a doubled backslash is tolerated
      {u"C:/Data/*.txt", {"a.TXT", "b.txt"}},
      {u"C:\\Data\\readme", {"README"}},
      {u"C:\\Data\\sub", {"sub\\"}},  // a folder named without wildcards is the item itself
      {u"C:\\Data\\sub\\*.txt", {"inner.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ToUtf8(c.text));
    Found found = Search(c.text);
    if (c.names.empty()) {
      EXPECT_EQ(found.error, ERROR_FILE_NOT_FOUND);
    } else {
      EXPECT_EQ(found.error, 0u);
      EXPECT_EQ(found.names, c.names);
    }
  }
}

// "?" before a dot or at the end may also match nothing, and "*." matches names without an
// extension. (Wine's search makes "?" take exactly one character and "*." match as "*".)
TEST_F(FileSearch, QuestionMarksAndATrailingDotFollowTheDosRules) {
  struct Case {
    const WCHAR* text;
    Names names;
  } const cases[] = {
      {u"C:\\Data\\tool?.exe", {"tool.exe", "tool1.exe", "TOOL2.EXE", "toolD.exe\\"}},
      {u"C:\\Data\\tool??.exe", {"tool.exe", "tool1.exe", "tool12.exe", "TOOL2.EXE", "toolD.exe\\"}},
      {u"C:\\Data\\READM??", {"README"}},
      {u"C:\\Data\\*.", {".\\", "..\\", "README", "sub\\"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ToUtf8(c.text));
    Found found = Search(c.text);
    EXPECT_EQ(found.error, 0u);
    EXPECT_EQ(found.names, c.names);
  }
}

TEST_F(FileSearch, FailuresTellAMissingItemFromAMissingFolder) {
  struct Case {
    const WCHAR* text;
    DWORD error;
  } const cases[] = {
      {u"C:\\Data\\nothing*", ERROR_FILE_NOT_FOUND},
      {u"C:\\Data\\nothing.txt", ERROR_FILE_NOT_FOUND},
      {u"C:\\Data\\", ERROR_FILE_NOT_FOUND},  // a trailing backslash names no item
      {u"C:\\Data\\sub\\", ERROR_FILE_NOT_FOUND},
      {u"C:\\Missing\\*", ERROR_PATH_NOT_FOUND},
      {u"C:\\Missing\\Deeper\\*.txt", ERROR_PATH_NOT_FOUND},
      {u"Q:\\Data\\*", ERROR_PATH_NOT_FOUND},  // no such drive
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ToUtf8(c.text));
    WIN32_FIND_DATAW data;
    SetLastError(0);
    EXPECT_EQ(FindFirstFileW(c.text, &data), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), c.error);
  }
}

// The system makes a path of the whole search text before it matches anything: a text too
// long to be a path is refused as a missing folder, however many wildcards it holds, and the
// long-path prefix lets a long pattern through to the matcher.
TEST_F(FileSearch, LongTextsAreRefusedAsAMissingFolderOrMatchedWhole) {
  for (std::size_t stars : {40000u, 120000u}) {
    SCOPED_TRACE(stars);
    const WString text = u"C:\\Data\\" + WString(stars, u'*');
    EXPECT_EQ(Search(text.c_str()).error, ERROR_PATH_NOT_FOUND);
  }
  // Matching takes no stack per pattern character.
  const WString prefixed = u"\\\\?\\C:\\Data\\" + WString(32000, u'*') + u".txt";
  Found found;
  OnASmallStack([&] { found = Search(prefixed.c_str()); });
  EXPECT_EQ(found.names, (Names{"a.TXT", "b.txt"}));
}

// Without the long-path prefix a search text holds fewer than MAX_PATH characters; with it, at
// most 32,767. (Wine takes up to 32,766 characters without the prefix.)
TEST_F(FileSearch, TextsStopAtThePathLimits) {
  const WString folder = u"C:\\Data\\";
  const WString longest = folder + WString(MAX_PATH - 1 - folder.size(), u'*');
  EXPECT_EQ(Search(longest.c_str()).error, 0u);
  EXPECT_EQ(Search((longest + u"*").c_str()).error, ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(Search((u"\\\\?\\" + longest + u"*").c_str()).error, 0u);
  const WString longestPrefixed = u"\\\\?\\" + folder + WString(32767 - 4 - folder.size(), u'*');
  EXPECT_EQ(Search(longestPrefixed.c_str()).error, 0u);
  EXPECT_EQ(Search((longestPrefixed + u"*").c_str()).error, ERROR_PATH_NOT_FOUND);
}

TEST_F(FileSearch, ItemsCarryAttributesSizesAndTimes) {
  WIN32_FIND_DATAW data;
  UniqueFind search(FindFirstFileW(u"C:\\Data\\README", &data));
  ASSERT_TRUE(search);
  EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_ARCHIVE);
  EXPECT_EQ(data.nFileSizeHigh, 0u);
  EXPECT_EQ(data.nFileSizeLow, 5u);
  EXPECT_NE(data.ftLastWriteTime.dwHighDateTime, 0u);
  EXPECT_NE(data.ftCreationTime.dwHighDateTime, 0u);

  search.reset(FindFirstFileW(u"C:\\Data\\sub", &data));
  ASSERT_TRUE(search);
  EXPECT_EQ(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(data.nFileSizeLow, 0u);
}

TEST_F(FileSearch, TheEndStaysTheEnd) {
  WIN32_FIND_DATAW data;
  UniqueFind search(FindFirstFileW(u"C:\\Data\\README", &data));
  ASSERT_TRUE(search);
  for (int i = 0; i < 2; ++i) {
    SetLastError(0);
    EXPECT_FALSE(FindNextFileW(search.get(), &data));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  }
}

TEST_F(FileSearch, ClosedSearchesAreInvalidHandles) {
  WIN32_FIND_DATAW data;
  HANDLE search = FindFirstFileW(u"C:\\Data\\*", &data);
  ASSERT_NE(search, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(FindClose(search));
  SetLastError(0);
  EXPECT_FALSE(FindClose(INVALID_HANDLE_VALUE));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(FileSearch, AnInjectedFaultFailsTheMatchingSearch) {
  faults::ScopedFault fault({"FindFirstFileW", ERROR_ACCESS_DENIED, u"c:\\data\\*.txt"});
  WIN32_FIND_DATAW data;
  EXPECT_EQ(FindFirstFileW(u"C:\\Data\\*.txt", &data), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  UniqueFind next(FindFirstFileW(u"C:\\Data\\*.txt", &data));
  EXPECT_TRUE(next);
}

// What only the emulation decides.
class FileSearchEmulation : public FileSearch {};

TEST_F(FileSearchEmulation, ADrivesRootHasNoDotItems) {
  machine_.WriteFile("D:\\z.txt");
  machine_.MakeFolder("D:\\Folder");
  EXPECT_EQ(Search(u"D:\\*").names, (Names{"Folder\\", "z.txt"}));
}

TEST_F(FileSearchEmulation, ARootedTextWithoutADriveSearchesTheSystemDrive) {
  EXPECT_EQ(Search(u"\\Data\\*.txt").names, (Names{"a.TXT", "b.txt"}));
  EXPECT_EQ(Search(u"*.txt").error, ERROR_PATH_NOT_FOUND);  // no current folder is emulated
}

TEST_F(FileSearchEmulation, ParentStepsStayInsideTheDrive) {
  machine_.WriteFile("C:\\top.txt");
  EXPECT_EQ(Search(u"C:\\..\\..\\..\\*.txt").names, (Names{"top.txt"}));
}

TEST_F(FileSearchEmulation, ItemsAreTakenWhenTheSearchStarts) {
  WIN32_FIND_DATAW data;
  UniqueFind search(FindFirstFileW(u"C:\\Data\\*.txt", &data));
  ASSERT_TRUE(search);
  machine_.WriteFile("C:\\Data\\c.txt");
  ASSERT_TRUE(FindNextFileW(search.get(), &data));
  EXPECT_EQ(NameOf(data), "b.txt");
  EXPECT_FALSE(FindNextFileW(search.get(), &data));
}

TEST_F(FileSearchEmulation, WithoutAMachineNoFolderExists) {
  ovx::testing::ScopedVariable noMachine("OVX_MACHINE", nullptr);
  EXPECT_EQ(Search(u"C:\\Data\\*").error, ERROR_PATH_NOT_FOUND);
}

}  // namespace
