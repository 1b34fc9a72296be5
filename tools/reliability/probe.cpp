// ovx-probe: the load and abuse that scripts/reliability.sh puts on a running machine (the
// host with its broker, the driver stand-in, the registry file), each as a subcommand that
// prints its figures as "name: value" lines and exits non-zero when the machine failed it.
#include <fcntl.h>
#include <sys/stat.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <zmq.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "broker_client.h"
#include "broker_wire.h"
#include "platform/posix/device_wire.h"
#include "platform/posix/machine.h"
#include "platform/posix/reg_file.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

fs::path MachineRoot() {
  auto machine = platform::posix::CurrentMachine();
  if (!machine) {
    std::fprintf(stderr, "ovx-probe: OVX_MACHINE names no machine\n");
    std::exit(2);
  }
  return machine->Root();
}

void Figure(const std::string& name, const std::string& value) { std::printf("%s: %s\n", name.c_str(), value.c_str()); }
void Figure(const std::string& name, long long value) { Figure(name, std::to_string(value)); }

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

double MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// ---- Registry -------------------------------------------------------------------------------

constexpr const char16_t* kWriterKey = u"SOFTWARE\\Quorvex\\QVAgent\\Config";

// Writes its own value again and again, each write closed (and so written back) at once.
int RegistryWriter(const std::string& valueName, long count) {
  const WString name = platform::FromUtf8(valueName);
  for (long i = 0; count == 0 || i < count; ++i) {
    platform::HKEY key = nullptr;
    if (platform::RegOpenKeyExW(platform::HKEY_LOCAL_MACHINE, kWriterKey, 0, platform::KEY_ALL_ACCESS, &key) != 0) {
      std::fprintf(stderr, "ovx-probe: cannot open the writers' key\n");
      return 1;
    }
    const WString text = platform::FromUtf8("write " + std::to_string(i));
    platform::RegSetValueExW(key, name.c_str(), 0, platform::REG_SZ, reinterpret_cast<const platform::BYTE*>(text.c_str()),
                             static_cast<platform::DWORD>((text.size() + 1) * 2));
    platform::RegCloseKey(key);
  }
  return 0;
}

// Whole: the header the writer puts first, the last line complete, and the agent's key with
// its Path value still there. Prints the figures of the folder too.
int RegistryCheck() {
  const fs::path root = MachineRoot();
  const std::string bytes = ReadAll(root / "registry.reg");
  const WString text = platform::posix::DecodeRegText(bytes);
  bool whole = text.rfind(u"Windows Registry Editor Version 5.00", 0) == 0 ||
               text.rfind(u"\uFEFFWindows Registry Editor Version 5.00", 0) == 0;
  whole = whole && text.size() >= 2 && text.substr(text.size() - 2) == u"\r\n";
  platform::posix::RegKey tree;
  platform::posix::ParseRegFile(bytes, tree);
  const platform::posix::RegKey* key = &tree;
  for (const char16_t* part : {u"HKEY_LOCAL_MACHINE", u"SOFTWARE", u"Quorvex", u"QVAgent"}) {
    key = key != nullptr ? key->FindChild(part) : nullptr;
  }
  whole = whole && key != nullptr && key->FindValue(u"Path") != nullptr;
  long temporaries = 0;
  for (const auto& entry : fs::directory_iterator(root)) {
    const std::string name = entry.path().filename().string();
    temporaries += name.rfind("registry.reg.", 0) == 0 && name.size() > 4 && name.substr(name.size() - 4) == ".tmp";
  }
  Figure("registry_whole", whole ? 1 : 0);
  Figure("registry_bytes", static_cast<long long>(bytes.size()));
  Figure("stale_temporary_files", temporaries);
  return whole ? 0 : 1;
}

// ---- Process figures ------------------------------------------------------------------------

struct ProcessSample {
  long rssKb = -1;
  long peakRssKb = -1;  // the high-water mark: catches memory taken and given back in between
  long threads = -1;
  long fds = -1;
};

