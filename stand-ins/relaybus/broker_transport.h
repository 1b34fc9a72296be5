// How the broker's door carries messages: multipart messages from and to peers, each peer
// known by an identity the transport gives it. The broker's logic (broker_endpoint.cpp) is
// written once on top; CMake picks the transport: ZeroMQ's ROUTER socket in the machine folder
// (transport_zmq.cpp), or a named pipe on Windows (transport_pipe.cpp), where ZeroMQ's ipc://
// has no Unix sockets to stand on.
#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace relaybus {

// One part of a message. Shared, so that a record goes to every subscriber as one buffer.
using Part = std::shared_ptr<const std::string>;
using Parts = std::vector<Part>;

inline Part MakePart(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

class BrokerTransport {
 public:
  enum class Sent {
    kSent,  // on its way (or silently lost, as the transport may)
    kFull,  // the peer has too many messages waiting: it stopped reading
    kGone,  // the peer is no longer there
  };
  using Received = std::function<void(const std::string& identity, Parts parts)>;

  virtual ~BrokerTransport() = default;
  // Opens the door for the machine's other processes, to the owner alone. Bind, Poll, Send and
  // Close are called from one thread, the serving one. False, with the reason, when it cannot.
  virtual bool Bind(const std::filesystem::path& machineData, std::string* reason) = 0;
  // Waits up to `timeout` (kNoTimeLimit: for as long as it takes) for messages, a peer's
  // departure or a Wake, and hands at most `batch` messages to `received`. True when some peer
  // left since the last call (the transport may not know which).
  static constexpr std::chrono::milliseconds kNoTimeLimit{-1};
  virtual bool Poll(std::chrono::milliseconds timeout, int batch, const Received& received) = 0;
  virtual Sent Send(const std::string& identity, const Parts& parts) = 0;
  // Ends a Poll early; from any thread, at any time.
  virtual void Wake() = 0;
  // Closes the door and removes what Bind left in the machine.
  virtual void Close() = 0;
};

std::unique_ptr<BrokerTransport> MakeBrokerTransport();

// A client's end of the same transport (broker_client.cpp speaks the protocol over it).
class ClientLink {
 public:
  virtual ~ClientLink() = default;
  virtual void Send(const std::vector<std::string>& parts) = 0;
  // The next message, or nothing after the time-out.
  virtual std::optional<std::vector<std::string>> Receive(std::chrono::milliseconds timeout) = 0;
};

std::unique_ptr<ClientLink> ConnectClientLink(const std::filesystem::path& machineData);

// Where the door is, as a tool shows it, and whether it is there now (its broker may not run).
std::string DoorAddress(const std::filesystem::path& machineData);
bool DoorExists(const std::filesystem::path& machineData);

}  // namespace relaybus
