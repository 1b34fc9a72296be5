// What the driver holds now and how it came to hold it: its committed lists, and its journal
// read as a history of batches and commits, so that a target can be traced to the commit since
// which it is held and a list's last commit to the batches the driver refused before it.
// (`sinceOldest` below: the journal no longer holds the requests before that commit.)
#pragma once
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "ovxctl.h"

namespace ovxctl {

// One commit of a list, as the journal records it.
struct CommitRef {
  std::size_t sequence = 0;  // 1-based place of the request in the journal the driver still holds
  std::string time;
};

struct Holdings {
  DriverRecords committed;               // status kExitOk when the lists could be read
  std::vector<json> requests;            // the journal, decoded, oldest first, each with "sequence"
  bool journalRead = false;
  bool journalComplete = false;          // it holds every request since the driver first ran
};

Holdings ReadHoldings(const Machine& machine);

// A comparable identity of an entry: flags and name, or the registry record's four texts.
std::string EntryIdentity(const json& entry);

// The list requests of a list: its batch command and its commit command.
struct ListCommands {
  std::uint32_t harden;
  std::uint32_t commit;
};
ListCommands CommandsOf(const std::string& list);

// The commit since which the driver has held `identity` in `list` without a break, by the
// journal; nothing when the journal shows no commit that holds it. `sinceOldest` says the
// target was already held at the oldest commit the journal still has.
struct HeldSince {
  CommitRef commit;
  bool sinceOldest = false;
};
std::optional<HeldSince> FindHeldSince(const Holdings& holdings, const std::string& list, const std::string& identity);

// The requests of a list the driver refused between its last two commits (or a refused commit
// itself): a refused batch never reaches the list.
std::vector<json> RefusedBeforeLastCommit(const Holdings& holdings, const std::string& list);

// A time of the machine's files as the journal writes times (UTC, ISO 8601 with milliseconds).
std::string FileTime(const fs::path& path);
std::string IsoTime(std::chrono::sys_time<std::chrono::milliseconds> time);
// The time of an ISO 8601 UTC text as the journal and the logs write it; nothing when it is not one.
std::optional<std::chrono::sys_time<std::chrono::milliseconds>> ParseIsoTime(const std::string& text);

}  // namespace ovxctl
