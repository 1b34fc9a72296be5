// One request to the driver's device as the module sends it: open, one control request with
// no output buffer, close.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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

// Batches gathered per list count only from their list's commit; a later statement of a list
// replaces the earlier one and an empty one clears it. `committedState` reads the driver's committed
// state; `last` receives the state after the registry commit that ends the scenario.
inline void ExpectBatchesGatheredAndReplacedOnCommit(const std::function<nlohmann::json()>& committedState,
                                                     nlohmann::json* last) {
  using namespace ovxdriver;
  ASSERT_EQ(Send(HARDEN_FILES, BuildFileRequest({{16, u"\\Device\\HarddiskVolume2\\a"}})), 0u);
  ASSERT_EQ(Send(HARDEN_FILES, BuildFileRequest({{16, u"\\Device\\HarddiskVolume2\\b"}, {3, u"c"}})), 0u);
  ASSERT_EQ(Send(HARDEN_DIRECTORY, BuildFileRequest({{16, u"\\Device\\HarddiskVolume3\\d"}})), 0u);
  // Nothing counts before the commit.
  EXPECT_TRUE(committedState()["files"]["entries"].empty());
  EXPECT_TRUE(committedState()["files"]["committedAt"].is_null());
  ASSERT_EQ(Send(COMMIT_FILES_LIST), 0u);

  nlohmann::json committed = committedState();
  ASSERT_EQ(committed["files"]["entries"].size(), 3u);
  EXPECT_EQ(committed["files"]["entries"][0]["fileName"], "\\Device\\HarddiskVolume2\\a");
  EXPECT_EQ(committed["files"]["entries"][2]["fileName"], "c");
  EXPECT_EQ(committed["files"]["entries"][2]["flags"], 3);
  EXPECT_TRUE(committed["files"]["committedAt"].is_string());
  EXPECT_TRUE(committed["directories"]["entries"].empty());  // gathered, not committed

  // A later statement of the list replaces the earlier one; an empty one clears it.
  ASSERT_EQ(Send(HARDEN_FILES, BuildFileRequest({{16, u"e"}})), 0u);
  ASSERT_EQ(Send(COMMIT_FILES_LIST), 0u);
  ASSERT_EQ(Send(COMMIT_DIRECTORY_LIST), 0u);
  committed = committedState();
  ASSERT_EQ(committed["files"]["entries"].size(), 1u);
  EXPECT_EQ(committed["files"]["entries"][0]["fileName"], "e");
  ASSERT_EQ(committed["directories"]["entries"].size(), 1u);
  ASSERT_EQ(Send(COMMIT_FILES_LIST), 0u);
  EXPECT_TRUE(committedState()["files"]["entries"].empty());

  ASSERT_EQ(Send(HARDEN_REGISTRY, BuildRegistryRequest({{u"\\Registry\\Machine\\SOFTWARE\\T", u"", u"Run", u""}})), 0u);
  ASSERT_EQ(Send(COMMIT_REGISTRY_LIST), 0u);
  committed = committedState();
  ASSERT_EQ(committed["registry"]["entries"].size(), 1u);
  EXPECT_EQ(committed["registry"]["entries"][0]["keyName"], "\\Registry\\Machine\\SOFTWARE\\T");
  EXPECT_EQ(committed["registry"]["entries"][0]["valueName"], "Run");
  *last = std::move(committed);
}

}  // namespace ovx::testing
