// End to end on a fresh copy of the example machine, with the real processes: the service host
// with the module, the broker and the logging library (logging at trace, as the example machine
// sets it), and the driver stand-in.
//
//   module: small file policies per second from a broker publish to the driver's commit
//   floor:  records of the same size per second through the broker alone, publisher to subscriber
//   ratio:  module / floor (goal: at least 1/3)
//
// Throughput is the best of three bursts of each, taken in turn.
//
// Latency median and 90th percentile for both, and where a policy's time goes: from the publish
// to the module's notification line, and from there to the commit.
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <thread>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "broker_client.h"
#include "committed_state.h"
#include "platform/posix/child_process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using platform::posix::ChildProcess;
using platform::posix::WaitUntil;

bool Smoke() { return std::getenv("OVX_BENCH_SMOKE") != nullptr; }
int PolicyCount() { return Smoke() ? 10 : 300; }

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

double Milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(share * static_cast<double>(values.size())))];
}

// The machine with its two processes running and the start-up policies committed.
class Agent {
 public:
  Agent() {
    std::random_device random;
    root_ = fs::temp_directory_path() / ("ovx-e2e-bench-" + std::to_string(random()));
    fs::copy(fs::path(OVX_SOURCE_DIR) / "examples" / "machine", root_, fs::copy_options::recursive);
    const fs::path agent = root_ / "drives" / "C" / "Program Files" / "Quorvex" / "QVAgent";
    const fs::path bin(OVX_BIN_DIR);
    fs::create_symlink(bin / "libRelaybus.so", agent / "Relaybus.dll");
    fs::create_symlink(bin / "libquillog.so", agent / "quillog.dll");
    driver_ = std::make_unique<ChildProcess>(bin / "ovx-driver", std::vector<std::string>{"--machine", root_.string()},
                                             root_ / "driver.out");
    WaitUntil([&] { return driver_->Output().find("serving") != std::string::npos; }, 10s);
    host_ = std::make_unique<ChildProcess>(
        bin / "ovx-host",
        std::vector<std::string>{"--module", (bin / "libovxhardening.so").string(), "--name", "Hardening"},
        root_ / "host.out", std::map<std::string, std::string>{{"OVX_MACHINE", root_.string()}});
    ready_ = WaitUntil([&] { return CommitCount() >= 3; }, 20s);
    watch_ = inotify_init1(IN_CLOEXEC);
    inotify_add_watch(watch_, (root_ / "driver").c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
  }
  ~Agent() {
    host_.reset();
    driver_.reset();
    if (watch_ >= 0) close(watch_);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  bool Ready() const { return ready_; }
  const fs::path& Root() const { return root_; }
  int HostId() const { return host_->Id(); }
  int DriverId() const { return driver_->Id(); }
  std::string ModuleLog() const { return ReadText(root_ / "logs" / "quillog.log"); }

  // Waits until the driver holds `file` and has committed the directory list after it, which
  // the module commits last for a file policy.
  bool WaitForCommit(const std::string& file, std::chrono::milliseconds within) {
    const auto deadline = Clock::now() + within;
    while (Clock::now() < deadline) {
      if (Committed(file)) return true;
      pollfd item{watch_, POLLIN, 0};
      if (poll(&item, 1, 50) > 0) {
        char events[4096];
        [[maybe_unused]] const auto read = ::read(watch_, events, sizeof events);
      }
    }
    return false;
  }

 private:
  nlohmann::json State() const {
    return ovx::standin::ReadCommitted(root_ / "driver").lists;
  }
  int CommitCount() const {
    const auto state = State();
    int count = 0;
    for (const char* list : {"files", "directories", "registry"}) {
      if (state.is_object() && state.contains(list) && !state[list]["committedAt"].is_null()) ++count;
    }
    return count;
  }
  // The module commits the file list, then the directory list: the policy is through once the
  // directory list's time has caught up with that of a file list that holds `file`.
  bool Committed(const std::string& file) const {
    const auto state = State();
    if (!state.is_object() || !state.contains("files") || !state.contains("directories")) return false;
    const auto& files = state["files"];
    const auto& directories = state["directories"];
    if (!files["committedAt"].is_string() || !directories["committedAt"].is_string()) return false;
    const auto& entries = files["entries"];
    return std::any_of(entries.begin(), entries.end(), [&](const auto& entry) { return entry["fileName"] == file; }) &&
           directories["committedAt"].get<std::string>() >= files["committedAt"].get<std::string>();
  }

  fs::path root_;
  std::unique_ptr<ChildProcess> driver_;
  std::unique_ptr<ChildProcess> host_;
  bool ready_ = false;
  int watch_ = -1;
};

std::unique_ptr<EventData> FilePolicy(int number) {
  const std::string document =
      "<policy><file filename=\"C:\\Data\\e2e" + std::to_string(number) + ".txt\"/></policy>";
  auto record = std::make_unique<EventData>(u"OVX.Service", u"ApplyFileHardenPolicy", u"");
  record->Sender = u"OVX.Service";
  record->SetPayload(document.data(), static_cast<std::uint32_t>(document.size()));
  return record;
}

std::string DeviceName(int number) { return "\\Device\\HarddiskVolume2\\Data\\e2e" + std::to_string(number) + ".txt"; }

struct Figures {
  double perSecond = 0;
  double medianMs = 0;
  double p90Ms = 0;
};

// The kernel's account of each thread of a process: nanoseconds on a CPU and nanoseconds
// runnable but waiting for one (/proc/<pid>/task/<tid>/schedstat).
struct ThreadTimes {
  double onCpu = 0;
  double waiting = 0;
};

std::map<int, ThreadTimes> Threads(int pid) {
  std::map<int, ThreadTimes> threads;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
    std::ifstream in(task.path() / "schedstat");
    ThreadTimes times;
    if (in >> times.onCpu >> times.waiting) threads[std::stoi(task.path().filename().string())] = times;
  }
  return threads;
}

// Where the time of the policy bursts went: the module's thread (the host's busiest) on a CPU
// and waiting for one, and the driver stand-in's threads on a CPU.
class BurstAccount {
 public:
  explicit BurstAccount(const Agent& agent) : agent_(agent) {}
  void Start() {
    host_ = Threads(agent_.HostId());
    driver_ = Threads(agent_.DriverId());
    start_ = Clock::now();
  }
  void Stop(int policies) {
    wallNs_ += std::chrono::duration<double, std::nano>(Clock::now() - start_).count();
    policies_ += policies;
    for (const auto& [id, now] : Threads(agent_.HostId())) {
      ThreadTimes& spent = hostSpent_[id];
      spent.onCpu += now.onCpu - host_[id].onCpu;
      spent.waiting += now.waiting - host_[id].waiting;
    }
    for (const auto& [id, now] : Threads(agent_.DriverId())) driverOnCpuNs_ += now.onCpu - driver_[id].onCpu;
  }
  // Microseconds per policy.
  struct Shares {
    double wall = 0, moduleOnCpu = 0, moduleWaitingForCpu = 0, driverOnCpu = 0;
  };
  Shares PerPolicy() const {
    if (policies_ == 0) return {};
    ThreadTimes module;
    for (const auto& [id, spent] : hostSpent_) {
      if (spent.onCpu > module.onCpu) module = spent;
    }
    const double n = policies_ * 1e3;
    return {wallNs_ / n, module.onCpu / n, module.waiting / n, driverOnCpuNs_ / n};
  }

