// The broker endpoint of a running host under abuse: departed subscribers, a record built to
// be slow, peers whose bytes would forge or flood the broker's log, publishes nobody takes, and
// a second host started on the same machine.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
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
using ovx::testing::BinDir;
using ovx::testing::ReadText;
using ovx::testing::Occurrences;
using ovx::testing::WaitUntil;

// Each test starts its own agent through StartAgent, except the endpoint test, which binds the
// endpoint first and starts only the host. The helpers query the broker and the driver's committed
// lists afresh on every call, so they can be polled inside WaitUntil.
class Broker : public ovx::testing::AgentTest {
 protected:
  // The driver starts before the host so the module's start-up commits have somewhere to go. An
  // ASSERT inside this void helper returns only from the helper, so a failed wait still lets the
  // calling test go on.
  void StartAgent() {
    StartDriver();
    StartHost();
    ASSERT_TRUE(WaitUntil([&] { return StartupCommitted(); }, 20s)) << host->Output() << ModuleLog();
  }

  // Each call opens a new client. parse with exceptions off yields a discarded value on bad text,
  // and no answer at all yields null, so callers that index the result compare against null and
  // fail instead of throwing.
  nlohmann::json Status() {
    relaybus::BrokerClient client(root);
    auto text = client.Status();
    return text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json();
  }

  // The record has an empty subject and sender "OVX.Service", and its payload is the document's
  // bytes. The size is narrowed to 32 bits, which the few-megabyte documents here fit easily.
  static std::unique_ptr<EventData> Policy(const std::u16string& type, const std::string& document) {
    auto record = std::make_unique<EventData>(u"OVX.Service", type, u"");
    record->Sender = u"OVX.Service";
    record->SetPayload(document.data(), static_cast<std::uint32_t>(document.size()));
    return record;
  }

  // Registry entries are matched on keyName only (their value names are ignored); the other lists
  // are matched on fileName. A list absent from the committed state counts as not holding the
  // name.
  bool Holds(const std::string& list, const std::string& name) const {
    const auto state = Committed();
    if (!state.contains(list)) return false;
    for (const auto& entry : state[list]["entries"]) {
      const std::string held = list == "registry" ? entry["keyName"].get<std::string>() : entry["fileName"].get<std::string>();
      if (held == name) return true;
    }
    return false;
  }

  // This is the broker's log, read whole on each call, so a count taken from it covers the host's
  // whole run so far.
  std::string Journal() const { return ReadText(root / "logs" / "relaybus.log"); }
};

// 300 short-lived peers each subscribe to a name the module also takes and to a name nobody
// publishes. Three large policies must then still arrive, and afterwards the broker must hold none
// of the peers' state.
TEST_F(Broker, DepartedSubscribersAreDroppedAndLargePoliciesStillArriveOnce) {
  StartAgent();
  const auto before = Status();
  ASSERT_TRUE(before.is_object());
  EXPECT_EQ(before["peerSubscriptions"], 0);
  // Each peer's client is destroyed at the end of its iteration, so the broker sees 300 departures
  // with two subscriptions each, 600 in all.
  for (int i = 0; i < 300; ++i) {
    relaybus::BrokerClient peer(root);
    ASSERT_TRUE(peer.Subscribe("OVX.Service.ApplyFileHardenPolicy"));
    ASSERT_TRUE(peer.Subscribe("Peer.Name" + std::to_string(i)));
  }
  // Three policies of 4 MB (a comment fills them) reach the module, each reported as delivered.
  const std::string filler(4 << 20, 'f');
  // Each document is 4 << 20 = 4,194,304 bytes of comment plus one file element. The test waits
  // for each file in turn, in device form, before publishing the next.
  for (int i = 0; i < 3; ++i) {
    relaybus::BrokerClient client(root);
    const std::string name = "C:\\Data\\large" + std::to_string(i) + ".txt";
    auto error = client.Publish(*Policy(u"ApplyFileHardenPolicy", "<policy><!--" + filler + "--><file filename=\"" + name + "\"/></policy>"));
    // The streamed *error is evaluated only when the expectation fails, that is, only when error
    // holds a value.
    EXPECT_FALSE(error.has_value()) << *error;
    EXPECT_TRUE(WaitUntil([&] { return Holds("files", "\\Device\\HarddiskVolume2\\Data\\large" + std::to_string(i) + ".txt"); }, 20s))
        << ModuleLog();
  }
  // Every departed peer lost its subscriptions, those to names nobody published included.
  EXPECT_TRUE(WaitUntil([&] { return Status()["peerSubscriptions"] == 0; }, 10s)) << Status().dump();
  // Nothing may stay behind: no queued records, no bytes waiting to be written, and the module's
  // own subscriptions unchanged in number.
  const auto after = Status();
  EXPECT_EQ(after["subscribedPeers"], 0);
  EXPECT_EQ(after["localSubscriptions"], before["localSubscriptions"]);
  EXPECT_EQ(after["queuedRecords"], 0);
  EXPECT_EQ(after["waitingBytes"], 0);
  EXPECT_EQ(StopHost(), 0);
}

