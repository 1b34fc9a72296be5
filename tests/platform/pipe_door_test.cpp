// The Windows door for multipart messages: framing, departures, limits, the owner and access
// list set on the pipe (Wine does not enforce a pipe's access list, so the list itself is
// checked), and what a client accepts from whoever serves the name.
#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/agent/pipe_door.h"
#include "platform/agent/stop_request.h"
#include "windows/raw_pipe_server.h"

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
  const std::u16string ownAccount = platform::agent::PipeDoorOwnAccount();
  ASSERT_FALSE(ownAccount.empty());
  EXPECT_EQ(platform::agent::PipeDoorOwner(name_), ownAccount);
}

// The client reads who serves the door before it trusts it: the server's process, its account
// and the pipe's owner. A server of another account than the trusted ones is refused (under Wine
// every process runs as one account, so that account is left out of the trusted ones instead).
TEST_F(PipeDoor, AClientServesOnlyAServerOfATrustedAccount) {
  PipeDoorServer server(1024, 16);
  std::string reason;
  ASSERT_TRUE(server.Open(name_, &reason)) << reason;
  const std::u16string ownAccount = platform::agent::PipeDoorOwnAccount();
  struct Case {
    const char* what;
    std::vector<std::u16string> trusted;
    bool connects;
  };
  const Case cases[] = {
      {"this process's account and LocalSystem, by default", {}, true},
      {"this process's account", {ownAccount}, true},
      {"LocalSystem alone", {platform::agent::kLocalSystemAccount}, ownAccount == platform::agent::kLocalSystemAccount},
      {"another account", {u"S-1-5-21-1-2-3-1001"}, false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    PipeDoorClient client(1024, test.trusted);
    std::string why;
    ASSERT_EQ(client.Connect(name_, 2s, &why), test.connects) << why;
    if (test.connects) {
      EXPECT_EQ(client.Server().processId, platform::agent::OwnProcessId());
      EXPECT_EQ(client.Server().user, ownAccount);
      EXPECT_EQ(client.Server().owner, ownAccount);
      ASSERT_TRUE(client.Send({"hello"}));
      EXPECT_EQ(NextMessage(server).parts, std::vector<std::string>{"hello"});
    } else {
      EXPECT_NE(why.find("is not a trusted account"), std::string::npos) << why;
      EXPECT_FALSE(client.Send({"hello"}));
    }
  }
}

struct AnnouncedPart {
  std::uint64_t length;
  std::size_t bytesSent;
};

// A message as framed on the pipe, with parts that may send fewer bytes than they announce.
std::string Frame(const std::vector<AnnouncedPart>& parts) {
  const auto count = static_cast<std::uint32_t>(parts.size());
  std::string frame(reinterpret_cast<const char*>(&count), sizeof count);
  for (const auto& part : parts) {
    frame.append(reinterpret_cast<const char*>(&part.length), sizeof part.length);
    frame.append(part.bytesSent, 'z');
  }
  return frame;
}

// A server that announces a part over the client's bound, or far more than it sends, costs the
// client neither its life nor the memory announced: the connection ends, the client stays.
TEST_F(PipeDoor, AServersAnnouncedLengthIsBoundedAndNotTakenOnTrust) {
  constexpr std::size_t kBound = 16 * 1024 * 1024;
  struct Case {
    const char* what;
    std::string answer;
    bool dropped;  // the connection ends at once (the announcement is over the bound)
  };
  const Case cases[] = {
      {"a length of half the address space", Frame({{std::uint64_t{1} << 62, 0}}), true},
      {"a length of 1 GiB", Frame({{std::uint64_t{1} << 30, 0}}), true},
      {"one byte over the bound, partly sent", Frame({{kBound + 1, 1000}}), true},
      {"parts adding up to more than the bound", Frame({{10, 10}, {kBound - 5, 1000}}), true},
      {"the bound announced, little sent", Frame({{kBound, 1000}}), false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    const std::u16string name = name_ + u"-" + std::u16string(1, static_cast<char16_t>(u'a' + (&test - cases)));
    ovx::testing::RawPipeServer squatter(name, test.answer);
    ASSERT_TRUE(squatter.Created());
    const std::size_t before = ovx::testing::CommittedBytes();
    PipeDoorClient client(kBound);
    std::string reason;
    ASSERT_TRUE(client.Connect(name, 2s, &reason)) << reason;
    ASSERT_TRUE(client.Send({"publish", "record"}));
    EXPECT_FALSE(client.Receive(3s).has_value());
    EXPECT_LT(ovx::testing::CommittedBytes(), before + 8 * 1024 * 1024);
    EXPECT_EQ(client.Send({"publish", "record"}), !test.dropped);
  }
}

// A client beyond the server's limit is told so and let go; the others are served on, and once
// one leaves a new client is served.
TEST_F(PipeDoor, AClientBeyondTheLimitIsRefusedAndTheOthersAreServed) {
  const std::vector<std::string> refusal = {"error", "too many clients"};
  PipeDoorServer server(1024, 16, platform::agent::PipeDoorCrowding{2, refusal});
  std::string reason;
  ASSERT_TRUE(server.Open(name_, &reason)) << reason;
  auto first = std::make_unique<PipeDoorClient>();
  PipeDoorClient second;
  ASSERT_TRUE(first->Connect(name_, 2s));
  ASSERT_TRUE(second.Connect(name_, 2s));
  ASSERT_TRUE(first->Send({"one"}));
  ASSERT_FALSE(NextMessage(server).identity.empty());
  ASSERT_TRUE(second.Send({"two"}));
  const Message fromSecond = NextMessage(server);
  ASSERT_FALSE(fromSecond.identity.empty());

  PipeDoorClient third;
  ASSERT_TRUE(third.Connect(name_, 2s));
  EXPECT_EQ(third.Receive(10s), refusal);
  EXPECT_FALSE(third.Receive(10s).has_value());

  ASSERT_EQ(server.Send(fromSecond.identity, Parts({"still served"})), PipeDoorServer::Sent::kSent);
  EXPECT_EQ(second.Receive(10s), std::vector<std::string>{"still served"});

  first.reset();
  bool departed = false;
  NextMessage(server, &departed);
  ASSERT_TRUE(departed);
  PipeDoorClient fourth;
  ASSERT_TRUE(fourth.Connect(name_, 2s));
  ASSERT_TRUE(fourth.Send({"four"}));
  EXPECT_EQ(NextMessage(server).parts, std::vector<std::string>{"four"});
}

// Messages the server has not polled yet are bounded: beyond a few of one client its pipe is not
// read, so the client's writes wait; polling lets them on, all of them, in order.
TEST_F(PipeDoor, AClientsUnpolledMessagesAreBounded) {
  PipeDoorServer server(4 * 1024 * 1024, 16);
  std::string reason;
  ASSERT_TRUE(server.Open(name_, &reason)) << reason;
  PipeDoorClient client;
  ASSERT_TRUE(client.Connect(name_, 2s));
  constexpr int kMessages = 40;
  auto sent = std::async(std::launch::async, [&] {
    for (int i = 0; i < kMessages; ++i) {
      if (!client.Send({std::to_string(i), std::string(64 * 1024, 'm')})) return false;
    }
    return true;
  });
  // Far more than the pipe's buffer: without a bound the server would read them all by now.
  sent.wait_for(2s);
  std::size_t most = 0;
  std::vector<std::string> order;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (static_cast<int>(order.size()) < kMessages && std::chrono::steady_clock::now() < deadline) {
    std::size_t taken = 0;
    server.Poll(100ms, kMessages, [&](const std::string&, PipeParts parts) {
      ++taken;
      order.push_back(*parts.front());
    });
    most = std::max(most, taken);
  }
  EXPECT_TRUE(sent.get());
  ASSERT_EQ(order.size(), static_cast<std::size_t>(kMessages));
  for (int i = 0; i < kMessages; ++i) EXPECT_EQ(order[i], std::to_string(i));
  EXPECT_LE(most, 8u);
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
