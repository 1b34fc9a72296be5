// The Windows door for multipart messages: framing, departures, limits and the access list set
// on the pipe (Wine does not enforce a pipe's access list, so the list itself is checked).
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/agent/pipe_door.h"
#include "platform/agent/stop_request.h"

namespace {

using platform::agent::PipeDoorClient;
using platform::agent::PipeDoorServer;
using platform::agent::PipeParts;
using namespace std::chrono_literals;

std::u16string UniqueName(const char* test) {
  std::u16string name = u"ovx-test-";
  for (const char c : std::string(test) + "-" + std::to_string(platform::agent::OwnProcessId())) {
    name += static_cast<char16_t>(c);
  }
  return name;
}

PipeParts Parts(const std::vector<std::string>& texts) {
  PipeParts parts;
  for (const auto& text : texts) parts.push_back(std::make_shared<const std::string>(text));
  return parts;
}

struct Message {
  std::string identity;
  std::vector<std::string> parts;
};

// Polls until a message arrives or a departure is seen; a departure gives an empty identity.
Message NextMessage(PipeDoorServer& server, bool* departed = nullptr) {
  Message message;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (message.identity.empty() && std::chrono::steady_clock::now() < deadline) {
    const bool left = server.Poll(100ms, 1, [&](const std::string& identity, PipeParts parts) {
      message.identity = identity;
      for (const auto& part : parts) message.parts.push_back(*part);
    });
    if (left && departed != nullptr) {
      *departed = true;
      break;
    }
  }
  return message;
}

class PipeDoor : public ::testing::Test {
 protected:
  std::u16string name_ = UniqueName(::testing::UnitTest::GetInstance()->current_test_info()->name());
};

TEST_F(PipeDoor, TheAccessListGrantsTheOwnerAlone) {
  PipeDoorServer server(1024, 16);
  std::string reason;
  ASSERT_TRUE(server.Open(name_, &reason)) << reason;
  const auto access = platform::agent::PipeDoorAccess(name_);
  ASSERT_TRUE(access.has_value());
  EXPECT_EQ(*access, platform::agent::kPipeDoorAccess);
}

TEST_F(PipeDoor, MessagesArriveWholeBothWays) {
  PipeDoorServer server(4 * 1024 * 1024, 16);
  std::string reason;
  ASSERT_TRUE(server.Open(name_, &reason)) << reason;
  PipeDoorClient client;
  ASSERT_TRUE(client.Connect(name_, 2s));
  const std::vector<std::vector<std::string>> cases = {
      {"hello"}, {}, {"", ""}, {"publish", std::string(3 * 1024 * 1024, 'x')}, {"a", std::string("\0\1\2", 3)}};
  for (const auto& parts : cases) {
    SCOPED_TRACE(parts.size());
    ASSERT_TRUE(client.Send(parts));
    const Message message = NextMessage(server);
    ASSERT_FALSE(message.identity.empty());
    EXPECT_EQ(message.parts, parts);
    ASSERT_EQ(server.Send(message.identity, Parts(parts)), PipeDoorServer::Sent::kSent);
    const auto answer = client.Receive(10s);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, parts);
  }
}

TEST_F(PipeDoor, ClientsAreToldApartAndADepartureIsSeen) {
  PipeDoorServer server(1024, 16);
  std::string reason;
  ASSERT_TRUE(server.Open(name_, &reason)) << reason;
  auto first = std::make_unique<PipeDoorClient>();
  PipeDoorClient second;
  ASSERT_TRUE(first->Connect(name_, 2s));
  ASSERT_TRUE(second.Connect(name_, 2s));
  ASSERT_TRUE(first->Send({"one"}));
  const Message fromFirst = NextMessage(server);
  ASSERT_TRUE(second.Send({"two"}));
  const Message fromSecond = NextMessage(server);
  ASSERT_FALSE(fromFirst.identity.empty());
  EXPECT_NE(fromFirst.identity, fromSecond.identity);

  first.reset();
  bool departed = false;
  NextMessage(server, &departed);
  EXPECT_TRUE(departed);
  server.Poll(10ms, 1, [](const std::string&, PipeParts) {});
  EXPECT_EQ(server.Send(fromFirst.identity, Parts({"late"})), PipeDoorServer::Sent::kGone);
  EXPECT_EQ(server.Send(fromSecond.identity, Parts({"still here"})), PipeDoorServer::Sent::kSent);
  EXPECT_EQ(server.Send("no such peer", Parts({"x"})), PipeDoorServer::Sent::kGone);
}

TEST_F(PipeDoor, AnOversizedMessageCutsItsSenderOff) {
  PipeDoorServer server(16, 16);
  std::string reason;
  ASSERT_TRUE(server.Open(name_, &reason)) << reason;
  PipeDoorClient client;
  ASSERT_TRUE(client.Connect(name_, 2s));
  client.Send({std::string(17, 'x')});
  bool departed = false;
  const Message message = NextMessage(server, &departed);
  EXPECT_TRUE(departed);
  EXPECT_TRUE(message.identity.empty());
  EXPECT_FALSE(client.Receive(2s).has_value());
}

TEST_F(PipeDoor, AClientThatDoesNotReadFillsItsQueue) {
  PipeDoorServer server(1024, 2);
  std::string reason;
  ASSERT_TRUE(server.Open(name_, &reason)) << reason;
  PipeDoorClient client;
  ASSERT_TRUE(client.Connect(name_, 2s));
  ASSERT_TRUE(client.Send({"subscribe"}));
  const Message message = NextMessage(server);
  ASSERT_FALSE(message.identity.empty());
  // Sends are queued at once and written out one by one: the queue fills before the pipe drains.
  const PipeParts large = Parts({std::string(256 * 1024, 'y')});
  bool full = false;
  for (int i = 0; i < 64 && !full; ++i) full = server.Send(message.identity, large) == PipeDoorServer::Sent::kFull;
  EXPECT_TRUE(full);
}

}  // namespace
