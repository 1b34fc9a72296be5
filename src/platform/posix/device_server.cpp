#include "platform/posix/device_server.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>
#include <list>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/posix/machine.h"
#include "unix_socket.h"

namespace platform::posix {
namespace {

namespace fs = std::filesystem;
namespace wire = devicewire;
using unixsocket::Fd;
using Clock = std::chrono::steady_clock;

// Input is taken in pieces of at most this much, so a peer that announces a large request
// holds only the memory it has actually sent.
constexpr std::size_t kReceiveChunk = 64 * 1024;

// A handler call this long holds up every other connection noticeably.
constexpr auto kStall = std::chrono::milliseconds(50);

// How long accepting pauses when the process is out of descriptors or memory and no handle
// can be freed.
constexpr auto kAcceptPause = std::chrono::milliseconds(10);

std::runtime_error Failure(const std::string& what, const fs::path& path, int error) {
  return std::runtime_error(what + " " + path.string() + ": " + std::generic_category().message(error));
}

std::size_t DefaultMaxConnections() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 4096;
  return std::clamp<std::size_t>(static_cast<std::size_t>(limit.rlim_cur) / 2, 16, 4096);
}

}  // namespace

// One thread waits on an epoll set holding the listener, a wake-up eventfd for Stop, and every
// connection that waits for its peer. All are level-triggered: a connection is read only as far
// as one short read shows the bytes sent so far are taken, and the listener accepts once per
// wake-up, so no call is spent only to learn that nothing more is there.
struct DeviceServer::State {
  struct Connection;

  fs::path socketPath;
  Handler handler;
  AfterAnswer afterAnswer;
  DeviceServerLimits limits;
  Fd listener;
  dev_t socketDevice = 0;
  ino_t socketInode = 0;
  std::mutex mutex;
  bool stopped = false;
  Fd epoll;
  Fd wake;
  // Peers are checked against the user this server runs as, read once.
  uid_t self = ::geteuid();

  // Everything below is touched by the server's thread only.
  std::list<std::unique_ptr<Connection>> connections;
  // Connections closed while handling the events in hand: events for them later in the same
  // batch must still find them (and see them closed).
  std::vector<std::unique_ptr<Connection>> closed;
  bool accepting = false;  // the listener is in the epoll set
  Clock::time_point acceptAgainAt{};
  Clock::time_point nextSweep = Clock::time_point::max();  // max: no connection to sweep
  Clock::time_point lastServed{};  // when a peer last connected, sent or hung up
  // Bytes held for every connection together (input and room for answers), at most
  // limits.maxBufferedBytes.
  std::size_t buffered = 0;
  // When the last long handler call returned: time the server spent on its own work is not
  // held against peers whose bytes waited unread meanwhile.
  Clock::time_point stalledUntil{};
  std::thread thread;

  void Run();
  bool Watch(int op, int fd, std::uint32_t events, void* tag);
  void Accept();
  void Sweep(Clock::time_point now);
  Clock::duration SweepPeriod() const;
  bool EvictLongestWaiting();
  bool Reserve(Connection& needing, std::size_t extra);
  void CloseAll();
};

struct DeviceServer::State::Connection {
  enum class Phase { Idle, Receiving, Answering };

  Connection(State& owner, int descriptor) : server(owner), fd(descriptor) {}

  State& server;
  int fd;
  std::list<std::unique_ptr<Connection>>::iterator entry;
  bool closed = false;
  std::uint32_t watched = 0;  // the events the epoll set waits for; 0: not in it
  Phase phase = Phase::Idle;
  Clock::time_point since = Clock::now();  // start of the current phase
  std::uint8_t header[wire::kRequestHeadSize] = {};
  std::size_t headerReceived = 0;
  std::uint32_t inputLength = 0;
  std::vector<std::uint8_t> body;  // the input bytes, then the output capacity
  std::size_t bodyReceived = 0;
  std::vector<std::uint8_t> answer;
  std::size_t answerSent = 0;
  bool hangUpAfterAnswer = false;
  std::size_t held = 0;  // what this connection counts against the server's buffered bytes

