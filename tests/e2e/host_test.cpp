// The service host's own checks of the module it loads, with a module library whose answers
// the test chooses.
#include <gtest/gtest.h>

#include "agent_fixture.h"

namespace {

using ovx::testing::BinDir;
using ovx::testing::RunProgram;

struct HostCase {
  const char* name;
  std::map<std::string, std::string> environment;
  int exitCode;
  const char* line;
};
void PrintTo(const HostCase& c, std::ostream* out) { *out << c.name; }

class Host : public ovx::testing::AgentTest, public ::testing::WithParamInterface<HostCase> {};

TEST_P(Host, ReportsWhatTheModuleAnswered) {
  const HostCase& c = GetParam();
  auto environment = c.environment;
  environment["OVX_MACHINE"] = root.string();
  const auto [code, output] =
      RunProgram(BinDir() / "ovx-host", {"--module", (BinDir() / "libfake_module.so").string()}, environment);
  EXPECT_EQ(code, c.exitCode) << output;
  EXPECT_NE(output.find(c.line), std::string::npos) << output;
}

INSTANTIATE_TEST_SUITE_P(
    Module, Host,
    ::testing::Values(HostCase{"Stops", {}, 0, "host: module stopped"},
                      HostCase{"WrongVersion", {{"FAKE_MODULE_VERSION", "1000"}}, 3,
                               "host: module interface version 1000 is not supported (expected 1001)"},
                      HostCase{"ExecuteFailed", {{"FAKE_MODULE_RESULT", "-1"}}, 1, "host: Execute returned -1"}),
    [](const auto& tested) { return std::string(tested.param.name); });

TEST(HostProgram, RefusesALibraryThatCannotBeLoaded) {
  const auto [code, output] = RunProgram(BinDir() / "ovx-host", {"--module", "/nonexistent/libmodule.so"});
  EXPECT_EQ(code, 2) << output;
  EXPECT_NE(output.find("host: cannot load module library /nonexistent/libmodule.so (error 126)"), std::string::npos)
      << output;
}

}  // namespace
