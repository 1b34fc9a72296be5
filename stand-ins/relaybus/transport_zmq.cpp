// The broker's door on the emulated machine: a ZeroMQ ROUTER socket at
// <machine>/broker/relaybus.ipc, its folder and the socket file owner-only (ZeroMQ offers no
// peer credentials on IPC sockets, so the file modes are the access check).
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <zmq.hpp>

#include "broker_transport.h"
#include "broker_wire.h"
#include "zmq_waits.h"

namespace relaybus {
namespace {

// Messages the socket holds for one peer that does not read; beyond that the peer has stopped
// reading and loses its subscriptions.
constexpr int kPeerQueueMessages = 256;

// Whether something accepts connections at the socket path now: a broker of another process.
bool SomeoneListens(const std::filesystem::path& socketPath) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = socketPath.string();
  if (text.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int result = 0;
  do {
    result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (result != 0 && errno == EINTR);
  ::close(fd);
  return result == 0;
}

class ZmqTransport final : public BrokerTransport {
 public:
  ZmqTransport() : wakeFd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~ZmqTransport() override {
    Close();
    if (wakeFd_ >= 0) ::close(wakeFd_);
  }

  bool Bind(const std::filesystem::path& machineData, std::string* reason) override {
    socketPath_ = wire::EndpointPath(machineData);
    std::error_code ec;
    std::filesystem::create_directories(socketPath_.parent_path(), ec);
    // Only the machine's owner may reach the broker: the folder and the socket are private.
    std::filesystem::permissions(socketPath_.parent_path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, ec);
    // One broker per machine: binding takes the path over (ZeroMQ removes what is there), which
    // would leave a running broker unreachable. The lock is held while the door is open and goes
    // with the process however it ends; a socket that still answers belongs to a broker that
    // takes no lock.
    if (!TakeLock(reason)) return false;
    if (SomeoneListens(socketPath_)) {
      *reason = "another broker already serves this machine at " + socketPath_.string();
      ReleaseLock();
      return false;
    }
    std::filesystem::remove(socketPath_, ec);  // left by a broker that died
    try {
      socket_ = zmq::socket_t(context_, zmq::socket_type::router);
      monitor_ = zmq::socket_t(context_, zmq::socket_type::pair);
      // The transport cuts off a peer whose message passes the hard cap; anything over the
      // broker's own limit below it is read, refused and logged by the broker.
      socket_.set(zmq::sockopt::maxmsgsize, wire::kTransportCapBytes);
      socket_.set(zmq::sockopt::linger, 0);
      // A send to a peer that is gone fails instead of vanishing: that is how the broker
      // learns to drop its subscriptions.
      socket_.set(zmq::sockopt::router_mandatory, 1);
      socket_.set(zmq::sockopt::sndhwm, kPeerQueueMessages);
      // A peer's departure only says that some peer left; the broker's sweep finds out which.
      const std::string monitorAddress = "inproc://relaybus-monitor";
      if (zmq_socket_monitor(socket_.handle(), monitorAddress.c_str(), ZMQ_EVENT_DISCONNECTED) == 0) {
        monitor_.connect(monitorAddress);
      }
      socket_.bind(wire::EndpointAddress(machineData));
      std::filesystem::permissions(socketPath_,
                                   std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                   std::filesystem::perm_options::replace, ec);
      struct stat info {};
      if (::stat(socketPath_.c_str(), &info) == 0) {
        socketDevice_ = info.st_dev;
        socketInode_ = info.st_ino;
      }
      bound_ = true;
      return true;
    } catch (const zmq::error_t& error) {
      *reason = error.what();
      ReleaseLock();
      return false;
    }
  }

  bool Poll(std::chrono::milliseconds timeout, int batch, const Received& received) override {
    std::vector<zmq::pollitem_t> items{{socket_.handle(), 0, ZMQ_POLLIN, 0},
                                       {monitor_.handle(), 0, ZMQ_POLLIN, 0},
                                       {nullptr, wakeFd_, ZMQ_POLLIN, 0}};
    std::optional<zmqwait::Clock::time_point> deadline;
    if (timeout.count() >= 0) deadline = zmqwait::Clock::now() + timeout;
    zmqwait::Poll(items, deadline);
    if (items[2].revents & ZMQ_POLLIN) {
      std::uint64_t count = 0;
      while (::read(wakeFd_, &count, sizeof count) < 0 && errno == EINTR) {
      }
    }
    bool departed = false;
    if (items[1].revents & ZMQ_POLLIN) {
      zmq::message_t event;
      while (zmqwait::Retrying([&] { return monitor_.recv(event, zmq::recv_flags::dontwait); })) departed = true;
    }
    if (items[0].revents & ZMQ_POLLIN) Receive(batch, received);
    return departed;
  }

  Sent Send(const std::string& identity, const Parts& parts) override {
    try {
      if (!zmqwait::Retrying(
              [&] { return socket_.send(zmq::buffer(identity), zmq::send_flags::sndmore | zmq::send_flags::dontwait); })) {
        return Sent::kFull;
      }
      for (std::size_t i = 0; i < parts.size(); ++i) {
        // The part's bytes go out as they are; the message holds the part until ZeroMQ is done.
        auto* held = new Part(parts[i]);
        zmq::message_t message(
            const_cast<char*>((*held)->data()), (*held)->size(), [](void*, void* hint) { delete static_cast<Part*>(hint); },
            held);
        const auto flags = i + 1 < parts.size() ? zmq::send_flags::sndmore : zmq::send_flags::none;
        zmqwait::Retrying([&] { return socket_.send(message, flags); });
      }
    } catch (const zmq::error_t& error) {
      if (error.num() == EHOSTUNREACH) return Sent::kGone;
    }
    return Sent::kSent;
  }

  void Wake() override {
    if (wakeFd_ < 0) return;
    const std::uint64_t one = 1;
    while (::write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

  void Close() override {
    socket_.close();
    monitor_.close();
    if (bound_) {
      // Only the socket this broker bound goes: another hand may have put a file of its own there.
      struct stat info {};
      if (::stat(socketPath_.c_str(), &info) == 0 && info.st_dev == socketDevice_ && info.st_ino == socketInode_) {
        ::unlink(socketPath_.c_str());
      }
      bound_ = false;
    }
    ReleaseLock();
  }

 private:
  // broker/relaybus.lock beside the socket, held with flock while this broker serves.
  bool TakeLock(std::string* reason) {
    const std::filesystem::path lockPath = socketPath_.parent_path() / "relaybus.lock";
    lockFd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (lockFd_ < 0) {
      *reason = "cannot open " + lockPath.string() + ": " + std::strerror(errno);
      return false;
    }
    int result = 0;
    do {
      result = ::flock(lockFd_, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
      const int error = errno;
      ReleaseLock();
      *reason = error == EWOULDBLOCK ? "another broker already serves this machine at " + socketPath_.string()
                                     : "cannot lock " + lockPath.string() + ": " + std::strerror(error);
      return false;
    }
    return true;
  }

  void ReleaseLock() {
    if (lockFd_ >= 0) ::close(lockFd_);
    lockFd_ = -1;
  }

  void Receive(int batch, const Received& received) {
    for (int i = 0; i < batch; ++i) {
      Parts parts;
      std::string identity;
      bool first = true;
      while (true) {
        zmq::message_t part;
        if (!zmqwait::Retrying([&] { return socket_.recv(part, zmq::recv_flags::dontwait); })) break;
        const bool more = part.more();
        if (first) {
          identity = part.to_string();
          first = false;
        } else {
          parts.push_back(MakePart(part.to_string()));
        }
        if (!more) break;
      }
      if (first) return;
      received(identity, std::move(parts));
    }
  }

  zmq::context_t context_{1};
  zmq::socket_t socket_;
  zmq::socket_t monitor_;
  int wakeFd_ = -1;
  std::filesystem::path socketPath_;
  dev_t socketDevice_ = 0;
  ino_t socketInode_ = 0;
  int lockFd_ = -1;
  bool bound_ = false;
};

}  // namespace

std::unique_ptr<BrokerTransport> MakeBrokerTransport() { return std::make_unique<ZmqTransport>(); }

}  // namespace relaybus
