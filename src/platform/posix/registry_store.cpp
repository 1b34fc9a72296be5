#include "platform/posix/registry_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "platform/fault_hook.h"
#include "platform/posix/event_log.h"
#include "platform/posix/machine.h"
#include "platform/text.h"

namespace platform::posix {
namespace {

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

}  // namespace

RegistryStore::FileStamp RegistryStore::FileStamp::Of(const struct stat& info) {
  return FileStamp{true, info.st_dev, info.st_ino, info.st_size, static_cast<long long>(info.st_mtim.tv_sec),
                   info.st_mtim.tv_nsec};
}

void RegistryStore::Changed(PendingChange change, bool writeNow) {
  pending_.push_back(std::move(change));
  dirty_ = true;
  if (writeNow || exiting_) Flush();
}

void RegistryStore::HandleClosed(bool handleChangedValues) {
  if ((handleChangedValues || writeFailed_) && dirty_) Flush();
}

void RegistryStore::FlushAtExit() {
  exiting_ = true;
  if (dirty_) Flush();
}

void RegistryStore::Refresh(bool checkFile) {
  const char* variable = std::getenv(kMachineVariable);
  const std::string_view machine = variable != nullptr ? variable : "";
  if (!loaded_ || machine != machineVariable_) {
    if (dirty_) Flush();  // best effort: the earlier machine keeps what was written to it
    machineVariable_ = machine;
    file_ = RegistryFileOf(machineVariable_);
    Load();
    return;
  }
  if (file_.empty()) {
    // The machine was not readable before; it may be now.
    file_ = RegistryFileOf(machineVariable_);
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
  if (!checks_.LookDue()) return;
  if (!(StampOfFile() == stamp_)) Load();
  if (changedOutside_) checks_.Looked(*changedOutside_);
}

// The registry file as it is now, found without following a link.
RegistryStore::FileStamp RegistryStore::StampOfFile() const {
  struct stat info {};
  return ::lstat(file_.c_str(), &info) == 0 ? FileStamp::Of(info) : FileStamp{};
}

std::string RegistryStore::RegistryFileOf(const std::string& machine) {
  if (machine.empty()) return {};
  auto current = CurrentMachine();
  return current ? current->RegistryFile().string() : std::string();
}

void RegistryStore::Load() {
  tree_ = std::make_unique<RegKey>();
  ++treeGeneration_;
  loaded_ = true;
  dirty_ = false;
  writeFailed_ = false;
  writeFailureReported_ = false;
  pending_.clear();
  stamp_ = FileStamp{};
  changedOutside_.reset();
  checks_.Forget();
  CloseHeld();
  if (!file_.empty()) ReadFile();  // a file that cannot be read is an empty registry, as before
}

// Reads the file into the (empty) tree and holds it open. False when the file is there but
// could not be read whole. A link in its place is not followed: it is no file to read.
bool RegistryStore::ReadFile() {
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
  std::vector<RegFileDamage> damaged;
  ParseRegFile(bytes, *tree_, &damaged);
  stamp_ = FileStamp::Of(info);
  changedOutside_ = info.st_mtim;
  heldFd_ = fd;
  if (!damaged.empty()) ReportDamage(damaged);
  return true;
}

// Each line that does not parse goes to the machine's event log once: a line already
// reported there, by this process or another, is not reported again.
void RegistryStore::ReportDamage(const std::vector<RegFileDamage>& damaged) {
  auto machine = CurrentMachine();
  if (!machine) return;
  const std::filesystem::path log = machine->EventLogFile();
  auto [known, added] = reported_.try_emplace(log.string());
  std::set<WString>& reported = known->second;
  if (added) {
    for (const auto& strings : EventsFrom(log, kRegistrySource)) {
      if (strings.size() >= 2) reported.insert(strings[1]);
    }
  }
  for (const auto& damage : damaged) {
    WString quoted = ShownText(WStringView(damage.text).substr(0, kQuotedLength));
    if (damage.text.size() > kQuotedLength) quoted += u"...";
    if (!reported.insert(quoted).second) continue;
    std::string message = "registry.reg line " + std::to_string(damage.line) + ": " + ToUtf8(damage.reason) +
                          "; the line is skipped and kept as written";
    AppendEvent(log, kRegistrySource, kEventWarning, kDamagedLineEvent,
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
void RegistryStore::Flush() {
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
std::optional<std::string> RegistryStore::WriteBack() {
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

  std::string bytes = FormatRegFile(*tree_);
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

bool RegistryStore::ReportWriteFailure(const std::string& failure) {
  auto machine = CurrentMachine();
  if (!machine) return false;
  const std::string message = "registry.reg could not be written (" + failure +
                              "); the changes are kept and written at the next chance";
  return AppendEvent(machine->EventLogFile(), kRegistrySource, kEventWarning, kWriteFailedEvent,
                            std::vector<WString>{FromUtf8(message)});
}

// The file as another writer left it, with this process's pending changes made on it. A
// change to a key that the file no longer has is dropped, as a write through a handle to a
// deleted key would fail. False, with the tree as it was, when the file could not be read:
// writing then would put this process's tree over values it never saw.
bool RegistryStore::ApplyPendingToCurrentFile() {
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

void RegistryStore::CloseHeld() {
  if (heldFd_ >= 0) ::close(heldFd_);
  heldFd_ = -1;
}

}  // namespace platform::posix