ProcessSample Sample(int pid) {
  ProcessSample sample;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) sample.rssKb = std::stol(line.substr(6));
    if (line.rfind("VmHWM:", 0) == 0) sample.peakRssKb = std::stol(line.substr(6));
    if (line.rfind("Threads:", 0) == 0) sample.threads = std::stol(line.substr(8));
  }
  std::error_code ec;
  long fds = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    ++fds;
  }
  if (!ec) sample.fds = fds;
  return sample;
}

bool Alive(int pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// ---- Broker ---------------------------------------------------------------------------------

std::unique_ptr<EventData> Policy(const char16_t* type, const std::string& payload) {
  auto record = std::make_unique<EventData>(u"OVX.Service", type, u"");
  record->Sender = u"OVX.Service";
  record->SetPayload(payload.data(), static_cast<std::uint32_t>(payload.size()));
  return record;
}

std::string LargeFilePolicy(std::size_t bytes) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<policy>\n";
  for (std::size_t i = 0; xml.size() < bytes; ++i) {
    xml += "  <file filename=\"C:\\Data\\soak\\file" + std::to_string(i) + ".exe\"/>\n";
  }
  return xml + "</policy>\n";
}

// Receipts of policies in the module's log. The logging library rotates its file at a size
// limit and keeps one old file, so the files are followed as they grow, each by its inode (a
// rotated file keeps it): read often enough, no receipt is missed when an old file goes away.
class ReceiptCounter {
 public:
  explicit ReceiptCounter(fs::path logs) : logs_(std::move(logs)) {}

  // Receipts written since the last call.
  long Poll() {
    long found = 0;
    std::error_code ec;
    std::map<ino_t, Followed> seen;
    for (const auto& entry : fs::directory_iterator(logs_, ec)) {
      if (entry.path().filename().string().rfind("quillog", 0) != 0) continue;
      struct stat info{};
      if (::stat(entry.path().c_str(), &info) != 0) continue;
      Followed& followed = seen[info.st_ino];
      if (auto known = files_.find(info.st_ino); known != files_.end()) followed = std::move(known->second);
      // A file shorter than what was read of its inode is a new file that reuses the number.
      if (info.st_size < followed.offset) followed = Followed{};
      std::ifstream in(entry.path(), std::ios::binary);
      in.seekg(followed.offset);
      std::string chunk(std::istreambuf_iterator<char>(in), {});
      followed.offset += static_cast<std::streamoff>(chunk.size());
      std::string text = std::move(followed.partial) + chunk;
      const std::size_t end = text.rfind('\n');
      followed.partial = end == std::string::npos ? std::move(text) : text.substr(end + 1);
      if (end == std::string::npos) continue;
      for (auto at = text.find(kReceipt); at != std::string::npos && at < end; at = text.find(kReceipt, at + 1)) ++found;
    }
    files_ = std::move(seen);  // files gone are forgotten: their numbers may come back
    return found;
  }

 private:
  static constexpr const char* kReceipt = "hardening policy notification";
  struct Followed {
    std::streamoff offset = 0;
    std::string partial;  // an incomplete last line, counted once it is whole
  };
  fs::path logs_;
  std::map<ino_t, Followed> files_;
};

