#include "platform/posix/device_server.h"

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/endian/conversion.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "platform/posix/machine.h"
#include "unix_socket.h"

namespace platform::posix {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using unixsocket::Fd;
using Clock = std::chrono::steady_clock;
using Socket = asio::local::stream_protocol::socket;

// Input is taken in pieces of at most this much, so a peer that announces a large request
// holds only the memory it has actually sent.
constexpr std::size_t kReceiveChunk = 64 * 1024;

// A handler call this long holds up every other connection noticeably.
constexpr auto kStall = std::chrono::milliseconds(50);

std::runtime_error Failure(const std::string& what, const fs::path& path, int error) {
  return std::runtime_error(what + " " + path.string() + ": " + std::generic_category().message(error));
}

std::size_t DefaultMaxConnections() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 4096;
  return std::clamp<std::size_t>(static_cast<std::size_t>(limit.rlim_cur) / 2, 16, 4096);
}

}  // namespace

struct DeviceServer::State {
  struct Connection;
  using ConnectionPtr = std::shared_ptr<Connection>;

  fs::path socketPath;
  Handler handler;
  DeviceServerLimits limits;
  Fd listener;
  dev_t socketDevice = 0;
  ino_t socketInode = 0;
  std::mutex mutex;
  bool stopped = false;

  // Everything below is touched by the server's thread only.
  asio::io_context io;
  asio::local::stream_protocol::acceptor acceptor{io};
  asio::steady_timer sweepTimer{io};
  asio::steady_timer acceptRetryTimer{io};
  std::list<ConnectionPtr> connections;
  // Bytes held for every connection together (input and room for answers), at most
  // limits.maxBufferedBytes.
  std::size_t buffered = 0;
  // When the last long handler call returned: time the server spent on its own work is not
  // held against peers whose bytes waited unread meanwhile.
  Clock::time_point stalledUntil{};
  bool closing = false;
  std::thread thread;

  void Accept();
  void Sweep();
  bool EvictLongestWaiting();
  bool Reserve(Connection& needing, std::size_t extra);
  void CloseAll();
};

struct DeviceServer::State::Connection : std::enable_shared_from_this<Connection> {
  enum class Phase { Idle, Receiving, Answering };

  Connection(State& owner, Socket accepted) : server(owner), socket(std::move(accepted)) {}

  State& server;
  Socket socket;
  std::list<ConnectionPtr>::iterator entry;
  bool closed = false;
  Phase phase = Phase::Idle;
  Clock::time_point since = Clock::now();  // start of the current phase
  unsigned char header[8] = {};
  std::size_t headerReceived = 0;
  std::uint32_t inputLength = 0;
  std::vector<std::uint8_t> body;  // the input bytes, then the four bytes of output capacity
  std::size_t bodyReceived = 0;
  std::vector<unsigned char> answer;
  std::size_t held = 0;  // what this connection counts against the server's buffered bytes

  void Hold(std::size_t bytes);
  void Refuse();
  void Receive();
  void WaitForBytes();
  void Dispatch();
  void Answer(const DeviceAnswer& reply, bool hangUp);
  void Close();
};

void DeviceServer::State::Connection::Close() {
  if (closed) return;
  closed = true;
  boost::system::error_code ignored;
  socket.close(ignored);
  body = {};
  answer = {};
  Hold(0);
  server.connections.erase(entry);
}

void DeviceServer::State::Connection::Hold(std::size_t bytes) {
  server.buffered = server.buffered - held + bytes;
  held = bytes;
}

// The request cannot be buffered: say so, and hang up, since the rest of its input is not read.
void DeviceServer::State::Connection::Refuse() {
  body = {};
  Answer({ERROR_NOT_ENOUGH_MEMORY, {}}, true);
}

