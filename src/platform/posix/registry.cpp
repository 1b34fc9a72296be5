// The registry of the emulated machine: <machine>/registry.reg, read at first use, read again when
// another writer replaces it, and written back lazily (see docs/machine-folder.md).
#include "platform/registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/fault_hook.h"
#include "platform/posix/event_log.h"
#include "platform/posix/machine.h"
#include "platform/posix/reg_file.h"
#include "platform/text.h"

namespace platform {
namespace {

using posix::RegKey;

// Rights as the key's handle holds them once generic rights are mapped.
REGSAM GrantedAccess(REGSAM desired) {
  REGSAM granted = desired;
  if (desired & (GENERIC_READ | GENERIC_EXECUTE)) granted |= KEY_READ;
  if (desired & GENERIC_WRITE) granted |= KEY_WRITE;
  if (desired & (GENERIC_ALL | MAXIMUM_ALLOWED)) granted |= KEY_ALL_ACCESS;
  return granted;
}

// What a key that grants reading alone lets a handle hold. Any further right, asked for by name
// or through a generic right, refuses the open (nullopt); MAXIMUM_ALLOWED gets reading.
std::optional<REGSAM> ReadOnlyGrant(REGSAM desired) {
  constexpr REGSAM kViewFlags = KEY_WOW64_64KEY | KEY_WOW64_32KEY;
  constexpr REGSAM kGenericBits = GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL | MAXIMUM_ALLOWED;
  const REGSAM wanted = GrantedAccess(desired & ~MAXIMUM_ALLOWED) & ~(kViewFlags | kGenericBits);
  if ((wanted & ~KEY_READ) != 0) return std::nullopt;
  return (desired & MAXIMUM_ALLOWED) != 0 ? KEY_READ : wanted;
}

const char16_t* HiveName(HKEY key) {
  if (key == HKEY_LOCAL_MACHINE) return u"HKEY_LOCAL_MACHINE";
  if (key == HKEY_CURRENT_USER) return u"HKEY_CURRENT_USER";
  if (key == HKEY_CLASSES_ROOT) return u"HKEY_CLASSES_ROOT";
  return nullptr;
}

// A handle names its key by path, not by node, so that it survives the tree being read again.
struct OpenKey {
  std::vector<WString> path;  // hive first
  REGSAM access = 0;
  bool changed = false;  // a value was written or deleted through this handle
  // The key as last found, valid while the tree it was found in is the current one: nodes are
  // never removed from a tree once read, only whole trees replaced.
  posix::RegKey* node = nullptr;
  std::uint64_t treeGeneration = 0;
};

// What says that the file on disk is still the one read: another writer that replaces it
// (as every writer here does, by renaming) gives a new inode, since the one read is held open.
struct FileStamp {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  long long mtimeSeconds = 0;
  long mtimeNanoseconds = 0;

  static FileStamp Of(const struct stat& info) {
    return FileStamp{true, info.st_dev, info.st_ino, info.st_size, static_cast<long long>(info.st_mtim.tv_sec),
                     info.st_mtim.tv_nsec};
  }
  bool operator==(const FileStamp&) const = default;
};

// A value written or deleted by this process and not yet in the file. Kept so that, when
// another writer replaced the file meanwhile, the change can be made again on that file.
struct PendingChange {
  std::vector<WString> path;  // hive first
  WString name;
  bool remove = false;
  DWORD type = 0;
  std::vector<BYTE> data;
};

// Writers of one machine folder take turns at reading and replacing its registry file. The lock
// is on the folder itself, so that it needs no file of its own; the system drops it with the
// process, however that ends.
class FolderLock {
 public:
  explicit FolderLock(const std::string& folder) : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    while (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        ::close(fd_);
        fd_ = -1;
      }
    }
  }
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  bool Held() const { return fd_ >= 0; }

 private:
  int fd_;
};

std::string FolderOf(const std::string& file) {
  std::size_t slash = file.rfind('/');
  return slash == std::string::npos ? std::string(".") : file.substr(0, slash == 0 ? 1 : slash);
}

