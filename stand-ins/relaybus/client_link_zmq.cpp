// A client's end of the broker's ZeroMQ door: a DEALER socket connected to
// <machine>/broker/relaybus.ipc.
#include <zmq.hpp>

#include "broker_transport.h"
#include "broker_wire.h"
#include "zmq_waits.h"

namespace relaybus {
namespace {

class ZmqClientLink final : public ClientLink {
 public:
  explicit ZmqClientLink(const std::filesystem::path& machineData) {
    socket_.set(zmq::sockopt::linger, 0);
    socket_.set(zmq::sockopt::maxmsgsize, wire::kMaxMessageBytes);
    socket_.connect(wire::EndpointAddress(machineData));
  }

  void Send(const std::vector<std::string>& parts) override {
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const auto flags = i + 1 < parts.size() ? zmq::send_flags::sndmore : zmq::send_flags::none;
      zmqwait::Retrying([&] { return socket_.send(zmq::buffer(parts[i]), flags); });
    }
  }

  std::optional<std::vector<std::string>> Receive(std::chrono::milliseconds timeout) override {
    std::vector<zmq::pollitem_t> items{{socket_.handle(), 0, ZMQ_POLLIN, 0}};
    zmqwait::Poll(items, zmqwait::Clock::now() + timeout);
    if (!(items[0].revents & ZMQ_POLLIN)) return std::nullopt;
    std::vector<std::string> parts;
    while (true) {
      zmq::message_t part;
      if (!zmqwait::Retrying([&] { return socket_.recv(part, zmq::recv_flags::dontwait); })) break;
      parts.push_back(part.to_string());
      if (!part.more()) break;
    }
    return parts;
  }

 private:
  zmq::context_t context_{1};
  zmq::socket_t socket_{context_, zmq::socket_type::dealer};
};

}  // namespace

std::unique_ptr<ClientLink> ConnectClientLink(const std::filesystem::path& machineData) {
  return std::make_unique<ZmqClientLink>(machineData);
}

std::string DoorAddress(const std::filesystem::path& machineData) {
  return wire::EndpointPath(machineData).string();
}

bool DoorExists(const std::filesystem::path& machineData) {
  std::error_code error;
  return std::filesystem::exists(wire::EndpointPath(machineData), error);
}

}  // namespace relaybus
