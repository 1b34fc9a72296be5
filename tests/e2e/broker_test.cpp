// The broker endpoint of a running host under abuse: departed subscribers, a record built to
// be slow, and peers whose bytes would forge or flood the broker's log.
#include <chrono>
#include <future>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_fixture.h"
#include "broker_client.h"
#include "broker_wire.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ovx::testing::ReadText;
using ovx::testing::Occurrences;
using ovx::testing::WaitUntil;

class Broker : public ovx::testing::AgentTest {
 protected:
  void StartAgent() {
    StartDriver();
    StartHost();
    ASSERT_TRUE(WaitUntil([&] { return StartupCommitted(); }, 20s)) << host->Output() << ModuleLog();
  }

  nlohmann::json Status() {
    relaybus::BrokerClient client(root);
    auto text = client.Status();
    return text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json();
  }

  static std::unique_ptr<EventData> Policy(const std::u16string& type, const std::string& document) {
    auto record = std::make_unique<EventData>(u"OVX.Service", type, u"");
    record->Sender = u"OVX.Service";
    record->SetPayload(document.data(), static_cast<std::uint32_t>(document.size()));
    return record;
  }

  bool Holds(const std::string& list, const std::string& name) const {
    const auto state = Committed();
    if (!state.contains(list)) return false;
    for (const auto& entry : state[list]["entries"]) {
      const std::string held = list == "registry" ? entry["keyName"].get<std::string>() : entry["fileName"].get<std::string>();
      if (held == name) return true;
    }
    return false;
  }

  std::string Journal() const { return ReadText(root / "logs" / "relaybus.log"); }
};

TEST_F(Broker, DepartedSubscribersAreDroppedAndLargePoliciesStillArriveOnce) {
  StartAgent();
  const auto before = Status();
  ASSERT_TRUE(before.is_object());
  EXPECT_EQ(before["peerSubscriptions"], 0);
  for (int i = 0; i < 300; ++i) {
    relaybus::BrokerClient peer(root);
    ASSERT_TRUE(peer.Subscribe("OVX.Service.ApplyFileHardenPolicy"));
    ASSERT_TRUE(peer.Subscribe("Peer.Name" + std::to_string(i)));
  }
  // Three policies of 4 MB (a comment fills them) reach the module, each reported as delivered.
  const std::string filler(4 << 20, 'f');
  for (int i = 0; i < 3; ++i) {
    relaybus::BrokerClient client(root);
    const std::string name = "C:\\Data\\large" + std::to_string(i) + ".txt";
    auto error = client.Publish(*Policy(u"ApplyFileHardenPolicy", "<policy><!--" + filler + "--><file filename=\"" + name + "\"/></policy>"));
    EXPECT_FALSE(error.has_value()) << *error;
    EXPECT_TRUE(WaitUntil([&] { return Holds("files", "\\Device\\HarddiskVolume2\\Data\\large" + std::to_string(i) + ".txt"); }, 20s))
        << ModuleLog();
  }
  // Every departed peer lost its subscriptions, those to names nobody published included.
  EXPECT_TRUE(WaitUntil([&] { return Status()["peerSubscriptions"] == 0; }, 10s)) << Status().dump();
  const auto after = Status();
  EXPECT_EQ(after["subscribedPeers"], 0);
  EXPECT_EQ(after["localSubscriptions"], before["localSubscriptions"]);
  EXPECT_EQ(after["queuedRecords"], 0);
  EXPECT_EQ(after["waitingBytes"], 0);
  EXPECT_EQ(StopHost(), 0);
}

TEST_F(Broker, AStillSubscribedPeerGetsEveryRecordOnce) {
  StartAgent();
  relaybus::BrokerClient listener(root);
  ASSERT_TRUE(listener.Subscribe("Peer.Echo"));
  relaybus::BrokerClient publisher(root);
  for (int i = 0; i < 3; ++i) {
    EventData record(u"Peer", u"Echo", u"n" + std::u16string(1, static_cast<char16_t>(u'0' + i)));
    ASSERT_FALSE(publisher.Publish(record).has_value());
  }
  for (int i = 0; i < 3; ++i) {
    auto record = listener.Next(10s);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->Subject, u"n" + std::u16string(1, static_cast<char16_t>(u'0' + i)));
  }
  EXPECT_EQ(listener.Next(200ms), nullptr);
  EXPECT_EQ(Status()["peerSubscriptions"], 1);
  EXPECT_EQ(StopHost(), 0);
}