// Makes room for `extra` more bytes of `needing` within the server's cap, refusing unfinished
// requests that hold more than `needing` would, largest first: a peer that announces a large
// request and sends it slowly cannot starve the small ones. False when `needing` would be the
// largest: its own request is then the one to refuse.
bool DeviceServer::State::Reserve(Connection& needing, std::size_t extra) {
  while (buffered + extra > limits.maxBufferedBytes) {
    Connection* largest = nullptr;
    for (const ConnectionPtr& connection : connections) {
      if (connection.get() == &needing || connection->phase != Connection::Phase::Receiving) continue;
      if (!largest || connection->held > largest->held ||
          (connection->held == largest->held && connection->since < largest->since)) {
        largest = connection.get();
      }
    }
    if (!largest || largest->held < needing.held + extra) return false;
    largest->Refuse();
  }
  needing.Hold(needing.held + extra);
  return true;
}

void DeviceServer::State::Connection::WaitForBytes() {
  socket.async_wait(Socket::wait_read, [self = shared_from_this()](const boost::system::error_code& error) {
    // A request refused meanwhile (to make room for another) is being answered and then closed.
    if (self->closed || self->phase == Phase::Answering) return;
    if (error) return self->Close();
    self->Receive();
  });
}

// Takes whatever has arrived, without waiting, until a request is whole.
void DeviceServer::State::Connection::Receive() {
  for (;;) {
    boost::system::error_code error;
    std::size_t received = 0;
    if (headerReceived < sizeof header) {
      received = socket.read_some(asio::buffer(header + headerReceived, sizeof header - headerReceived), error);
    } else {
      const std::size_t needed = std::size_t{inputLength} + 4;
      if (body.size() == bodyReceived) {
        // Grown in steps that at most double it, each counted against the server's cap first.
        const std::size_t grown =
            std::min(needed, std::max(bodyReceived + kReceiveChunk, 2 * body.capacity()));
        if (grown > body.capacity()) {
          if (!server.Reserve(*this, grown - body.capacity())) return Refuse();
          body.reserve(grown);
          Hold(body.capacity());
        }
        body.resize(grown);
      }
      received = socket.read_some(asio::buffer(body.data() + bodyReceived, body.size() - bodyReceived), error);
    }
    if (error == asio::error::would_block || error == asio::error::try_again) return WaitForBytes();
    if (error == asio::error::interrupted) continue;
    if (error || received == 0) return Close();
    if (phase == Phase::Idle) {
      phase = Phase::Receiving;
      since = Clock::now();
    }
    if (headerReceived < sizeof header) {
      headerReceived += received;
      if (headerReceived < sizeof header) continue;
      inputLength = boost::endian::load_little_u32(header + 4);
      // An oversized frame cannot be skipped safely: answer it and hang up.
      if (inputLength > kMaxDeviceTransfer) return Answer({ERROR_INVALID_PARAMETER, {}}, true);
      body.clear();
      bodyReceived = 0;
      continue;
    }
    bodyReceived += received;
    if (bodyReceived == std::size_t{inputLength} + 4) return Dispatch();
  }
}

void DeviceServer::State::Connection::Dispatch() {
  DeviceRequest request;
  request.controlCode = boost::endian::load_little_u32(header);
  request.outputCapacity = boost::endian::load_little_u32(body.data() + inputLength);
  if (request.outputCapacity > kMaxDeviceTransfer) return Answer({ERROR_INVALID_PARAMETER, {}}, true);
  // Room for the answer is taken before the handler runs, as a system allocates a request's
  // output buffer before it calls the driver: a request refused for want of it did nothing.
  if (!server.Reserve(*this, 8 + std::size_t{request.outputCapacity})) {
    body = {};
    Hold(0);
    return Answer({ERROR_NOT_ENOUGH_MEMORY, {}}, false);
  }
  body.resize(inputLength);
  request.input = std::move(body);
  body = {};
  DeviceAnswer reply;
  const Clock::time_point start = Clock::now();
  try {
    reply = server.handler(request);
  } catch (...) {
    reply = {ERROR_GEN_FAILURE, {}};
  }
  const Clock::time_point end = Clock::now();
  if (end - start > kStall) server.stalledUntil = end;
  if (reply.output.size() > request.outputCapacity) reply = {ERROR_INSUFFICIENT_BUFFER, {}};
  Answer(reply, false);
}

