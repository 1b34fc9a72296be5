// The service host's own checks of the module it loads, on Windows: started from a console (not
// by the Service Control Manager), with a module library whose answers the test chooses.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/agent/program.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The build's programs, as this machine sees the build host's folder (Wine maps its root to Z:).
fs::path BuildBin() { return fs::path(std::string("Z:") + OVX_BIN_DIR); }

struct HostRun {
  std::optional<int> code;
  std::string output;
};

HostRun RunHost(const std::string& module, const std::map<std::string, std::string>& environment) {
  static int runs = 0;
  const fs::path output = fs::temp_directory_path() / ("ovx-host-" + std::to_string(++runs) + ".out");
  platform::agent::Program host(BuildBin() / "ovx-host.exe", {"--module", module}, output, environment);
  HostRun run;
  run.code = host.Wait(60s);
  run.output = host.Output();
  return run;
}

TEST(HostProgram, ReportsWhatTheModuleAnswered) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> environment;
    int exitCode;
    const char* line;
  } const cases[] = {
      {"stops", {}, 0, "host: module stopped"},
      {"wrong version", {{"FAKE_MODULE_VERSION", "1000"}}, 3,
       "host: module interface version 1000 is not supported (expected 1001)"},
      {"Execute failed", {{"FAKE_MODULE_RESULT", "-1"}}, 1, "host: Execute returned -1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HostRun run = RunHost((BuildBin() / OVX_FAKE_MODULE).string(), c.environment);
    EXPECT_EQ(run.code, c.exitCode) << run.output;
    EXPECT_NE(run.output.find(c.line), std::string::npos) << run.output;
  }
}

TEST(HostProgram, RefusesALibraryThatCannotBeLoaded) {
  const HostRun run = RunHost("C:\\nonexistent\\module.dll", {});
  EXPECT_EQ(run.code, 2) << run.output;
  EXPECT_NE(run.output.find("host: cannot load module library C:\\nonexistent\\module.dll (error 126)"),
            std::string::npos)
      << run.output;
}

}  // namespace
