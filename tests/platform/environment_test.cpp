// Contract tests of the environment lookups on a fresh machine, whose environment has
// SystemDrive=C:, SystemRoot=C:\Windows and windir=C:\Windows. The suite EnvironmentEmulation
// at the end checks how the emulation combines the host process's environment with the machine's.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/environment.h"
#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/text.h"
#include "scoped_variable.h"
#include "test_machine.h"

namespace {

using namespace platform;
using ovx::testing::TestMachine;
namespace fs = std::filesystem;

TEST(Environment, GetEnvironmentVariableIgnoresCaseAndReportsSizes) {
  TestMachine machine;
  struct Case {
    const WCHAR* name;
    DWORD size;
    DWORD result;
    WStringView text;  // expected in the buffer when the value fits
    DWORD error;       // expected last error when the result is 0
  } const cases[] = {
      {u"SystemDrive", 64, 2, u"C:", 0},
      {u"systemdrive", 64, 2, u"C:", 0},
      {u"SYSTEMROOT", 64, 10, u"C:\\Windows", 0},
      {u"SystemRoot", 11, 10, u"C:\\Windows", 0},  // exactly fits with its terminator
      {u"SystemRoot", 10, 11, {}, 0},              // too small: the size needed, terminator included
      {u"SystemRoot", 0, 11, {}, 0},
      {u"OvxNoSuchVariable", 64, 0, {}, ERROR_ENVVAR_NOT_FOUND},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ToUtf8(c.name) + " in " + std::to_string(c.size));
    WCHAR buffer[64];
    std::fill(std::begin(buffer), std::end(buffer), u'#');
    SetLastError(0xBEEF);
    DWORD result = GetEnvironmentVariableW(c.name, c.size == 0 ? nullptr : buffer, c.size);
    EXPECT_EQ(result, c.result);
    if (result < c.size && c.error == 0) {
      EXPECT_EQ(WStringView(buffer), c.text);
    }
    if (result == 0) {
      EXPECT_EQ(GetLastError(), c.error);
    }
  }
}

