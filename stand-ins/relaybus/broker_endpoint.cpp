#include "broker_endpoint.h"

#include <condition_variable>

#include <zmq.hpp>

#include "broker_wire.h"
#include "platform/text.h"

namespace relaybus {
namespace {

constexpr std::chrono::milliseconds kPollInterval{20};

}  // namespace

BrokerEndpoint::BrokerEndpoint(Deliver deliver, Journal journal)
    : deliver_(std::move(deliver)), journal_(std::move(journal)) {}

BrokerEndpoint::~BrokerEndpoint() { Stop(); }

bool BrokerEndpoint::Start(const std::filesystem::path& machineRoot) {
  std::unique_lock lock(startMutex_);
  if (started_) return bound_;
  socketPath_ = wire::EndpointPath(machineRoot);
  address_ = wire::EndpointAddress(machineRoot);
  std::error_code ec;
  std::filesystem::create_directories(socketPath_.parent_path(), ec);
  // Only the machine's owner may reach the broker: the folder and the socket are private.
  std::filesystem::permissions(socketPath_.parent_path(), std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace, ec);
  std::filesystem::remove(socketPath_, ec);
  running_ = true;
  started_ = true;
  context_ = std::make_unique<zmq::context_t>(1);
  std::condition_variable ready;
  bool done = false;
  thread_ = std::thread([&, this] {
    zmq::socket_t socket(*context_, zmq::socket_type::router);
    try {
      // The transport cuts off a peer whose message passes the hard cap; anything over the
      // broker's own limit below it is read, refused and logged here.
      socket.set(zmq::sockopt::maxmsgsize, wire::kTransportCapBytes);
      socket.set(zmq::sockopt::linger, 0);
      socket.bind(address_);
      std::error_code modeError;
      std::filesystem::permissions(socketPath_,
                                   std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                   std::filesystem::perm_options::replace, modeError);
      bound_ = true;
    } catch (const zmq::error_t& error) {
      journal_(std::string("endpoint cannot bind: ") + error.what());
    }
    {
      std::lock_guard guard(startMutex_);
      done = true;
    }
    ready.notify_all();
    if (!bound_) return;
    std::vector<zmq::pollitem_t> items{{socket.handle(), 0, ZMQ_POLLIN, 0}};
    while (running_) {
      zmq::poll(items, kPollInterval);
      if (items[0].revents & ZMQ_POLLIN) {
        std::vector<zmq::message_t> parts;
        while (true) {
          zmq::message_t part;
          if (!socket.recv(part, zmq::recv_flags::dontwait)) break;
          const bool more = part.more();
          parts.push_back(std::move(part));
          if (!more) break;
        }
        if (parts.size() < 2) continue;
        std::size_t bytes = 0;
        for (const auto& part : parts) bytes += part.size();
        const std::string identity = parts[0].to_string();
        const std::string command = parts[1].to_string();
        std::vector<std::string> reply;
        if (bytes > static_cast<std::size_t>(wire::kMaxMessageBytes)) {
          journal_("drop oversized message from a peer: " + std::to_string(bytes) + " bytes");
          reply = {wire::kError, "message too large"};
        } else if (command == wire::kHello && parts.size() == 2) {
          reply = {wire::kOk, "1"};
        } else if (command == wire::kPublish && parts.size() == 3) {
          std::string reason;
          auto record = wire::FromArchive(parts[2].to_string(), &reason);
          if (record) {
            deliver_(*record);
            reply = {wire::kOk};
          } else {
            journal_("drop malformed record from a peer: " + reason);
            reply = {wire::kError, "malformed record: " + reason};
          }
        } else if ((command == wire::kSubscribe || command == wire::kUnsubscribe) && parts.size() == 3) {
          const std::string name = parts[2].to_string();
          std::lock_guard guard(mutex_);
          if (command == wire::kSubscribe) {
            subscribers_[name].insert(identity);
          } else {
            subscribers_[name].erase(identity);
          }
          journal_(command + " " + name + " (peer)");
          reply = {wire::kOk};
        } else {
          journal_("drop malformed message from a peer: command '" + command.substr(0, 32) + "' with " +
                   std::to_string(parts.size() - 1) + " parts");
          reply = {wire::kError, "malformed message"};
        }
        socket.send(zmq::buffer(identity), zmq::send_flags::sndmore);
        for (std::size_t i = 0; i < reply.size(); ++i) {
          socket.send(zmq::buffer(reply[i]), i + 1 < reply.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
        }
      }
      std::vector<std::pair<std::string, std::string>> pending;
      {
        std::lock_guard guard(mutex_);
        pending.swap(outgoing_);
      }
      for (const auto& [identity, archive] : pending) {
        try {
          socket.send(zmq::buffer(identity), zmq::send_flags::sndmore | zmq::send_flags::dontwait);
          socket.send(zmq::str_buffer("event"), zmq::send_flags::sndmore | zmq::send_flags::dontwait);
          socket.send(zmq::buffer(archive), zmq::send_flags::dontwait);
        } catch (const zmq::error_t&) {
          // A peer that went away: ROUTER drops what it cannot route.
        }
      }
    }
  });
  ready.wait(lock, [&] { return done; });
  return bound_;
}

void BrokerEndpoint::Stop() {
  running_ = false;
  if (thread_.joinable()) thread_.join();
  context_.reset();  // the socket closed with its thread: this returns at once
  if (bound_) {
    std::error_code ec;
    std::filesystem::remove(socketPath_, ec);
  }
  std::lock_guard lock(startMutex_);
  started_ = false;
  bound_ = false;
}

void BrokerEndpoint::Forward(const EventData& record) {
  if (!running_) return;
  const std::string name = platform::ToUtf8(record.Source + u"." + record.Type);
  std::lock_guard guard(mutex_);
  auto found = subscribers_.find(name);
  if (found == subscribers_.end() || found->second.empty()) return;
  const std::string archive = wire::ToArchive(record);
  for (const auto& identity : found->second) outgoing_.emplace_back(identity, archive);
}

}  // namespace relaybus
