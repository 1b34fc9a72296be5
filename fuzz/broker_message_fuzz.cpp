// Arbitrary multipart messages from a peer to the broker's door (the ZeroMQ endpoint that the
// broker library opens in the machine folder), parts separated by the byte 0x1E in the input.
// Every message gets an answer, "ok", "error" or (a publish nobody subscribed to) "untaken" first,
// and the broker keeps serving.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "broker_client.h"
#include "broker_wire.h"
#include "framework/event_queue.h"
#include "fuzz_machine.h"

extern "C" EventQueue* GetEventQueueInstance();

namespace {

constexpr char kPartSeparator = '\x1e';
constexpr auto kAnswerTime = std::chrono::milliseconds(5000);

struct Fixture {
  ovx::fuzzing::FuzzMachine machine;
  EventQueue* queue = nullptr;
  std::unique_ptr<relaybus::BrokerClient> client;
  std::size_t runs = 0;

  Fixture() {
    queue = GetEventQueueInstance();
    if (queue == nullptr || !queue->Open(u"")) {
      std::fprintf(stderr, "the broker's endpoint did not open\n");
      __builtin_trap();
    }
    client = std::make_unique<relaybus::BrokerClient>(machine.Root());
  }
};

Fixture& Shared() {
  static Fixture* fixture = new Fixture;  // the broker's threads outlive static destruction
  return *fixture;
}

std::vector<std::string> Parts(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> parts(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (static_cast<char>(data[i]) == kPartSeparator) {
      parts.emplace_back();
    } else {
      parts.back().push_back(static_cast<char>(data[i]));
    }
  }
  return parts;
}

void Expect(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "broker: %s\n", what);
  __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fixture& fixture = Shared();
  const auto reply = fixture.client->Request(Parts(data, size), kAnswerTime);
  Expect(reply.has_value(), "no answer to a message");
  Expect(!reply->empty() && ((*reply)[0] == relaybus::wire::kOk || (*reply)[0] == relaybus::wire::kError ||
                             (*reply)[0] == relaybus::wire::kUntaken),
         "an answer that is neither ok, error nor untaken");
  // The broker's log grows with every message; keep the machine small over a long run.
  if (++fixture.runs % 4096 == 0) {
    std::error_code ec;
    std::filesystem::resize_file(fixture.machine.Root() / "logs" / "relaybus.log", 0, ec);
  }
  return 0;
}
