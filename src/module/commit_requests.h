// Committing the module's target lists to the driver: each list is packed into list requests
// of at most 4096 bytes, sent batch by batch with the list's harden command, and closed with
// the list's commit command. The list is emptied. Hardening's DoFileHardening,
// DoDirectoryHardening and DoRegistryHardening are these calls on its own lists.
#pragma once
#include <cstdint>
#include <functional>
#include <vector>

#include "module/targets.h"

class CLogger;

enum class FileListKind { Files, Directories };

// False when the request buffer could not be obtained or the driver refused a request. A null
// logger logs nothing.
bool CommitFileList(CLogger* logger, FileEntryList& list, FileListKind kind);
bool CommitRegistryList(CLogger* logger, RegistryEntryList& list);

// Where a commit's requests go: the command, the request bytes (null for a commit) and their
// count; true when accepted. The module sends through the driver; the offline policy check
// collects them instead.
using RequestSink = std::function<bool(std::uint32_t command, const std::uint8_t* bytes, std::uint32_t length)>;
RequestSink DriverSink(CLogger* logger);
bool CommitFileList(CLogger* logger, FileEntryList& list, FileListKind kind, const RequestSink& sink);
bool CommitRegistryList(CLogger* logger, RegistryEntryList& list, const RequestSink& sink);

// The requests a commit of the list would send, in order, the commit included; the list is
// left as it is.
struct PackedRequest {
  std::uint32_t command;
  std::vector<std::uint8_t> bytes;  // empty for a commit
};
struct PackResult {
  std::vector<PackedRequest> requests;
  std::vector<WString> tooLarge;  // entries left out because their record exceeds a request
};
PackResult PackFileList(const FileEntryList& list, FileListKind kind);
PackResult PackRegistryList(const RegistryEntryList& list);
