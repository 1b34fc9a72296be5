// Contract tests of opening a file by its Windows path as a wide input stream: the runtime's
// classic conversion (each byte is the character of the same code), sharing, and the errors.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/files.h"
#include "platform/text.h"
#include "test_machine.h"

namespace {

using namespace platform;
using ovx::testing::TestMachine;

// Fixture; gtest builds a new one for each test, so every test starts from the same two files and
// one folder under C:\Data on its own TestMachine.
class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both lines end in "\n", so the line test reads exactly two lines and its third getline finds
    // nothing; the text is 18 bytes.
    machine_.WriteFile("C:\\Data\\plain.txt", "line one\nline two\n");
    // The length 4 fixes the content to these four bytes; three are above 0x7F, which a UTF-8
    // decoding would reject or merge, so they show the byte-per-character conversion.
    machine_.WriteFile("C:\\Data\\bytes.bin", std::string("A\xE9\xFF\x80", 4));
    // A folder, which opening refuses with ERROR_ACCESS_DENIED and which the attribute checks see
    // as a directory item.
    machine_.MakeFolder("C:\\Data\\folder");
  }
  // HostPath maps a Windows path to the host file, which plain std::ofstream and std::filesystem
  // can then change behind the emulation.
  TestMachine machine_;
};

TEST_F(Files, EachByteBecomesTheCharacterOfTheSameCode) {
  std::wifstream stream;
  ASSERT_TRUE(OpenWideFileStream(stream, u"C:\\Data\\bytes.bin"));
  // The extra parentheses keep this a variable instead of a function declaration;
  // istreambuf_iterator takes every converted character, whitespace included.
  std::wstring text((std::istreambuf_iterator<wchar_t>(stream)), std::istreambuf_iterator<wchar_t>());
  // 0xE9 comes back as the single character 0xE9, not as part of a multibyte sequence.
  EXPECT_EQ(text, std::wstring({L'A', wchar_t(0xE9), wchar_t(0xFF), wchar_t(0x80)}));
}

TEST_F(Files, ReadsLinesAndNamesIgnoreCase) {
  std::wifstream stream;
  // Drive, folder and file name all differ in case from what SetUp wrote.
  ASSERT_TRUE(OpenWideFileStream(stream, u"c:\\DATA\\Plain.TXT"));
  std::wstring line;
  ASSERT_TRUE(std::getline(stream, line));
  EXPECT_EQ(line, L"line one");
  ASSERT_TRUE(std::getline(stream, line));
  EXPECT_EQ(line, L"line two");
  EXPECT_FALSE(std::getline(stream, line));
}

TEST_F(Files, OthersMayWriteTheFileWhileItIsOpen) {
  std::wifstream stream;
  ASSERT_TRUE(OpenWideFileStream(stream, u"C:\\Data\\plain.txt"));
  // Appending to the same file while the wide stream still holds it open shows that opening does
  // not deny writing to others.
  std::ofstream writer(machine_.HostPath("C:\\Data\\plain.txt"), std::ios::binary | std::ios::app);
  EXPECT_TRUE(writer.is_open());
  writer << "more\n";
  writer.close();
  EXPECT_TRUE(writer.good());
}

TEST_F(Files, FailuresLeaveTheStreamUnopenedWithTheLastError) {
  struct Case {
    const WCHAR* path;
    DWORD error;
  } const cases[] = {
      {u"C:\\Data\\missing.txt", ERROR_FILE_NOT_FOUND},
      {u"C:\\Missing\\plain.txt", ERROR_PATH_NOT_FOUND},
      {u"C:\\Data\\folder", ERROR_ACCESS_DENIED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ToUtf8(c.path));
    std::wifstream stream;
    // Cleared first so the check below sees the code this call set, not one left by an earlier
    // case.
    SetLastError(0);
    EXPECT_FALSE(OpenWideFileStream(stream, c.path));
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_FALSE(stream.is_open());
    // fail() too, so callers who test only the stream's state also see the failure.
    EXPECT_TRUE(stream.fail());
  }
}

TEST_F(Files, AnInjectedFaultFailsTheMatchingPath) {
  // The fault's path is lowercase and the call's is not, so matching ignores case.
  faults::ScopedFault fault({"OpenWideFileStream", ERROR_ACCESS_DENIED, u"c:\\data\\plain.txt"});
  std::wifstream stream;
  EXPECT_FALSE(OpenWideFileStream(stream, u"C:\\Data\\plain.txt"));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  std::wifstream next;
  // This open succeeds while the fault is still in scope, so the fault fails one matching call
  // only.
  EXPECT_TRUE(OpenWideFileStream(next, u"C:\\Data\\plain.txt"));
}

// FILETIME has no equality operator, so both 32-bit halves are compared.
bool SameTime(const FILETIME& a, const FILETIME& b) {
  return a.dwLowDateTime == b.dwLowDateTime && a.dwHighDateTime == b.dwHighDateTime;
}

