// The broker's door for other processes: local processes publish records and subscribe to
// names through it. Owned by the queue service. What carries the messages is the transport
// (broker_transport.h); everything the broker does with them is here.
//
// One thread serves the transport and only moves messages; records are decoded by a few
// workers, one message of a peer at a time and in the peer's order, so a large record delays
// nobody but its sender. A record goes to every remote subscriber as one shared buffer.
// Subscriptions of a peer that is gone (or that stopped reading) are dropped.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "broker_transport.h"
#include "framework/event_data.h"

namespace relaybus {

class BrokerEndpoint {
 public:
  // What the endpoint needs from the queue service that owns it.
  struct Hooks {
    // Hands a decoded record to the local subscribers; it is shared, nobody changes it. How many
    // took it (0: none is subscribed), or nothing when a subscriber has too much waiting: the
    // publisher is told to try again.
    std::function<std::optional<std::size_t>(std::shared_ptr<EventData>)> deliver;
    // One line of the broker's log; every text from a peer in it is quoted already.
    std::function<void(const std::string& line)> log;
    // A refused message: `kind` groups repeats, which are counted instead of written.
    std::function<void(const std::string& kind, const std::string& line)> refuse;
    // Lets the log sum up counted refusals; `all` at the end. True while refusals are still
    // counted: the endpoint calls again a little later.
    std::function<bool(bool all)> tick;
    // The local side's figures for a status answer, as JSON members ("name":value,...).
    std::function<std::string()> localStatus;
  };

  explicit BrokerEndpoint(Hooks hooks);
  ~BrokerEndpoint();

  // Opens the transport's door in the machine's data folder (owner only) and starts serving.
  // False when it cannot.
  bool Start(const std::filesystem::path& machineRoot);
  void Stop();

  // Forwards a record to every remote subscriber of its name.
  void Forward(const EventData& record);
  // The log has begun counting refusals: they are summed up later, by `tick`. From any thread.
  void TickWanted();

  // Peers' work waiting to be decoded, in bytes; beyond this a publish is refused as busy.
  static constexpr std::size_t kMaxPendingBytes = 4 * 16 * 1024 * 1024;

 private:
  struct Job {
    Parts parts;  // command and arguments, without the identity
    std::size_t bytes = 0;
  };
  struct Outgoing {
    std::string identity;
    Parts parts;
    bool event = false;  // a record for a subscriber, not an answer
  };
  struct Peer {
    std::set<std::string> names;
    std::deque<Job> jobs;
    bool busy = false;  // a worker holds one of its jobs
  };

  void Serve();
  void Handle(const std::string& identity, Parts parts);
  // Carries out one message of a peer; its answer.
  std::vector<std::string> Execute(const std::string& identity, const Parts& parts);
  // Queues the archive for every remote subscriber of the name; how many there are.
  std::size_t ForwardArchive(const std::string& name, const Part& archive);
  void Work();
  void Queue(Outgoing outgoing);
  void SendOutgoing();
  void Sweep();
  void DropPeer(const std::string& identity, const std::string& why);
  std::string StatusText();
  void Wake();

  Hooks hooks_;
  // Ends with Stop: its threads must be gone before the host can unload this library.
  std::unique_ptr<BrokerTransport> transport_;
  std::thread thread_;
  std::vector<std::thread> workers_;
  std::atomic<bool> running_{false};
  std::atomic<bool> tickWanted_{false};

  std::mutex mutex_;  // guards everything below
  std::condition_variable workAvailable_;
  std::map<std::string, std::set<std::string>> subscribers_;  // name (UTF-8) -> peer identities
  std::map<std::string, Peer> peers_;                         // identity -> its subscriptions and work
  std::deque<std::string> runnable_;                          // peers with work and no worker on it
  std::size_t pendingBytes_ = 0;
  std::vector<Outgoing> outgoing_;

  std::mutex startMutex_;
  bool started_ = false;
  bool bound_ = false;
};

}  // namespace relaybus
