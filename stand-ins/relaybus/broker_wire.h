// What crosses the process boundary of the broker: multipart ZeroMQ messages over an IPC
// socket in the machine folder, records in their text archive form.
//
//   client -> broker: "hello"                -> "ok" <queue version>
//                     "publish" <archive>    -> "ok" once a subscriber has the record |
//                                               "untaken" <reason> when no subscriber took it |
//                                               "error" <reason> ("broker busy, try again" while
//                                               decoding or a subscriber is behind)
//                     "subscribe" <name>     -> "ok"
//                     "unsubscribe" <name>   -> "ok"
//                     "status"               -> "ok" <JSON: subscriptions, queues, work pending>
//   broker -> client: "event" <archive>      for every record of a subscribed name
//                     "probe"                asks nothing: tells the broker whether the peer is
//                                            still there; clients drop it
#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework/event_data.h"

namespace relaybus::wire {

inline constexpr std::int64_t kMaxMessageBytes = 16 * 1024 * 1024;
inline constexpr std::int64_t kTransportCapBytes = 4 * kMaxMessageBytes;
// A record's limits once decoded. Entries cost far more held than archived ("0 0  0 " is one),
// so their count is bounded on its own; the size counts the texts' UTF-16 bytes, the payload
// and each entry at what it takes in memory.
inline constexpr std::uint64_t kMaxRecordEntries = 65536;
inline constexpr std::uint64_t kMaxRecordBytes = 32 * 1024 * 1024;
// Event names a peer may subscribe to, in bytes.
inline constexpr std::size_t kMaxNameBytes = 4096;
inline constexpr const char* kHello = "hello";
inline constexpr const char* kPublish = "publish";
inline constexpr const char* kSubscribe = "subscribe";
inline constexpr const char* kUnsubscribe = "unsubscribe";
inline constexpr const char* kStatus = "status";
inline constexpr const char* kEvent = "event";
inline constexpr const char* kProbe = "probe";
inline constexpr const char* kOk = "ok";
inline constexpr const char* kError = "error";
// The answer to a publish that the broker read and checked but nobody took: no subscriber, local
// or remote, had the record's name. Peers that know only "ok" read it as a refusal.
inline constexpr const char* kUntaken = "untaken";
// The reason of an "error" answer that asks the publisher to try again later.
inline constexpr const char* kBusy = "broker busy, try again";

// The door's name on Windows, where it is a named pipe: \\.\pipe\Quorvex.QVAgent.Relaybus.
inline constexpr const char16_t* kPipeName = u"Quorvex.QVAgent.Relaybus";

// <machine>/broker/relaybus.ipc
std::filesystem::path EndpointPath(const std::filesystem::path& machineRoot);
std::string EndpointAddress(const std::filesystem::path& machineRoot);

std::string ToArchive(const EventData& record);

// What a record's archive holds, read without building the record: its entry count and its
// decoded size. Nothing when the text does not follow the archive form far enough to tell.
struct RecordShape {
  std::uint64_t entries = 0;
  std::uint64_t bytes = 0;
};
std::optional<RecordShape> MeasureArchive(std::string_view text);
// The reason a record of this shape is refused, or nothing when it is within the limits.
std::optional<std::string> OverLimits(const RecordShape& shape);

// Null, with the reason, when the text is not a record's archive or the record is over the
// limits above (checked before anything is decoded).
std::unique_ptr<EventData> FromArchive(const std::string& text, std::string* reason);

}  // namespace relaybus::wire