// Three records are published in order n0, n1, n2. The listener must read them in that order, and
// a fourth read must time out after 200 ms, which shows no duplicates were sent.
TEST_F(Broker, AStillSubscribedPeerGetsEveryRecordOnce) {
  StartAgent();
  relaybus::BrokerClient listener(root);
  ASSERT_TRUE(listener.Subscribe("Peer.Echo"));
  relaybus::BrokerClient publisher(root);
  for (int i = 0; i < 3; ++i) {
    // The subject is "n" followed by u'0' + i, giving n0, n1 and n2 for i from 0 to 2.
    EventData record(u"Peer", u"Echo", u"n" + std::u16string(1, static_cast<char16_t>(u'0' + i)));
    ASSERT_FALSE(publisher.Publish(record).has_value());
  }
  for (int i = 0; i < 3; ++i) {
    auto record = listener.Next(10s);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->Subject, u"n" + std::u16string(1, static_cast<char16_t>(u'0' + i)));
  }
  EXPECT_EQ(listener.Next(200ms), nullptr);
  // The listener is still connected, so its single subscription is still counted.
  EXPECT_EQ(Status()["peerSubscriptions"], 1);
  EXPECT_EQ(StopHost(), 0);
}

// A valid record of 2 million empty entries, 16 MB archived.
std::string ManyEmptyEntries() {
  // find_last_not_of gives the index of the archive's last non-blank character, and resizing to it
  // drops that character along with the trailing blanks. 2000000 then takes its place as the entry
  // count.
  std::string text = relaybus::wire::ToArchive(EventData(u"OVX.Service", u"ApplyRegistryHardenPolicy", u""));
  text.resize(text.find_last_not_of(" \n"));
  text += "2000000";
  // Each entry is 8 characters, so 2,000,000 of them add 16,000,000 bytes.
  for (int i = 0; i < 2'000'000; ++i) text += " 0 0  0 ";
  return text + "\n";
}

TEST_F(Broker, ARecordOfMillionsOfEntriesIsRefusedWhileOthersAreServed) {
  StartAgent();
  const std::string pathological = ManyEmptyEntries();
  // The record must fit within the message limit, so the refusal has to come from the entry-count
  // check and not from the size check.
  ASSERT_LE(pathological.size(), static_cast<std::size_t>(relaybus::wire::kMaxMessageBytes));
  // The large publish runs on its own thread while the main thread publishes an ordinary policy,
  // which must still be answered and committed.
  auto refused = std::async(std::launch::async, [&] {
    relaybus::BrokerClient attacker(root);
    return attacker.Request({"publish", pathological}, 60s);
  });
  relaybus::BrokerClient client(root);
  auto error = client.Publish(*Policy(u"ApplyRegistryHardenPolicy", R"(<policy><key name="HKEY_LOCAL_MACHINE\SOFTWARE\Served"/></policy>)"));
  EXPECT_FALSE(error.has_value()) << *error;
  // get() blocks until the large request has been answered or its 60 s timeout has passed.
  const auto answer = refused.get();
  ASSERT_TRUE(answer.has_value());
  ASSERT_EQ(answer->size(), 2u);
  EXPECT_EQ((*answer)[0], "error");
  // The error names the record's 2000000 entries and the limit of 65536.
  EXPECT_EQ((*answer)[1], "malformed record: record has 2000000 entries, more than 65536");
  EXPECT_TRUE(WaitUntil([&] { return Holds("registry", "\\Registry\\Machine\\SOFTWARE\\Served"); }, 20s)) << ModuleLog();
  // The refusal is logged exactly once.
  EXPECT_EQ(Occurrences(Journal(), "entries, more than"), 1u) << Journal().substr(0, 4000);
  EXPECT_EQ(Status()["waitingBytes"], 0);
  EXPECT_EQ(StopHost(), 0);
}

