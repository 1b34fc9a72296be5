// One request to the driver's device as the module sends it: open, one control request with
// no output buffer, close.
#pragma once
#include <cstdint>
#include <vector>

#include "driver/driver_contract.h"
#include "platform/device.h"
#include "platform/errors.h"
#include "platform/handles.h"

namespace ovx::testing {

// The device's answer to one request: 0 or the Win32 error.
inline platform::DWORD Send(std::uint32_t code, std::vector<std::uint8_t> input = {}) {
  platform::UniqueFile device(platform::CreateFileW(ovxdriver::kDeviceName, platform::GENERIC_READ | platform::GENERIC_WRITE,
                                                    0, nullptr, platform::CREATE_ALWAYS, platform::FILE_ATTRIBUTE_NORMAL,
                                                    nullptr));
  if (!device) return platform::GetLastError();
  platform::DWORD returned = 0;
  if (platform::DeviceIoControl(device.get(), code, input.empty() ? nullptr : input.data(),
                                static_cast<platform::DWORD>(input.size()), nullptr, 0, &returned, nullptr)) {
    return 0;
  }
  return platform::GetLastError();
}

}  // namespace ovx::testing
