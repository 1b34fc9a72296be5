// Contract tests of the dynamic-library calls: a small test library is installed into the
// machine at the places the system searches, under Windows names. The suite DynlibEmulation at
// the end checks what only the emulation has (host paths, handles it never gave out).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/dynlib.h"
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

constexpr const char* kExport = "OvxTestPluginAnswer";

class Dynlib : public ::testing::Test {
 protected:
  void SetUp() override {
    machine_.InstallLibrary(OVX_TEST_PLUGIN, "C:\\Program Files\\Quorvex\\QVAgent\\AppPlugin.dll");
    machine_.InstallLibrary(OVX_TEST_PLUGIN, "C:\\Windows\\System32\\SysPlugin.dll");
    machine_.InstallLibrary(OVX_TEST_PLUGIN, "C:\\Windows\\WinPlugin.dll");
    machine_.InstallLibrary(OVX_TEST_PLUGIN, "C:\\Extra\\DirPlugin.dll");
    machine_.InstallLibrary(OVX_TEST_PLUGIN, "C:\\Extra\\AppPlugin.dll");
    machine_.InstallLibrary(OVX_TEST_PLUGIN, "C:\\Windows\\System32\\Plain");
    machine_.WriteFile("C:\\Windows\\System32\\Garbage.dll", "this is no library");
  }
  void TearDown() override { SetDllDirectoryW(nullptr); }

  // The path the system loaded a name from; empty when it failed (last error kept).
  static std::string LoadedFrom(const WCHAR* name) {
    UniqueLibrary library(LoadLibraryW(name));
    if (!library) return {};
    WCHAR path[MAX_PATH] = {};
    DWORD length = GetModuleFileNameW(library.get(), path, MAX_PATH);
    return ToUtf8(WStringView(path, length));
  }

  TestMachine machine_;
};

std::string Upper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST_F(Dynlib, LoadLibraryFindsNamesAlongTheSearchOrder) {
  struct Case {
    const WCHAR* name;
    const char* loadedFrom;  // empty: fails with `error`
    DWORD error;
  } const cases[] = {
      {u"AppPlugin", "C:\\Program Files\\Quorvex\\QVAgent\\AppPlugin.dll", 0},  // ".dll" added, executable's folder
      {u"appplugin.DLL", "C:\\Program Files\\Quorvex\\QVAgent\\appplugin.DLL", 0},
      {u"SysPlugin", "C:\\Windows\\System32\\SysPlugin.dll", 0},
      {u"WinPlugin.dll", "C:\\Windows\\WinPlugin.dll", 0},
      {u"c:\\windows\\system32\\sysplugin.dll", "c:\\windows\\system32\\sysplugin.dll", 0},
      {u"C:\\Extra\\DirPlugin.dll", "C:\\Extra\\DirPlugin.dll", 0},
      {u"C:\\Extra\\DirPlugin", "C:\\Extra\\DirPlugin.dll", 0},
      {u"Plain.", "C:\\Windows\\System32\\Plain", 0},  // a trailing dot: no extension added
      {u"Plain", "", ERROR_MOD_NOT_FOUND},
      {u"DirPlugin", "", ERROR_MOD_NOT_FOUND},  // no DLL directory set
      {u"Missing", "", ERROR_MOD_NOT_FOUND},
      {u"C:\\Nowhere\\SysPlugin.dll", "", ERROR_MOD_NOT_FOUND},
      {u"Garbage", "", ERROR_BAD_EXE_FORMAT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ToUtf8(c.name));
    SetLastError(0xBEEF);
    std::string loaded = LoadedFrom(c.name);
    EXPECT_EQ(Upper(loaded), Upper(c.loadedFrom));
    if (*c.loadedFrom == 0) {
      EXPECT_EQ(GetLastError(), c.error);
    }
  }
}

