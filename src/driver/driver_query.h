// Reading what the kernel-mode driver holds and what it was sent, through its private state
// query (OVXD_QUERY_STATE in ovxd_contract.h), in the shape the emulated machine's driver writes
// into its folder: the committed lists as ReadCommitted gives them, and the requests received as
// journal.jsonl lines. Portable: the answer's bytes are read with the contract's own parsers.
#pragma once
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "driver/driver_contract.h"

namespace ovxdriver {

struct DriverQuery {
  // {"directories": {"committedAt", "entries"}, "files": ..., "registry": ...}; committedAt is
  // null before a list's first commit. Null when the state could not be read.
  nlohmann::json committed;
  // The requests the driver still holds, oldest first, each as a journal line: answer, bytes
  // (at most the first 4096, hexadecimal), bytesCut, code, codeHex, command, length, reason, time.
  nlohmann::json journal;
  std::uint32_t received = 0;  // requests taken since the driver started
  std::uint32_t dropped = 0;   // of them, the oldest the driver no longer holds
  std::string error;           // why the state could not be read; empty when it was
  std::uint32_t openError = 0; // the Win32 error when the device did not open (2: no driver)
  bool Ok() const { return error.empty(); }
};

// One whole answer: the query's header followed by its whole body.
DriverQuery ReadQueryAnswer(const std::uint8_t* data, std::size_t size);

// Asks the driver behind \\.\OVXD, in pieces of `piece` bytes, starting again when the driver
// took a request between two pieces.
DriverQuery QueryDriver(std::size_t piece = 256 * 1024);

// A list request's records as the control tool and the committed lists show them.
nlohmann::json FileEntries(const std::vector<FileRecord>& records);
nlohmann::json RegistryEntries(const std::vector<RegistryRecord>& records);

// 100 ns units since 1601 (the kernel's system time) as "2025-01-01T10:00:00.000Z".
std::string KernelTimeText(std::uint64_t time);

}  // namespace ovxdriver
