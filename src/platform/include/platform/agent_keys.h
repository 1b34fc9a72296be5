// The agent's registry keys under HKEY_LOCAL_MACHINE. The broker binding (the broker library's
// folder), the logger (its two settings) and the agent configuration (identity values, and the
// published messaging settings) all read or write here, as do the stand-ins and tests that set
// a machine up; the agent key is spelled only here.
#pragma once
#include <array>
#include <cstddef>

namespace agentkeys_detail {

inline constexpr char16_t kAgentKeyText[] = u"Software\\Quorvex\\QVAgent";

template <std::size_t HeadSize, std::size_t TailSize>
constexpr std::array<char16_t, HeadSize + TailSize - 1> Join(const char16_t (&head)[HeadSize],
                                                              const char16_t (&tail)[TailSize]) {
  std::array<char16_t, HeadSize + TailSize - 1> joined{};
  for (std::size_t i = 0; i + 1 < HeadSize; ++i) joined[i] = head[i];
  for (std::size_t i = 0; i < TailSize; ++i) joined[HeadSize - 1 + i] = tail[i];
  return joined;
}

inline constexpr auto kAgentConfigKeyText = Join(kAgentKeyText, u"\\Config");

}  // namespace agentkeys_detail

// The agent key: identity and path values, the broker library's "Path", the logger's settings.
inline constexpr const char16_t* kAgentKey = agentkeys_detail::kAgentKeyText;
// The agent's configuration key, below the agent key: the published messaging settings.
inline constexpr const char16_t* kAgentConfigKey = agentkeys_detail::kAgentConfigKeyText.data();
