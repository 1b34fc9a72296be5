// A door for multipart messages between the processes of one Windows machine: a named pipe
// (\\.\pipe\<name>) whose security descriptor grants its owner alone (D:P(A;;GA;;;OW)). The
// server knows each connected client by an identity of its own; messages are framed on the
// pipe as a part count and each part's length and bytes.
//
// Only the Windows build has it (the emulated machine's door is a ZeroMQ socket in the machine
// folder).
#pragma once
#ifndef OVX_AGENT_MACHINE
#error "The agent's machine: only the stand-ins, tools and tests reach it (ovxplatform_agent)"
#endif
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::agent {

using PipePart = std::shared_ptr<const std::string>;
using PipeParts = std::vector<PipePart>;

// The access list the door's pipes get.
inline constexpr const char16_t* kPipeDoorAccess = u"D:P(A;;GA;;;OW)";

class PipeDoorServer {
 public:
  enum class Sent { kSent, kFull, kGone };
  using Received = std::function<void(const std::string& identity, PipeParts parts)>;

  // `maxMessageBytes`: a client whose message is larger is cut off. `maxWaiting`: messages a
  // client may leave unread before Send answers kFull.
  PipeDoorServer(std::size_t maxMessageBytes, std::size_t maxWaiting);
  ~PipeDoorServer();
  PipeDoorServer(const PipeDoorServer&) = delete;
  PipeDoorServer& operator=(const PipeDoorServer&) = delete;

  // Creates the pipe's first instance and starts accepting. On Windows no other server may hold
  // the name then (FILE_FLAG_FIRST_PIPE_INSTANCE); Wine 8 does not refuse a second one.
  bool Open(const std::u16string& name, std::string* reason);
  // Waits up to `timeout` for messages or a Wake; hands at most `batch` to `received`. True
  // when a client left since the last call.
  bool Poll(std::chrono::milliseconds timeout, int batch, const Received& received);
  Sent Send(const std::string& identity, const PipeParts& parts);
  void Wake();
  void Close();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

class PipeDoorClient {
 public:
  PipeDoorClient();
  ~PipeDoorClient();
  PipeDoorClient(const PipeDoorClient&) = delete;
  PipeDoorClient& operator=(const PipeDoorClient&) = delete;

  // Connects, waiting up to `timeout` for a free instance. False when there is no such door.
  bool Connect(const std::u16string& name, std::chrono::milliseconds timeout);
  bool Send(const std::vector<std::string>& parts);
  // The next message from the server, or nothing after the time-out or once it is gone.
  std::optional<std::vector<std::string>> Receive(std::chrono::milliseconds timeout);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The access list of the door `name` as SDDL, read through a client's handle; nothing when
// the door cannot be opened or its descriptor read.
std::optional<std::u16string> PipeDoorAccess(const std::u16string& name);

// Whether a server holds the door `name` now.
bool PipeDoorExists(const std::u16string& name);

// The full pipe path of a door name: \\.\pipe\<name>.
std::u16string PipeDoorPath(const std::u16string& name);

}  // namespace platform::agent
