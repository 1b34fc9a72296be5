// The registry of the emulated machine: <machine>/registry.reg, read at first use, read again when
// another writer replaces it, and written back lazily (see docs/machine-folder.md).
#include "platform/registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/fault_hook.h"
#include "platform/posix/machine.h"
#include "platform/posix/reg_file.h"

namespace platform {
namespace {

using posix::RegKey;

constexpr LSTATUS kErrorBadPathname = 161;
constexpr LSTATUS kErrorKeyDeleted = 1018;

constexpr REGSAM kGenericRead = 0x80000000;
constexpr REGSAM kGenericWrite = 0x40000000;
constexpr REGSAM kGenericExecute = 0x20000000;
constexpr REGSAM kGenericAll = 0x10000000;
constexpr REGSAM kMaximumAllowed = 0x02000000;

// Rights as the key's handle holds them once generic rights are mapped.
REGSAM GrantedAccess(REGSAM desired) {
  REGSAM granted = desired;
  if (desired & (kGenericRead | kGenericExecute)) granted |= KEY_READ;
  if (desired & kGenericWrite) granted |= KEY_WRITE;
  if (desired & (kGenericAll | kMaximumAllowed)) granted |= KEY_ALL_ACCESS;
  return granted;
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
      if (rest.front() == u'\\') return kErrorBadPathname;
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
    auto open = std::make_unique<OpenKey>();
    open->path = std::move(path);
    open->access = GrantedAccess(desired);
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
    if (target.key->SetValue(name, type, data)) Changed(target);
    return ERROR_SUCCESS;
  }

  LSTATUS Delete(HKEY handle, WStringView name) {
    std::lock_guard lock(mutex_);
    Refresh(/*checkFile=*/false);
    Target target = Resolve(handle);
    if (target.error != ERROR_SUCCESS) return target.error;
    if (target.open != nullptr && (target.open->access & KEY_SET_VALUE) == 0) return ERROR_ACCESS_DENIED;
    if (!target.key->DeleteValue(name)) return ERROR_FILE_NOT_FOUND;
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
    if (changed && dirty_) Flush();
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
    RegKey* key = tree_.get();
    for (const WString& part : target.open->path) {
      key = key->FindChild(part);
      // The key went away when another writer's file was read.
      if (key == nullptr) {
        target.error = kErrorKeyDeleted;
        return target;
      }
    }
    target.key = key;
    return target;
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
    if (!checkFile || dirty_) return;
    struct stat info {};
    FileStamp now = ::stat(file_.c_str(), &info) == 0 ? FileStamp::Of(info) : FileStamp{};
    if (!(now == stamp_)) Load();
  }

  static std::string RegistryFileOf(const std::string& machine) {
    if (machine.empty()) return {};
    auto current = posix::CurrentMachine();
    return current ? current->RegistryFile().string() : std::string();
  }

  void Load() {
    tree_ = std::make_unique<RegKey>();
    loaded_ = true;
    dirty_ = false;
    stamp_ = FileStamp{};
    CloseHeld();
    if (file_.empty()) return;
    int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
      ::close(fd);
      return;
    }
    std::string bytes;
    char buffer[65536];
    for (;;) {
      ssize_t count = ::read(fd, buffer, sizeof buffer);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) break;
      bytes.append(buffer, static_cast<std::size_t>(count));
    }
    posix::ParseRegFile(bytes, *tree_);
    stamp_ = FileStamp::Of(info);
    heldFd_ = fd;
  }

  // Writes the whole tree to a temporary file beside the registry and renames it over the
  // registry, so that a reader sees the old file or the new one, never a part. On failure the
  // changes stay in memory, still dirty, and the next close or the process's end tries again.
  void Flush() {
    if (file_.empty()) {
      dirty_ = false;  // no machine: the registry lives in this process alone
      return;
    }
    std::string bytes = posix::FormatRegFile(*tree_);
    std::string temp = file_ + "." + std::to_string(::getpid()) + ".tmp";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    std::size_t written = 0;
    while (written < bytes.size()) {
      ssize_t count = ::write(fd, bytes.data() + written, bytes.size() - written);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) break;
      written += static_cast<std::size_t>(count);
    }
    struct stat info {};
    if (written != bytes.size() || ::fsync(fd) != 0 || ::fstat(fd, &info) != 0 ||
        ::rename(temp.c_str(), file_.c_str()) != 0) {
      ::close(fd);
      ::unlink(temp.c_str());
      return;
    }
    CloseHeld();
    heldFd_ = fd;
    stamp_ = FileStamp::Of(info);
    dirty_ = false;
  }

  void CloseHeld() {
    if (heldFd_ >= 0) ::close(heldFd_);
    heldFd_ = -1;
  }

  std::mutex mutex_;
  std::string machineVariable_;  // OVX_MACHINE as it was when the tree was read
  std::string file_;             // the registry file; empty when there is no machine
  std::unique_ptr<RegKey> tree_ = std::make_unique<RegKey>();
  bool loaded_ = false;
  bool dirty_ = false;
  bool exiting_ = false;
  FileStamp stamp_;
  int heldFd_ = -1;  // the file read or written last, held so that its inode is not reused
  std::unordered_map<HKEY, std::unique_ptr<OpenKey>> handles_;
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
