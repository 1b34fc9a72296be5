// The kernel-mode driver keeps what it holds in memory; its state query gives it back in the
// emulated driver's shape (ovxdriver::QueryDriver). A device that does not open means the driver
// is not loaded, and nothing it held is left.
#include "driver/driver_contract.h"
#include "driver/driver_query.h"
#include "ovxctl.h"
#include "platform/text.h"
#include "platform/types.h"

namespace ovxctl {
namespace {

DriverRecords Query() {
  ovxdriver::DriverQuery query = ovxdriver::QueryDriver();
  DriverRecords records;
  records.whereText = platform::ToUtf8(ovxdriver::kDeviceName);
  records.where = {{"device", records.whereText}};
  if (!query.Ok()) {
    const bool absent = query.openError == platform::ERROR_FILE_NOT_FOUND;
    records.status = absent ? kExitNothingYet : kExitFailed;
    records.error = absent ? "the driver is not loaded on this machine (" + records.whereText + " does not open)" : query.error;
    return records;
  }
  // It answered its query, so it is served and answering.
  records.reach = DriverReach{.served = true, .answering = true};
  records.committed = std::move(query.committed);
  for (const auto& line : query.journal) records.journalLines.push_back(line.dump());
  records.notHeld = query.dropped;
  return records;
}

}  // namespace

DriverRecords ReadDriverCommitted(const Machine&) { return Query(); }

DriverRecords ReadDriverJournal(const Machine&) { return Query(); }

}  // namespace ovxctl
