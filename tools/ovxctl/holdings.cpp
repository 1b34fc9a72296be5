/*
 * Gathers what the driver holds into one Holdings value: its committed lists, and its journal
 * decoded into numbered requests. From that journal, walked oldest first, it answers two
 * questions: since which accepted commit a target has been held without a break, and which
 * requests of a list the driver refused around its last commit. EntryIdentity is the key that
 * matches a journal record to a policy entry. CommandsOf turns a list name into the batch and
 * commit codes that both walks look for. The rest converts between file times, time points and the
 * journal's ISO 8601 text.
 */
#include "holdings.h"

#include <chrono>
#include <cstdio>

#include "driver/driver_contract.h"
#include "platform/common/iso_time.h"

namespace ovxctl {

// Returns early, with journalRead false and no requests, when either reading fails; a journal
// failure still keeps the committed lists already read.
Holdings ReadHoldings(const Machine& machine) {
  Holdings holdings;
  holdings.committed = ReadDriverCommitted(machine);
  if (holdings.committed.status != kExitOk) return holdings;
  DriverRecords journal = ReadDriverJournal(machine);
  if (journal.status != kExitOk) return holdings;
  holdings.journalRead = true;
  // The driver keeps its older requests in rotated files, and drops the oldest of them.
  std::error_code error;
  // The journal counts as complete only when the driver reports no dropped requests and no rotated
  // file exists, since requests in journal.1.jsonl lie outside journalLines.
  holdings.journalComplete = journal.notHeld == 0 && !fs::exists(machine.root / "driver" / "journal.1.jsonl", error);
  // Only lines that decode get a number, so a skipped line leaves no gap: a bad line between two
  // requests still gives them 1 and 2.
  std::size_t sequence = 0;
  for (const std::string& line : journal.journalLines) {
    const json parsed = json::parse(line, nullptr, false);
    // Notes of refusals the driver counted without journalling them are not requests.
    if (parsed.is_discarded() || !parsed.is_object() || parsed.contains("suppressedRefusals")) continue;
    try {
      // The sequence is incremented only after decoding returns, so a line that throws uses up no
      // number.
      json request = DecodeJournalLine(parsed);
      request["sequence"] = ++sequence;
      holdings.requests.push_back(std::move(request));
    } catch (const json::exception&) {
      // a field of the wrong type: `driver journal` counts these
    }
  }
  return holdings;
}

// Fields are joined by newlines so that neighbouring texts cannot run together; a file entry with
// flags 3 and name a.txt becomes "3", a newline, then "a.txt".
std::string EntryIdentity(const json& entry) {
  if (entry.contains("keyName")) {
    return entry.value("keyName", std::string()) + '\n' + entry.value("valueName", std::string()) + '\n' +
           entry.value("reserved1", std::string()) + '\n' + entry.value("reserved2", std::string());
  }
  return std::to_string(entry.value("flags", 0u)) + '\n' + entry.value("fileName", std::string());
}

// Any name other than files or directories, unknown names included, selects the registry commands.
ListCommands CommandsOf(const std::string& list) {
  if (list == "files") return {ovxdriver::HARDEN_FILES, ovxdriver::COMMIT_FILES_LIST};
  if (list == "directories") return {ovxdriver::HARDEN_DIRECTORY, ovxdriver::COMMIT_DIRECTORY_LIST};
  return {ovxdriver::HARDEN_REGISTRY, ovxdriver::COMMIT_REGISTRY_LIST};
}

// Walks the requests as a state machine. gathered means an accepted batch since the last commit
// carried the identity, and held means the last accepted commit kept it. Trace: batch with X (1),
// commit (2) sets since to 2; batch without X (3), commit (4) clears it; batch with X (5), commit
// (6) gives 6. sinceOldest is set when the run began at the first accepted commit and the journal
// has lost older requests.
std::optional<HeldSince> FindHeldSince(const Holdings& holdings, const std::string& list, const std::string& identity) {
  const ListCommands commands = CommandsOf(list);
  bool gathered = false;
  bool held = false;
  bool firstCommit = true;
  std::optional<HeldSince> since;
  for (const json& request : holdings.requests) {
    const auto code = request.value("code", std::uint32_t{0});
    // A request without an answer counts as not accepted here.
    const bool answered = request.value("answer", std::uint32_t{1}) == 0;
    if (code == commands.harden && answered && request.contains("records")) {
      for (const json& record : request["records"]) {
        if (EntryIdentity(record) == identity) gathered = true;
      }
    } else if (code == commands.commit) {
      if (answered) {
        if (gathered && !held) {
          since = HeldSince{{request.value("sequence", std::size_t{0}), request.value("time", std::string())},
                            firstCommit && !holdings.journalComplete};
        }
        held = gathered;
        if (!held) since.reset();
        firstCommit = false;
      }
      // Reset after every commit, refused ones too, so a batch never carries past the commit that
      // followed it.
      gathered = false;
    }
  }
  // A refused commit changes neither held nor since, so a target stays held across it.
  return held ? since : std::nullopt;
}

// Keeps the refusals from just after the second-to-last commit up to the last commit, then adds
// any that came later. Trace: refused batch 1, commit 2, refused batch 3, refused commit 4,
// refused batch 5 gives 3, 4 and 5.
std::vector<json> RefusedBeforeLastCommit(const Holdings& holdings, const std::string& list) {
  const ListCommands commands = CommandsOf(list);
  std::vector<json> current;
  std::vector<json> beforeLast;
  for (const json& request : holdings.requests) {
    const auto code = request.value("code", std::uint32_t{0});
    if (code != commands.harden && code != commands.commit) continue;
    // Without an answer a request counts as accepted here, the opposite default of FindHeldSince.
    const bool refused = request.value("answer", std::uint32_t{0}) != 0;
    if (refused) current.push_back(request);
    if (code == commands.commit) {
      // A refused commit was pushed into current just above, so it ends up in its own set.
      beforeLast = std::move(current);
      // A moved-from vector is left in an unspecified state, so it is emptied before collecting
      // again.
      current.clear();
    }
  }
  // Refusals after the last commit belong to a commit that has not come (or was never sent).
  for (json& request : current) beforeLast.push_back(std::move(request));
  return beforeLast;
}

// Returns an empty string when the file's time cannot be read. Otherwise the file clock is
// converted to the system clock and cut to milliseconds.
std::string FileTime(const fs::path& path) {
  std::error_code error;
  const auto written = fs::last_write_time(path, error);
  if (error) return {};
  const auto system =
      std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::file_clock::to_sys(written));
  return IsoTime(system);
}

std::string IsoTime(std::chrono::sys_time<std::chrono::milliseconds> time) { return platform::IsoTime(time); }

// Needs at least the date and hours, minutes and seconds; milliseconds are optional and anything
// after them is not read. Only the date is range-checked by ok(), so a month of 13 is refused,
// while the time fields are added as they are.
std::optional<std::chrono::sys_time<std::chrono::milliseconds>> ParseIsoTime(const std::string& text) {
  int year = 0;
  unsigned month = 0, day = 0;
  int hours = 0, minutes = 0, seconds = 0, milliseconds = 0;
  if (std::sscanf(text.c_str(), "%4d-%2u-%2uT%2d:%2d:%2d.%3d", &year, &month, &day, &hours, &minutes, &seconds,
                  &milliseconds) < 6) {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(month), std::chrono::day(day)};
  if (!date.ok()) return std::nullopt;
  return std::chrono::sys_days(date) + std::chrono::hours(hours) + std::chrono::minutes(minutes) +
         std::chrono::seconds(seconds) + std::chrono::milliseconds(milliseconds);
}

}  // namespace ovxctl
