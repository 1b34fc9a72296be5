// A client's end of the broker's named pipe. It connects when it first has something to send
// and the broker is there, as a ZeroMQ client would reach a broker that starts later.
#include <thread>

#include "broker_transport.h"
#include "broker_wire.h"
#include "platform/agent/pipe_door.h"
#include "platform/text.h"

namespace relaybus {
namespace {

constexpr std::chrono::milliseconds kConnectWait{200};

class PipeClientLink final : public ClientLink {
 public:
  void Send(const std::vector<std::string>& parts) override {
    if (!Connected()) return;
    // The broker left: the next send connects afresh. What it wrote before (a refusal, say)
    // can still be received until then.
    if (!pipe_->Send(parts)) broken_ = true;
  }

  std::optional<std::vector<std::string>> Receive(std::chrono::milliseconds timeout) override {
    if (!pipe_) {
      std::this_thread::sleep_for(timeout);
      return std::nullopt;
    }
    return pipe_->Receive(timeout);
  }

 private:
  bool Connected() {
    if (pipe_ && !broken_) return true;
    pipe_.reset();
    broken_ = false;
    // A broker's message is at most its message limit; a larger one ends the connection.
    auto pipe = std::make_unique<platform::agent::PipeDoorClient>(static_cast<std::size_t>(wire::kMaxMessageBytes));
    if (!pipe->Connect(wire::kPipeName, kConnectWait)) return false;
    pipe_ = std::move(pipe);
    return true;
  }

  std::unique_ptr<platform::agent::PipeDoorClient> pipe_;
  bool broken_ = false;
};

}  // namespace

std::unique_ptr<ClientLink> ConnectClientLink(const std::filesystem::path&) { return std::make_unique<PipeClientLink>(); }

std::string DoorAddress(const std::filesystem::path&) { return platform::ToUtf8(platform::agent::PipeDoorPath(wire::kPipeName)); }

bool DoorExists(const std::filesystem::path&) { return platform::agent::PipeDoorExists(wire::kPipeName); }

}  // namespace relaybus
