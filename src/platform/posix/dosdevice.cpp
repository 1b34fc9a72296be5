#include "platform/dosdevice.h"

#include "platform/errors.h"
#include "platform/fault_hook.h"
#include "platform/posix/machine.h"

namespace platform {

DWORD QueryDosDeviceW(const WCHAR* deviceName, WCHAR* targetPath, DWORD maxChars) {
  if (auto e = faults::Take("QueryDosDeviceW", deviceName != nullptr ? WStringView(deviceName) : WStringView())) {
    SetLastError(*e);
    return 0;
  }
  // Listing every DOS name (a null name) is not something the system does; only drive letters
  // are emulated.
  if (deviceName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  WStringView name(deviceName);
  auto machine = posix::CurrentMachine();
  const posix::Drive* drive = nullptr;
  if (machine != nullptr && name.size() == 2 && name[1] == u':') drive = machine->FindDrive(name[0]);
  if (drive == nullptr || drive->deviceName.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  // One name, its terminator, and the empty name that ends the list: callers that walk the
  // list rely on the second NUL.
  const WString& device = drive->deviceName;
  const auto needed = static_cast<DWORD>(device.size() + 2);
  if (targetPath == nullptr || maxChars < needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  device.copy(targetPath, device.size());
  targetPath[device.size()] = 0;
  targetPath[device.size() + 1] = 0;
  return needed;
}

}  // namespace platform
