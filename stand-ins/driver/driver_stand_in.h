// The emulated machine's kernel driver: serves \\.\OVXD through the machine's device socket,
// checks every request against the driver contract, keeps the committed protected sets, and
// writes what it received and what it holds into <machine>/driver/.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "committed_state.h"
#include "driver/driver_contract.h"
#include "kit/log_rotation.h"
#include "kit/refusal_windows.h"
#include "platform/posix/device_server.h"

namespace ovx::standin {

namespace fs = std::filesystem;

// Makes the driver refuse a command with a chosen Win32 error code.
struct Refusal {
  std::uint32_t code = 0;   // control code
  std::uint32_t error = 0;  // the answer instead of the command's own
  unsigned times = 1;       // refusals before the setting is spent; 0: every time
  unsigned skip = 0;        // requests of that command that pass before the first refusal
};

struct DriverSettings {
  fs::path machineRoot;  // empty: the machine named by OVX_MACHINE
  std::vector<Refusal> refusals;
  // journal.jsonl is rotated before a line would take it past this many bytes (see
  // docs/driver-stand-in.md).
  std::uintmax_t journalLimit = 32u << 20;
};

// Input bytes one journal line quotes: the largest list request, so every request the driver
// could accept is quoted whole.
inline constexpr std::size_t kJournalQuoteLimit = 4096;
// Refused requests journaled in each window; the others are counted.
inline constexpr unsigned kJournalRefusalBurst = 100;
inline constexpr std::chrono::seconds kJournalRefusalWindow{10};

// A command given as "HARDEN_FILES", "OVXDriverAccess::HARDEN_FILES" or a number (0xA5002467).
// Nothing for a text that is none of these.
std::optional<std::uint32_t> ParseCommand(std::string_view text);

// "COMMAND=ERROR[@SKIP]" (numbers in decimal or 0x hex) as a refusal, once or always, after
// SKIP requests of that command have passed. Throws std::invalid_argument with the reason.
Refusal ParseRefusal(std::string_view text, bool always);

class DriverStandIn {
 public:
  explicit DriverStandIn(DriverSettings settings = {});
  ~DriverStandIn();
  DriverStandIn(const DriverStandIn&) = delete;
  DriverStandIn& operator=(const DriverStandIn&) = delete;

  // Loads the driver: empties the committed sets and opens the device. Throws
  // std::runtime_error when there is no machine or the device is served already.
  void Start();
  // Unloads it: the device can no longer be opened. The files in driver/ stay.
  void Stop();
  bool Running() const;

  fs::path JournalPath() const { return folder_ / "journal.jsonl"; }
  // journal.N.jsonl: the N-th newest rotated journal (1 or 2).
  fs::path RotatedJournalPath(int generation) const {
    return ovx::kit::OlderGeneration(JournalPath(), generation, ovx::kit::GenerationNumber::BeforeExtension);
  }
  // The index of the committed lists (see committed_state.h); read them with ReadCommitted.
  fs::path CommittedPath() const { return folder_ / kCommittedIndexName; }
  fs::path SocketPath() const { return socketPath_; }

  // The protected sets as last committed.
  std::vector<ovxdriver::FileRecord> CommittedFiles() const;
  std::vector<ovxdriver::FileRecord> CommittedDirectories() const;
  std::vector<ovxdriver::RegistryRecord> CommittedRegistry() const;

  // Answers one request as the device does (the device server calls this).
  platform::posix::DeviceAnswer Handle(const platform::posix::DeviceRequest& request);

 private:
  template <typename View>
  struct List {
    GatheredRecords<View> pending;    // batches since the last commit
    GatheredRecords<View> committed;  // the protected set
  };

  std::optional<std::uint32_t> TakeRefusal(std::uint32_t code);
  std::uint32_t Apply(const platform::posix::DeviceRequest& request, std::string& reason);
  void WriteJournal(const platform::posix::DeviceRequest& request, std::uint32_t answer, const std::string& reason);
  void WriteSuppressedNote(std::uint64_t suppressed);
  void AppendToJournal(const std::string& line);
  int OpenJournal();
  void CloseJournal();
  DriverSettings settings_;
  fs::path folder_;
  fs::path socketPath_;
  mutable std::mutex mutex_;
  List<FileRecordView> files_;
  List<FileRecordView> directories_;
  List<RegistryRecordView> registry_;
  CommittedStore store_;
  // The journal stays open; one write per line, before the answer goes back. journalBytes_ is
  // where its last whole line ends.
  int journal_ = -1;
  std::uintmax_t journalBytes_ = 0;
  std::string line_;
  ovx::kit::RefusalWindows refusals_{kJournalRefusalBurst, kJournalRefusalWindow};
  std::string suppressedSince_;  // when the first refusal not journaled came, since the last note
  std::unique_ptr<platform::posix::DeviceServer> server_;
};

}  // namespace ovx::standin
