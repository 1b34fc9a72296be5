// A test with the real processes on a fresh copy of the example machine: the service host with
// the module library, the broker and logging libraries it loads, and the driver stand-in.
#pragma once
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "child_process.h"
#include "committed_state.h"
#include "test_machine.h"

namespace ovx::testing {

inline std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    std::random_device random;
    root = fs::temp_directory_path() / ("ovx-agent-" + std::to_string(random()) + std::to_string(random()));
    fs::copy(fs::path(OVX_SOURCE_DIR) / "examples" / "machine", root, fs::copy_options::recursive);
    agentFolder = root / "drives" / "C" / "Program Files" / "Quorvex" / "QVAgent";
    fs::create_symlink(BinDir() / "libRelaybus.so", agentFolder / "Relaybus.dll");
    fs::create_symlink(BinDir() / "libquillog.so", agentFolder / "quillog.dll");
  }

  void TearDown() override {
    host.reset();
    driver.reset();
    std::error_code ec;
    if (!HasFailure()) {
      std::filesystem::remove_all(root, ec);
    } else {
      std::cerr << "machine kept at " << root << "\n";
    }
  }

  void StartDriver(std::vector<std::string> options = {}) {
    options.insert(options.begin(), {"--machine", root.string()});
    driver = std::make_unique<ChildProcess>(BinDir() / "ovx-driver", options, root / "driver.out");
    ASSERT_TRUE(WaitUntil([&] { return driver->Output().find("serving") != std::string::npos; },
                          std::chrono::seconds(10)))
        << driver->Output();
  }

  void StartHost(std::map<std::string, std::string> environment = {}) {
    environment["OVX_MACHINE"] = root.string();
    host = std::make_unique<ChildProcess>(
        BinDir() / "ovx-host",
        std::vector<std::string>{"--module", (BinDir() / "libovxhardening.so").string(), "--name", "Hardening"},
        root / "host.out", environment);
  }

  std::optional<int> StopHost(std::chrono::milliseconds within = std::chrono::seconds(10)) {
    host->Signal(SIGTERM);
    return host->Wait(within);
  }

  // The driver's committed lists, an empty object before the driver has written them, or a
  // discarded value when they cannot be read.
  nlohmann::json Committed() const {
    ovx::standin::CommittedState state = ovx::standin::ReadCommitted(root / "driver");
    if (!state.error.empty()) return nlohmann::json(nlohmann::json::value_t::discarded);
    if (!state.Found()) return nlohmann::json::object();
    return std::move(state.lists);
  }

  // The module commits files, then directories, then the registry list at start-up.
  bool StartupCommitted() const {
    const auto state = Committed();
    if (state.is_discarded()) return false;
    for (const char* list : {"files", "directories", "registry"}) {
      if (!state.contains(list) || state[list]["committedAt"].is_null()) return false;
    }
    return true;
  }

  std::string ModuleLog() const { return ReadText(root / "logs" / "quillog.log"); }

  std::filesystem::path root;
  std::filesystem::path agentFolder;
  std::unique_ptr<ChildProcess> driver;
  std::unique_ptr<ChildProcess> host;
};

}  // namespace ovx::testing
