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
  // Nullopt on success, else the reason (unreachable, refused).
  std::optional<std::string> Publish(const EventData& record,
                                     std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));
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
