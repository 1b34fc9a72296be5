// The emulated device channel: CreateFileW on \\.\NAME, DeviceIoControl and CloseHandle against
// a DeviceServer in the machine's devices folder.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/device.h"
#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/handles.h"
#include "platform/posix/child_process.h"
#include "platform/posix/device_server.h"
#include "platform/posix/device_wire.h"
#include "test_machine.h"

namespace {

namespace fs = std::filesystem;
using namespace platform;
using platform::posix::DeviceAnswer;
using platform::posix::DeviceRequest;
using platform::posix::DeviceServer;
using platform::posix::DeviceServerLimits;
using namespace std::chrono_literals;

// A raw connection to a socket file, for peers that do not follow the protocol.
struct RawPeer {
  explicit RawPeer(const fs::path& path) : fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawPeer() { ::close(fd); }
  // True once the server has hung up, waiting at most `limit`.
  bool HungUpWithin(std::chrono::milliseconds limit) const {
    pollfd watched{fd, POLLIN, 0};
    if (::poll(&watched, 1, static_cast<int>(limit.count())) <= 0) return false;
    char byte = 0;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
  }
  int fd;
  bool connected = false;
};

HANDLE Open(const WCHAR* name) {
  return CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Echoes the input back, reversed, as far as the caller's capacity allows; control code 7
// fails with ERROR_ACCESS_DENIED; code 8 answers more than was asked for.
DeviceAnswer Echo(const DeviceRequest& request) {
  if (request.controlCode == 7) return {ERROR_ACCESS_DENIED, {}};
  std::vector<std::uint8_t> output(request.input.rbegin(), request.input.rend());
  if (output.size() > request.outputCapacity) output.resize(request.outputCapacity);
  if (request.controlCode == 8) output.resize(request.outputCapacity + 1);
  return {ERROR_SUCCESS, output};
}

// The frames byte for byte, written out by hand: every field at its offset, least significant
// byte first, and a frame cut anywhere short of its end is not taken as whole.
TEST(DeviceWire, FramesByteForByte) {
  namespace wire = platform::posix::devicewire;
  using Bytes = std::vector<std::uint8_t>;
  struct RequestCase {
    DWORD controlCode;
    Bytes input;
    DWORD outputCapacity;
    Bytes frame;
  };
  const RequestCase requests[] = {
      {0x11223344, {}, 0x55667788, {0x44, 0x33, 0x22, 0x11, 0, 0, 0, 0, 0x88, 0x77, 0x66, 0x55}},
      {0x0022E004,
       {0xA1, 0xB2, 0xC3},
       4096,
       {0x04, 0xE0, 0x22, 0x00, 3, 0, 0, 0, 0xA1, 0xB2, 0xC3, 0x00, 0x10, 0x00, 0x00}},
      {0xFFFFFFFF, {0}, 0, {0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const RequestCase& c : requests) {
    SCOPED_TRACE(::testing::Message() << "request " << std::hex << c.controlCode);
    EXPECT_EQ(wire::EncodeRequest(c.controlCode, c.input, c.outputCapacity), c.frame);
    const auto head = wire::DecodeRequestHead(c.frame);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->controlCode, c.controlCode);
    EXPECT_EQ(head->inputLength, c.input.size());
    // Followed by more bytes (the next request), the frame is still read alone.
    Bytes stream = c.frame;
    stream.push_back(0xEE);
    const auto decoded = wire::DecodeRequest(stream);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->size, c.frame.size());
    EXPECT_EQ(decoded->request.controlCode, c.controlCode);
    EXPECT_EQ(decoded->request.input, c.input);
    EXPECT_EQ(decoded->request.outputCapacity, c.outputCapacity);
    for (std::size_t cut = 0; cut < c.frame.size(); ++cut) {
      EXPECT_FALSE(wire::DecodeRequest(std::span(c.frame).first(cut))) << cut << " bytes";
      EXPECT_EQ(wire::DecodeRequestHead(std::span(c.frame).first(cut)).has_value(), cut >= 8) << cut << " bytes";
    }
  }

  struct AnswerCase {
    DWORD status;
    Bytes output;
    Bytes frame;
  };
  const AnswerCase answers[] = {
      {ERROR_SUCCESS, {}, {0, 0, 0, 0, 0, 0, 0, 0}},
      {ERROR_INVALID_PARAMETER, {}, {87, 0, 0, 0, 0, 0, 0, 0}},
      {0x01020304, {0x10, 0x20}, {0x04, 0x03, 0x02, 0x01, 2, 0, 0, 0, 0x10, 0x20}},
  };
  for (const AnswerCase& c : answers) {
    SCOPED_TRACE(::testing::Message() << "answer " << std::hex << c.status);
    EXPECT_EQ(wire::EncodeAnswer({c.status, c.output}), c.frame);
    const auto head = wire::DecodeAnswerHead(c.frame);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, c.status);
    EXPECT_EQ(head->outputLength, c.output.size());
    EXPECT_FALSE(wire::DecodeAnswerHead(std::span(c.frame).first(wire::kAnswerHeadSize - 1)));
  }
}

class DeviceChannel : public ::testing::Test {
 protected:
  fs::path SocketOf(const char* name) { return machine.Root() / "devices" / (std::string(name) + ".sock"); }
  ovx::testing::TestMachine machine;
};

TEST_F(DeviceChannel, AbsentDeviceIsFileNotFound) {
  SetLastError(0);
  EXPECT_EQ(Open(u"\\\\.\\OVXD"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  // A file left where a driver that died had its socket: nobody listens there.
  std::ofstream(SocketOf("GONE"));
  for (const char16_t* name : {u"\\\\.\\OVXD", u"\\\\.\\GONE"}) {
    SetLastError(0);
    EXPECT_EQ(Open(name), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  }
}

TEST_F(DeviceChannel, NamesThatAreNoDevices) {
  DeviceServer server(SocketOf("OVXD"), Echo);
  struct Case {
    const char16_t* name;
    DWORD error;
  };
  const Case cases[] = {
      {u"C:\\Windows\\notepad.exe", ERROR_INVALID_NAME},
      {u"OVXD", ERROR_INVALID_NAME},
      {u"\\\\.\\", ERROR_INVALID_NAME},
      {u"\\\\.\\..\\devices\\OVXD", ERROR_FILE_NOT_FOUND},  // never leaves the devices folder
      {u"\\\\.\\OVXD.sock", ERROR_FILE_NOT_FOUND},
      {u"\\\\.\\OVX", ERROR_FILE_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SetLastError(0);
    EXPECT_EQ(Open(c.name), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), c.error);
  }
  SetLastError(0);
  EXPECT_EQ(CreateFileW(nullptr, 0, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(DeviceChannel, RequestAndAnswerTravelWhole) {
  DeviceServer server(SocketOf("OVXD"), Echo);
  UniqueFile device(Open(u"\\\\.\\ovxd"));  // device names ignore case
  ASSERT_TRUE(device);

  std::vector<std::uint8_t> input(100000);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<std::uint8_t>(i * 7);
  std::vector<std::uint8_t> output(input.size());
  DWORD returned = 12345;
  ASSERT_TRUE(DeviceIoControl(device.get(), 1, input.data(), static_cast<DWORD>(input.size()), output.data(),
                              static_cast<DWORD>(output.size()), &returned, nullptr));
  EXPECT_EQ(returned, input.size());
  EXPECT_TRUE(std::equal(output.begin(), output.end(), input.rbegin()));

  // No buffers at all, and a refusal carried back as the last error.
  ASSERT_TRUE(DeviceIoControl(device.get(), 2, nullptr, 0, nullptr, 0, &returned, nullptr));
  EXPECT_EQ(returned, 0u);
  SetLastError(0);
  EXPECT_FALSE(DeviceIoControl(device.get(), 7, nullptr, 0, nullptr, 0, &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // The handle still works after a refusal.
  EXPECT_TRUE(DeviceIoControl(device.get(), 2, nullptr, 0, nullptr, 0, &returned, nullptr));
}

// A peer may send its requests back to back before reading any answer: each is answered in
// order, and answers larger than the socket holds wait until the peer reads them.
TEST_F(DeviceChannel, RequestsSentBackToBackAreAnsweredInOrder) {
  DeviceServer server(SocketOf("OVXD"), Echo);
  RawPeer peer(SocketOf("OVXD"));
  ASSERT_TRUE(peer.connected);
  constexpr std::uint32_t kSize = 300000;
  constexpr int kRequests = 3;
  auto input = [](int request) {
    std::vector<std::uint8_t> bytes(kSize);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + request);
    return bytes;
  };
  std::vector<std::uint8_t> stream;
  for (int r = 0; r < kRequests; ++r) {
    const std::uint32_t frame[2] = {1, kSize};
    stream.insert(stream.end(), reinterpret_cast<const std::uint8_t*>(frame),
                  reinterpret_cast<const std::uint8_t*>(frame) + sizeof frame);
    const std::vector<std::uint8_t> bytes = input(r);
    stream.insert(stream.end(), bytes.begin(), bytes.end());
    stream.insert(stream.end(), reinterpret_cast<const std::uint8_t*>(&kSize),
                  reinterpret_cast<const std::uint8_t*>(&kSize) + sizeof kSize);
  }
  // The server stops reading while an answer waits for room, so the requests go from a thread.
  std::thread sender([&] {
    for (std::size_t sent = 0; sent < stream.size();) {
      const ssize_t count = ::send(peer.fd, stream.data() + sent, stream.size() - sent, MSG_NOSIGNAL);
      if (count <= 0) return;
      sent += static_cast<std::size_t>(count);
    }
  });
  auto receive = [&](std::uint8_t* at, std::size_t size) {
    for (std::size_t got = 0; got < size;) {
      pollfd watched{peer.fd, POLLIN, 0};
      if (::poll(&watched, 1, 10000) <= 0) return false;
      const ssize_t count = ::recv(peer.fd, at + got, size - got, 0);
      if (count <= 0) return false;
      got += static_cast<std::size_t>(count);
    }
    return true;
  };
  for (int r = 0; r < kRequests; ++r) {
    std::uint32_t header[2] = {};
    ASSERT_TRUE(receive(reinterpret_cast<std::uint8_t*>(header), sizeof header)) << r;
    EXPECT_EQ(header[0], ERROR_SUCCESS) << r;
    ASSERT_EQ(header[1], kSize) << r;
    std::vector<std::uint8_t> answer(kSize);
    ASSERT_TRUE(receive(answer.data(), answer.size())) << r;
    const std::vector<std::uint8_t> expected = input(r);
    EXPECT_TRUE(std::equal(answer.begin(), answer.end(), expected.rbegin())) << r;
  }
  sender.join();
}

TEST_F(DeviceChannel, TheServerNeverAnswersMoreThanTheCapacity) {
  DeviceServer server(SocketOf("OVXD"), Echo);
  UniqueFile device(Open(u"\\\\.\\OVXD"));
  ASSERT_TRUE(device);
  std::uint8_t output[4] = {};
  DWORD returned = 0;
  SetLastError(0);
  EXPECT_FALSE(DeviceIoControl(device.get(), 8, nullptr, 0, output, sizeof output, &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(returned, 0u);
}

TEST_F(DeviceChannel, BadArgumentsAreRefusedBeforeAnythingIsSent) {
  std::atomic<int> calls = 0;
  DeviceServer server(SocketOf("OVXD"), [&](const DeviceRequest& request) {
    ++calls;
    return Echo(request);
  });
  UniqueFile device(Open(u"\\\\.\\OVXD"));
  ASSERT_TRUE(device);
  std::vector<std::uint8_t> big(posix::kMaxDeviceTransfer + 1);
  std::uint8_t small[4] = {};
  DWORD returned = 0;
  int overlapped = 0;
  struct Case {
    const char* name;
    void* in;
    DWORD inSize;
    void* out;
    DWORD outSize;
    DWORD* returned;
    void* overlapped;
  };
  const Case cases[] = {
      {"input over 1 MiB", big.data(), static_cast<DWORD>(big.size()), nullptr, 0, &returned, nullptr},
      {"output over 1 MiB", nullptr, 0, big.data(), static_cast<DWORD>(big.size()), &returned, nullptr},
      {"null input with a size", nullptr, 4, nullptr, 0, &returned, nullptr},
      {"null output with a size", nullptr, 0, nullptr, 4, &returned, nullptr},
      {"no count", small, 4, nullptr, 0, nullptr, nullptr},
      {"overlapped", small, 4, nullptr, 0, &returned, &overlapped},
  };
  for (const Case& c : cases) {
    SetLastError(0);
    EXPECT_FALSE(DeviceIoControl(device.get(), 1, c.in, c.inSize, c.out, c.outSize, c.returned, c.overlapped))
        << c.name;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << c.name;
  }
  EXPECT_EQ(calls, 0);
  // A request of exactly 1 MiB still goes.
  big.resize(posix::kMaxDeviceTransfer);
  EXPECT_TRUE(
      DeviceIoControl(device.get(), 1, big.data(), static_cast<DWORD>(big.size()), nullptr, 0, &returned, nullptr));
  EXPECT_EQ(calls, 1);
}

TEST_F(DeviceChannel, HandlesAreKernelObjects) {
  DeviceServer server(SocketOf("OVXD"), Echo);
  HANDLE device = Open(u"\\\\.\\OVXD");
  ASSERT_NE(device, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(CloseHandle(device));
  DWORD returned = 0;
  SetLastError(0);
  EXPECT_FALSE(DeviceIoControl(device, 1, nullptr, 0, nullptr, 0, &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(CloseHandle(device));
  EXPECT_FALSE(DeviceIoControl(nullptr, 1, nullptr, 0, nullptr, 0, &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(DeviceChannel, AStoppedServerBreaksOpenHandlesAndRemovesTheDevice) {
  auto server = std::make_unique<DeviceServer>(SocketOf("OVXD"), Echo);
  UniqueFile device(Open(u"\\\\.\\OVXD"));
  ASSERT_TRUE(device);
  server->Stop();
  EXPECT_FALSE(fs::exists(SocketOf("OVXD")));
  DWORD returned = 0;
  SetLastError(0);
  EXPECT_FALSE(DeviceIoControl(device.get(), 1, nullptr, 0, nullptr, 0, &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
  EXPECT_EQ(Open(u"\\\\.\\OVXD"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(DeviceChannel, TheSocketIsTheOwnersOnlyAndServedOnce) {
  std::ofstream(SocketOf("OVXD"));  // left behind by a driver that died
  DeviceServer server(SocketOf("OVXD"), Echo);
  fs::file_status status = fs::status(SocketOf("OVXD"));
  EXPECT_EQ(status.type(), fs::file_type::socket);
  EXPECT_EQ(status.permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_THROW(DeviceServer(SocketOf("OVXD"), Echo), std::runtime_error);
  // The second server's failure leaves the first one serving.
  UniqueFile device(Open(u"\\\\.\\OVXD"));
  EXPECT_TRUE(device);
  // No private folders are left behind.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(machine.Root() / "devices")) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(DeviceChannel, ManyHandlesAtOnce) {
  DeviceServer server(SocketOf("OVXD"), Echo);
  std::vector<std::thread> threads;
  std::atomic<int> good = 0;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      UniqueFile device(Open(u"\\\\.\\OVXD"));
      for (int i = 0; i < 50 && device; ++i) {
        std::uint8_t in[2] = {static_cast<std::uint8_t>(t), static_cast<std::uint8_t>(i)};
        std::uint8_t out[2] = {};
        DWORD returned = 0;
        if (DeviceIoControl(device.get(), 1, in, 2, out, 2, &returned, nullptr) && returned == 2 && out[0] == in[1] &&
            out[1] == in[0]) {
          ++good;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(good, 8 * 50);
}

// Handles that nobody uses never lock the device's users out: beyond the cap the one that has
// waited longest is closed, an idle one times out, and a request that stalls half-way is cut
// off while everyone else is served.
TEST_F(DeviceChannel, IdleHandlesBeyondTheCapCloseTheLongestWaiting) {
  DeviceServer server(SocketOf("OVXD"), Echo, DeviceServerLimits{.maxConnections = 8});
  std::vector<UniqueFile> idle;
  for (int i = 0; i < 100; ++i) {
    idle.emplace_back(Open(u"\\\\.\\OVXD"));
    ASSERT_TRUE(idle.back());
  }
  UniqueFile device(Open(u"\\\\.\\OVXD"));
  ASSERT_TRUE(device);
  std::uint8_t in[2] = {1, 2};
  std::uint8_t out[2] = {};
  DWORD returned = 0;
  ASSERT_TRUE(DeviceIoControl(device.get(), 1, in, 2, out, 2, &returned, nullptr));
  EXPECT_EQ(out[0], 2);
  // The first idle handles were closed to make room.
  SetLastError(0);
  EXPECT_FALSE(DeviceIoControl(idle.front().get(), 1, in, 2, out, 2, &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
}

TEST_F(DeviceChannel, AHandleThatSendsNothingIsClosedAfterTheIdleTimeout) {
  DeviceServer server(SocketOf("OVXD"), Echo, DeviceServerLimits{.idleTimeout = 300ms});
  UniqueFile quiet(Open(u"\\\\.\\OVXD"));
  UniqueFile busy(Open(u"\\\\.\\OVXD"));
  ASSERT_TRUE(quiet);
  ASSERT_TRUE(busy);
  DWORD returned = 0;
  // Requests keep a handle open however long it lives.
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(DeviceIoControl(busy.get(), 1, nullptr, 0, nullptr, 0, &returned, nullptr)) << i;
    std::this_thread::sleep_for(100ms);
  }
  SetLastError(0);
  EXPECT_FALSE(DeviceIoControl(quiet.get(), 1, nullptr, 0, nullptr, 0, &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
}

TEST_F(DeviceChannel, ARequestThatStallsHalfWayIsCutOffWhileOthersAreServed) {
  std::atomic<int> calls = 0;
  DeviceServer server(SocketOf("OVXD"), [&](const DeviceRequest& request) {
    ++calls;
    return Echo(request);
  }, DeviceServerLimits{.requestDeadline = 300ms});
  struct Case {
    const char* name;
    std::vector<std::uint8_t> sent;
  };
  const Case cases[] = {
      {"half a header", {1, 0, 0}},
      {"a header and part of its input", {1, 0, 0, 0, 100, 0, 0, 0, 'a', 'b'}},
      {"all but the capacity", {1, 0, 0, 0, 1, 0, 0, 0, 'a', 0}},
  };
  for (const Case& c : cases) {
    RawPeer peer(SocketOf("OVXD"));
    ASSERT_TRUE(peer.connected) << c.name;
    ASSERT_EQ(::send(peer.fd, c.sent.data(), c.sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.sent.size()));
    UniqueFile device(Open(u"\\\\.\\OVXD"));
    DWORD returned = 0;
    EXPECT_TRUE(DeviceIoControl(device.get(), 2, nullptr, 0, nullptr, 0, &returned, nullptr)) << c.name;
    EXPECT_TRUE(peer.HungUpWithin(10s)) << c.name;
  }
  EXPECT_EQ(calls, 3);  // only the whole requests
}

// When the server ends a connection it closes it then, not when someone else connects next: a
// peer that waits for the close sees it with no other connection made.
TEST_F(DeviceChannel, AConnectionTheServerEndsIsClosedAtOnce) {
  DeviceServer server(SocketOf("OVXD"), Echo);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> sent;
    bool halfClose;      // the peer ends its input after sending
    std::size_t answer;  // answer bytes before the close
  };
  const Case cases[] = {
      {"end of input after a whole request", {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true, 8},
      {"end of input half-way through a header", {2, 0, 0}, true, 0},
      {"an oversized input length", {2, 0, 0, 0, 1, 0, 0x10, 0}, false, 8},
      {"an oversized output capacity", {2, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0x10, 0}, false, 8},
  };
  for (const Case& c : cases) {
    RawPeer peer(SocketOf("OVXD"));
    ASSERT_TRUE(peer.connected) << c.name;
    ASSERT_EQ(::send(peer.fd, c.sent.data(), c.sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.sent.size()));
    if (c.halfClose) ::shutdown(peer.fd, SHUT_WR);
    std::vector<std::uint8_t> answer(c.answer);
    for (std::size_t got = 0; got < answer.size();) {
      pollfd watched{peer.fd, POLLIN, 0};
      ASSERT_GT(::poll(&watched, 1, 10000), 0) << c.name;
      const ssize_t count = ::recv(peer.fd, answer.data() + got, answer.size() - got, 0);
      ASSERT_GT(count, 0) << c.name;
      got += static_cast<std::size_t>(count);
    }
    EXPECT_TRUE(peer.HungUpWithin(10s)) << c.name;
  }
}

// Memory buffered for all connections together has a cap: peers that announce large requests
// and send them slowly are refused, largest first, so that a small request still goes; a request
// that cannot fit at all is refused without reaching the handler.
TEST_F(DeviceChannel, BufferedBytesAcrossConnectionsHaveACap) {
  constexpr std::size_t kCap = 512 * 1024;
  std::atomic<int> calls = 0;
  DeviceServer server(SocketOf("OVXD"), [&](const DeviceRequest& request) {
    ++calls;
    return Echo(request);
  }, DeviceServerLimits{.requestDeadline = 60s, .maxBufferedBytes = kCap});

  // Each announces 1 MiB and sends 150 KiB of it: together more than the cap.
  std::vector<std::unique_ptr<RawPeer>> slow;
  for (int i = 0; i < 4; ++i) {
    slow.push_back(std::make_unique<RawPeer>(SocketOf("OVXD")));
    ASSERT_TRUE(slow.back()->connected);
    std::vector<std::uint8_t> part(8 + 150 * 1024, 0x5A);
    const std::uint32_t announced = posix::kMaxDeviceTransfer;
    std::memset(part.data(), 0, 8);
    std::memcpy(part.data() + 4, &announced, 4);
    ::fcntl(slow.back()->fd, F_SETFL, O_NONBLOCK);
    [[maybe_unused]] const auto sent = ::send(slow.back()->fd, part.data(), part.size(), MSG_NOSIGNAL);
  }
  // A small request goes through whatever the slow peers hold.
  UniqueFile device(Open(u"\\\\.\\OVXD"));
  ASSERT_TRUE(device);
  std::vector<std::uint8_t> input(4096, 1);
  DWORD returned = 0;
  EXPECT_TRUE(DeviceIoControl(device.get(), 1, input.data(), static_cast<DWORD>(input.size()), nullptr, 0, &returned,
                              nullptr));
  // The slow peers beyond what fits were told ERROR_NOT_ENOUGH_MEMORY and hung up on.
  auto refused = [&] {
    int count = 0;
    for (const auto& peer : slow) {
      std::uint8_t answer[8] = {};
      if (::recv(peer->fd, answer, sizeof answer, MSG_PEEK | MSG_DONTWAIT) == 8 && answer[0] == ERROR_NOT_ENOUGH_MEMORY) {
        ++count;
      }
    }
    return count;
  };
  EXPECT_TRUE(posix::WaitUntil([&] { return refused() >= 2; }, 10s)) << refused();

  // An output capacity that cannot fit is refused before the handler runs, and the handle
  // still works.
  const int before = calls;
  std::vector<std::uint8_t> output(kCap);
  SetLastError(0);
  EXPECT_FALSE(DeviceIoControl(device.get(), 1, input.data(), 16, output.data(), static_cast<DWORD>(output.size()),
                               &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(calls, before);
  EXPECT_TRUE(DeviceIoControl(device.get(), 1, input.data(), 16, output.data(), 16, &returned, nullptr));
  EXPECT_EQ(returned, 16u);
}

TEST_F(DeviceChannel, DeviceAnswersTellsAServingDeviceFromOneThatHangs) {
  EXPECT_FALSE(posix::DeviceAnswers(SocketOf("OVXD"), 500ms));  // nothing there
  {
    std::atomic<int> calls = 0;
    DeviceServer server(SocketOf("OVXD"), [&](const DeviceRequest& request) {
      ++calls;
      return Echo(request);
    });
    EXPECT_TRUE(posix::DeviceAnswers(SocketOf("OVXD"), 5s));
    EXPECT_EQ(calls, 0);  // the probe reaches no handler
  }
  // A socket that accepts connections (the kernel queues them) but is never served.
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, SocketOf("HUNG").c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  EXPECT_FALSE(posix::DeviceAnswers(SocketOf("HUNG"), 300ms));
  ::close(listener);
}

TEST_F(DeviceChannel, AMachineFolderDeeperThanASocketAddress) {
  fs::path deep = machine.Root() / "devices" / std::string(120, 'd');
  fs::create_directories(deep);
  DeviceServer server(deep / "X.sock", Echo);
  EXPECT_TRUE(fs::exists(deep / "X.sock"));
  server.Stop();
  EXPECT_FALSE(fs::exists(deep / "X.sock"));
}

TEST_F(DeviceChannel, FaultsMakeTheCallsFail) {
  DeviceServer server(SocketOf("OVXD"), Echo);
  {
    faults::ScopedFault fault({"CreateFileW", ERROR_ACCESS_DENIED, u"\\\\.\\OVXD"});
    SetLastError(0);
    EXPECT_EQ(Open(u"\\\\.\\OVXD"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  }
  UniqueFile device(Open(u"\\\\.\\OVXD"));
  ASSERT_TRUE(device);
  faults::ScopedFault fault({"DeviceIoControl", ERROR_GEN_FAILURE});
  DWORD returned = 0;
  EXPECT_FALSE(DeviceIoControl(device.get(), 1, nullptr, 0, nullptr, 0, &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
  EXPECT_TRUE(DeviceIoControl(device.get(), 1, nullptr, 0, nullptr, 0, &returned, nullptr));  // spent
}

}  // namespace
