// The serving end of an emulated device: a Unix socket in the machine's devices folder that
// CreateFileW("\\.\NAME") connects to, with one thread per open handle answering its
// DeviceIoControl requests through a handler. Programs that play a driver use it.
//
// Wire format, all integers 32-bit little-endian, one answer per request:
//   request: control code, input length, input bytes, output capacity
//   answer:  status (a Win32 error code, 0 for success), output length, output bytes
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "platform/types.h"

namespace platform::posix {

// Longest input and largest output capacity of one request, on both ends.
inline constexpr DWORD kMaxDeviceTransfer = 1u << 20;

struct DeviceRequest {
  DWORD controlCode = 0;
  std::vector<std::uint8_t> input;
  DWORD outputCapacity = 0;
};

struct DeviceAnswer {
  DWORD status = ERROR_SUCCESS;
  std::vector<std::uint8_t> output;  // at most the request's outputCapacity
};

class DeviceServer {
 public:
  // Called from the connection threads, one call at a time per connection but possibly for
  // several connections at once. An exception answers ERROR_GEN_FAILURE.
  using Handler = std::function<DeviceAnswer(const DeviceRequest&)>;

  // Starts serving at `socketPath` (the folder is created when missing). The socket file is
  // owner-only and appears only once it accepts connections; a stale file from a server that
  // died is replaced. Throws std::runtime_error when another server already listens there or
  // the socket cannot be made.
  DeviceServer(std::filesystem::path socketPath, Handler handler);
  ~DeviceServer();
  DeviceServer(const DeviceServer&) = delete;
  DeviceServer& operator=(const DeviceServer&) = delete;

  // Removes the socket file, drops every connection and waits for their threads. The device is
  // then absent. Idempotent.
  void Stop();

  const std::filesystem::path& SocketPath() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Where the current machine (OVX_MACHINE) keeps the socket of device NAME (\\.\NAME).
// Throws std::runtime_error when no machine is set up.
std::filesystem::path CurrentDeviceSocket(WStringView deviceName);

}  // namespace platform::posix