TEST_F(Files, AttributesAreWhatTheSearchGivesForTheItem) {
  for (const WCHAR* path : {u"C:\\Data\\plain.txt", u"c:\\DATA\\Bytes.BIN", u"C:\\Data\\folder"}) {
    SCOPED_TRACE(ToUtf8(path));
    WIN32_FILE_ATTRIBUTE_DATA data{};
    // Each path is both queried and searched by its exact name; the two results must agree field
    // by field, for a file and for a folder alike.
    ASSERT_TRUE(GetFileAttributesExW(path, GetFileExInfoStandard, &data));
    WIN32_FIND_DATAW found{};
    UniqueFind search(FindFirstFileW(path, &found));
    ASSERT_TRUE(search);
    EXPECT_EQ(data.dwFileAttributes, found.dwFileAttributes);
    EXPECT_TRUE(SameTime(data.ftCreationTime, found.ftCreationTime));
    EXPECT_TRUE(SameTime(data.ftLastWriteTime, found.ftLastWriteTime));
    EXPECT_EQ(data.nFileSizeHigh, found.nFileSizeHigh);
    EXPECT_EQ(data.nFileSizeLow, found.nFileSizeLow);
  }
  WIN32_FILE_ATTRIBUTE_DATA data{};
  ASSERT_TRUE(GetFileAttributesExW(u"C:\\Data\\bytes.bin", GetFileExInfoStandard, &data));
  EXPECT_EQ(data.nFileSizeLow, 4u);
  EXPECT_NE(data.ftLastWriteTime.dwHighDateTime, 0u);
}

TEST_F(Files, AttributesFollowTheFileAsItIsNow) {
  WIN32_FILE_ATTRIBUTE_DATA before{};
  ASSERT_TRUE(GetFileAttributesExW(u"C:\\Data\\plain.txt", GetFileExInfoStandard, &before));
  // Rewritten after the first query: "a longer first line\n" is 20 bytes and "line two\n" is 9,
  // giving the 29 checked below.
  machine_.WriteFile("C:\\Data\\plain.txt", "a longer first line\nline two\n");
  WIN32_FILE_ATTRIBUTE_DATA after{};
  ASSERT_TRUE(GetFileAttributesExW(u"C:\\Data\\plain.txt", GetFileExInfoStandard, &after));
  EXPECT_EQ(after.nFileSizeLow, 29u);
  // The host file is removed directly, and the next query reports it missing, so no earlier result
  // is reused.
  std::filesystem::remove(machine_.HostPath("C:\\Data\\plain.txt"));
  SetLastError(0);
  EXPECT_FALSE(GetFileAttributesExW(u"C:\\Data\\plain.txt", GetFileExInfoStandard, &after));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(Files, AttributeFailuresSayWhatIsMissing) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  struct Case {
    const WCHAR* path;
    GET_FILEEX_INFO_LEVELS level;
    void* information;
    DWORD error;
  } const cases[] = {
      {u"C:\\Data\\missing.txt", GetFileExInfoStandard, &data, ERROR_FILE_NOT_FOUND},
      {u"C:\\Missing\\plain.txt", GetFileExInfoStandard, &data, ERROR_PATH_NOT_FOUND},
      {nullptr, GetFileExInfoStandard, &data, ERROR_INVALID_PARAMETER},
      {u"C:\\Data\\plain.txt", GetFileExInfoStandard, nullptr, ERROR_INVALID_PARAMETER},
      {u"C:\\Data\\plain.txt", static_cast<GET_FILEEX_INFO_LEVELS>(1), &data, ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    // ToUtf8 is not given the null path; the trace reads "null" instead.
    SCOPED_TRACE(c.path != nullptr ? ToUtf8(c.path) : "null");
    SetLastError(0);
    EXPECT_FALSE(GetFileAttributesExW(c.path, c.level, c.information));
    EXPECT_EQ(GetLastError(), c.error);
  }
}

TEST_F(Files, AnInjectedFaultFailsTheMatchingAttributeQuery) {
  faults::ScopedFault fault({"GetFileAttributesExW", ERROR_ACCESS_DENIED, u"c:\\data\\plain.txt"});
  WIN32_FILE_ATTRIBUTE_DATA data{};
  EXPECT_FALSE(GetFileAttributesExW(u"C:\\Data\\plain.txt", GetFileExInfoStandard, &data));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // The same query now succeeds, so the fault failed only its first matching call.
  EXPECT_TRUE(GetFileAttributesExW(u"C:\\Data\\plain.txt", GetFileExInfoStandard, &data));
  EXPECT_TRUE(GetFileAttributesExW(u"C:\\Data\\bytes.bin", GetFileExInfoStandard, &data));
}

}  // namespace
