// One request to the driver's device as the module sends it: open, one control request with
// no output buffer, close.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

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

// Sends every command of the set without input (a list request without input is malformed,
// everything else succeeds), then INFO with input, two codes outside the set and a commit with
// input, and checks each answer. Gives how many requests it sent.
inline std::size_t ExpectTheAnswerToEveryCommand() {
  using namespace ovxdriver;
  for (const Command& command : kCommands) {
    const bool list =
        command.code == HARDEN_FILES || command.code == HARDEN_DIRECTORY || command.code == HARDEN_REGISTRY;
    EXPECT_EQ(Send(command.code), list ? platform::ERROR_INVALID_PARAMETER : 0u) << command.name;
  }
  // The commands the module never sends take any input and do nothing.
  EXPECT_EQ(Send(INFO, std::vector<std::uint8_t>(100, 0xEE)), 0u);
  EXPECT_EQ(Send(0xA500244F), platform::ERROR_INVALID_FUNCTION);
  EXPECT_EQ(Send(0), platform::ERROR_INVALID_FUNCTION);
  EXPECT_EQ(Send(COMMIT_FILES_LIST, std::vector<std::uint8_t>{1}), platform::ERROR_INVALID_PARAMETER);  // no input
  return kCommands.size() + 4;
}

}  // namespace ovx::testing
