// The registry calls on the emulated machine: handles, their rights and the keys they name. The
// keys themselves, and the file they are kept in, are the store's (registry_store.h).
#include "platform/registry.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/fault_hook.h"
#include "platform/posix/machine.h"
#include "platform/posix/reg_key.h"
#include "platform/posix/registry_store.h"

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

struct Target {
  RegKey* key = nullptr;
  OpenKey* open = nullptr;  // null for a predefined root
  LSTATUS error = ERROR_SUCCESS;
};

class Registry {
 public:
  LSTATUS Open(HKEY base, const WCHAR* subKey, REGSAM desired, HKEY* result) {
    std::lock_guard lock(mutex_);
    store_.Refresh(/*checkFile=*/true);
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
    open->treeGeneration = store_.TreeGeneration();
    HKEY handle = NewHandleValue();
    handles_.emplace(handle, std::move(open));
    *result = handle;
    return ERROR_SUCCESS;
  }

  LSTATUS Query(HKEY handle, WStringView name, DWORD* type, BYTE* data, DWORD* dataSize) {
    std::lock_guard lock(mutex_);
    store_.Refresh(/*checkFile=*/false);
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
    store_.Refresh(/*checkFile=*/false);
    Target target = Resolve(handle);
    if (target.error != ERROR_SUCCESS) return target.error;
    if (target.open != nullptr && (target.open->access & KEY_SET_VALUE) == 0) return ERROR_ACCESS_DENIED;
    if (target.key->SetValue(name, type, data)) {
      Changed(target, posix::PendingChange{PathOf(handle, target), WString(name), false, type, {data.begin(), data.end()}});
    }
    return ERROR_SUCCESS;
  }

  LSTATUS Delete(HKEY handle, WStringView name) {
    std::lock_guard lock(mutex_);
    store_.Refresh(/*checkFile=*/false);
    Target target = Resolve(handle);
    if (target.error != ERROR_SUCCESS) return target.error;
    if (target.open != nullptr && (target.open->access & KEY_SET_VALUE) == 0) return ERROR_ACCESS_DENIED;
    if (!target.key->DeleteValue(name)) return ERROR_FILE_NOT_FOUND;
    Changed(target, posix::PendingChange{PathOf(handle, target), WString(name), true, 0, {}});
    return ERROR_SUCCESS;
  }

  LSTATUS Close(HKEY handle) {
    if (HiveName(handle) != nullptr) return ERROR_SUCCESS;
    std::lock_guard lock(mutex_);
    auto found = handles_.find(handle);
    if (found == handles_.end()) return ERROR_INVALID_HANDLE;
    bool changed = found->second->changed;
    handles_.erase(found);
    store_.HandleClosed(changed);
    return ERROR_SUCCESS;
  }

  void FlushAtExit() {
    std::lock_guard lock(mutex_);
    store_.FlushAtExit();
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
      target.key = &store_.Tree().Child(hive);
      return target;
    }
    auto found = handles_.find(handle);
    if (found == handles_.end()) {
      target.error = ERROR_INVALID_HANDLE;
      return target;
    }
    target.open = found->second.get();
    if (target.open->node != nullptr && target.open->treeGeneration == store_.TreeGeneration()) {
      target.key = target.open->node;
      return target;
    }
    RegKey* key = &store_.Tree();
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
    target.open->treeGeneration = store_.TreeGeneration();
    return target;
  }

  static std::vector<WString> PathOf(HKEY handle, const Target& target) {
    return target.open != nullptr ? target.open->path : std::vector<WString>{HiveName(handle)};
  }

  void Changed(const Target& target, posix::PendingChange change) {
    if (target.open != nullptr) target.open->changed = true;
    // A predefined root is never closed, so its changes cannot wait for a close.
    store_.Changed(std::move(change), /*writeNow=*/target.open == nullptr);
  }

  std::mutex mutex_;
  posix::RegistryStore store_;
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