void DeviceServer::State::Connection::Answer(const DeviceAnswer& reply, bool hangUp) {
  phase = Phase::Answering;
  since = Clock::now();
  answer.resize(8 + reply.output.size());
  boost::endian::store_little_u32(answer.data(), reply.status);
  boost::endian::store_little_u32(answer.data() + 4, static_cast<std::uint32_t>(reply.output.size()));
  if (!reply.output.empty()) std::memcpy(answer.data() + 8, reply.output.data(), reply.output.size());
  Hold(body.capacity() + answer.capacity());
  asio::async_write(socket, asio::buffer(answer),
                    [self = shared_from_this(), hangUp](const boost::system::error_code& error, std::size_t) {
                      if (self->closed) return;
                      if (error || hangUp) return self->Close();
                      self->phase = Phase::Idle;
                      self->since = Clock::now();
                      self->headerReceived = 0;
                      self->answer = {};
                      self->Hold(0);
                      // The peer usually hangs up or sends its next request at once.
                      self->Receive();
                    });
}

void DeviceServer::State::Accept() {
  acceptor.async_accept([this](const boost::system::error_code& error, Socket socket) {
    if (error == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (error) {
      // Out of descriptors or memory: free the longest waiting handle, or give the system a
      // moment, instead of spinning.
      const int code = error.value();
      if ((code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM) && !EvictLongestWaiting()) {
        acceptRetryTimer.expires_after(std::chrono::milliseconds(10));
        acceptRetryTimer.async_wait([this](const boost::system::error_code& waited) {
          if (!waited && !closing) Accept();
        });
        return;
      }
      return Accept();
    }
    // The socket file is owner-only already; this also holds when the folder was shared.
    if (unixsocket::TrustedPeer(socket.native_handle())) {
      if (connections.size() >= limits.maxConnections) EvictLongestWaiting();
      boost::system::error_code ignored;
      socket.non_blocking(true, ignored);
      auto connection = std::make_shared<Connection>(*this, std::move(socket));
      connection->entry = connections.insert(connections.end(), connection);
      // A client sends its request right after connecting: it is usually here already.
      connection->Receive();
    }
    Accept();
  });
}

// Closes the connection whose peer has kept the server waiting longest, so that handles
// nobody uses can never lock a driver's users out.
bool DeviceServer::State::EvictLongestWaiting() {
  ConnectionPtr oldest;
  for (const ConnectionPtr& connection : connections) {
    if (!oldest || connection->since < oldest->since) oldest = connection;
  }
  if (!oldest) return false;
  oldest->Close();
  return true;
}

void DeviceServer::State::Sweep() {
  const Clock::time_point now = Clock::now();
  for (auto it = connections.begin(); it != connections.end();) {
    ConnectionPtr connection = *it++;
    const Clock::time_point waitingSince = std::max(connection->since, stalledUntil);
    const auto allowed =
        connection->phase == Connection::Phase::Idle ? limits.idleTimeout : limits.requestDeadline;
    if (now - waitingSince > allowed) connection->Close();
  }
  const auto period = std::clamp<Clock::duration>(std::min(limits.idleTimeout, limits.requestDeadline) / 4,
                                                  std::chrono::milliseconds(10), std::chrono::seconds(1));
  sweepTimer.expires_after(period);
  sweepTimer.async_wait([this](const boost::system::error_code& error) {
    // A wait that had already ended when the server closed is not cancelled by it: arming the
    // timer again would keep the server's thread from ever running out of work.
    if (!error && !closing) Sweep();
  });
}

void DeviceServer::State::CloseAll() {
  closing = true;
  boost::system::error_code ignored;
  acceptor.close(ignored);
  sweepTimer.cancel();
  acceptRetryTimer.cancel();
  while (!connections.empty()) {
    ConnectionPtr connection = connections.front();
    connection->Close();
  }
}

DeviceServer::DeviceServer(fs::path socketPath, Handler handler, DeviceServerLimits limits)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.socketPath = std::move(socketPath);
  s.handler = std::move(handler);
  s.limits = limits;
  if (s.limits.maxConnections == 0) s.limits.maxConnections = DefaultMaxConnections();
  const fs::path folder = s.socketPath.parent_path();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw Failure("cannot create", folder, ec.value());

  if (Fd existing = unixsocket::Connect(s.socketPath)) {
    throw std::runtime_error("a device server already listens at " + s.socketPath.string());
  }

  // Bind inside a private folder, restrict the file, start listening, and only then move it to
  // its public name: no one ever sees a socket that is open to others or not yet accepting.
  std::string pattern = (folder / ("." + s.socketPath.filename().string() + ".XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) throw Failure("cannot create a folder in", folder, errno);
  const fs::path privateFolder = pattern;
  const fs::path privatePath = privateFolder / "s";
  auto cleanup = [&] {
    ::unlink(privatePath.c_str());
    ::rmdir(privateFolder.c_str());
  };
  s.listener = unixsocket::Bind(privatePath);
  int error = errno;
  if (!s.listener || ::chmod(privatePath.c_str(), S_IRUSR | S_IWUSR) != 0 || ::listen(s.listener.get(), SOMAXCONN) != 0 ||
      ::rename(privatePath.c_str(), s.socketPath.c_str()) != 0) {
    if (s.listener) error = errno;
    cleanup();
    throw Failure("cannot serve", s.socketPath, error);
  }
  cleanup();
  struct stat info {};
  if (::stat(s.socketPath.c_str(), &info) == 0) {
    s.socketDevice = info.st_dev;
    s.socketInode = info.st_ino;
  }

  boost::system::error_code assigned;
  s.acceptor.assign(asio::local::stream_protocol(), s.listener.get(), assigned);
  if (assigned) {
    ::unlink(s.socketPath.c_str());
    throw Failure("cannot serve", s.socketPath, assigned.value());
  }
  s.listener.release();  // the acceptor owns it now
  s.Accept();
  s.Sweep();
  s.thread = std::thread([&s] { s.io.run(); });
}

DeviceServer::~DeviceServer() { Stop(); }

void DeviceServer::Stop() {
  State& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    if (s.stopped) return;
    s.stopped = true;
  }
  // Only our own socket file goes: a later server may have taken the name over.
  struct stat info {};
  if (::stat(s.socketPath.c_str(), &info) == 0 && info.st_dev == s.socketDevice && info.st_ino == s.socketInode) {
    ::unlink(s.socketPath.c_str());
  }
  // With the listener, the timers and every connection closed, the thread runs out of work.
  asio::post(s.io, [&s] { s.CloseAll(); });
  if (s.thread.joinable()) s.thread.join();
}

const fs::path& DeviceServer::SocketPath() const { return state_->socketPath; }

bool DeviceAnswers(const fs::path& socketPath, std::chrono::milliseconds timeout) {
  Fd socket = unixsocket::Connect(socketPath);
  if (!socket || !unixsocket::TrustedPeer(socket.get())) return false;
  unsigned char frame[8];
  boost::endian::store_little_u32(frame, 0);
  boost::endian::store_little_u32(frame + 4, kMaxDeviceTransfer + 1);
  if (!unixsocket::WriteFull(socket.get(), frame, sizeof frame)) return false;
  const Clock::time_point deadline = Clock::now() + timeout;
  unsigned char answer[8];
  std::size_t received = 0;
  while (received < sizeof answer) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd readable{socket.get(), POLLIN, 0};
    const int ready = ::poll(&readable, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t got = ::recv(socket.get(), answer + received, sizeof answer - received, MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) return false;
    received += static_cast<std::size_t>(got);
  }
  return boost::endian::load_little_u32(answer) == ERROR_INVALID_PARAMETER;
}

fs::path CurrentDeviceSocket(WStringView deviceName) {
  std::shared_ptr<const Machine> machine = CurrentMachine();
  if (!machine) throw std::runtime_error(std::string("no emulated machine: set ") + kMachineVariable);
  return machine->DeviceSocket(deviceName);
}

}  // namespace platform::posix