// Removes registry.reg.<pid>.tmp files whose writer is gone (killed between creating the file
// and renaming it). Called with the folder lock held.
void RemoveStaleTemporaryFiles(const std::string& file) {
  const std::string folder = FolderOf(file);
  const std::string prefix = file.substr(file.rfind('/') + 1) + ".";
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name(entry->d_name);
    if (name.size() <= prefix.size() + 4 || name.substr(0, prefix.size()) != prefix ||
        name.substr(name.size() - 4) != ".tmp") {
      continue;
    }
    std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - 4);
    if (digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string_view::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(std::string(digits)));
    if (pid == ::getpid() || pid <= 0 || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    ::unlink((folder + "/" + std::string(name)).c_str());
  }
  ::closedir(dir);
}

// The source under which the emulation reports lines of registry.reg that it cannot read, and
// write-backs that failed.
constexpr char16_t kRegistrySource[] = u"Registry";
constexpr WORD kEventWarning = 2;
// The ids of its events: a line that does not parse, a write-back that failed.
constexpr DWORD kDamagedLineEvent = 1;
constexpr DWORD kWriteFailedEvent = 2;
// How much of a damaged line a report quotes.
constexpr std::size_t kQuotedLength = 256;

struct Target {
  RegKey* key = nullptr;
  OpenKey* open = nullptr;  // null for a predefined root
  LSTATUS error = ERROR_SUCCESS;
};

class Registry {
 public:
  LSTATUS Open(HKEY base, const WCHAR* subKey, REGSAM desired, HKEY* result) {
    std::lock_guard lock(mutex_);
    Refresh(/*checkFile=*/true);
    Target target = Resolve(base);
    if (target.error != ERROR_SUCCESS) return target.error;
    // A predefined root with no subkey comes back as itself, not as a new handle (as Windows
    // does; an open key with no subkey gives a new handle).
    if (target.open == nullptr && (subKey == nullptr || *subKey == 0)) {
      *result = base;
      return ERROR_SUCCESS;
    }
    std::vector<WString> path = target.open != nullptr ? target.open->path : std::vector<WString>{HiveName(base)};
    RegKey* key = target.key;
    if (subKey != nullptr && *subKey != 0) {
      WStringView rest(subKey);
      if (rest.front() == u'\\') return ERROR_BAD_PATHNAME;
      if (rest.back() == u'\\') rest.remove_suffix(1);  // tolerated, as Windows does
      std::size_t pos = 0;
      while (pos <= rest.size()) {
        std::size_t end = rest.find(u'\\', pos);
        if (end == WStringView::npos) end = rest.size();
        if (end == pos) return ERROR_INVALID_PARAMETER;  // a key has no empty name
        key = key->FindChild(rest.substr(pos, end - pos));
        if (key == nullptr) return ERROR_FILE_NOT_FOUND;
        path.push_back(key->Name());
        pos = end + 1;
      }
    }
    REGSAM granted = GrantedAccess(desired);
    // A read-only key changes nothing for a request to read, so only a request for more looks at
    // the machine's list (the common open stays one file check).
    if (const auto readOnly = ReadOnlyGrant(desired); !readOnly || *readOnly != granted) {
      if (auto machine = posix::CurrentMachine(); machine && machine->DeniesWriteAccess(path)) {
        if (!readOnly) return ERROR_ACCESS_DENIED;
        granted = *readOnly;
      }
    }
    auto open = std::make_unique<OpenKey>();
    open->path = std::move(path);
    open->access = granted;
    open->node = key;
    open->treeGeneration = treeGeneration_;
    HKEY handle = NewHandleValue();
    handles_.emplace(handle, std::move(open));
    *result = handle;
    return ERROR_SUCCESS;
  }

