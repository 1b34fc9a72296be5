// The broker library's door for the machine's other processes, reached as the control tool
// reaches it (BrokerClient), with the library loaded as the host loads it. The same protocol
// over either transport: ZeroMQ in the machine folder, a named pipe on Windows.
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "broker_client.h"
#include "framework/event_queue.h"
#include "platform/agent/places.h"
#include "platform/dynlib.h"
#include "platform/errors.h"
#include "test_machine.h"
#include "xplat/event_signal.h"

namespace {

using namespace std::chrono_literals;
using ovx::testing::BinDir;
using QueueFactory = EventQueue* (*)();

constexpr char kPolicyName[] = "OVX.Service.ApplyFileHardenPolicy";

class BrokerDoor : public ::testing::Test {
 protected:
  void SetUp() override {
    const WString path = (BinDir() / OVX_RELAYBUS_LIBRARY).u16string();
    library_ = platform::LoadLibraryW(path.c_str());
    ASSERT_NE(library_, nullptr) << OVX_RELAYBUS_LIBRARY << ": error " << platform::GetLastError();
    auto factory = platform::GetProcAddressAs<QueueFactory>(library_, "GetEventQueueInstance");
    ASSERT_NE(factory, nullptr);
    queue_ = factory();
    ASSERT_TRUE(queue_->Open(nullptr));
    const auto places = platform::agent::CurrentPlaces();
    ASSERT_TRUE(places.has_value());
    data_ = places->data;
  }
  void TearDown() override {
    if (queue_ != nullptr) queue_->Close();
  }

  ovx::testing::TestMachine machine_;
  platform::HMODULE library_ = nullptr;
  EventQueue* queue_ = nullptr;
  std::filesystem::path data_;
};

TEST_F(BrokerDoor, APublishedRecordReachesLocalAndRemoteSubscribers) {
  xplat::WinEventSignal signal(u"test module");
  ASSERT_TRUE(queue_->RegisterForEvent(u"OVX.Service.ApplyFileHardenPolicy", &signal));
  relaybus::BrokerClient watcher(data_);
  ASSERT_TRUE(watcher.Ping(5000ms));
  ASSERT_TRUE(watcher.Subscribe(kPolicyName));

  relaybus::BrokerClient publisher(data_);
  EventData record(u"OVX.Service", u"ApplyFileHardenPolicy", u"FilePolicy");
  const std::string payload = "<policy/>";
  record.SetPayload(payload.data(), static_cast<std::uint32_t>(payload.size()));
  EXPECT_EQ(publisher.Publish(record), std::nullopt);

  ASSERT_TRUE(signal.Wait(5000));
  EventData* pulled = queue_->PullEvent(&signal);
  ASSERT_NE(pulled, nullptr);
  EXPECT_EQ(pulled->Subject, u"FilePolicy");
  EXPECT_EQ(pulled->PayloadLength, payload.size());
  queue_->ReleaseEvent(pulled);

  auto remote = watcher.Next(5s);
  ASSERT_NE(remote, nullptr);
  EXPECT_EQ(remote->Type, u"ApplyFileHardenPolicy");
  EXPECT_EQ(remote->Subject, u"FilePolicy");

  // A record sent by a module in the host reaches the remote subscriber too.
  EventData local(u"OVX.Service", u"ApplyFileHardenPolicy", u"FromTheHost");
  ASSERT_TRUE(queue_->SendEvent(&local));
  remote = watcher.Next(5s);
  ASSERT_NE(remote, nullptr);
  EXPECT_EQ(remote->Subject, u"FromTheHost");
  queue_->UnregisterForEvent(u"OVX.Service.ApplyFileHardenPolicy", &signal);
}

// A publisher learns when nobody took its record, and the log keeps a trace of every publish and
// of records a subscriber left without pulling them.
TEST_F(BrokerDoor, WhatNobodyTookIsSaidAndLogged) {
  relaybus::BrokerClient publisher(data_);
  ASSERT_TRUE(publisher.Ping(5000ms));
  EventData record(u"OVX.Service", u"ApplyFileHardenPolicy", u"Unheard");
  const auto unheard = publisher.Publish(record);
  ASSERT_TRUE(unheard.has_value());
  EXPECT_EQ(*unheard, "nobody took the record: no subscriber for OVX.Service.ApplyFileHardenPolicy");

  xplat::WinEventSignal signal(u"leaving module");
  ASSERT_TRUE(queue_->RegisterForEvent(u"OVX.Service.ApplyFileHardenPolicy", &signal));
  record.Subject = u"Queued";
  EXPECT_EQ(publisher.Publish(record), std::nullopt);
  EXPECT_EQ(publisher.Publish(record), std::nullopt);
  ASSERT_TRUE(queue_->UnregisterForEvent(u"OVX.Service.ApplyFileHardenPolicy", &signal));
  EXPECT_EQ(queue_->PullEvent(&signal), nullptr);

  std::ifstream in(platform::agent::CurrentPlaces()->logs / "relaybus.log", std::ios::binary);
  const std::string log{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_NE(log.find("subject Unheard bytes 0 (peer "), std::string::npos) << log;
  EXPECT_NE(log.find(": untaken, no subscriber"), std::string::npos) << log;
  EXPECT_NE(log.find("subject Queued bytes 0 (peer "), std::string::npos) << log;
  EXPECT_NE(log.find(": taken by 1 local and 0 remote subscribers"), std::string::npos) << log;
  EXPECT_NE(log.find("drop 2 records never pulled by leaving module: it unregistered from every name"), std::string::npos)
      << log;
}

TEST_F(BrokerDoor, MalformedTrafficIsRefusedAndTheDoorStaysOpen) {
  relaybus::BrokerClient peer(data_);
  ASSERT_TRUE(peer.Ping(5000ms));
  struct Case {
    std::vector<std::string> parts;
    std::string reasonStart;
  } const cases[] = {
      {{"publish", "not an archive"}, "malformed record"},
      {{"nonsense"}, "malformed message"},
      {{"subscribe", std::string(5000, 'n')}, "name longer than"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reasonStart);
    const auto answer = peer.Request(c.parts, 5000ms);
    ASSERT_TRUE(answer.has_value());
    ASSERT_EQ(answer->size(), 2u);
    EXPECT_EQ((*answer)[0], "error");
    EXPECT_EQ((*answer)[1].rfind(c.reasonStart, 0), 0u) << (*answer)[1];
  }
  EXPECT_TRUE(peer.Ping(5000ms));
  const auto status = peer.Status(5000ms);
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(status->find("\"subscribedPeers\":0"), std::string::npos) << *status;
}

}  // namespace