 private:
  const Agent& agent_;
  std::map<int, ThreadTimes> host_, driver_, hostSpent_;
  Clock::time_point start_{};
  double wallNs_ = 0;
  double driverOnCpuNs_ = 0;
  int policies_ = 0;
};

// Bursts of each kind, taken in turn so that both see the same load; each side's best burst
// counts, which keeps one-off stalls of a shared machine out of either figure.
int BurstRounds() { return Smoke() ? 1 : 3; }

// Policies one after the other, each waited for: latencies.
class PolicyPublisher {
 public:
  explicit PolicyPublisher(Agent& agent) : agent_(agent), client_(agent.Root()) {}

  bool Latencies(Figures& figures) {
    std::vector<double> latencies;
    for (int i = 0; i < PolicyCount(); ++i) {
      const auto start = Clock::now();
      if (client_.Publish(*FilePolicy(next_))) return false;
      if (!agent_.WaitForCommit(DeviceName(next_++), 10s)) return false;
      latencies.push_back(Milliseconds(Clock::now() - start));
    }
    figures.medianMs = Percentile(latencies, 0.5);
    figures.p90Ms = Percentile(latencies, 0.9);
    return true;
  }

  // A burst, published without waiting: policies per second until the last one is committed.
  bool Burst(Figures& figures) {
    const auto start = Clock::now();
    for (int i = 0; i < PolicyCount(); ++i) {
      if (client_.Publish(*FilePolicy(next_++))) return false;
    }
    if (!agent_.WaitForCommit(DeviceName(next_ - 1), 60s)) return false;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    figures.perSecond = std::max(figures.perSecond, PolicyCount() / seconds);
    return true;
  }

