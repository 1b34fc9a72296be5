// The broker's door on Windows: the named pipe \\.\pipe\Quorvex.QVAgent.Relaybus, open to the
// owner alone (platform/agent/pipe_door.h). The machine's data folder plays no part: Windows
// names pipes machine-wide.
#include <string>

#include "broker_transport.h"
#include "broker_wire.h"
#include "platform/agent/pipe_door.h"

namespace relaybus {
namespace {

// Messages waiting for one peer that does not read; beyond that it has stopped reading.
constexpr std::size_t kPeerQueueMessages = 256;
// Peers connected at once: each costs two threads and a backlog. One more is told so and let go.
constexpr std::size_t kMaxPeers = 32;

class PipeTransport final : public BrokerTransport {
 public:
  bool Bind(const std::filesystem::path&, std::string* reason) override { return door_.Open(wire::kPipeName, reason); }

  bool Poll(std::chrono::milliseconds timeout, int batch, const Received& received) override {
    return door_.Poll(timeout, batch, received);
  }

  Sent Send(const std::string& identity, const Parts& parts) override {
    switch (door_.Send(identity, parts)) {
      case platform::agent::PipeDoorServer::Sent::kFull:
        return Sent::kFull;
      case platform::agent::PipeDoorServer::Sent::kGone:
        return Sent::kGone;
      case platform::agent::PipeDoorServer::Sent::kSent:
        break;
    }
    return Sent::kSent;
  }

  void Wake() override { door_.Wake(); }
  void Close() override { door_.Close(); }

 private:
  // A peer whose message passes the hard cap is cut off; anything over the broker's own limit
  // below it is read, refused and logged by the broker.
  platform::agent::PipeDoorServer door_{
      static_cast<std::size_t>(wire::kTransportCapBytes), kPeerQueueMessages,
      platform::agent::PipeDoorCrowding{kMaxPeers, {wire::kError, "too many peers connected (at most " +
                                                                      std::to_string(kMaxPeers) + "), try again later"}}};
};

}  // namespace

std::unique_ptr<BrokerTransport> MakeBrokerTransport() { return std::make_unique<PipeTransport>(); }

}  // namespace relaybus