int Soak(long events, int pid, long samples, double rssLimitPercent, const fs::path& policies) {
  const fs::path root = MachineRoot();
  relaybus::BrokerClient client(root);
  const std::string filePolicy = ReadAll(policies / "file-policy.xml");
  const std::string registryPolicy = ReadAll(policies / "registry-policy.xml");
  const std::string large = LargeFilePolicy(1 << 20);
  const std::string malformed = "<policy><file filename=\"C:\\x\"></policy";
  ReceiptCounter receipts(root / "logs");
  receipts.Poll();  // what the log held before
  long received = 0;
  long published = 0, refused = 0, policiesSent = 0, busyAnswers = 0;
  // Until the broker first asks it to wait, the publisher outruns the module and the backlog
  // (bounded by the broker) is still filling: the steady state begins after that.
  std::size_t firstPacedSample = 0;
  std::vector<ProcessSample> taken;
  const long every = std::max(1L, events / std::max(1L, samples));
  const auto start = Clock::now();
  for (long i = 0; i < events; ++i) {
    // Mixed: mostly the example's policies, every tenth malformed, every fiftieth 1 MiB large.
    std::unique_ptr<EventData> record;
    if (i % 50 == 49) {
      record = Policy(u"ApplyFileHardenPolicy", large);
    } else if (i % 10 == 9) {
      record = Policy(i % 20 == 9 ? u"ApplyFileHardenPolicy" : u"ApplyRegistryHardenPolicy", malformed);
    } else if (i % 3 == 2) {
      record = Policy(u"ApplyRegistryHardenPolicy", registryPolicy);
    } else {
      record = Policy(u"ApplyFileHardenPolicy", filePolicy);
    }
    // A broker that is busy, or whose subscriber is behind, asks the publisher to try again; a
    // well-behaved publisher waits, so the soak runs at the pace the module keeps.
    std::optional<std::string> failure = client.Publish(*record, milliseconds(10000));
    for (const auto giveUp = Clock::now() + std::chrono::seconds(60);
         failure && *failure == relaybus::wire::kBusy && Clock::now() < giveUp;
         failure = client.Publish(*record, milliseconds(10000))) {
      if (busyAnswers++ == 0) firstPacedSample = taken.size() + 1;
      std::this_thread::sleep_for(milliseconds(50));
      received += receipts.Poll();
    }
    received += receipts.Poll();
    if (failure) {
      ++refused;
      if (refused <= 3) std::fprintf(stderr, "ovx-probe: publish %ld refused: %s\n", i, failure->c_str());
    } else {
      ++published;
      ++policiesSent;
    }
    if (pid > 0 && (i + 1) % every == 0) taken.push_back(Sample(pid));
  }
  // Wait for the module to work through what it was sent.
  auto lastChange = Clock::now();
  while (received < policiesSent && Clock::now() - lastChange < std::chrono::seconds(30)) {
    std::this_thread::sleep_for(milliseconds(200));
    if (const long more = receipts.Poll(); more > 0) {
      received += more;
      lastChange = Clock::now();
    }
  }
  const double seconds = MillisecondsSince(start) / 1000;
  Figure("events", events);
  Figure("published", published);
  Figure("refused", refused);
  Figure("busy_answers", busyAnswers);
  Figure("received_by_module", received);
  Figure("lost", policiesSent - received);
  Figure("seconds", std::to_string(seconds));
  bool flat = true;
  if (!taken.empty()) {
    const std::size_t warmIndex = std::min(taken.size() - 1, std::max(taken.size() / 5, firstPacedSample));
    const ProcessSample& warm = taken[warmIndex];
    long maxRss = 0, maxFds = 0, maxThreads = 0;
    for (std::size_t s = warmIndex; s < taken.size(); ++s) {
      maxRss = std::max(maxRss, taken[s].rssKb);
      maxFds = std::max(maxFds, taken[s].fds);
      maxThreads = std::max(maxThreads, taken[s].threads);
    }
    std::string series;
    for (const auto& s : taken) series += std::to_string(s.rssKb / 1024) + "/" + std::to_string(s.fds) + "/" + std::to_string(s.threads) + " ";
    Figure("samples_rss_mb/fds/threads", series);
    Figure("warmup_ends_at_sample", static_cast<long long>(warmIndex + 1));
    Figure("rss_after_warmup_kb", warm.rssKb);
    Figure("rss_max_kb", maxRss);
    Figure("fds_after_warmup", warm.fds);
    Figure("fds_max", maxFds);
    Figure("threads_max", maxThreads);
    // A short soak has no steady state to judge memory by: a negative limit reports it only.
    const bool rssFlat = rssLimitPercent < 0 || maxRss <= warm.rssKb * (1 + rssLimitPercent / 100);
    flat = rssFlat && maxFds <= warm.fds + std::max(2L, warm.fds / 10);
    Figure("flat", flat ? 1 : 0);
  }
  const bool alive = pid <= 0 || Alive(pid);
  Figure("host_alive", alive ? 1 : 0);
  return (refused == 0 && received >= policiesSent && flat && alive) ? 0 : 1;
}

