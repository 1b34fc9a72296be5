// A door for multipart messages between the processes of one Windows machine: a named pipe
// (\\.\pipe\<name>) owned by the server's account, whose security descriptor grants its owner
// alone (D:P(A;;GA;;;OW)). The server knows each connected client by an identity of its own;
// messages are framed on the pipe as a part count and each part's length and bytes; the count
// (32 bits) and the lengths (64 bits) are little-endian, as the device channel's framing is.
//
// Neither side trusts the other with more than it must: the server serves a bounded number of
// clients and holds a bounded backlog of their messages; a client lets the server only identify
// it (not act as it), serves only a server that runs as a trusted account in a pipe that account
// owns, and takes messages only up to its bound, allocating as the bytes arrive.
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
// LocalSystem, the account a service runs as.
inline constexpr const char16_t* kLocalSystemAccount = u"S-1-5-18";

// Clients served at once by default, and what one more is told before it is let go.
struct PipeDoorCrowding {
  std::size_t maxClients = 32;
  // The message sent to a client beyond maxClients before its pipe is closed; none when empty.
  std::vector<std::string> refusal;
};

class PipeDoorServer {
 public:
  enum class Sent { kSent, kFull, kGone };
  using Received = std::function<void(const std::string& identity, PipeParts parts)>;

  // `maxMessageBytes`: a client whose message is larger is cut off. `maxWaiting`: messages a
  // client may leave unread before Send answers kFull. A client's messages not yet taken by
  // Poll are bounded too (a few, and about `maxMessageBytes` in all): beyond, its pipe is not
  // read until Poll takes them, and the client's writes wait.
  PipeDoorServer(std::size_t maxMessageBytes, std::size_t maxWaiting, PipeDoorCrowding crowding = {});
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

// Who served a client: read from the pipe when it connected.
struct PipeDoorServerAccount {
  unsigned long processId = 0;
  std::u16string user;   // the server process's account, as a SID string
  std::u16string owner;  // the pipe's owner, as a SID string
};

class PipeDoorClient {
 public:
  // `maxMessageBytes`: a message from the server that is larger (or announces so) ends the
  // connection. `trustedAccounts` (SID strings): the accounts a server may run as and its pipe
  // be owned by; empty trusts this process's own account and LocalSystem.
  explicit PipeDoorClient(std::size_t maxMessageBytes = 16 * 1024 * 1024, std::vector<std::u16string> trustedAccounts = {});
  ~PipeDoorClient();
  PipeDoorClient(const PipeDoorClient&) = delete;
  PipeDoorClient& operator=(const PipeDoorClient&) = delete;

  // Connects, waiting up to `timeout` for a free instance. False when there is no such door, or
  // (with the reason) when its server or its owner is not a trusted account.
  bool Connect(const std::u16string& name, std::chrono::milliseconds timeout, std::string* reason = nullptr);
  // The server's account as checked on connecting.
  const PipeDoorServerAccount& Server() const;
  // False when the connection ended (the server left, or sent what the client does not take).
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

// The owner of the door `name` as a SID string, read through a client's handle.
std::optional<std::u16string> PipeDoorOwner(const std::u16string& name);

// This process's account as a SID string.
std::u16string PipeDoorOwnAccount();

// Whether a server holds the door `name` now.
bool PipeDoorExists(const std::u16string& name);

// The full pipe path of a door name: \\.\pipe\<name>.
std::u16string PipeDoorPath(const std::u16string& name);

}  // namespace platform::agent