  LSTATUS Query(HKEY handle, WStringView name, DWORD* type, BYTE* data, DWORD* dataSize) {
    std::lock_guard lock(mutex_);
    Refresh(/*checkFile=*/false);
    Target target = Resolve(handle);
    if (target.error != ERROR_SUCCESS) return target.error;
    if (target.open != nullptr && (target.open->access & KEY_QUERY_VALUE) == 0) return ERROR_ACCESS_DENIED;
    const posix::RegValue* value = target.key->FindValue(name);
    if (value == nullptr) return ERROR_FILE_NOT_FOUND;
    if (type != nullptr) *type = value->type;
    const auto size = static_cast<DWORD>(value->data.size());
    // Exactly the stored bytes: no terminator is added to string data, and an odd size stays
    // odd, so the callers' own checks see what Windows would give them.
    if (data != nullptr) {
      if (*dataSize < size) {
        *dataSize = size;
        return ERROR_MORE_DATA;
      }
      if (size > 0) std::memcpy(data, value->data.data(), size);
    }
    if (dataSize != nullptr) *dataSize = size;
    return ERROR_SUCCESS;
  }

  LSTATUS Set(HKEY handle, WStringView name, DWORD type, std::span<const BYTE> data) {
    std::lock_guard lock(mutex_);
    Refresh(/*checkFile=*/false);
    Target target = Resolve(handle);
    if (target.error != ERROR_SUCCESS) return target.error;
    if (target.open != nullptr && (target.open->access & KEY_SET_VALUE) == 0) return ERROR_ACCESS_DENIED;
    if (target.key->SetValue(name, type, data)) {
      pending_.push_back(PendingChange{PathOf(handle, target), WString(name), false, type, {data.begin(), data.end()}});
      Changed(target);
    }
    return ERROR_SUCCESS;
  }

  LSTATUS Delete(HKEY handle, WStringView name) {
    std::lock_guard lock(mutex_);
    Refresh(/*checkFile=*/false);
    Target target = Resolve(handle);
    if (target.error != ERROR_SUCCESS) return target.error;
    if (target.open != nullptr && (target.open->access & KEY_SET_VALUE) == 0) return ERROR_ACCESS_DENIED;
    if (!target.key->DeleteValue(name)) return ERROR_FILE_NOT_FOUND;
    pending_.push_back(PendingChange{PathOf(handle, target), WString(name), true, 0, {}});
    Changed(target);
    return ERROR_SUCCESS;
  }

  LSTATUS Close(HKEY handle) {
    if (HiveName(handle) != nullptr) return ERROR_SUCCESS;
    std::lock_guard lock(mutex_);
    auto found = handles_.find(handle);
    if (found == handles_.end()) return ERROR_INVALID_HANDLE;
    bool changed = found->second->changed;
    handles_.erase(found);
    if ((changed || writeFailed_) && dirty_) Flush();
    return ERROR_SUCCESS;
  }

  // Changes still unsaved when the process ends go to the file then; any made later still (by
  // other static destructors) are written at once.
  void FlushAtExit() {
    std::lock_guard lock(mutex_);
    exiting_ = true;
    if (dirty_) Flush();
  }

 private:
  HKEY NewHandleValue() {
    for (;;) {
      nextHandle_ += 4;
      auto handle = reinterpret_cast<HKEY>(nextHandle_);
      if (HiveName(handle) == nullptr && handles_.count(handle) == 0) return handle;
    }
  }

  Target Resolve(HKEY handle) {
    Target target;
    if (const char16_t* hive = HiveName(handle)) {
      target.key = &tree_->Child(hive);
      return target;
    }
    auto found = handles_.find(handle);
    if (found == handles_.end()) {
      target.error = ERROR_INVALID_HANDLE;
      return target;
    }
    target.open = found->second.get();
    if (target.open->node != nullptr && target.open->treeGeneration == treeGeneration_) {
      target.key = target.open->node;
      return target;
    }
    RegKey* key = tree_.get();
    for (const WString& part : target.open->path) {
      key = key->FindChild(part);
      // The key went away when another writer's file was read.
      if (key == nullptr) {
        target.error = ERROR_KEY_DELETED;
        return target;
      }
    }
    target.key = key;
    target.open->node = key;
    target.open->treeGeneration = treeGeneration_;
    return target;
  }

  static std::vector<WString> PathOf(HKEY handle, const Target& target) {
    return target.open != nullptr ? target.open->path : std::vector<WString>{HiveName(handle)};
  }