// Idle peers, malformed and oversized messages, subscribers that leave, one pathological record.
int BrokerAbuse(int pid, long idle, long malformed, long leavers, long policyMb, long entries) {
  const fs::path root = MachineRoot();
  const std::string address = relaybus::wire::EndpointAddress(root);
  bool ok = true;
  auto check = [&](const std::string& name, bool holds) {
    Figure(name, holds ? "ok" : "FAILED");
    ok = ok && holds;
  };
  relaybus::BrokerClient probe(root);
  auto pingMs = [&]() -> double {
    const auto start = Clock::now();
    return probe.Ping(milliseconds(2000)) ? MillisecondsSince(start) : -1;
  };

  // Idle peers: raw connections that never speak, and ZeroMQ peers that never send.
  {
    std::vector<int> raw;
    zmq::context_t context(1);
    std::vector<zmq::socket_t> quiet;
    for (long i = 0; i < idle; ++i) {
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un where{};
      where.sun_family = AF_UNIX;
      std::strncpy(where.sun_path, relaybus::wire::EndpointPath(root).c_str(), sizeof where.sun_path - 1);
      if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) == 0) raw.push_back(fd);
      quiet.emplace_back(context, zmq::socket_type::dealer);
      quiet.back().set(zmq::sockopt::linger, 0);
      quiet.back().connect(address);
    }
    std::this_thread::sleep_for(milliseconds(300));
    const double ms = pingMs();
    Figure("idle_peers", static_cast<long long>(raw.size() + quiet.size()));
    Figure("ping_ms_with_idle_peers", std::to_string(ms));
    check("serves_with_idle_peers", ms >= 0);
    for (int fd : raw) ::close(fd);
  }

  // Malformed and oversized messages: each answered with an error, the broker still serving.
  {
    const std::vector<std::vector<std::string>> kinds = {
        {"stats"},
        {"hello", "extra"},
        {"publish"},
        {"publish", "not an archive"},
        {"publish", "22 serialization::archive 19 0 0 1 x"},
        {"subscribe"},
        {"subscribe", "a", "b"},
        {"subscribe", std::string(1 << 20, 'n')},
        {"publish", std::string(17 << 20, 'x')},
        {"\x1b[31mforged\nline", "x"},
    };
    long answered = 0, errors = 0;
    relaybus::BrokerClient abuser(root);
    for (long i = 0; i < malformed; ++i) {
      const auto& parts = kinds[static_cast<std::size_t>(i) % kinds.size()];
      auto reply = abuser.Request(parts, milliseconds(5000));
      answered += reply.has_value();
      errors += reply && !reply->empty() && (*reply)[0] == relaybus::wire::kError;
      if (i % kinds.size() == 7) abuser.Request({"unsubscribe", parts[1]}, milliseconds(5000));
    }
    Figure("malformed_sent", malformed);
    Figure("malformed_answered", answered);
    Figure("malformed_refused_with_error", errors);
    check("answers_every_malformed_message", answered == malformed);
    check("serves_after_malformed_messages", pingMs() >= 0);
  }

  // Peers that subscribe and leave, then large policies: memory must not grow per gone peer,
  // and a delivered publish is reported as delivered.
  {
    const long peakBefore = pid > 0 ? Sample(pid).peakRssKb : 0;
    for (long i = 0; i < leavers; ++i) {
      relaybus::BrokerClient leaver(root);
      leaver.Subscribe("OVX.Service.ApplyFileHardenPolicy", milliseconds(5000));
    }
    const std::string big = LargeFilePolicy(static_cast<std::size_t>(policyMb) << 20);
    long failures = 0;
    for (int i = 0; i < 3; ++i) {
      auto record = Policy(u"ApplyFileHardenPolicy", big);
      if (auto failure = probe.Publish(*record, milliseconds(10000))) {
        ++failures;
        std::fprintf(stderr, "ovx-probe: large publish refused: %s\n", failure->c_str());
      }
    }
    std::this_thread::sleep_for(milliseconds(1000));
    const long peakAfter = pid > 0 ? Sample(pid).peakRssKb : 0;
    const long growthMb = (peakAfter - peakBefore) / 1024;
    Figure("subscribe_and_leave_peers", leavers);
    Figure("large_policies_mb", 3 * policyMb);
    Figure("peak_rss_growth_mb_with_gone_peers", growthMb);
    check("large_publishes_reported_delivered", failures == 0);
    // Each gone peer holding its own copy would take leavers x 3 x size.
    check("memory_not_per_gone_peer", pid <= 0 || growthMb < 3 * policyMb * 4 + 64);
    check("serves_after_leavers", pingMs() >= 0);
  }

  // One pathological record: a valid archive with very many empty entries. Others must not
  // wait for it.
  {
    EventData record(u"OVX.Reliability", u"Pathological", u"");
    record.Entries.resize(static_cast<std::size_t>(entries));
    const std::string archive = relaybus::wire::ToArchive(record);
    Figure("pathological_entries", entries);
    Figure("pathological_bytes", static_cast<long long>(archive.size()));
    double worstPing = 0;
    bool stalled = false;
    std::thread publisher([&] {
      relaybus::BrokerClient sender(root);
      sender.Request({"publish", archive}, milliseconds(60000));
    });
    const auto start = Clock::now();
    while (MillisecondsSince(start) < 3000) {
      const double ms = pingMs();
      if (ms < 0) {
        stalled = true;
        break;
      }
      worstPing = std::max(worstPing, ms);
      std::this_thread::sleep_for(milliseconds(100));
    }
    publisher.join();
    Figure("worst_ping_ms_during_pathological_record", std::to_string(worstPing));
    Figure("pathological_record_ms", std::to_string(MillisecondsSince(start)));
    if (pid > 0) Figure("host_rss_mb_after_pathological_record", Sample(pid).rssKb / 1024);
    check("others_served_during_pathological_record", !stalled);
    check("serves_after_pathological_record", pingMs() >= 0);
  }
  check("host_alive", pid <= 0 || Alive(pid));
  return ok ? 0 : 1;
}

