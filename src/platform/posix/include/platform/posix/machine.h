// The emulated Windows machine: one folder, chosen by the environment variable OVX_MACHINE,
// holding the machine's description (machine.json), its registry (registry.reg), its drives,
// its devices (Unix sockets) and its event log and debugger output. Layout: docs/machine-folder.md.
#pragma once
#ifndef OVX_PLATFORM_EMULATION
#error "The emulated machine's internals: only the stand-ins, tools and tests reach them (ovxplatform_posix)"
#endif
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/types.h"

namespace platform::posix {

namespace fs = std::filesystem;

inline constexpr const char* kMachineVariable = "OVX_MACHINE";

struct Drive {
  char16_t letter;      // upper case
  fs::path folder;      // where the drive's root lies on this host
  WString deviceName;   // \Device\HarddiskVolumeN
};

class Machine {
 public:
  // Reads root/machine.json. Throws std::runtime_error when it is missing or malformed.
  static std::shared_ptr<const Machine> Load(const fs::path& root);

  const fs::path& Root() const { return root_; }
  const std::vector<Drive>& Drives() const { return drives_; }
  const Drive* FindDrive(char16_t letter) const;
  const WString& ExecutablePath() const { return executablePath_; }
  const std::vector<std::pair<WString, WString>>& Environment() const { return environment_; }
  // Whether the key (its path split at backslashes, hive name first) is one that machine.json
  // lists under "readOnlyKeys": a key whose access list grants reading alone.
  bool DeniesWriteAccess(const std::vector<WString>& keyPath) const;

  fs::path RegistryFile() const { return root_ / "registry.reg"; }
  fs::path DevicesFolder() const { return root_ / "devices"; }
  fs::path DeviceSocket(WStringView deviceName) const;
  fs::path EventLogFile() const { return root_ / "eventlog.jsonl"; }
  fs::path DebugOutputFile() const { return root_ / "debug.log"; }
  fs::path LogsFolder() const { return root_ / "logs"; }

  // Maps a Windows path with a drive letter (C:\a\b or C:/a/b) to this host. Components match
  // existing entries without regard to case; missing ones are kept as written. No drive, or a
  // drive the machine does not have: nullopt.
  std::optional<fs::path> HostPath(WStringView windowsPath) const;
  // The same mapping with every component kept as written, without looking at the disk. When
  // that path exists, HostPath gives the same path (it prefers an exact match at each step).
  std::optional<fs::path> ExactHostPath(WStringView windowsPath) const;

 private:
  std::optional<fs::path> MapPath(WStringView windowsPath, bool matchCase) const;

  fs::path root_;
  std::vector<Drive> drives_;
  WString executablePath_;
  std::vector<std::pair<WString, WString>> environment_;
  std::vector<std::vector<WString>> readOnlyKeys_;
};

// The machine named by OVX_MACHINE, loaded again when the variable or machine.json changes.
// An edit to a machine.json left alone for the last ten seconds is seen within a few
// milliseconds, any other at the next call. Null when the variable is unset or the folder holds
// no valid machine.
std::shared_ptr<const Machine> CurrentMachine();

// Upper-cases one UTF-16 code unit the way the file system and registry compare names
// (ASCII and Latin-1 letters).
char16_t FoldCase(char16_t c);
bool EqualsIgnoreCase(WStringView a, WStringView b);

}  // namespace platform::posix