  void Changed(const Target& target) {
    dirty_ = true;
    if (target.open != nullptr) target.open->changed = true;
    // A predefined root is never closed, so its changes cannot wait for a close.
    if (target.open == nullptr || exiting_) Flush();
  }

  // Makes the tree that of the current machine's file: read at first use, read again after
  // OVX_MACHINE names another machine, and (with checkFile) after another writer replaced the
  // file, unless this process holds changes not yet written.
  void Refresh(bool checkFile) {
    const char* variable = std::getenv(posix::kMachineVariable);
    std::string machine = variable != nullptr ? variable : "";
    if (!loaded_ || machine != machineVariable_) {
      if (dirty_) Flush();  // best effort: the earlier machine keeps what was written to it
      machineVariable_ = machine;
      file_ = RegistryFileOf(machine);
      Load();
      return;
    }
    if (file_.empty()) {
      // The machine was not readable before; it may be now.
      file_ = RegistryFileOf(machine);
      if (!file_.empty()) Load();
      return;
    }
    if (!checkFile) return;
    // Changes that a failed write-back left behind are written at the next chance; writing makes
    // them on another writer's file first, so that this process sees that writer's changes even
    // while the write itself goes on failing.
    if (writeFailed_) {
      Flush();
      return;
    }
    if (dirty_) return;
    if (!(StampOfFile() == stamp_)) Load();
  }

  // The registry file as it is now, found without following a link.
  FileStamp StampOfFile() const {
    struct stat info {};
    return ::lstat(file_.c_str(), &info) == 0 ? FileStamp::Of(info) : FileStamp{};
  }

  static std::string RegistryFileOf(const std::string& machine) {
    if (machine.empty()) return {};
    auto current = posix::CurrentMachine();
    return current ? current->RegistryFile().string() : std::string();
  }

  void Load() {
    tree_ = std::make_unique<RegKey>();
    ++treeGeneration_;
    loaded_ = true;
    dirty_ = false;
    writeFailed_ = false;
    writeFailureReported_ = false;
    pending_.clear();
    stamp_ = FileStamp{};
    CloseHeld();
    if (!file_.empty()) ReadFile();  // a file that cannot be read is an empty registry, as before
  }

