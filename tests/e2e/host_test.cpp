// The service host's own checks of the module it loads, with a module library whose answers
// the test chooses.
#include <csignal>

#include <gtest/gtest.h>

#include "agent_fixture.h"

namespace {

using ovx::testing::BinDir;
using ovx::testing::RunProgram;

// One run of the host: variables added to the fake module's environment, the exit code the host
// must return, and text that must appear anywhere in its output.
struct HostCase {
  const char* name;
  std::map<std::string, std::string> environment;
  int exitCode;
  const char* line;
};
// Makes failure messages name the case instead of dumping its fields.
void PrintTo(const HostCase& c, std::ostream* out) { *out << c.name; }

class Host : public ovx::testing::AgentTest, public ::testing::WithParamInterface<HostCase> {};

TEST_P(Host, ReportsWhatTheModuleAnswered) {
  const HostCase& c = GetParam();
  // A copy, so OVX_MACHINE can be added without touching the shared parameter.
  auto environment = c.environment;
  environment["OVX_MACHINE"] = root.string();
  const auto [code, output] =
      RunProgram(BinDir() / "ovx-host", {"--module", (BinDir() / "libfake_module.so").string()}, environment);
  EXPECT_EQ(code, c.exitCode) << output;
  EXPECT_NE(output.find(c.line), std::string::npos) << output;
}

// Test names come from HostCase::name, such as Host.Stops; the fake module's default version 1001
// is what lets "Stops" pass the version check.
INSTANTIATE_TEST_SUITE_P(
    Module, Host,
    ::testing::Values(HostCase{"Stops", {}, 0, "host: module stopped"},
                      HostCase{"WrongVersion", {{"FAKE_MODULE_VERSION", "1000"}}, 3,
                               "host: module interface version 1000 is not supported (expected 1001)"},
                      HostCase{"ExecuteFailed", {{"FAKE_MODULE_RESULT", "-1"}}, 1, "host: Execute returned -1"}),
    [](const auto& tested) { return std::string(tested.param.name); });

// A stop requested before the module subscribed to the terminate event still stops it: the host
// publishes the event again until the module ends.
TEST_F(Host, StopsAModuleThatSubscribesAfterTheStopRequest) {
  // FAKE_MODULE_LATE_START_MS makes the module sleep 1500 ms before it subscribes to the terminate
  // event.
  ovx::testing::ChildProcess late(
      BinDir() / "ovx-host", {"--module", (BinDir() / "libfake_module.so").string(), "--stop-timeout", "20"},
      root / "late.out", {{"OVX_MACHINE", root.string()}, {"FAKE_MODULE_LATE_START_MS", "1500"}});
  ASSERT_TRUE(ovx::testing::WaitUntil([&] { return late.Output().find("host: module Hardening running") != std::string::npos; },
                                      std::chrono::seconds(10)))
      << late.Output();
  // SIGTERM goes out as soon as the host reports the module running, so the stop comes during that
  // delay and the host must publish it again.
  late.Signal(SIGTERM);
  EXPECT_EQ(late.Wait(std::chrono::seconds(30)), 0) << late.Output();
  EXPECT_NE(late.Output().find("host: module stopped"), std::string::npos) << late.Output();
}

TEST(HostProgram, RefusesALibraryThatCannotBeLoaded) {
  // No environment is passed here, and the library path does not exist, so loading fails before
  // any module code runs.
  const auto [code, output] = RunProgram(BinDir() / "ovx-host", {"--module", "/nonexistent/libmodule.so"});
  EXPECT_EQ(code, 2) << output;
  EXPECT_NE(output.find("host: cannot load module library /nonexistent/libmodule.so (error 126)"), std::string::npos)
      << output;
}

}  // namespace