 private:
  Agent& agent_;
  relaybus::BrokerClient client_;
  int next_ = 0;
};

// The same records through the broker alone: one publisher, one subscriber peer.
class BrokerAlone {
 public:
  explicit BrokerAlone(Agent& agent) : subscriber_(agent.Root()), publisher_(agent.Root()) {
    subscribed_ = subscriber_.Subscribe("OVX.Bench.Echo");
  }

  bool Latencies(Figures& figures) {
    if (!subscribed_) return false;
    std::vector<double> latencies;
    for (int i = 0; i < PolicyCount(); ++i) {
      const auto start = Clock::now();
      if (publisher_.Publish(*Record(i))) return false;
      if (subscriber_.Next(10s) == nullptr) return false;
      latencies.push_back(Milliseconds(Clock::now() - start));
    }
    figures.medianMs = Percentile(latencies, 0.5);
    figures.p90Ms = Percentile(latencies, 0.9);
    return true;
  }

  bool Burst(Figures& figures) {
    const int count = PolicyCount();
    int received = 0;
    const auto start = Clock::now();
    std::thread reader([&] {
      for (; received < count; ++received) {
        if (subscriber_.Next(10s) == nullptr) break;
      }
    });
    for (int i = 0; i < count; ++i) publisher_.Publish(*Record(i));
    reader.join();
    if (received < count) return false;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    figures.perSecond = std::max(figures.perSecond, count / seconds);
    return true;
  }

 private:
  static std::unique_ptr<EventData> Record(int i) {
    auto echo = FilePolicy(i);
    echo->Source = u"OVX.Bench";
    echo->Type = u"Echo";
    return echo;
  }

