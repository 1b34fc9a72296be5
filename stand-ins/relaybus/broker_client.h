// A local process's connection to the broker of a machine: publish records, subscribe to
// names and receive their records. Used by the control tool and the end-to-end tests.
#pragma once
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/event_data.h"

namespace relaybus {

class BrokerClient {
 public:
  explicit BrokerClient(const std::filesystem::path& machineRoot);
  ~BrokerClient();
  BrokerClient(const BrokerClient&) = delete;
  BrokerClient& operator=(const BrokerClient&) = delete;

  // True when the broker answers within the time-out.
  bool Ping(std::chrono::milliseconds timeout = std::chrono::milliseconds(1000));
  static constexpr std::chrono::milliseconds kPublishTimeout{2000};
  // What Publish says when no answer came within its time-out.
  static constexpr const char* kNoAnswer = "broker unreachable";
  // The default time-out of a publish: a record of this archived size takes that long to decode.
  static std::chrono::milliseconds PublishTimeout(std::size_t archiveBytes);

  // What Publish says, ahead of the broker's words, when the broker read the record but no
  // subscriber took it.
  static constexpr const char* kUntaken = "nobody took the record";
  static bool Untaken(const std::string& reason) { return reason.rfind(kUntaken, 0) == 0; }

  // Nullopt once the broker has accepted the record and at least one subscriber, local or
  // remote, has it; else the reason: kNoAnswer, kUntaken and why, or the broker's refusal.
  std::optional<std::string> Publish(const EventData& record,
                                     std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  // The broker's figures as JSON (subscriptions, queues, waiting work); nothing without an answer.
  std::optional<std::string> Status(std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));
  bool Subscribe(const std::string& fullName, std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));
  // The next record of a subscribed name, or null after the time-out.
  std::unique_ptr<EventData> Next(std::chrono::milliseconds timeout);
  // Sends the parts as they are and returns the broker's answer (nothing after the time-out);
  // tests of malformed traffic use it.
  std::optional<std::vector<std::string>> Request(const std::vector<std::string>& parts,
                                                  std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

 private:
  struct State;
  void Send(const std::vector<std::string>& parts);
  std::unique_ptr<State> state_;
};

}  // namespace relaybus