TEST(Environment, WgetenvIgnoresCaseAndFindsNoEmptyName) {
  TestMachine machine;
  struct Case {
    const WCHAR* name;
    const WCHAR* value;  // null: not found
  } const cases[] = {
      {u"SystemDrive", u"C:"},
      {u"SYSTEMDRIVE", u"C:"},
      {u"windir", u"C:\\Windows"},
      {u"OvxNoSuchVariable", nullptr},
      {u"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ToUtf8(c.name));
    const WCHAR* value = _wgetenv(c.name);
    if (c.value == nullptr) {
      EXPECT_EQ(value, nullptr);
    } else {
      ASSERT_NE(value, nullptr);
      EXPECT_EQ(WStringView(value), WStringView(c.value));
    }
  }
}

TEST(Environment, WgetenvTextStaysValidWhileTheVariableIsUnchanged) {
  TestMachine machine;
  const WCHAR* first = _wgetenv(u"SystemRoot");
  const WCHAR* second = _wgetenv(u"systemroot");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_EQ(WStringView(first), u"C:\\Windows");
}

TEST(Environment, InjectedFaultsFailTheMatchingName) {
  TestMachine machine;
  faults::ScopedFault fault({"GetEnvironmentVariableW", ERROR_ACCESS_DENIED, u"SYSTEMDRIVE", 0, 0});
  WCHAR buffer[64];
  EXPECT_EQ(GetEnvironmentVariableW(u"SystemDrive", buffer, 64), 0u);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(GetEnvironmentVariableW(u"SystemDrive", buffer, 64), 0u);  // times 0: always
  EXPECT_EQ(GetEnvironmentVariableW(u"SystemRoot", buffer, 64), 10u);
}

// The host process's variables come first; the machine's description supplies defaults.
class EnvironmentEmulation : public ::testing::Test {
 protected:
  ~EnvironmentEmulation() override {
    while (!variables_.empty()) variables_.pop_back();  // latest first, so each restores the one before
  }

  void SetProcessVariable(const std::string& name, const char* value) {
    variables_.push_back(std::make_unique<ovx::testing::ScopedVariable>(name, value));
  }

  // Adds entries to the machine's environment defaults. The description's time is `time` when
  // given, else a second after its time before.
  void SetMachineVariables(const std::map<std::string, std::string>& values,
                           std::optional<fs::file_time_type> time = std::nullopt) {
    fs::path file = machine_.Root() / "machine.json";
    nlohmann::json description = nlohmann::json::parse(std::ifstream(file));
    for (const auto& [name, value] : values) description["environment"][name] = value;
    auto stamp = fs::last_write_time(file);
    std::ofstream(file) << description.dump(2);
    // The machine is read again when its description's time changes; make sure it does.
    fs::last_write_time(file, time.value_or(stamp + std::chrono::seconds(1)));
  }

  static std::optional<std::string> Get(const WCHAR* name) {
    WCHAR buffer[256];
    DWORD length = GetEnvironmentVariableW(name, buffer, 256);
    if (length == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return ToUtf8(WStringView(buffer, length));
  }

  TestMachine machine_;
  std::vector<std::unique_ptr<ovx::testing::ScopedVariable>> variables_;
};

TEST_F(EnvironmentEmulation, TheProcessOverridesTheMachinesDefaults) {
  SetMachineVariables({{"OvxShared", "from machine"}, {"OvxMachineOnly", "machine"}});
  SetProcessVariable("OVXSHARED", "from process");
  SetProcessVariable("OvxMachineOnly", nullptr);
  EXPECT_EQ(Get(u"OvxShared"), "from process");
  EXPECT_EQ(Get(u"ovxmachineonly"), "machine");
  const WCHAR* value = _wgetenv(u"ovxshared");
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(WStringView(value), u"from process");
}

TEST_F(EnvironmentEmulation, TheNameSpelledAsAskedWinsAmongNamesDifferingInCase) {
  SetProcessVariable("OvxTwin", "mixed");
  SetProcessVariable("OVXTWIN", "upper");
  EXPECT_EQ(Get(u"OvxTwin"), "mixed");
  EXPECT_EQ(Get(u"OVXTWIN"), "upper");
}

TEST_F(EnvironmentEmulation, AnEmptyValueReturnsZeroAndClearsTheLastError) {
  SetMachineVariables({{"OvxEmptyDefault", ""}});
  SetProcessVariable("OvxEmpty", "");
  for (const WCHAR* name : {u"OvxEmpty", u"OvxEmptyDefault"}) {
    SCOPED_TRACE(ToUtf8(name));
    WCHAR buffer[8] = {u'#'};
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    EXPECT_EQ(GetEnvironmentVariableW(name, buffer, 8), 0u);
    EXPECT_EQ(GetLastError(), 0u);
    EXPECT_EQ(buffer[0], 0);
    const WCHAR* value = _wgetenv(name);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(*value, 0);
  }
}

TEST_F(EnvironmentEmulation, WgetenvFollowsAChangedVariable) {
  SetProcessVariable("OvxChanging", "first");
  const WCHAR* before = _wgetenv(u"OvxChanging");
  ASSERT_NE(before, nullptr);
  EXPECT_EQ(WStringView(before), u"first");
  SetProcessVariable("OvxChanging", "second value");
  const WCHAR* after = _wgetenv(u"OVXCHANGING");
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(WStringView(after), u"second value");
  SetProcessVariable("OvxChanging", nullptr);
  EXPECT_EQ(_wgetenv(u"OvxChanging"), nullptr);
}

// A description left alone for a while is looked at only every few milliseconds: an edit to it
// is seen soon by a caller that keeps asking. One changed lately is looked at on every call, so
// its next edit is seen at once.
TEST_F(EnvironmentEmulation, EditsToAnOldDescriptionAreSeenSoonAndToAFreshOneAtOnce) {
  const auto longAgo = fs::last_write_time(machine_.Root() / "machine.json") - std::chrono::hours(1);
  SetMachineVariables({{"OvxEdited", "first"}}, longAgo);
  EXPECT_EQ(Get(u"OvxEdited"), "first");
  SetMachineVariables({{"OvxEdited", "second"}}, longAgo + std::chrono::seconds(1));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (Get(u"OvxEdited") != "second" && std::chrono::steady_clock::now() < deadline) {
  }
  EXPECT_EQ(Get(u"OvxEdited"), "second");
  // Written two seconds ago: settled, but not left alone for long.
  SetMachineVariables({{"OvxEdited", "third"}}, fs::file_time_type::clock::now() - std::chrono::seconds(2));
  while (Get(u"OvxEdited") != "third" && std::chrono::steady_clock::now() < deadline) {
  }
  EXPECT_EQ(Get(u"OvxEdited"), "third");
  SetMachineVariables({{"OvxEdited", "fourth"}});
  EXPECT_EQ(Get(u"OvxEdited"), "fourth");
}

TEST_F(EnvironmentEmulation, NamesWithAnEqualsSignAreNeverFound) {
  SetProcessVariable("OvxKey", "value");
  EXPECT_EQ(Get(u"OvxKey=value"), std::nullopt);
  EXPECT_EQ(Get(u"="), std::nullopt);
}

}  // namespace
