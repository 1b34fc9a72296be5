#include "driver_backend.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/posix/child_process.h"
#include "test_machine.h"

namespace ovx::testing {

std::string DriverKindName(DriverKind kind) { return kind == DriverKind::InProcess ? "InProcess" : "Process"; }

std::vector<std::string> RefusalArguments(const standin::Refusal& refusal) {
  char value[64];
  // Code 0xA5002467, error 5 and skip 0 give "0xA5002467=5@0". A times value of 0 means always and
  // 1 means once; larger counts throw, because the program has only those two flags.
  std::snprintf(value, sizeof value, "0x%08X=%u@%u", refusal.code, refusal.error, refusal.skip);
  if (refusal.times > 1) throw std::invalid_argument("the program refuses once or always");
  return {refusal.times == 0 ? "--refuse-always" : "--refuse", value};
}

DriverBackend::DriverBackend(DriverKind kind, const std::filesystem::path& machineRoot,
                             std::vector<standin::Refusal> refusals)
    : folder_(machineRoot / "driver") {
  if (kind == DriverKind::InProcess) {
    inProcess_ = std::make_unique<standin::DriverStandIn>(standin::DriverSettings{machineRoot, std::move(refusals)});
    inProcess_->Start();
    return;
  }
  std::vector<std::string> arguments = {"--machine", machineRoot.string()};
  for (const auto& refusal : refusals) {
    for (auto& argument : RefusalArguments(refusal)) arguments.push_back(std::move(argument));
  }
  process_ = std::make_unique<platform::posix::ChildProcess>(BinDir() / "ovx-driver", arguments,
                                                             machineRoot / "ovx-driver.out");
  // Stops waiting once "serving" appears or the child exits, or after 10 seconds. The check that
  // follows tells a ready child apart from one that exited or timed out, and puts the child's
  // output in the exception.
  const bool ready = platform::posix::WaitUntil(
      [&] { return process_->Output().find("serving") != std::string::npos || !process_->Running(); },
      std::chrono::seconds(10));
  if (!ready || process_->Output().find("serving") == std::string::npos) {
    throw std::runtime_error("ovx-driver did not start: " + process_->Output());
  }
}

DriverBackend::~DriverBackend() { Stop(); }

void DriverBackend::Stop() {
  if (inProcess_) inProcess_->Stop();
  if (process_) process_->Stop();
}

std::vector<JournalEntry> DriverBackend::Journal() const {
  std::vector<JournalEntry> entries;
  std::ifstream in(folder_ / "journal.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    nlohmann::json value = nlohmann::json::parse(line);
    if (value.contains("suppressedRefusals")) continue;  // a note, not a request
    JournalEntry entry;
    // A null command is kept as an empty string.
    entry.command = value.at("command").is_null() ? "" : value.at("command").get<std::string>();
    entry.code = value.at("code").get<std::uint32_t>();
    entry.length = value.at("length").get<std::size_t>();
    const std::string hex = value.at("bytes").get<std::string>();
    // Bytes arrive as hex, two digits per byte, so "0aff" becomes {0x0A, 0xFF}; a trailing odd
    // digit is ignored.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
      entry.bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    entry.answer = value.at("answer").get<std::uint32_t>();
    // The reason is optional and defaults to empty.
    entry.reason = value.value("reason", "");
    entries.push_back(std::move(entry));
  }
  return entries;
}

nlohmann::json DriverBackend::Committed() const {
  standin::CommittedState state = standin::ReadCommitted(folder_);
  // A read error or an absent state throws, so a test sees the cause instead of comparing against
  // empty lists.
  if (!state.error.empty()) throw std::runtime_error(state.error);
  if (!state.Found()) throw std::runtime_error("the driver has written no committed lists in " + folder_.string());
  return std::move(state.lists);
}

}  // namespace ovx::testing
