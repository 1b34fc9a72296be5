// The machine's event log (eventlog.jsonl), for what the emulation itself has to report.
#pragma once
#ifndef OVX_PLATFORM_EMULATION
#error "The emulated machine's internals: only the stand-ins, tools and tests reach them (ovxplatform_posix)"
#endif
#include <filesystem>
#include <string>
#include <vector>

#include "platform/types.h"

namespace platform::posix {

// Appends one event, in the form ReportEventW gives it, to `logFile`. False when it could not
// be written.
bool AppendEvent(const std::filesystem::path& logFile, WStringView source, WORD type, DWORD id,
                 const std::vector<WString>& strings);

// The insertion strings of every event from `source` recorded so far in `logFile`.
std::vector<std::vector<WString>> EventsFrom(const std::filesystem::path& logFile, WStringView source);

}  // namespace platform::posix