// ---- Device ---------------------------------------------------------------------------------

int ConnectDevice(const fs::path& socket) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un where{};
  where.sun_family = AF_UNIX;
  std::strncpy(where.sun_path, socket.c_str(), sizeof where.sun_path - 1);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

namespace wire = platform::posix::devicewire;
using Frame = std::vector<std::uint8_t>;

// Sends bytes and reads until `want` bytes came back, the peer hung up, or the time ran out.
Frame Exchange(int fd, const Frame& bytes, std::size_t want, int timeoutMs) {
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  Frame got;
  const auto start = Clock::now();
  while (got.size() < want && MillisecondsSince(start) < timeoutMs) {
    pollfd watched{fd, POLLIN, 0};
    if (::poll(&watched, 1, 50) <= 0) continue;
    std::uint8_t buffer[4096];
    const ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
    if (count <= 0) break;
    got.insert(got.end(), buffer, buffer + count);
  }
  return got;
}

// A request with an unknown control code: any answer shows the device serving.
bool DeviceAnswers(const fs::path& socket, int timeoutMs) {
  int fd = ConnectDevice(socket);
  if (fd < 0) return false;
  const Frame frame = wire::EncodeRequest(0x1234, {}, 0);
  const bool answered = Exchange(fd, frame, wire::kAnswerHeadSize, timeoutMs).size() == wire::kAnswerHeadSize;
  ::close(fd);
  return answered;
}