  void Hold(std::size_t bytes);
  void Refuse();
  void Ready();
  void Receive();
  void WaitFor(std::uint32_t events);
  void Dispatch();
  void Answer(const DeviceAnswer& reply, bool hangUp);
  void SendAnswer();
  void Close();
};

void DeviceServer::State::Connection::Close() {
  if (closed) return;
  closed = true;
  // Never duplicated: closing it also takes it out of the epoll set.
  ::close(fd);
  fd = -1;
  body = {};
  answer = {};
  Hold(0);
  server.closed.push_back(std::move(*entry));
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
    for (const auto& connection : connections) {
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

bool DeviceServer::State::Watch(int op, int fd, std::uint32_t events, void* tag) {
  epoll_event event{};
  event.events = events;
  event.data.ptr = tag;
  return ::epoll_ctl(epoll.get(), op, fd, &event) == 0;
}

void DeviceServer::State::Connection::WaitFor(std::uint32_t events) {
  if (watched == events) return;
  if (!server.Watch(watched == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, events, this)) return Close();
  watched = events;
}

// The epoll set says the peer sent something, hung up, or (while answering) has room again.
void DeviceServer::State::Connection::Ready() {
  if (phase == Phase::Answering) return SendAnswer();
  Receive();
}

// Takes what has arrived, without waiting, until a request is whole.
void DeviceServer::State::Connection::Receive() {
  for (;;) {
    std::size_t wanted = 0;
    ssize_t received = 0;
    if (headerReceived < sizeof header) {
      wanted = sizeof header - headerReceived;
      received = ::recv(fd, header + headerReceived, wanted, 0);
    } else {
      const std::size_t needed = std::size_t{inputLength} + wire::kCapacitySize;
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
      wanted = body.size() - bodyReceived;
      received = ::recv(fd, body.data() + bodyReceived, wanted, 0);
    }
    if (received < 0 && errno == EINTR) continue;
    if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return WaitFor(EPOLLIN);
    if (received <= 0) return Close();
    if (phase == Phase::Idle) {
      phase = Phase::Receiving;
      since = Clock::now();
    }
    const auto count = static_cast<std::size_t>(received);
    if (headerReceived < sizeof header) {
      headerReceived += count;
      if (headerReceived < sizeof header) return WaitFor(EPOLLIN);  // all there was
      inputLength = wire::DecodeRequestHead(header)->inputLength;
      // An oversized frame cannot be skipped safely: answer it and hang up.
      if (inputLength > kMaxDeviceTransfer) return Answer({ERROR_INVALID_PARAMETER, {}}, true);
      body.clear();
      bodyReceived = 0;
      continue;
    }
    bodyReceived += count;
    if (bodyReceived == std::size_t{inputLength} + wire::kCapacitySize) return Dispatch();
    if (count < wanted) return WaitFor(EPOLLIN);
  }
}

void DeviceServer::State::Connection::Dispatch() {
  DeviceRequest request;
  request.controlCode = wire::DecodeRequestHead(header)->controlCode;
  request.outputCapacity = *wire::DecodeCapacity(std::span(body).subspan(inputLength));
  if (request.outputCapacity > kMaxDeviceTransfer) return Answer({ERROR_INVALID_PARAMETER, {}}, true);
  // Room for the answer is taken before the handler runs, as a system allocates a request's
  // output buffer before it calls the driver: a request refused for want of it did nothing.
  if (!server.Reserve(*this, wire::kAnswerHeadSize + std::size_t{request.outputCapacity})) {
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
  answer = wire::EncodeAnswer(reply);
  answerSent = 0;
  hangUpAfterAnswer = hangUp;
  Hold(body.capacity() + answer.capacity());
  State& owner = server;
  SendAnswer();  // may close the connection
  if (owner.afterAnswer) {
    try {
      owner.afterAnswer();
    } catch (...) {
      // The handler's own clean-up: nothing the peer waits for.
    }
  }
}

void DeviceServer::State::Connection::SendAnswer() {
  while (answerSent < answer.size()) {
    const ssize_t sent = ::send(fd, answer.data() + answerSent, answer.size() - answerSent, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    // Input is not read meanwhile: a peer that sends instead of taking its answer waits.
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return WaitFor(EPOLLOUT);
    if (sent <= 0) return Close();
    answerSent += static_cast<std::size_t>(sent);
  }
  if (hangUpAfterAnswer) return Close();
  phase = Phase::Idle;
  since = Clock::now();
  headerReceived = 0;
  answer = {};
  Hold(0);
  // The peer reads its answer before it sends again or hangs up: reading now would find nothing.
  WaitFor(EPOLLIN);
}

void DeviceServer::State::Accept() {
  const int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    // Out of descriptors or memory: free the longest waiting handle, or give the system a
    // moment, instead of spinning. Other failures concern that one connection.
    const int code = errno;
    if ((code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM) && !EvictLongestWaiting() &&
        Watch(EPOLL_CTL_DEL, listener.get(), 0, nullptr)) {
      accepting = false;
      acceptAgainAt = Clock::now() + kAcceptPause;
    }
    return;
  }
  // The socket file is owner-only already; this also holds when the folder was shared.
  if (!unixsocket::TrustedPeer(fd, self)) {
    ::close(fd);
    return;
  }
  if (connections.size() >= limits.maxConnections) EvictLongestWaiting();
  auto& connection = connections.emplace_back(std::make_unique<Connection>(*this, fd));
  connection->entry = std::prev(connections.end());
  // A client sends its request right after connecting: it is usually here already.
  connection->Receive();
}

// Closes the connection whose peer has kept the server waiting longest, so that handles
// nobody uses can never lock a driver's users out.
bool DeviceServer::State::EvictLongestWaiting() {
  Connection* oldest = nullptr;
  for (const auto& connection : connections) {
    if (!oldest || connection->since < oldest->since) oldest = connection.get();
  }
  if (!oldest) return false;
  oldest->Close();
  return true;
}

void DeviceServer::State::Sweep(Clock::time_point now) {
  for (auto it = connections.begin(); it != connections.end();) {
    Connection& connection = **it++;
    const Clock::time_point waitingSince = std::max(connection.since, stalledUntil);
    const auto allowed =
        connection.phase == Connection::Phase::Idle ? limits.idleTimeout : limits.requestDeadline;
    if (now - waitingSince > allowed) connection.Close();
  }
}

Clock::duration DeviceServer::State::SweepPeriod() const {
  return std::clamp<Clock::duration>(std::min(limits.idleTimeout, limits.requestDeadline) / 4,
                                     std::chrono::milliseconds(10), std::chrono::seconds(1));
}

// The wait has a time limit only while something needs one: the sweep while connections are
// open (an idle server sleeps until a peer connects or Stop), the pause while accepting is off,
// and the look for a next request just after a peer was served.
void DeviceServer::State::Run() {
  epoll_event events[64];
  for (;;) {
    Clock::time_point now = Clock::now();
    if (connections.empty()) {
      nextSweep = Clock::time_point::max();
    } else if (nextSweep == Clock::time_point::max()) {
      nextSweep = now + SweepPeriod();  // the first connection since the server was idle
    } else if (now >= nextSweep) {
      Sweep(now);
      closed.clear();
      nextSweep = connections.empty() ? Clock::time_point::max() : now + SweepPeriod();
    }
    if (!accepting && now >= acceptAgainAt) accepting = Watch(EPOLL_CTL_ADD, listener.get(), EPOLLIN, &listener);
    Clock::time_point until = nextSweep;
    if (!accepting) until = std::min(until, acceptAgainAt);
    int wait = -1;  // no time limit
    if (until != Clock::time_point::max()) {
      wait = static_cast<int>(std::clamp<std::int64_t>(
          std::chrono::ceil<std::chrono::milliseconds>(until - now).count(), 0, std::numeric_limits<int>::max()));
    }
    const bool lookingAhead = wait != 0 && now - lastServed < limits.lookAhead;
    if (lookingAhead) wait = 0;
    const int ready = ::epoll_wait(epoll.get(), events, static_cast<int>(std::size(events)), wait);
    if (ready < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "epoll_wait");
    if (ready > 0) {
      lastServed = Clock::now();
    } else if (lookingAhead) {
      std::this_thread::yield();  // a peer on this CPU goes first: it may be the one about to send
    }
    for (int i = 0; i < ready; ++i) {
      void* tag = events[i].data.ptr;
      if (tag == &wake) {
        CloseAll();
        return;
      }
      if (tag == &listener) {
        Accept();
      } else if (auto* connection = static_cast<Connection*>(tag); !connection->closed) {
        connection->Ready();
      }
    }
    closed.clear();
  }
}

void DeviceServer::State::CloseAll() {
  listener.reset();
  while (!connections.empty()) connections.front()->Close();
  closed.clear();
}

DeviceServer::DeviceServer(fs::path socketPath, Handler handler, DeviceServerLimits limits)
    : DeviceServer(std::move(socketPath), std::move(handler), AfterAnswer(), limits) {}

DeviceServer::DeviceServer(fs::path socketPath, Handler handler, AfterAnswer afterAnswer, DeviceServerLimits limits)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.socketPath = std::move(socketPath);
  s.handler = std::move(handler);
  s.afterAnswer = std::move(afterAnswer);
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
  // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on "." + a temporary string here.
  std::string hidden(1, '.');
  hidden += s.socketPath.filename().string();
  hidden += ".XXXXXX";
  std::string pattern = (folder / hidden).string();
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

  s.epoll = Fd(::epoll_create1(EPOLL_CLOEXEC));
  s.wake = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!s.epoll || !s.wake || !s.Watch(EPOLL_CTL_ADD, s.wake.get(), EPOLLIN, &s.wake) ||
      !s.Watch(EPOLL_CTL_ADD, s.listener.get(), EPOLLIN, &s.listener)) {
    error = errno;
    ::unlink(s.socketPath.c_str());
    throw Failure("cannot serve", s.socketPath, error);
  }
  s.accepting = true;
  s.thread = std::thread([&s] { s.Run(); });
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
  // The thread closes the listener and every connection, and ends.
  const std::uint64_t one = 1;
  while (::write(s.wake.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
  if (s.thread.joinable()) s.thread.join();
}

const fs::path& DeviceServer::SocketPath() const { return state_->socketPath; }

bool DeviceAnswers(const fs::path& socketPath, std::chrono::milliseconds timeout) {
  Fd socket = unixsocket::Connect(socketPath);
  if (!socket || !unixsocket::TrustedPeer(socket.get())) return false;
  std::vector<std::uint8_t> frame;
  wire::AppendRequestHead(frame, {0, kMaxDeviceTransfer + 1});
  if (!unixsocket::WriteFull(socket.get(), frame.data(), frame.size())) return false;
  const Clock::time_point deadline = Clock::now() + timeout;
  std::uint8_t answer[wire::kAnswerHeadSize];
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
  return wire::DecodeAnswerHead(answer)->status == ERROR_INVALID_PARAMETER;
}

fs::path CurrentDeviceSocket(WStringView deviceName) {
  std::shared_ptr<const Machine> machine = CurrentMachine();
  if (!machine) throw std::runtime_error(std::string("no emulated machine: set ") + kMachineVariable);
  return machine->DeviceSocket(deviceName);
}

}  // namespace platform::posix
