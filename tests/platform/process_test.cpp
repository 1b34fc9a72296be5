// Contract tests of the process's own path and the machine's known folders.
#include <gtest/gtest.h>

#include <string>

#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/filesearch.h"
#include "platform/process.h"
#include "platform/text.h"
#include "scoped_variable.h"
#include "test_machine.h"

namespace {

using namespace platform;
using ovx::testing::TestMachine;

constexpr WStringView kExecutable = u"C:\\Program Files\\Quorvex\\QVAgent\\QVAgentHost.exe";

TEST(Process, GetModuleFileNameGivesTheExecutableCutToTheBuffer) {
  TestMachine machine;
  const auto length = static_cast<DWORD>(kExecutable.size());
  struct Case {
    DWORD size;
    DWORD result;
    WStringView text;
    DWORD error;  // checked when not 0
  } const cases[] = {
      {MAX_PATH, length, kExecutable, 0},
      {length + 1, length, kExecutable, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size));
    WCHAR buffer[MAX_PATH];
    std::fill(std::begin(buffer), std::end(buffer), u'#');
    SetLastError(0);
    EXPECT_EQ(GetModuleFileNameW(nullptr, buffer, c.size), c.result);
    EXPECT_EQ(WStringView(buffer), c.text);
    if (c.error != 0) {
      EXPECT_EQ(GetLastError(), c.error);
    }
  }
}

// Windows cuts the path to size - 1 characters, terminates it and returns the size. (Wine keeps
// the older behaviour: size characters, no terminator, and no ERROR_INSUFFICIENT_BUFFER.)
TEST(Process, GetModuleFileNameCutsAndTerminatesAPathThatDoesNotFit) {
  TestMachine machine;
  const auto length = static_cast<DWORD>(kExecutable.size());
  struct Case {
    DWORD size;
    WStringView text;
  } const cases[] = {
      {length, kExecutable.substr(0, length - 1)},
      {10, kExecutable.substr(0, 9)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size));
    WCHAR buffer[MAX_PATH];
    std::fill(std::begin(buffer), std::end(buffer), u'#');
    SetLastError(0);
    EXPECT_EQ(GetModuleFileNameW(nullptr, buffer, c.size), c.size);
    EXPECT_EQ(WStringView(buffer), c.text);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  }
}

TEST(Process, CommonAppDataIsProgramData) {
  TestMachine machine;
  WCHAR path[MAX_PATH] = {};
  EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, path), S_OK);
  EXPECT_EQ(WStringView(path), u"C:\\ProgramData");
}

TEST(Process, InjectedFaultsFailTheCalls) {
  TestMachine machine;
  {
    faults::ScopedFault fault({"SHGetFolderPathW", ERROR_ACCESS_DENIED});
    WCHAR path[MAX_PATH] = {};
    EXPECT_LT(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, path), 0);
    EXPECT_EQ(WStringView(path), u"");
  }
  faults::ScopedFault fault({"GetModuleFileNameW", ERROR_NOT_ENOUGH_MEMORY});
  WCHAR buffer[MAX_PATH];
  EXPECT_EQ(GetModuleFileNameW(nullptr, buffer, MAX_PATH), 0u);
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
}

// What only the emulation decides.
TEST(ProcessEmulation, OtherKnownFoldersFail) {
  TestMachine machine;
  constexpr int kAppData = 26;
  WCHAR path[MAX_PATH] = {u'#'};
  EXPECT_EQ(SHGetFolderPathW(nullptr, kAppData, nullptr, SHGFP_TYPE_CURRENT, path), E_FAIL);
  EXPECT_EQ(path[0], 0);
  constexpr int kCreate = 0x8000;  // a flag beside the folder's number
  EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA | kCreate, nullptr, SHGFP_TYPE_CURRENT, path), S_OK);
}

TEST(ProcessEmulation, WithoutAMachineThereIsNoExecutable) {
  ovx::testing::ScopedVariable noMachine("OVX_MACHINE", nullptr);
  WCHAR buffer[MAX_PATH];
  EXPECT_EQ(GetModuleFileNameW(nullptr, buffer, MAX_PATH), 0u);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

}  // namespace
