// Committing the module's target lists to the driver: each list is packed into list requests
// of at most 4096 bytes, sent batch by batch with the list's harden command, and closed with
// the list's commit command. The list is emptied. Hardening's DoFileHardening,
// DoDirectoryHardening and DoRegistryHardening are these calls on its own lists.
#pragma once
#include "module/targets.h"

class CLogger;

enum class FileListKind { Files, Directories };

// False when the request buffer could not be obtained or the driver refused a request. A null
// logger logs nothing.
bool CommitFileList(CLogger* logger, FileEntryList& list, FileListKind kind);
bool CommitRegistryList(CLogger* logger, RegistryEntryList& list);