  relaybus::BrokerClient subscriber_;
  relaybus::BrokerClient publisher_;
  bool subscribed_ = false;
};

// Medians from the module log (millisecond times), per file policy: from the notification line
// to the last line of its commits ("module"), and of that the commits to the driver alone, from
// "Enter DoFileHardening" to "Exit DoDirectoryHardening" ("driver").
struct Spans {
  double moduleMs = 0;
  double driverMs = 0;
};

Spans ModuleSpans(const std::string& log) {
  std::vector<double> module;
  std::vector<double> driver;
  std::istringstream lines(log);
  double notified = -1;
  double committing = -1;
  for (std::string line; std::getline(lines, line);) {
    if (line.size() < 23 || line[10] != 'T') continue;
    const double at = std::stod(line.substr(11, 2)) * 3600e3 + std::stod(line.substr(14, 2)) * 60e3 +
                      std::stod(line.substr(17, 6)) * 1e3;
    if (line.find("Received file hardening policy notification.") != std::string::npos) notified = at;
    if (line.find("Enter DoFileHardening") != std::string::npos) committing = at;
    if (line.find("Exit DoDirectoryHardening") != std::string::npos && notified >= 0 && committing >= 0) {
      module.push_back(at - notified);
      driver.push_back(at - committing);
      notified = committing = -1;
    }
  }
  return {Percentile(module, 0.5), Percentile(driver, 0.5)};
}

void BM_PoliciesToCommit(benchmark::State& state) {
  for (auto _ : state) {
    Agent agent;
    if (!agent.Ready()) {
      state.SkipWithError("the host or the driver stand-in did not start");
      return;
    }
    BrokerAlone broker(agent);
    PolicyPublisher policies(agent);
    Figures floor;
    Figures module;
    bool arrived = broker.Latencies(floor) && policies.Latencies(module);
    BurstAccount account(agent);
    for (int round = 0; arrived && round < BurstRounds(); ++round) {
      arrived = broker.Burst(floor);
      account.Start();
      arrived = arrived && policies.Burst(module);
      account.Stop(PolicyCount());
    }
    if (!arrived || floor.perSecond == 0 || module.perSecond == 0) {
      state.SkipWithError("a policy or a record did not arrive");
      return;
    }
    state.counters["module_per_s"] = module.perSecond;
    state.counters["floor_per_s"] = floor.perSecond;
    state.counters["ratio"] = module.perSecond / floor.perSecond;
    state.counters["target_ratio"] = 1.0 / 3.0;
    state.counters["module_median_ms"] = module.medianMs;
    state.counters["module_p90_ms"] = module.p90Ms;
    state.counters["floor_median_ms"] = floor.medianMs;
    state.counters["floor_p90_ms"] = floor.p90Ms;
    const Spans spans = ModuleSpans(agent.ModuleLog());
    state.counters["in_module_ms"] = spans.moduleMs;
    state.counters["in_commits_ms"] = spans.driverMs;
    std::printf("policies from publish to commit: module %.1f/s, floor (broker alone) %.1f/s, ratio %.3f (goal >= 0.333)\n"
                "latency: module median %.2f ms, p90 %.2f ms; floor median %.2f ms, p90 %.2f ms\n"
                "of the module's median: %.1f ms from the notification to the last commit (%.0f%%), of which "
                "%.1f ms in the commits to the driver (%.0f%%)\n",
                module.perSecond, floor.perSecond, module.perSecond / floor.perSecond, module.medianMs, module.p90Ms,
                floor.medianMs, floor.p90Ms, spans.moduleMs, 100 * spans.moduleMs / module.medianMs, spans.driverMs,
                100 * spans.driverMs / module.medianMs);
    const BurstAccount::Shares shares = account.PerPolicy();
    const double blocked = std::max(0.0, shares.wall - shares.moduleOnCpu - shares.moduleWaitingForCpu);
    std::printf("per policy in the bursts (%.0f us): the module's thread %.0f us on a CPU (%.0f%%) and %.0f us waiting for "
                "one (%.0f%%); blocked %.0f us (%.0f%%), for the driver's answers or the next record; the driver "
                "stand-in %.0f us on a CPU\n",
                shares.wall, shares.moduleOnCpu, 100 * shares.moduleOnCpu / shares.wall, shares.moduleWaitingForCpu,
                100 * shares.moduleWaitingForCpu / shares.wall, blocked, 100 * blocked / shares.wall, shares.driverOnCpu);
    state.counters["module_thread_cpu_us"] = shares.moduleOnCpu;
    state.counters["module_thread_runq_us"] = shares.moduleWaitingForCpu;
    state.counters["driver_cpu_us"] = shares.driverOnCpu;
  }
}

}  // namespace

BENCHMARK(BM_PoliciesToCommit)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_MAIN();