// Three things are tried: a subscription name with an embedded newline and forged log text, a 1
// MiB name, and 20,000 malformed commands.
TEST_F(Broker, PeersCannotForgeOrFloodTheLog) {
  StartAgent();
  {
    relaybus::BrokerClient peer(root);
    // If the newline were written raw, a line of the log would begin with the forged subscribe
    // text. The checks below require it to appear escaped instead.
    ASSERT_TRUE(peer.Subscribe("Peer.Name\nsubscribe OVX.Service.Forged (peer 0000000000)"));
    const auto huge = peer.Request({"subscribe", std::string(1 << 20, 'n')});
    ASSERT_TRUE(huge.has_value());
    EXPECT_EQ(huge->front(), "error");
    // The command name holds a newline and forged text; each of the 20,000 requests must still get
    // an error answer.
    for (int i = 0; i < 20000; ++i) {
      const auto answer = peer.Request({"no-such-command\ndrop forged", "x"});
      ASSERT_TRUE(answer.has_value());
      ASSERT_EQ(answer->front(), "error");
    }
    ASSERT_TRUE(peer.Ping());
  }
  // The journal is read only after the host has ended, so it covers the peer's whole session.
  EXPECT_EQ(StopHost(), 0);
  const std::string journal = Journal();
  std::istringstream lines(journal);
  std::size_t malformed = 0;
  std::size_t summaries = 0;
  std::size_t counted = 0;
  for (std::string line; std::getline(lines, line);) {
    // No log line may exceed 1024 characters, which bounds both the 1 MiB name and any long
    // command.
    EXPECT_LE(line.size(), 1024u) << line.substr(0, 200);
    EXPECT_NE(line.rfind("subscribe OVX.Service.Forged", 0), 0u) << line;
    EXPECT_NE(line.rfind("drop forged", 0), 0u) << line;
    if (line.rfind("drop malformed message from a peer", 0) == 0) ++malformed;
    // "malformed message: " is 19 characters, so substr(19) begins at the count, which stoul
    // reads.
    if (line.rfind("malformed message: ", 0) == 0) {
      ++summaries;
      counted += std::stoul(line.substr(19));
    }
  }
  // A few lines per ten seconds, each group of them followed by its count: a slow run (under
  // a sanitizer) has more groups, never thousands of lines.
  EXPECT_LE(malformed, 5 * (summaries + 1));
  EXPECT_LE(malformed + summaries, 100u);
  // Each of the 20,000 bad requests must be accounted for exactly once, either on an itemized line
  // or inside a summary's count.
  EXPECT_EQ(malformed + counted, 20000u) << journal.substr(journal.size() > 3000 ? journal.size() - 3000 : 0);
  EXPECT_NE(journal.find("subscribe Peer.Name\\nsubscribe OVX.Service.Forged"), std::string::npos);
}

// A publish that no subscriber takes is reported as "untaken", which differs from both "ok" and
// "error". Both that publish and one that is taken must be logged.
TEST_F(Broker, APublishNobodyTakesIsAnsweredSoAndEveryPeerPublishIsLogged) {
  StartAgent();
  relaybus::BrokerClient client(root);
  EventData unheard(u"Nobody", u"Listens", u"first");
  unheard.Sender = u"Tester";
  const auto error = client.Publish(unheard);
  ASSERT_TRUE(error.has_value());
  // Untaken classifies the error text that Publish returns.
  EXPECT_TRUE(relaybus::BrokerClient::Untaken(*error)) << *error;
  EXPECT_EQ(*error, "nobody took the record: no subscriber for Nobody.Listens");
  // The answer a peer that knows only "ok" and "error" reads as a refusal.
  const auto answer = client.Request({"publish", relaybus::wire::ToArchive(unheard)});
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->front(), "untaken");

  const std::string document = R"(<policy><key name="HKEY_LOCAL_MACHINE\SOFTWARE\Logged"/></policy>)";
  EXPECT_EQ(client.Publish(*Policy(u"ApplyRegistryHardenPolicy", document)), std::nullopt);
  EXPECT_TRUE(WaitUntil([&] { return Holds("registry", "\\Registry\\Machine\\SOFTWARE\\Logged"); }, 20s)) << ModuleLog();
  const std::string journal = Journal();
  // Both publishes of the unheard record are logged; "bytes 0" because it carries no payload.
  EXPECT_EQ(Occurrences(journal, "publish Nobody.Listens from Tester subject first bytes 0 (peer "), 2u) << journal;
  EXPECT_EQ(Occurrences(journal, "): untaken, no subscriber"), 2u) << journal;
  // Taken by the module and by the host's policy service.
  EXPECT_NE(journal.find("publish OVX.Service.ApplyRegistryHardenPolicy from OVX.Service subject  bytes " +
                         std::to_string(document.size()) + " (peer "),
            std::string::npos)
      << journal;
  // The policy service and the module are two subscribers in the host's own process.
  EXPECT_NE(journal.find("): taken by 2 local and 0 remote subscribers"), std::string::npos) << journal;
  EXPECT_EQ(StopHost(), 0);
}

