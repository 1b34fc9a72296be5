// The module library as the service host loads it: by its path, then its exports by name.
#include <gtest/gtest.h>

#include "platform/dynlib.h"
#include "platform/errors.h"
#include "test_machine.h"

namespace {

using ovx::testing::BinDir;
using ovx::testing::TestMachine;
using VersionFunction = int (*)();

constexpr platform::DWORD kProcNotFound = 127;

class ModuleExports : public ::testing::Test {
 protected:
  void SetUp() override {
    const WString path = (BinDir() / OVX_MODULE_LIBRARY).u16string();
    library = platform::LoadLibraryW(path.c_str());
    ASSERT_NE(library, nullptr) << OVX_MODULE_LIBRARY << ": error " << platform::GetLastError();
  }
  void TearDown() override {
    if (library != nullptr) platform::FreeLibrary(library);
  }

  TestMachine machine;
  platform::HMODULE library = nullptr;
};

TEST_F(ModuleExports, InterfaceVersionIs1001) {
  auto version = platform::GetProcAddressAs<VersionFunction>(library, "ReturnAPIInterfaceVersion");
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(version(), 1001);
}

TEST_F(ModuleExports, OnlyTheTwoEntryPointsAreFoundByName) {
  struct Case {
    const char* name;
    bool exported;
  } const cases[] = {
      {"Execute", true},
      {"ReturnAPIInterfaceVersion", true},
      {"DllMain", false},  // the entry routine is reached by the loader, never by name
      {"execute", false},  // names match exactly
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto address = platform::GetProcAddress(library, c.name);
    if (c.exported) {
      EXPECT_NE(address, nullptr);
    } else {
      EXPECT_EQ(address, nullptr);
      EXPECT_EQ(platform::GetLastError(), kProcNotFound);
    }
  }
}

}  // namespace
