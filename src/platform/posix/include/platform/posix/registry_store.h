// The registry as the processes of one emulated machine share it: <machine>/registry.reg, read
// at first use, read again when another writer replaces it, and written back lazily, the writers
// taking turns (see docs/machine-folder.md).
#pragma once
#ifndef OVX_PLATFORM_EMULATION
#error "The emulated machine's internals: only the stand-ins, tools and tests reach them (ovxplatform_posix)"
#endif
#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/posix/file_check_spacing.h"
#include "platform/posix/reg_file.h"
#include "platform/posix/reg_key.h"
#include "platform/types.h"

namespace platform::posix {

// A value written or deleted by this process and not yet in the file. Kept so that, when
// another writer replaced the file meanwhile, the change can be made again on that file.
struct PendingChange {
  std::vector<WString> path;  // hive first
  WString name;
  bool remove = false;
  DWORD type = 0;
  std::vector<BYTE> data;
};

// The tree of keys and the file it comes from and goes back to. It takes no lock of its own:
// its one user serialises the calls.
class RegistryStore {
 public:
  // Makes the tree that of the current machine's file: read at first use, read again after
  // OVX_MACHINE names another machine, and (with checkFile) after another writer replaced the
  // file, unless this process holds changes not yet written. A file that no other writer has
  // changed for a while is looked at only every few milliseconds (file_check_spacing.h).
  void Refresh(bool checkFile);

  RegKey& Tree() { return *tree_; }
  // Changes each time the tree is replaced by another, so that a node found in the earlier
  // one is known to be gone.
  std::uint64_t TreeGeneration() const { return treeGeneration_; }

  // A change just made on the tree, kept for the write-back; written at once with `writeNow`,
  // or once the process is ending.
  void Changed(PendingChange change, bool writeNow);
  // A handle was closed: the changes go to the file when it made some, or when the last
  // write-back failed.
  void HandleClosed(bool handleChangedValues);

  // Changes still unsaved when the process ends go to the file then; any made later still (by
  // other static destructors) are written at once.
  void FlushAtExit();

 private:
  // What says that the file on disk is still the one read: another writer that replaces it
  // (as every writer here does, by renaming) gives a new inode, since the one read is held open.
  struct FileStamp {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    long long mtimeSeconds = 0;
    long mtimeNanoseconds = 0;

    static FileStamp Of(const struct stat& info);
    bool operator==(const FileStamp&) const = default;
  };

  FileStamp StampOfFile() const;
  static std::string RegistryFileOf(const std::string& machine);
  void Load();
  bool ReadFile();
  void ReportDamage(const std::vector<RegFileDamage>& damaged);
  void Flush();
  std::optional<std::string> WriteBack();
  bool ReportWriteFailure(const std::string& failure);
  bool ApplyPendingToCurrentFile();
  void CloseHeld();

  std::string machineVariable_;  // OVX_MACHINE as it was when the tree was read
  std::string file_;             // the registry file; empty when there is no machine
  std::unique_ptr<RegKey> tree_ = std::make_unique<RegKey>();
  std::uint64_t treeGeneration_ = 1;  // counts the trees that tree_ has held
  bool loaded_ = false;
  bool dirty_ = false;
  bool writeFailed_ = false;           // the last write-back failed: the next open tries again
  bool writeFailureReported_ = false;  // and the machine's event log says so
  bool exiting_ = false;
  FileStamp stamp_;
  // When the file was last changed by a hand other than this process's, as far as this process
  // has seen: what its own write-backs put there changes nothing that it does not know.
  std::optional<struct timespec> changedOutside_;
  FileCheckSpacing checks_;
  int heldFd_ = -1;  // the file read or written last, held so that its inode is not reused
  std::vector<PendingChange> pending_;  // changes since the file was last read or written
  std::unordered_map<std::string, std::set<WString>> reported_;  // damaged lines reported, by event log
};

}  // namespace platform::posix
