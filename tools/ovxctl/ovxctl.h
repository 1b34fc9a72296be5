// ovxctl: what the subcommands share. Each command builds its result as one JSON value; the
// text output is rendered from that same value, so the two always carry the same fields.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ovxctl {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;  // fields in the order they are shown

enum ExitCode : int {
  kExitOk = 0,
  kExitFailed = 1,       // the broker is unreachable, refused the record, a part is not running,
                         // the module would reject the policy, a state file is unreadable
  kExitUsage = 2,        // bad command line, no machine folder, a file to read is missing
  kExitNothingYet = 3,   // the driver has never run on this machine, the module has written no log
  kExitUntaken = 4,      // the broker read the record, but no subscriber took it
};

// Options every subcommand takes.
struct CommonOptions {
  std::string machine;  // empty: $OVX_MACHINE
  bool json = false;
};

// The machine folder a command works on.
struct Machine {
  fs::path root;
  fs::path logs;      // the logging library's and the broker's logs
  fs::path policies;  // the current policies the host hands out
};

// Resolves --machine / $OVX_MACHINE to a machine folder and makes it the current machine of
// this process (for the platform calls). Nothing, with the reason on stderr, when there is none.
std::optional<Machine> OpenMachine(const CommonOptions& options);

void Emit(const json& value);
// "ovxctl: <message>" on stderr.
void Complain(const std::string& message);

// Prints `result` as JSON, or as text through `render`.
template <typename Render>
void Print(const CommonOptions& options, const json& result, Render render) {
  if (options.json) {
    Emit(result);
  } else {
    render(result);
  }
}

// How the driver's device (\\.\OVXD) of the current machine responds.
struct DriverReach {
  bool served = false;     // it can be opened
  bool answering = false;  // and it answered within kDriverAnswerTimeout
};
inline constexpr int kDriverAnswerTimeoutMs = 1000;
DriverReach ProbeDriver();

// What the driver holds and what it was sent, read where this platform's driver keeps it:
// driver_records_files.cpp reads the emulated driver's files in the machine folder,
// driver_records_kernel.cpp asks the kernel-mode driver through its state query.
struct DriverRecords {
  int status = kExitOk;  // kExitNothingYet: nothing to read (the driver never ran, or is not
                         // loaded); kExitFailed: unreadable
  std::string error;     // why, when status is not kExitOk
  json where;            // where it was read: {"committedFile": path} or {"device": name}
  std::string whereText; // the same, for messages
  std::optional<DriverReach> reach;        // known from the reading itself; else probed
  json committed;                          // "files", "directories", "registry" as committed
  std::vector<std::string> journalLines;   // journal.jsonl lines, oldest first
  std::uintmax_t notHeld = 0;              // older requests the driver no longer holds
};
DriverRecords ReadDriverCommitted(const Machine& machine);
DriverRecords ReadDriverJournal(const Machine& machine);

// One line of the driver's journal as a request: list requests read back with the driver
// contract's parsers into "records", or "decodeError". Throws json::exception for a field of the
// wrong type.
json DecodeJournalLine(const json& line);

// Bytes of a whole file; nothing when it cannot be read.
std::optional<std::string> ReadWholeFile(const fs::path& path);

// ---- Subcommands ----

struct PublishOptions {
  std::string source;
  std::string type;
  std::string subject;
  std::string sender;  // empty: the source
  std::string payloadFile;
  int code = 2;
};

int Publish(const CommonOptions& common, const PublishOptions& options);
int Status(const CommonOptions& common, std::chrono::seconds stallAfter);
// Adds "module" (is it alive), "policies" (per kind: last applied, digest, committed, refused,
// agreeing with the current policy) and "agree" to a status result; false when the module is not
// responding. RenderModuleStatus prints them.
bool AddModuleStatus(const Machine& machine, json& result, std::chrono::seconds stallAfter);
void RenderModuleStatus(const json& result);
int DriverShow(const CommonOptions& common);
int DriverJournal(const CommonOptions& common, std::size_t last);
int Log(const CommonOptions& common, std::size_t last);

enum class PolicyKind { File, Registry };
int CheckPolicy(const CommonOptions& common, PolicyKind kind, const std::string& policyFile);
// Before a policy is published: kExitOk when the module would accept it and it empties no list;
// otherwise says why on stderr and returns kExitFailed (kExitUsage when it cannot be read).
int RefuseDoubtfulPolicy(const CommonOptions& common, PolicyKind kind, const std::string& policyFile);
int Verify(const CommonOptions& common);
int Explain(const CommonOptions& common, const std::string& target);

}  // namespace ovxctl
