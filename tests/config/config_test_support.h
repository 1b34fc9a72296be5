// Shared by the configuration tests: reading registry values back through the platform calls,
// and changing the emulated machine's description.
#pragma once
#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/agent_keys.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/types.h"
#include "test_machine.h"

namespace ovx::testing {

inline constexpr const char* kDefaultPersist = "C:\\ProgramData\\Quorvex\\QVAgent\\data\\persist";

struct StoredValue {
  platform::DWORD type = 0;
  std::vector<platform::BYTE> bytes;

  // The text of a string value whose stored size is exactly its characters and one NUL.
  std::optional<WString> TerminatedText() const {
    if (bytes.size() < 2 || bytes.size() % 2 != 0) return std::nullopt;
    WString text(bytes.size() / 2, u'\0');
    std::memcpy(text.data(), bytes.data(), bytes.size());
    if (text.back() != u'\0') return std::nullopt;
    text.pop_back();
    if (text.find(u'\0') != WString::npos) return std::nullopt;
    return text;
  }
};

// A value under HKEY_LOCAL_MACHINE, or nothing when the key or the value is missing.
inline std::optional<StoredValue> QueryValue(const char16_t* keyPath, const char16_t* name) {
  platform::HKEY key = nullptr;
  if (platform::RegOpenKeyExW(platform::HKEY_LOCAL_MACHINE, keyPath, 0, platform::KEY_READ, &key) != 0) {
    return std::nullopt;
  }
  platform::UniqueKey owner(key);
  StoredValue value;
  platform::DWORD size = 0;
  if (platform::RegQueryValueExW(key, name, nullptr, &value.type, nullptr, &size) != 0) return std::nullopt;
  value.bytes.resize(size);
  if (platform::RegQueryValueExW(key, name, nullptr, &value.type, value.bytes.data(), &size) != 0) {
    return std::nullopt;
  }
  value.bytes.resize(size);
  return value;
}

// The published text of a configuration value: REG_SZ with its terminator counted in its size.
// Nothing when the value is missing or stored any other way.
inline std::optional<std::string> Published(const char16_t* name) {
  auto value = QueryValue(kAgentConfigKey, name);
  if (!value || value->type != platform::REG_SZ) return std::nullopt;
  auto text = value->TerminatedText();
  if (!text) return std::nullopt;
  return platform::ToUtf8(*text);
}

// Rewrites machine.json with another executable path and environment. The file's time is moved
// forward so that the platform layer sees the change even within one clock tick.
inline void DescribeMachine(const TestMachine& machine, const std::string& executable,
                            const std::map<std::string, std::string>& environment) {
  nlohmann::json description = {
      {"drives",
       {{"C", {{"folder", "drives/C"}, {"device", "\\Device\\HarddiskVolume2"}}},
        {"D", {{"folder", "drives/D"}, {"device", "\\Device\\HarddiskVolume3"}}}}},
      {"executable", executable},
      {"environment", environment},
  };
  const std::filesystem::path file = machine.Root() / "machine.json";
  const auto before = std::filesystem::last_write_time(file);
  std::ofstream(file, std::ios::trunc) << description.dump(2);
  std::filesystem::last_write_time(file, std::max(std::filesystem::last_write_time(file),
                                                  before + std::chrono::seconds(1)));
}

inline const std::map<std::string, std::string> kStandardEnvironment = {
    {"SystemDrive", "C:"}, {"SystemRoot", "C:\\Windows"}, {"windir", "C:\\Windows"}};

}  // namespace ovx::testing