TEST_F(Dynlib, SetDllDirectoryAddsAFolderAfterTheExecutablesAndNullRemovesIt) {
  ASSERT_TRUE(SetDllDirectoryW(u"C:\\Extra"));
  EXPECT_EQ(Upper(LoadedFrom(u"DirPlugin")), Upper("C:\\Extra\\DirPlugin.dll"));
  // The executable's folder still comes first.
  EXPECT_EQ(Upper(LoadedFrom(u"AppPlugin")), Upper("C:\\Program Files\\Quorvex\\QVAgent\\AppPlugin.dll"));
  ASSERT_TRUE(SetDllDirectoryW(nullptr));
  EXPECT_EQ(LoadedFrom(u"DirPlugin"), "");
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

// A full path with the altered search path loads that file; flags other than that one, or a
// file handle, are refused.
TEST_F(Dynlib, LoadLibraryExTakesAFullPathWithTheAlteredSearchPathOnly) {
  {
    UniqueLibrary library(LoadLibraryExW(u"C:\\Extra\\DirPlugin.dll", nullptr, LOAD_WITH_ALTERED_SEARCH_PATH));
    ASSERT_TRUE(library);
    EXPECT_EQ(GetProcAddressAs<int (*)()>(library.get(), kExport)(), 42);
  }
  struct Case {
    HANDLE file;
    DWORD flags;
  } const refused[] = {{nullptr, 0x2 /* LOAD_LIBRARY_AS_DATAFILE */}, {nullptr, 0x1000 /* DLL_LOAD_DIR */},
                       {reinterpret_cast<HANDLE>(std::uintptr_t{4}), LOAD_WITH_ALTERED_SEARCH_PATH}};
  for (const Case& c : refused) {
    SCOPED_TRACE(c.flags);
    EXPECT_EQ(LoadLibraryExW(u"C:\\Extra\\DirPlugin.dll", c.file, c.flags), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  faults::ScopedFault fault({"LoadLibraryExW", ERROR_ACCESS_DENIED, u"C:\\Extra\\DirPlugin.dll"});
  EXPECT_EQ(LoadLibraryExW(u"C:\\Extra\\DirPlugin.dll", nullptr, LOAD_WITH_ALTERED_SEARCH_PATH), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST_F(Dynlib, GetProcAddressFindsOnlyTheLibrarysOwnExports) {
  UniqueLibrary library(LoadLibraryW(u"SysPlugin"));
  ASSERT_TRUE(library);
  auto answer = GetProcAddressAs<int (*)()>(library.get(), kExport);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(), 42);

  struct Case {
    const char* name;
  } const missing[] = {{"OvxTestPluginMissing"}, {"ovxtestpluginanswer"}, {"malloc"}, {""}};
  for (const auto& c : missing) {
    SCOPED_TRACE(c.name);
    SetLastError(0);
    EXPECT_EQ(GetProcAddress(library.get(), c.name), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  }
}

TEST_F(Dynlib, EveryLoadNeedsItsOwnFree) {
  HMODULE first = LoadLibraryW(u"SysPlugin");
  HMODULE second = LoadLibraryW(u"SysPlugin");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_TRUE(FreeLibrary(first));
  EXPECT_NE(GetProcAddress(second, kExport), nullptr);  // still loaded once
  EXPECT_TRUE(FreeLibrary(second));
}

TEST_F(Dynlib, InjectedFaultsFailTheMatchingCall) {
  {
    faults::ScopedFault fault({"LoadLibraryW", ERROR_ACCESS_DENIED, u"sysplugin"});
    EXPECT_EQ(LoadLibraryW(u"SysPlugin"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    UniqueLibrary other(LoadLibraryW(u"WinPlugin"));  // another name is not matched
    EXPECT_TRUE(other);
    UniqueLibrary again(LoadLibraryW(u"SysPlugin"));  // spent after one failure
    EXPECT_TRUE(again);
  }
  UniqueLibrary library(LoadLibraryW(u"SysPlugin"));
  ASSERT_TRUE(library);
  faults::ScopedFault fault({"GetProcAddress", ERROR_PROC_NOT_FOUND, u"OvxTestPluginAnswer"});
  EXPECT_EQ(GetProcAddress(library.get(), kExport), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
}

// What only the emulation does.
class DynlibEmulation : public Dynlib {};

TEST_F(DynlibEmulation, AHostPathLoadsTheFileDirectly) {
  std::string host = (ovx::testing::BinDir() / OVX_TEST_PLUGIN).string();
  UniqueLibrary library(LoadLibraryW(FromUtf8(host).c_str()));
  ASSERT_TRUE(library);
  EXPECT_NE(GetProcAddress(library.get(), kExport), nullptr);
  EXPECT_EQ(LoadLibraryW(u"/no/such/library.so"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

TEST_F(DynlibEmulation, PathFoldersAreSearchedLast) {
  machine_.InstallLibrary(OVX_TEST_PLUGIN, "D:\\Tools\\PathPlugin.dll");
  machine_.InstallLibrary(OVX_TEST_PLUGIN, "D:\\Tools\\WinPlugin.dll");
  // The host's own PATH also exists; the variable spelled "Path" is the one the lookup prefers.
  ovx::testing::ScopedVariable path("Path", "C:\\Nowhere;\"D:\\Tools\"");
  EXPECT_EQ(Upper(LoadedFrom(u"PathPlugin")), Upper("D:\\Tools\\PathPlugin.dll"));
  EXPECT_EQ(Upper(LoadedFrom(u"WinPlugin")), Upper("C:\\Windows\\WinPlugin.dll"));
}

TEST_F(DynlibEmulation, HandlesItNeverGaveOutAreRefused) {
  HMODULE bogus = reinterpret_cast<HMODULE>(static_cast<std::uintptr_t>(0x7EAD0001u));
  EXPECT_EQ(GetProcAddress(bogus, kExport), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  EXPECT_FALSE(FreeLibrary(bogus));
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  EXPECT_EQ(GetProcAddress(nullptr, kExport), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  HMODULE library = LoadLibraryW(u"SysPlugin");
  ASSERT_TRUE(FreeLibrary(library));
  EXPECT_FALSE(FreeLibrary(library));  // freed once too often
}

TEST_F(DynlibEmulation, WithoutAMachineOnlyHostPathsLoad) {
  ovx::testing::ScopedVariable noMachine("OVX_MACHINE", nullptr);
  EXPECT_EQ(LoadLibraryW(u"SysPlugin"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

}  // namespace
