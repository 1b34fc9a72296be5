#include "platform/posix/kernel_object.h"

#include <mutex>
#include <unordered_map>

#include "platform/errors.h"
#include "platform/handles.h"

namespace platform::posix {
namespace {

struct HandleTable {
  std::mutex mutex;
  std::unordered_map<HANDLE, std::unique_ptr<KernelObject>> objects;
};

HandleTable& Table() {
  static HandleTable* table = new HandleTable;  // outlives static destructors of callers
  return *table;
}

}  // namespace

HANDLE RegisterHandle(std::unique_ptr<KernelObject> object) {
  HANDLE handle = object.get();
  HandleTable& table = Table();
  std::lock_guard lock(table.mutex);
  table.objects.emplace(handle, std::move(object));
  return handle;
}

KernelObject* LookupHandle(HANDLE handle) {
  HandleTable& table = Table();
  std::lock_guard lock(table.mutex);
  auto found = table.objects.find(handle);
  return found == table.objects.end() ? nullptr : found->second.get();
}

bool ReleaseHandle(HANDLE handle) {
  std::unique_ptr<KernelObject> object;
  {
    HandleTable& table = Table();
    std::lock_guard lock(table.mutex);
    auto found = table.objects.find(handle);
    if (found == table.objects.end()) {
      SetInvalidHandleError();
      return false;
    }
    object = std::move(found->second);
    table.objects.erase(found);
  }
  return true;  // destroyed outside the lock
}

void SetInvalidHandleError() { SetLastError(ERROR_INVALID_HANDLE); }

}  // namespace platform::posix

namespace platform {

BOOL CloseHandle(HANDLE handle) {
  return posix::ReleaseHandle(handle) ? TRUE : FALSE;
}

}  // namespace platform
