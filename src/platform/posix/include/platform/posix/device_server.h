// The serving end of an emulated device: a Unix socket in the machine's devices folder that
// CreateFileW("\\.\NAME") connects to, with one thread answering the DeviceIoControl requests
// of every open handle through a handler. Programs that play a driver use it. The bytes on the
// socket are those of platform/posix/device_wire.h.
#pragma once
#ifndef OVX_PLATFORM_EMULATION
#error "The emulated machine's internals: only the stand-ins, tools and tests reach them (ovxplatform_posix)"
#endif
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "platform/posix/device_wire.h"
#include "platform/types.h"

namespace platform::posix {

// What keeps peers that send nothing, or too little, from holding the device.
struct DeviceServerLimits {
  // Open handles at once; 0: half of the process's descriptor limit, at most 4096. When they
  // are all taken, a new connection closes the one that has waited longest for its peer.
  std::size_t maxConnections = 0;
  // A handle that sends no request for this long is closed (its next request fails with
  // ERROR_GEN_FAILURE).
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(30);
  // From the first byte of a request until its answer is taken: a peer that sends or reads
  // slower than this is cut off. Time the handler spends does not count against peers.
  std::chrono::milliseconds requestDeadline = std::chrono::seconds(5);
  // Bytes held for all connections together: the input received so far and the room for each
  // answer. When a connection needs more, the unfinished requests holding more than it would are
  // refused first, largest first; when none does, its own request is refused. A refused request
  // is answered ERROR_NOT_ENOUGH_MEMORY: one whose input was still arriving, then the connection
  // is closed; one whose output capacity does not fit, without calling the handler.
  std::size_t maxBufferedBytes = std::size_t{64} << 20;
  // After serving a peer, how long the server keeps looking for the next request before it
  // sleeps (0: it sleeps at once). A module sends the requests of one policy back to back, a few
  // dozen microseconds apart; putting the thread to sleep and waking it for each costs more than
  // that, several times more on a virtual machine. An idle server still sleeps until a peer
  // comes.
  std::chrono::microseconds lookAhead = std::chrono::microseconds(200);
};

class DeviceServer {
 public:
  // Called from the server's one thread, one call at a time for all connections, in the order
  // the requests are complete. An exception answers ERROR_GEN_FAILURE.
  using Handler = std::function<DeviceAnswer(const DeviceRequest&)>;
  // Called from the server's thread once an answer has been handed to its peer (or the peer is
  // gone), before the next request is read: the work a handler leaves for after its answer.
  using AfterAnswer = std::function<void()>;

  // Starts serving at `socketPath` (the folder is created when missing). The socket file is
  // owner-only and appears only once it accepts connections; a stale file from a server that
  // died is replaced. Throws std::runtime_error when another server already listens there or
  // the socket cannot be made.
  DeviceServer(std::filesystem::path socketPath, Handler handler, DeviceServerLimits limits = {});
  DeviceServer(std::filesystem::path socketPath, Handler handler, AfterAnswer afterAnswer, DeviceServerLimits limits = {});
  ~DeviceServer();
  DeviceServer(const DeviceServer&) = delete;
  DeviceServer& operator=(const DeviceServer&) = delete;

  // Removes the socket file, drops every connection and waits for the server's thread. The
  // device is then absent. Idempotent; not to be called from the handler.
  void Stop();

  const std::filesystem::path& SocketPath() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Whether a server at `socketPath` answers within `timeout`: it is sent a frame that every
// server refuses by itself (an input length over the limit), so no handler sees it and nothing
// is recorded. False when nothing accepts there, the peer is not trusted, or no answer comes.
bool DeviceAnswers(const std::filesystem::path& socketPath, std::chrono::milliseconds timeout);

// Where the current machine (OVX_MACHINE) keeps the socket of device NAME (\\.\NAME).
// Throws std::runtime_error when no machine is set up.
std::filesystem::path CurrentDeviceSocket(WStringView deviceName);

}  // namespace platform::posix