  // Reads the file into the (empty) tree and holds it open. False when the file is there but
  // could not be read whole. A link in its place is not followed: it is no file to read.
  bool ReadFile() {
    int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return errno == ENOENT;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
      ::close(fd);
      return false;
    }
    std::string bytes;
    char buffer[65536];
    for (;;) {
      ssize_t count = ::read(fd, buffer, sizeof buffer);
      if (count < 0 && errno == EINTR) continue;
      if (count < 0) {
        ::close(fd);
        return false;
      }
      if (count == 0) break;
      bytes.append(buffer, static_cast<std::size_t>(count));
    }
    std::vector<posix::RegFileDamage> damaged;
    posix::ParseRegFile(bytes, *tree_, &damaged);
    stamp_ = FileStamp::Of(info);
    heldFd_ = fd;
    if (!damaged.empty()) ReportDamage(damaged);
    return true;
  }

  // Each line that does not parse goes to the machine's event log once: a line already
  // reported there, by this process or another, is not reported again.
  void ReportDamage(const std::vector<posix::RegFileDamage>& damaged) {
    auto machine = posix::CurrentMachine();
    if (!machine) return;
    const std::filesystem::path log = machine->EventLogFile();
    auto [known, added] = reported_.try_emplace(log.string());
    std::set<WString>& reported = known->second;
    if (added) {
      for (const auto& strings : posix::EventsFrom(log, kRegistrySource)) {
        if (strings.size() >= 2) reported.insert(strings[1]);
      }
    }
    for (const auto& damage : damaged) {
      WString quoted = posix::ShownText(WStringView(damage.text).substr(0, kQuotedLength));
      if (damage.text.size() > kQuotedLength) quoted += u"...";
      if (!reported.insert(quoted).second) continue;
      std::string message = "registry.reg line " + std::to_string(damage.line) + ": " + ToUtf8(damage.reason) +
                            "; the line is skipped and kept as written";
      posix::AppendEvent(log, kRegistrySource, kEventWarning, kDamagedLineEvent,
                         std::vector<WString>{FromUtf8(message), quoted});
    }
  }

  // Writes the whole tree to a temporary file beside the registry and renames it over the
  // registry, so that a reader sees the old file or the new one, never a part. Writers of the
  // machine take turns (FolderLock): when another one replaced the file since it was read here,
  // its file is read again and this process's changes are made on it, so neither loses the
  // other's values. On failure the changes stay in memory, still dirty, the failure goes to the
  // machine's event log (once, until a write-back succeeds again), and the next open, close or
  // the process's end tries again.
  void Flush() {
    if (file_.empty()) {
      dirty_ = false;  // no machine: the registry lives in this process alone
      pending_.clear();
      return;
    }
    if (const std::optional<std::string> failure = WriteBack()) {
      writeFailed_ = true;
      if (!writeFailureReported_) writeFailureReported_ = ReportWriteFailure(*failure);
      return;
    }
    writeFailed_ = false;
    writeFailureReported_ = false;
  }

  // One attempt at the write-back: what went wrong, or nothing.
  std::optional<std::string> WriteBack() {
    FolderLock lock(FolderOf(file_));
    if (!lock.Held()) return "the machine folder could not be locked: " + std::string(std::strerror(errno));
    struct stat current {};
    const bool exists = ::lstat(file_.c_str(), &current) == 0;
    const FileStamp now = exists ? FileStamp::Of(current) : FileStamp{};
    if (!(now == stamp_) && !ApplyPendingToCurrentFile()) {
      return exists && S_ISLNK(current.st_mode) ? "it is a link, which is not followed"
                                                : "another writer's file could not be read";
    }
    RemoveStaleTemporaryFiles(file_);

    std::string bytes = posix::FormatRegFile(*tree_);
    std::string temp = file_ + "." + std::to_string(::getpid()) + ".tmp";
    // Made afresh, the owner's alone: whatever already has the name (a file left by an earlier
    // process with this id, or a link planted there) is removed, never written through.
    constexpr int kCreate = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::open(temp.c_str(), kCreate, 0600);
    if (fd < 0 && errno == EEXIST && ::unlink(temp.c_str()) == 0) fd = ::open(temp.c_str(), kCreate, 0600);
    if (fd < 0) return "its temporary file could not be made: " + std::string(std::strerror(errno));
    // The file keeps the mode it had; a new one is the owner's alone.
    const mode_t mode = exists ? (current.st_mode & 07777) : 0600;
    // Tests make the write fail, as a full disk would, with a fault on "WriteFile" for this file.
    if (auto injected = faults::Take("WriteFile", u"registry.reg")) {
      ::close(fd);
      ::unlink(temp.c_str());
      return "error " + std::to_string(*injected);
    }
    std::size_t written = 0;
    int error = 0;
    while (error == 0 && written < bytes.size()) {
      ssize_t count = ::write(fd, bytes.data() + written, bytes.size() - written);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) {
        error = count < 0 ? errno : ENOSPC;
        break;
      }
      written += static_cast<std::size_t>(count);
    }
    struct stat info {};
    if (error == 0 && (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0 || ::fstat(fd, &info) != 0 ||
                       ::rename(temp.c_str(), file_.c_str()) != 0)) {
      error = errno;
    }
    if (error != 0) {
      ::close(fd);
      ::unlink(temp.c_str());
      return std::string(std::strerror(error));
    }
    CloseHeld();
    heldFd_ = fd;
    stamp_ = FileStamp::Of(info);
    dirty_ = false;
    pending_.clear();
    return std::nullopt;
  }

  bool ReportWriteFailure(const std::string& failure) {
    auto machine = posix::CurrentMachine();
    if (!machine) return false;
    const std::string message = "registry.reg could not be written (" + failure +
                                "); the changes are kept and written at the next chance";
    return posix::AppendEvent(machine->EventLogFile(), kRegistrySource, kEventWarning, kWriteFailedEvent,
                              std::vector<WString>{FromUtf8(message)});
  }

  // The file as another writer left it, with this process's pending changes made on it. A
  // change to a key that the file no longer has is dropped, as a write through a handle to a
  // deleted key would fail. False, with the tree as it was, when the file could not be read:
  // writing then would put this process's tree over values it never saw.
  bool ApplyPendingToCurrentFile() {
    std::unique_ptr<RegKey> previous = std::move(tree_);
    tree_ = std::make_unique<RegKey>();
    ++treeGeneration_;
    stamp_ = FileStamp{};
    CloseHeld();
    if (!ReadFile()) {
      tree_ = std::move(previous);
      ++treeGeneration_;
      return false;
    }
    for (const PendingChange& change : pending_) {
      RegKey* key = &tree_->Child(change.path.front());
      for (std::size_t i = 1; i < change.path.size() && key != nullptr; ++i) key = key->FindChild(change.path[i]);
      if (key == nullptr) continue;
      if (change.remove) {
        key->DeleteValue(change.name);
      } else {
        key->SetValue(change.name, change.type, change.data);
      }
    }
    return true;
  }

  void CloseHeld() {
    if (heldFd_ >= 0) ::close(heldFd_);
    heldFd_ = -1;
  }

  std::mutex mutex_;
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
  int heldFd_ = -1;  // the file read or written last, held so that its inode is not reused
  std::unordered_map<HKEY, std::unique_ptr<OpenKey>> handles_;
  std::vector<PendingChange> pending_;  // changes since the file was last read or written
  std::unordered_map<std::string, std::set<WString>> reported_;  // damaged lines reported, by event log
  std::uintptr_t nextHandle_ = 0x1000;
};

