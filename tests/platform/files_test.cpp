// Contract tests of opening a file by its Windows path as a wide input stream: the runtime's
// classic conversion (each byte is the character of the same code), sharing, and the errors.
#include <gtest/gtest.h>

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

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    machine_.WriteFile("C:\\Data\\plain.txt", "line one\nline two\n");
    machine_.WriteFile("C:\\Data\\bytes.bin", std::string("A\xE9\xFF\x80", 4));
    machine_.MakeFolder("C:\\Data\\folder");
  }
  TestMachine machine_;
};

TEST_F(Files, EachByteBecomesTheCharacterOfTheSameCode) {
  std::wifstream stream;
  ASSERT_TRUE(OpenWideFileStream(stream, u"C:\\Data\\bytes.bin"));
  std::wstring text((std::istreambuf_iterator<wchar_t>(stream)), std::istreambuf_iterator<wchar_t>());
  EXPECT_EQ(text, std::wstring({L'A', wchar_t(0xE9), wchar_t(0xFF), wchar_t(0x80)}));
}

TEST_F(Files, ReadsLinesAndNamesIgnoreCase) {
  std::wifstream stream;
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
    SetLastError(0);
    EXPECT_FALSE(OpenWideFileStream(stream, c.path));
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_FALSE(stream.is_open());
    EXPECT_TRUE(stream.fail());
  }
}

TEST_F(Files, AnInjectedFaultFailsTheMatchingPath) {
  faults::ScopedFault fault({"OpenWideFileStream", ERROR_ACCESS_DENIED, u"c:\\data\\plain.txt"});
  std::wifstream stream;
  EXPECT_FALSE(OpenWideFileStream(stream, u"C:\\Data\\plain.txt"));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  std::wifstream next;
  EXPECT_TRUE(OpenWideFileStream(next, u"C:\\Data\\plain.txt"));
}

}  // namespace
