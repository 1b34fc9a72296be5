// What crosses the process boundary of the broker: multipart ZeroMQ messages over an IPC
// socket in the machine folder, records in their text archive form.
//
//   client -> broker: "hello"                -> "ok" <queue version>
//                     "publish" <archive>    -> "ok" | "error" <reason>
//                     "subscribe" <name>     -> "ok"
//                     "unsubscribe" <name>   -> "ok"
//   broker -> client: "event" <archive>      for every record of a subscribed name
#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "framework/event_data.h"

namespace relaybus::wire {

inline constexpr std::int64_t kMaxMessageBytes = 16 * 1024 * 1024;
inline constexpr std::int64_t kTransportCapBytes = 4 * kMaxMessageBytes;
inline constexpr const char* kHello = "hello";
inline constexpr const char* kPublish = "publish";
inline constexpr const char* kSubscribe = "subscribe";
inline constexpr const char* kUnsubscribe = "unsubscribe";
inline constexpr const char* kEvent = "event";
inline constexpr const char* kOk = "ok";
inline constexpr const char* kError = "error";

// <machine>/broker/relaybus.ipc
std::filesystem::path EndpointPath(const std::filesystem::path& machineRoot);
std::string EndpointAddress(const std::filesystem::path& machineRoot);

std::string ToArchive(const EventData& record);
// Null, with the reason, when the text is not a record's archive.
std::unique_ptr<EventData> FromArchive(const std::string& text, std::string* reason);

}  // namespace relaybus::wire