Registry& TheRegistry() {
  static Registry* registry = new Registry;  // outlives the static destructors that may use it
  return *registry;
}

struct FlushAtExit {
  ~FlushAtExit() { TheRegistry().FlushAtExit(); }
} flushAtExit;

WStringView NameOf(const WCHAR* name) { return name != nullptr ? WStringView(name) : WStringView(); }

}  // namespace

LSTATUS RegOpenKeyExW(HKEY key, const WCHAR* subKey, DWORD /*options*/, REGSAM desired, HKEY* result) {
  if (result != nullptr) *result = nullptr;
  if (auto e = faults::Take("RegOpenKeyExW", NameOf(subKey))) return static_cast<LSTATUS>(*e);
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  return TheRegistry().Open(key, subKey, desired, result);
}

LSTATUS RegQueryValueExW(HKEY key, const WCHAR* valueName, DWORD* reserved, DWORD* type, BYTE* data,
                         DWORD* dataSize) {
  if (auto e = faults::Take("RegQueryValueExW", NameOf(valueName))) return static_cast<LSTATUS>(*e);
  if (reserved != nullptr || (data != nullptr && dataSize == nullptr)) return ERROR_INVALID_PARAMETER;
  return TheRegistry().Query(key, NameOf(valueName), type, data, dataSize);
}

LSTATUS RegSetValueExW(HKEY key, const WCHAR* valueName, DWORD /*reserved*/, DWORD type, const BYTE* data,
                       DWORD dataSize) {
  if (auto e = faults::Take("RegSetValueExW", NameOf(valueName))) return static_cast<LSTATUS>(*e);
  if (data == nullptr && dataSize != 0) return ERROR_INVALID_PARAMETER;
  return TheRegistry().Set(key, NameOf(valueName), type, std::span<const BYTE>(data, data != nullptr ? dataSize : 0));
}

LSTATUS RegDeleteValueW(HKEY key, const WCHAR* valueName) {
  if (auto e = faults::Take("RegDeleteValueW", NameOf(valueName))) return static_cast<LSTATUS>(*e);
  return TheRegistry().Delete(key, NameOf(valueName));
}

LSTATUS RegCloseKey(HKEY key) {
  if (auto e = faults::Take("RegCloseKey")) return static_cast<LSTATUS>(*e);
  return TheRegistry().Close(key);
}

}  // namespace platform
