#include "platform/posix/device_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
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
using unixsocket::Fd;

// Handles open at once; further connections are dropped, which the client sees as a device
// that stopped working (ERROR_GEN_FAILURE) on its first request.
constexpr std::size_t kMaxConnections = 64;

std::runtime_error Failure(const std::string& what, const fs::path& path, int error) {
  return std::runtime_error(what + " " + path.string() + ": " + std::generic_category().message(error));
}

struct Connection {
  Fd fd;
  std::thread thread;
  std::atomic<bool> done{false};
};

bool SendAnswer(int fd, const DeviceAnswer& answer) {
  unsigned char header[8];
  boost::endian::store_little_u32(header, answer.status);
  boost::endian::store_little_u32(header + 4, static_cast<std::uint32_t>(answer.output.size()));
  return unixsocket::WriteFull(fd, header, sizeof header) &&
         unixsocket::WriteFull(fd, answer.output.data(), answer.output.size());
}

}  // namespace

struct DeviceServer::State {
  fs::path socketPath;
  Handler handler;
  Fd listener;
  Fd wakeRead;
  Fd wakeWrite;
  dev_t socketDevice = 0;
  ino_t socketInode = 0;
  std::thread acceptThread;
  std::mutex mutex;
  std::list<std::unique_ptr<Connection>> connections;
  bool stopped = false;

  void AcceptLoop();
  void Serve(Connection& connection);
  void ReapLocked();
};

void DeviceServer::State::Serve(Connection& connection) {
  const int fd = connection.fd.get();
  for (;;) {
    unsigned char header[8];
    if (!unixsocket::ReadFull(fd, header, sizeof header)) break;
    DeviceRequest request;
    request.controlCode = boost::endian::load_little_u32(header);
    const std::uint32_t inputLength = boost::endian::load_little_u32(header + 4);
    // An oversized frame cannot be skipped safely: answer it and hang up.
    if (inputLength > kMaxDeviceTransfer) {
      SendAnswer(fd, {ERROR_INVALID_PARAMETER, {}});
      break;
    }
    request.input.resize(inputLength);
    unsigned char capacity[4];
    if (!unixsocket::ReadFull(fd, request.input.data(), inputLength) ||
        !unixsocket::ReadFull(fd, capacity, sizeof capacity)) {
      break;
    }
    request.outputCapacity = boost::endian::load_little_u32(capacity);
    if (request.outputCapacity > kMaxDeviceTransfer) {
      SendAnswer(fd, {ERROR_INVALID_PARAMETER, {}});
      break;
    }
    DeviceAnswer answer;
    try {
      answer = handler(request);
    } catch (...) {
      answer = {ERROR_GEN_FAILURE, {}};
    }
    if (answer.output.size() > request.outputCapacity) answer = {ERROR_INSUFFICIENT_BUFFER, {}};
    if (!SendAnswer(fd, answer)) break;
  }
  connection.done = true;
}

void DeviceServer::State::ReapLocked() {
  for (auto it = connections.begin(); it != connections.end();) {
    if ((*it)->done) {
      (*it)->thread.join();
      it = connections.erase(it);
    } else {
      ++it;
    }
  }
}

void DeviceServer::State::AcceptLoop() {
  for (;;) {
    pollfd watched[2] = {{listener.get(), POLLIN, 0}, {wakeRead.get(), POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (watched[1].revents != 0) break;
    if ((watched[0].revents & POLLIN) == 0) continue;
    Fd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client) {
      // Out of descriptors or memory: give the system a moment instead of spinning.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      continue;
    }
    // The socket file is owner-only already; this also holds when the folder was shared.
    if (!unixsocket::TrustedPeer(client.get())) continue;
    std::lock_guard lock(mutex);
    ReapLocked();
    if (stopped || connections.size() >= kMaxConnections) continue;
    auto connection = std::make_unique<Connection>();
    connection->fd = std::move(client);
    Connection& added = *connection;
    connections.push_back(std::move(connection));
    added.thread = std::thread([this, &added] { Serve(added); });
  }
}

DeviceServer::DeviceServer(fs::path socketPath, Handler handler) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.socketPath = std::move(socketPath);
  s.handler = std::move(handler);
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
  if (!s.listener || ::chmod(privatePath.c_str(), S_IRUSR | S_IWUSR) != 0 || ::listen(s.listener.get(), 16) != 0 ||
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

  int pipeEnds[2];
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
    error = errno;
    ::unlink(s.socketPath.c_str());
    throw Failure("cannot make a pipe for", s.socketPath, error);
  }
  s.wakeRead = Fd(pipeEnds[0]);
  s.wakeWrite = Fd(pipeEnds[1]);
  s.acceptThread = std::thread([&s] { s.AcceptLoop(); });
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
  const char wake = 1;
  while (::write(s.wakeWrite.get(), &wake, 1) < 0 && errno == EINTR) {
  }
  if (s.acceptThread.joinable()) s.acceptThread.join();
  s.listener.reset();
  std::list<std::unique_ptr<Connection>> connections;
  {
    std::lock_guard lock(s.mutex);
    connections.swap(s.connections);
  }
  for (auto& connection : connections) ::shutdown(connection->fd.get(), SHUT_RDWR);
  for (auto& connection : connections) connection->thread.join();
}

const fs::path& DeviceServer::SocketPath() const { return state_->socketPath; }

fs::path CurrentDeviceSocket(WStringView deviceName) {
  std::shared_ptr<const Machine> machine = CurrentMachine();
  if (!machine) throw std::runtime_error(std::string("no emulated machine: set ") + kMachineVariable);
  return machine->DeviceSocket(deviceName);
}

}  // namespace platform::posix