// A valid record of 2 million empty entries, 16 MB archived.
std::string ManyEmptyEntries() {
  std::string text = relaybus::wire::ToArchive(EventData(u"OVX.Service", u"ApplyRegistryHardenPolicy", u""));
  text.resize(text.find_last_not_of(" \n"));
  text += "2000000";
  for (int i = 0; i < 2'000'000; ++i) text += " 0 0  0 ";
  return text + "\n";
}

TEST_F(Broker, ARecordOfMillionsOfEntriesIsRefusedWhileOthersAreServed) {
  StartAgent();
  const std::string pathological = ManyEmptyEntries();
  ASSERT_LE(pathological.size(), static_cast<std::size_t>(relaybus::wire::kMaxMessageBytes));
  auto refused = std::async(std::launch::async, [&] {
    relaybus::BrokerClient attacker(root);
    return attacker.Request({"publish", pathological}, 60s);
  });
  relaybus::BrokerClient client(root);
  auto error = client.Publish(*Policy(u"ApplyRegistryHardenPolicy", R"(<policy><key name="HKEY_LOCAL_MACHINE\SOFTWARE\Served"/></policy>)"));
  EXPECT_FALSE(error.has_value()) << *error;
  const auto answer = refused.get();
  ASSERT_TRUE(answer.has_value());
  ASSERT_EQ(answer->size(), 2u);
  EXPECT_EQ((*answer)[0], "error");
  EXPECT_EQ((*answer)[1], "malformed record: record has 2000000 entries, more than 65536");
  EXPECT_TRUE(WaitUntil([&] { return Holds("registry", "\\Registry\\Machine\\SOFTWARE\\Served"); }, 20s)) << ModuleLog();
  EXPECT_EQ(Occurrences(Journal(), "entries, more than"), 1u) << Journal().substr(0, 4000);
  EXPECT_EQ(Status()["waitingBytes"], 0);
  EXPECT_EQ(StopHost(), 0);
}

TEST_F(Broker, PeersCannotForgeOrFloodTheLog) {
  StartAgent();
  {
    relaybus::BrokerClient peer(root);
    ASSERT_TRUE(peer.Subscribe("Peer.Name\nsubscribe OVX.Service.Forged (peer 0000000000)"));
    const auto huge = peer.Request({"subscribe", std::string(1 << 20, 'n')});
    ASSERT_TRUE(huge.has_value());
    EXPECT_EQ(huge->front(), "error");
    for (int i = 0; i < 20000; ++i) {
      const auto answer = peer.Request({"no-such-command\ndrop forged", "x"});
      ASSERT_TRUE(answer.has_value());
      ASSERT_EQ(answer->front(), "error");
    }
    ASSERT_TRUE(peer.Ping());
  }
  EXPECT_EQ(StopHost(), 0);
  const std::string journal = Journal();
  std::istringstream lines(journal);
  std::size_t malformed = 0;
  std::size_t summaries = 0;
  std::size_t counted = 0;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_LE(line.size(), 1024u) << line.substr(0, 200);
    EXPECT_NE(line.rfind("subscribe OVX.Service.Forged", 0), 0u) << line;
    EXPECT_NE(line.rfind("drop forged", 0), 0u) << line;
    if (line.rfind("drop malformed message from a peer", 0) == 0) ++malformed;
    if (line.rfind("malformed message: ", 0) == 0) {
      ++summaries;
      counted += std::stoul(line.substr(19));
    }
  }
  // A few lines per ten seconds, each group of them followed by its count: a slow run (under
  // a sanitizer) has more groups, never thousands of lines.
  EXPECT_LE(malformed, 5 * (summaries + 1));
  EXPECT_LE(malformed + summaries, 100u);
  EXPECT_EQ(malformed + counted, 20000u) << journal.substr(journal.size() > 3000 ? journal.size() - 3000 : 0);
  EXPECT_NE(journal.find("subscribe Peer.Name\\nsubscribe OVX.Service.Forged"), std::string::npos);
}

}  // namespace
