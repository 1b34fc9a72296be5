// The broker's log, <machine>/logs/relaybus.log: one line per operation, so tests and people can
// follow the traffic. Peers choose much of what it quotes, so every quoted text goes through
// Quote (escaped, cut), repeated refusals of one kind are counted instead of written one by one,
// and the file is rotated to relaybus.log.1 when it reaches its size limit.
//
// The file stays open between lines and is left for a new one at the path when someone removes,
// renames or rotates it away, looked for at most once per kRecheckInterval (kit/shared_log.h).
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "kit/refusal_windows.h"
#include "kit/shared_log.h"

namespace relaybus {

// What one line may quote of a peer's text, in bytes of the text.
inline constexpr std::size_t kQuoteLimitBytes = 256;

// The text as one line can hold it: printable ASCII and well-formed UTF-8 stay as they are;
// a backslash, control characters (C0, DEL, C1, U+2028/U+2029) and bytes that are not UTF-8
// become escapes (\n, \t, \r, \\, \xNN, \u{NNNN}). Beyond `limit` bytes the text is cut and
// "... (N bytes)" says how long it was.
std::string Quote(std::string_view text, std::size_t limit = kQuoteLimitBytes);

class BrokerLog {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::uintmax_t kRotateAtBytes = 8 * 1024 * 1024;
  // Within this window the first few refusals of a kind are written, the rest only counted.
  static constexpr std::chrono::seconds kRefusalWindow{10};
  static constexpr std::uint64_t kRefusalsWritten = 5;
  // How long a removed or rotated log may go on taking lines, on the log's clock.
  static constexpr std::chrono::milliseconds kRecheckInterval{5};

  explicit BrokerLog(std::uintmax_t rotateAtBytes = kRotateAtBytes, Clock clock = std::chrono::steady_clock::now);
  ~BrokerLog();
  BrokerLog(const BrokerLog&) = delete;
  BrokerLog& operator=(const BrokerLog&) = delete;

  // Appends one line. The caller has quoted every text that came from outside.
  void Write(const std::filesystem::path& file, const std::string& line);
  // A refused message: the first few of its kind in a window are written; the others are
  // counted and summed up in one line when the window has passed (at the next refusal or Tick).
  void Refuse(const std::filesystem::path& file, const std::string& kind, const std::string& line);
  // Writes the summaries of the windows that have passed; `all` writes every pending one. True
  // while a window is still open (a later Tick has work).
  bool Tick(const std::filesystem::path& file, bool all = false);

 private:
  void WriteLocked(const std::filesystem::path& file, const std::string& line);
  void SummarizeLocked(const std::filesystem::path& file, const std::string& kind,
                       const ovx::kit::RefusalWindows::Passed& passed);

  Clock clock_;
  std::mutex mutex_;
  ovx::kit::SharedLog file_;
  ovx::kit::RefusalWindows refusals_;
};

}  // namespace relaybus
