// Arbitrary bytes sent to an emulated device's socket, as a peer of the same user could send
// them. The server frames them into requests (control code, input length, input, output
// capacity; 32-bit little-endian) and answers each complete one; an oversized length is
// answered with ERROR_INVALID_PARAMETER and the connection ends; a frame cut short ends it
// without an answer. The bytes that come back are exactly those answers, in order.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/posix/device_server.h"
#include "platform/posix/device_wire.h"

namespace {

namespace fs = std::filesystem;
using platform::posix::DeviceAnswer;
using platform::posix::DeviceRequest;
using platform::posix::kMaxDeviceTransfer;
namespace wire = platform::posix::devicewire;

// The handler's answer follows from the control code's low two bits, so that the expected
// stream can be worked out from the input alone.
DeviceAnswer Handle(const DeviceRequest& request) {
  switch (request.controlCode & 3) {
    case 0:  // echo (too large for a small capacity)
      return {platform::ERROR_SUCCESS, request.input};
    case 1:
      throw std::runtime_error("handler fails");
    case 2:  // a refusal with a code of the request's choice
      return {request.controlCode >> 2, {}};
    default: {  // the input reversed, cut to the capacity
      std::vector<std::uint8_t> output(request.input.rbegin(), request.input.rend());
      output.resize(std::min<std::size_t>(output.size(), request.outputCapacity));
      return {platform::ERROR_SUCCESS, std::move(output)};
    }
  }
}

std::vector<std::uint8_t> ExpectedAnswers(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> out;
  const wire::Bytes stream(data, size);
  std::size_t pos = 0;
  while (const auto head = wire::DecodeRequestHead(stream.subspan(pos))) {
    if (head->inputLength > kMaxDeviceTransfer) {
      wire::AppendAnswer(out, platform::ERROR_INVALID_PARAMETER, {});
      break;
    }
    auto decoded = wire::DecodeRequest(stream.subspan(pos));
    if (!decoded) break;
    pos += decoded->size;
    const DeviceRequest& request = decoded->request;
    if (request.outputCapacity > kMaxDeviceTransfer) {
      wire::AppendAnswer(out, platform::ERROR_INVALID_PARAMETER, {});
      break;
    }
    DeviceAnswer answer;
    try {
      answer = Handle(request);
    } catch (const std::exception&) {
      answer = {platform::ERROR_GEN_FAILURE, {}};
    }
    if (answer.output.size() > request.outputCapacity) answer = {platform::ERROR_INSUFFICIENT_BUFFER, {}};
    wire::AppendAnswer(out, answer.status, answer.output);
  }
  return out;
}

struct Device {
  fs::path folder;
  platform::posix::DeviceServer server;

  explicit Device(fs::path made) : folder(std::move(made)), server(folder / "FUZZ.sock", Handle) {}
  ~Device() {
    server.Stop();
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
};

Device& Shared() {
  static Device device([] {
    std::string pattern = (fs::temp_directory_path() / "ovx-fuzz-device-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::terminate();
    return fs::path(pattern);
  }());
  return device;
}

int Connect(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) std::terminate();
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  return fd;
}

// Writes everything (then half-closes) while reading, so that neither side waits on a full
// buffer; returns what came back once the server hung up. Every exchange ends so: the server
// closes the connection at the end of the input or after answering an oversized frame, at once,
// so a peer waiting for the close never waits on another connection.
std::vector<std::uint8_t> Exchange(int fd, const std::uint8_t* data, std::size_t size, std::size_t expected) {
  std::vector<std::uint8_t> received;
  std::size_t sent = 0;
  bool writing = true;
  if (size == 0) {
    ::shutdown(fd, SHUT_WR);
    writing = false;
  }
  for (;;) {
    pollfd watched{fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
    // A server that neither answers nor hangs up within this time is stuck.
    const int ready = ::poll(&watched, 1, 10000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      std::fprintf(stderr, "device server: %zu of %zu answer bytes, then neither more nor a hang-up for 10 s\n",
                   received.size(), expected);
      __builtin_trap();
    }
    if (writing && (watched.revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t count = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
      if (count > 0) sent += static_cast<std::size_t>(count);
      if (count < 0 && errno != EAGAIN && errno != EINTR) writing = false;  // the server hung up
      if (sent == size) {
        ::shutdown(fd, SHUT_WR);
        writing = false;
      }
    }
    if (watched.revents & (POLLIN | POLLHUP | POLLERR)) {
      std::uint8_t buffer[65536];
      ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
      if (count > 0) {
        received.insert(received.end(), buffer, buffer + count);
      } else if (count == 0 || (errno != EAGAIN && errno != EINTR)) {
        return received;
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Device& device = Shared();
  const std::vector<std::uint8_t> expected = ExpectedAnswers(data, size);
  int fd = Connect(device.server.SocketPath());
  const std::vector<std::uint8_t> received = Exchange(fd, data, size, expected.size());
  ::close(fd);
  if (received != expected) {
    std::fprintf(stderr, "device server: %zu answer bytes, %zu expected\n", received.size(), expected.size());
    __builtin_trap();
  }
  return 0;
}