// A second host pointed at the same machine folder must exit with code 5 without starting its
// module, and the first host must keep serving.
TEST_F(Broker, ASecondHostOnTheSameMachineRefusesToStartAndTheFirstKeepsServing) {
  StartAgent();
  const fs::path endpoint = relaybus::wire::EndpointPath(root);
  {
    // OVX_MACHINE points the second host at the same root, so both try to take the same endpoint.
    ovx::testing::ChildProcess second(
        BinDir() / "ovx-host", {"--module", (BinDir() / "libovxhardening.so").string(), "--name", "Hardening"},
        root / "host2.out", {{"OVX_MACHINE", root.string()}});
    const auto code = second.Wait(20s);
    EXPECT_EQ(code, 5) << second.Output();
    EXPECT_NE(second.Output().find("another broker already serves this machine at " + endpoint.string()), std::string::npos)
        << second.Output();
    EXPECT_NE(second.Output().find("not starting the module"), std::string::npos) << second.Output();
  }
  // The first host is still reachable where it was, and its module still takes policies.
  ASSERT_TRUE(fs::exists(endpoint));
  // The endpoint must be reachable at the same path, and a policy published after the second
  // host's attempt must still be committed.
  relaybus::BrokerClient client(root);
  EXPECT_TRUE(client.Ping(5000ms));
  EXPECT_EQ(client.Publish(*Policy(u"ApplyRegistryHardenPolicy", R"(<policy><key name="HKEY_LOCAL_MACHINE\SOFTWARE\First"/></policy>)")),
            std::nullopt);
  EXPECT_TRUE(WaitUntil([&] { return Holds("registry", "\\Registry\\Machine\\SOFTWARE\\First"); }, 20s)) << ModuleLog();
  // Stopping the first host must remove the endpoint it bound, which the next check confirms.
  EXPECT_EQ(StopHost(), 0) << host->Output();
  // The host that served removes its endpoint when it ends.
  EXPECT_FALSE(fs::exists(endpoint));
}

// A Unix socket bound at the path; listening, it answers connections as a broker would.
int BindSocketAt(const fs::path& path, bool listening) {
  // The address is zero-initialized and strncpy copies at most sun_path - 1 bytes, so the path is
  // always terminated. A longer path would be cut short.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  // A socket that is bound but not listening stays as a file at the path, and connecting to it is
  // refused.
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return -1;
  // The backlog of 4 is enough for the host's probe to connect; nothing here ever accepts the
  // connection.
  if (listening && ::listen(fd, 4) != 0) return -1;
  return fd;
}

// A failed stat gives 0. Comparing inodes before and after shows whether the host replaced the
// socket file.
ino_t Inode(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// A host takes the endpoint only when no broker serves it, and removes only the socket it bound.
TEST_F(Broker, TheEndpointIsTakenOnlyFromNobodyAndOnlyItsOwnSocketIsRemoved) {
  // No StartAgent here: the endpoint folder is made and the socket is bound before any host
  // exists.
  const fs::path endpoint = relaybus::wire::EndpointPath(root);
  fs::create_directories(endpoint.parent_path());
  struct Case {
    const char* name;
    bool listening;  // something answers at the endpoint (a broker that takes no lock)
    bool starts;
  };
  // The first case expects the host to take over a dead socket and serve. The second expects it to
  // leave a live socket alone and exit with code 5.
  for (const Case& c : {Case{"a socket left by a broker that died", false, true},
                        Case{"a socket that answers", true, false}}) {
    SCOPED_TRACE(c.name);
    const int fd = BindSocketAt(endpoint, c.listening);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const ino_t before = Inode(endpoint);
    StartHost();
    if (c.starts) {
      relaybus::BrokerClient client(root);
      EXPECT_TRUE(client.Ping(10000ms)) << host->Output();
      EXPECT_EQ(StopHost(), 0) << host->Output();
    } else {
      EXPECT_EQ(host->Wait(20s), 5) << host->Output();
      EXPECT_NE(host->Output().find("another broker already serves this machine"), std::string::npos) << host->Output();
      // An unchanged inode means the test's socket was neither removed nor rebound.
      EXPECT_EQ(Inode(endpoint), before) << "the live socket was taken over";
      // The path is cleared so the next case, and the host started after the loop, bind without a
      // leftover.
      fs::remove(endpoint);
    }
    ::close(fd);
  }

  // A host whose endpoint another hand replaced leaves the replacement where it is.
  StartHost();
  // The endpoint is swapped after the ping succeeds, so the host has already bound its own socket
  // by then.
  relaybus::BrokerClient client(root);
  ASSERT_TRUE(client.Ping(10000ms)) << host->Output();
  // The host's socket moves to a new name, and a regular file takes the endpoint path. On
  // stopping, the host must not remove that file.
  fs::rename(endpoint, endpoint.string() + ".moved");
  std::ofstream(endpoint) << "someone else's";
  EXPECT_EQ(StopHost(), 0) << host->Output();
  EXPECT_EQ(ReadText(endpoint), "someone else's");
}

}  // namespace