int DeviceAbuse(long idle, long malformed) {
  const fs::path socket = MachineRoot() / "devices" / "OVXD.sock";
  bool ok = true;
  auto check = [&](const std::string& name, bool holds) {
    Figure(name, holds ? "ok" : "FAILED");
    ok = ok && holds;
  };
  check("serves_before", DeviceAnswers(socket, 2000));
  {
    std::vector<int> quiet;
    for (long i = 0; i < idle; ++i) {
      int fd = ConnectDevice(socket);
      if (fd >= 0) quiet.push_back(fd);
    }
    std::this_thread::sleep_for(milliseconds(200));
    Figure("idle_connections", static_cast<long long>(quiet.size()));
    check("serves_with_idle_connections", DeviceAnswers(socket, 3000));
    for (int fd : quiet) ::close(fd);
  }
  long answeredRight = 0;
  for (long i = 0; i < malformed; ++i) {
    int fd = ConnectDevice(socket);
    if (fd < 0) continue;
    Frame frame;
    bool expectRefusal = false;
    switch (i % 4) {
      case 0:  // an input length over the limit: refused at once
        wire::AppendRequestHead(frame, {0x1234, 0x7FFFFFFF});
        expectRefusal = true;
        break;
      case 1:  // an output capacity over the limit
        wire::AppendRequest(frame, 0x1234, {}, 0xFFFFFFFF);
        expectRefusal = true;
        break;
      case 2: {  // a frame cut short, then silence
        wire::AppendRequestHead(frame, {0x1234, 100});
        const std::string_view part = "short";
        frame.insert(frame.end(), part.begin(), part.end());
        break;
      }
      default:  // garbage
        frame.assign(64, 0xA5);
        break;
    }
    const Frame got = Exchange(fd, frame, wire::kAnswerHeadSize, expectRefusal ? 2000 : 200);
    const auto answer = wire::DecodeAnswerHead(got);
    if (!expectRefusal || (answer && answer->status == platform::ERROR_INVALID_PARAMETER)) ++answeredRight;
    ::close(fd);
  }
  Figure("malformed_requests", malformed);
  Figure("malformed_refused_as_expected", answeredRight);
  check("refuses_malformed_requests", answeredRight == malformed);
  check("serves_after_malformed_requests", DeviceAnswers(socket, 2000));
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Load and abuse for scripts/reliability.sh, on the machine in OVX_MACHINE."};
  app.require_subcommand(1);

  std::string valueName = "Writer";
  long count = 0;
  auto* writer = app.add_subcommand("registry-writer", "Write one registry value again and again");
  writer->add_option("--value", valueName, "Value name");
  writer->add_option("--count", count, "Writes (0: until killed)");

  auto* regcheck = app.add_subcommand("registry-check", "Is registry.reg whole? Stale temporary files?");

  long events = 1000, samples = 20;
  int pid = 0;
  double rssLimit = 10;
  std::string policies;
  auto* soak = app.add_subcommand("soak", "Publish mixed policies through the broker, sampling the host");
  soak->add_option("--events", events);
  soak->add_option("--pid", pid, "The host's process id");
  soak->add_option("--samples", samples);
  soak->add_option("--rss-limit-percent", rssLimit, "Allowed RSS growth after warm-up (negative: not judged)");
  soak->add_option("--policies", policies, "Folder with file-policy.xml and registry-policy.xml")->required();

  long idle = 100, malformed = 25, leavers = 300, policyMb = 4, entries = 2000000;
  auto* broker = app.add_subcommand("broker-abuse", "Idle peers, malformed messages, leavers, a pathological record");
  broker->add_option("--pid", pid);
  broker->add_option("--idle", idle);
  broker->add_option("--malformed", malformed);
  broker->add_option("--leavers", leavers);
  broker->add_option("--policy-mb", policyMb);
  broker->add_option("--entries", entries);

  auto* device = app.add_subcommand("device-abuse", "Idle connections and malformed requests to \\\\.\\OVXD");
  device->add_option("--idle", idle);
  device->add_option("--malformed", malformed);

  CLI11_PARSE(app, argc, argv);
  if (*writer) return RegistryWriter(valueName, count);
  if (*regcheck) return RegistryCheck();
  if (*soak) return Soak(events, pid, samples, rssLimit, policies);
  if (*broker) return BrokerAbuse(pid, idle, malformed, leavers, policyMb, entries);
  if (*device) return DeviceAbuse(idle, malformed);
  return 2;
}
