// The driver stand-in for one test: loaded inside the test process, or run as the program
// bin/ovx-driver, so that the same checks hold on both sides of the process boundary. Either way
// its journal and committed lists are read back from the machine folder.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <ostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "driver_stand_in.h"

namespace platform::posix {
class ChildProcess;
}

namespace ovx::testing {

enum class DriverKind { InProcess, Process };

std::string DriverKindName(DriverKind kind);
inline void PrintTo(DriverKind kind, std::ostream* out) { *out << DriverKindName(kind); }

struct JournalEntry {
  std::string command;  // empty for a code outside the command set
  std::uint32_t code = 0;
  std::size_t length = 0;
  std::vector<std::uint8_t> bytes;
  std::uint32_t answer = 0;
  std::string reason;
};

class DriverBackend {
 public:
  DriverBackend(DriverKind kind, const std::filesystem::path& machineRoot, std::vector<standin::Refusal> refusals = {});
  ~DriverBackend();
  DriverBackend(const DriverBackend&) = delete;
  DriverBackend& operator=(const DriverBackend&) = delete;

  // Unloads the driver; the device is then absent.
  void Stop();

  std::vector<JournalEntry> Journal() const;
  nlohmann::json Committed() const;

 private:
  std::filesystem::path folder_;
  std::unique_ptr<standin::DriverStandIn> inProcess_;
  std::unique_ptr<platform::posix::ChildProcess> process_;
};

// The program's command-line form of a refusal.
std::vector<std::string> RefusalArguments(const standin::Refusal& refusal);

}  // namespace ovx::testing
