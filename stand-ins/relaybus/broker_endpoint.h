// The broker's door for other processes: a ZeroMQ ROUTER socket in the machine folder through
// which local processes publish records and subscribe to names. Owned by the queue service.
#pragma once
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "framework/event_data.h"

namespace zmq {
class context_t;
}

namespace relaybus {

class BrokerEndpoint {
 public:
  using Deliver = std::function<void(const EventData&)>;
  using Journal = std::function<void(const std::string&)>;

  BrokerEndpoint(Deliver deliver, Journal journal);
  ~BrokerEndpoint();

  // Binds <machine>/broker/relaybus.ipc (owner only) and starts serving. False when it cannot.
  bool Start(const std::filesystem::path& machineRoot);
  void Stop();

  // Forwards a record to every remote subscriber of its name.
  void Forward(const EventData& record);

 private:
  void Serve();

  Deliver deliver_;
  Journal journal_;
  std::filesystem::path socketPath_;
  std::string address_;
  // Ends with Stop: its I/O threads must be gone before the host can unload this library.
  std::unique_ptr<zmq::context_t> context_;
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::mutex mutex_;
  std::map<std::string, std::set<std::string>> subscribers_;  // name (UTF-8) -> peer identities
  std::vector<std::pair<std::string, std::string>> outgoing_;  // identity, archive
  std::mutex startMutex_;
  bool started_ = false;
  bool bound_ = false;
};

}  // namespace relaybus
