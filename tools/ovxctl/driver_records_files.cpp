// The emulated machine's driver stand-in keeps what it holds in files of the machine folder:
// driver/committed.json with the lists it names, and journal.jsonl with its rotated files.
#include <fstream>

#include "committed_state.h"
#include "ovxctl.h"

namespace ovxctl {
namespace {

fs::path DriverFolder(const Machine& machine) { return machine.root / "driver"; }

DriverRecords NeverRan(const Machine& machine) {
  DriverRecords records;
  records.status = kExitNothingYet;
  records.error = "the driver has never run on this machine (no " +
                  (DriverFolder(machine) / ovx::standin::kCommittedIndexName).string() + ")";
  return records;
}

void AppendLines(const fs::path& path, std::vector<std::string>& lines) {
  std::ifstream in(path, std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(std::move(line));
  }
}

}  // namespace

DriverRecords ReadDriverCommitted(const Machine& machine) {
  ovx::standin::CommittedState state = ovx::standin::ReadCommitted(DriverFolder(machine));
  if (!state.error.empty()) {
    DriverRecords records;
    records.status = kExitFailed;
    records.error = state.error;
    return records;
  }
  if (!state.Found()) return NeverRan(machine);
  DriverRecords records;
  records.whereText = (DriverFolder(machine) / ovx::standin::kCommittedIndexName).string();
  records.where = {{"committedFile", records.whereText}};
  records.committed = std::move(state.lists);
  return records;
}

DriverRecords ReadDriverJournal(const Machine& machine) {
  std::error_code error;
  if (!fs::exists(DriverFolder(machine) / ovx::standin::kCommittedIndexName, error)) return NeverRan(machine);
  DriverRecords records;
  records.whereText = (DriverFolder(machine) / "journal.jsonl").string();
  records.where = {{"journalFile", records.whereText}};
  // The rotated files first, oldest first. A driver that has received no request yet has no
  // journal.
  for (const char* rotated : {"journal.2.jsonl", "journal.1.jsonl"}) AppendLines(DriverFolder(machine) / rotated, records.journalLines);
  AppendLines(DriverFolder(machine) / "journal.jsonl", records.journalLines);
  return records;
}

}  // namespace ovxctl
