// End to end on a fresh copy of the example machine, with the real processes: the service host
// with the module, the broker and the logging library (logging at trace, as the example machine
// sets it), and the driver stand-in.
//
//   module: small file policies per second from a broker publish to the driver's commit
//   floor:  records of the same size per second through the broker alone, published to a name
//           nobody subscribes to (what a check from outside the agent measures)
//   ratio:  module / floor (goal: at least 1/2)
//
// Throughput: bursts of each, taken in turn; the ratio is the median of the ratios of the bursts
// taken side by side.
//
// Latency median and 90th percentile for both, and where a policy's time goes in the bursts: the
// module's thread on a CPU, waiting for one and blocked, and the driver stand-in's CPU (from the
// kernel's account of each thread; the module's log has millisecond times, coarser than a
// policy).
//
// Also: the latency from publish to commit of a steady stream of small policies (p50, p99) at 100
// and 500 policies per second; the host's resident memory idle, when a 100,000-file policy is
// committed and seconds later; the largest policy the broker accepts, and what a user is told
// beyond it.
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <memory>
#include <random>
#include <sstream>
#include <thread>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "broker_client.h"
#include "broker_wire.h"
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

double Milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(share * static_cast<double>(values.size())))];
}

// The module the host runs: this build's, or another build's named by OVX_BENCH_MODULE (to compare
// two builds of the module on the same machine).
fs::path ModuleLibrary() {
  const char* other = std::getenv("OVX_BENCH_MODULE");
  return other != nullptr && *other != '\0' ? fs::path(other) : fs::path(OVX_BIN_DIR) / "libovxhardening.so";
}

// The machine with its two processes running and the start-up policies committed.
class Agent {
 public:
  Agent() {
    std::random_device random;
    root_ = fs::temp_directory_path() / ("ovx-e2e-bench-" + std::to_string(random()));
    bench::CopyExampleMachine(root_);
    const fs::path agent = root_ / "drives" / "C" / "Program Files" / "Quorvex" / "QVAgent";
    const fs::path bin(OVX_BIN_DIR);
    fs::create_symlink(bin / "libRelaybus.so", agent / "Relaybus.dll");
    fs::create_symlink(bin / "libquillog.so", agent / "quillog.dll");
    driver_ = std::make_unique<ChildProcess>(bin / "ovx-driver", std::vector<std::string>{"--machine", root_.string()},
                                             root_ / "driver.out");
    WaitUntil([&] { return driver_->Output().find("serving") != std::string::npos; }, 10s);
    host_ = std::make_unique<ChildProcess>(
        bin / "ovx-host",
        std::vector<std::string>{"--module", ModuleLibrary().string(), "--name", "Hardening"},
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

// Bursts of each kind, taken in turn so that both see the same load. On a shared machine the
// load changes from one second to the next (the floor alone by 3x between runs): each module
// burst is judged against the floor burst just before it, and the median of these ratios
// keeps one-off stalls of either side out of the figure. Each side's best burst is printed.
int BurstRounds() { return Smoke() ? 1 : 9; }

// The driver's journal, read as it grows: each file policy ends with a commit of the directory
// list, whose journal line is written before the driver answers.
class CommitJournal {
 public:
  explicit CommitJournal(const fs::path& root) : path_(root / "driver" / "journal.jsonl") {
    watch_ = inotify_init1(IN_CLOEXEC);
    inotify_add_watch(watch_, path_.c_str(), IN_MODIFY);
    std::error_code ec;
    offset_ = fs::file_size(path_, ec);
    if (ec) offset_ = 0;
  }
  ~CommitJournal() {
    if (watch_ >= 0) close(watch_);
  }
  CommitJournal(const CommitJournal&) = delete;
  CommitJournal& operator=(const CommitJournal&) = delete;

  // Waits for the next commit of a directory list; false after the time-out.
  bool WaitForDirectoryCommit(std::chrono::milliseconds within) {
    const auto deadline = Clock::now() + within;
    while (pending_ == 0) {
      ReadNewLines();
      if (pending_ > 0) break;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd item{watch_, POLLIN, 0};
      if (poll(&item, 1, static_cast<int>(std::min<long long>(left, 50))) > 0) {
        char events[4096];
        [[maybe_unused]] const auto read = ::read(watch_, events, sizeof events);
      }
    }
    --pending_;
    return true;
  }

  // Waits until `count` directory lists have been committed since the last one taken, looking
  // every millisecond: a watcher woken by every commit would take a CPU from the agent it times.
  bool WaitForDirectoryCommits(int count, std::chrono::milliseconds within) {
    const auto deadline = Clock::now() + within;
    for (;;) {
      ReadNewLines();
      if (pending_ >= count) break;
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    pending_ -= count;
    return true;
  }

 private:
  void ReadNewLines() {
    std::error_code ec;
    if (fs::file_size(path_, ec) < offset_ && !ec) offset_ = 0;  // rotated: a new journal begun
    std::ifstream in(path_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset_));
    for (std::string line; std::getline(in, line);) {
      if (in.eof()) break;  // a line still being written
      offset_ += line.size() + 1;
      if (line.find("\"command\":\"COMMIT_DIRECTORY_LIST\"") != std::string::npos) ++pending_;
    }
  }

  fs::path path_;
  int watch_ = -1;
  std::uintmax_t offset_ = 0;
  int pending_ = 0;
};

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

  // A burst, published without waiting: policies per second until the last one is committed
  // (0 when one did not arrive).
  double Burst(Figures& figures) {
    CommitJournal journal(agent_.Root());
    const auto start = Clock::now();
    for (int i = 0; i < PolicyCount(); ++i) {
      if (client_.Publish(*FilePolicy(next_++))) return 0;
    }
    if (!journal.WaitForDirectoryCommits(PolicyCount(), 60s)) return 0;
    const auto end = Clock::now();
    if (!agent_.WaitForCommit(DeviceName(next_ - 1), 1s)) return 0;
    const double perSecond = PolicyCount() / std::chrono::duration<double>(end - start).count();
    figures.perSecond = std::max(figures.perSecond, perSecond);
    return perSecond;
  }

 private:
  Agent& agent_;
  relaybus::BrokerClient client_;
  int next_ = 0;
};

// The same records through the broker alone, to a name nobody subscribes to: each publish
// still waits for the broker's answer, which comes once the broker has decoded the record and
// found its subscribers (none). This is what a check from outside the agent measures.
class BrokerAlone {
 public:
  explicit BrokerAlone(Agent& agent) : publisher_(agent.Root()) {}

  bool Latencies(Figures& figures) {
    std::vector<double> latencies;
    for (int i = 0; i < PolicyCount(); ++i) {
      const auto start = Clock::now();
      if (!Unheard(publisher_.Publish(*Record(i)))) return false;
      latencies.push_back(Milliseconds(Clock::now() - start));
    }
    figures.medianMs = Percentile(latencies, 0.5);
    figures.p90Ms = Percentile(latencies, 0.9);
    return true;
  }

  double Burst(Figures& figures) {
    const int count = PolicyCount();
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
      if (!Unheard(publisher_.Publish(*Record(i)))) return 0;
    }
    const double perSecond = count / std::chrono::duration<double>(Clock::now() - start).count();
    figures.perSecond = std::max(figures.perSecond, perSecond);
    return perSecond;
  }

 private:
  // The broker's answer to a record nobody subscribes to: read, and taken by no one.
  static bool Unheard(const std::optional<std::string>& answer) {
    return answer && relaybus::BrokerClient::Untaken(*answer);
  }
  static std::unique_ptr<EventData> Record(int i) {
    auto unheard = FilePolicy(i);
    unheard->Source = u"OVX.Bench";
    unheard->Type = u"Unheard";
    return unheard;
  }

  relaybus::BrokerClient publisher_;
};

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
    std::vector<double> ratios;
    for (int round = 0; arrived && round < BurstRounds(); ++round) {
      const double floorRate = broker.Burst(floor);
      account.Start();
      const double moduleRate = floorRate > 0 ? policies.Burst(module) : 0;
      account.Stop(PolicyCount());
      arrived = moduleRate > 0;
      if (arrived) ratios.push_back(moduleRate / floorRate);
    }
    if (!arrived || floor.perSecond == 0 || module.perSecond == 0) {
      state.SkipWithError("a policy or a record did not arrive");
      return;
    }
    const double ratio = Percentile(ratios, 0.5);
    state.counters["module_per_s"] = module.perSecond;
    state.counters["floor_per_s"] = floor.perSecond;
    state.counters["ratio"] = ratio;
    state.counters["lowest_round_ratio"] = Percentile(ratios, 0);
    state.counters["best_over_best"] = module.perSecond / floor.perSecond;
    state.counters["target_ratio"] = 1.0 / 2.0;
    state.counters["module_median_ms"] = module.medianMs;
    state.counters["module_p90_ms"] = module.p90Ms;
    state.counters["floor_median_ms"] = floor.medianMs;
    state.counters["floor_p90_ms"] = floor.p90Ms;
    std::printf("policies from publish to commit: module %.1f/s, floor (broker alone, nobody subscribed) %.1f/s (best "
                "bursts); ratio %.3f (median of %zu side by side, lowest %.3f; goal >= 0.5)\n"
                "latency: module median %.2f ms, p90 %.2f ms; floor median %.2f ms, p90 %.2f ms\n",
                module.perSecond, floor.perSecond, ratio, ratios.size(), Percentile(ratios, 0), module.medianMs, module.p90Ms,
                floor.medianMs, floor.p90Ms);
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


// A steady stream of small file policies, one every 1/rate seconds whatever the module does, and
// the time from each publish to its commit.
void BM_SteadyStreamLatency(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  const int count = Smoke() ? 20 : rate * 4;
  for (auto _ : state) {
    Agent agent;
    if (!agent.Ready()) {
      state.SkipWithError("the host or the driver stand-in did not start");
      return;
    }
    CommitJournal journal(agent.Root());
    std::mutex mutex;
    std::vector<Clock::time_point> published(static_cast<std::size_t>(count));
    bool refused = false;
    const auto period = std::chrono::nanoseconds(1000000000 / rate);
    std::thread publisher([&] {
      relaybus::BrokerClient client(agent.Root());
      const auto start = Clock::now();
      for (int i = 0; i < count; ++i) {
        std::this_thread::sleep_until(start + i * period);
        {
          std::lock_guard lock(mutex);
          published[static_cast<std::size_t>(i)] = Clock::now();
        }
        if (client.Publish(*FilePolicy(i))) {
          refused = true;
          return;
        }
      }
    });
    std::vector<double> latencies;
    for (int i = 0; i < count && journal.WaitForDirectoryCommit(10s); ++i) {
      const auto committed = Clock::now();
      std::lock_guard lock(mutex);
      latencies.push_back(Milliseconds(committed - published[static_cast<std::size_t>(i)]));
    }
    publisher.join();
    if (refused || static_cast<int>(latencies.size()) < count) {
      state.SkipWithError("a policy was refused or not committed");
      return;
    }
    const double p50 = Percentile(latencies, 0.5);
    const double p99 = Percentile(latencies, 0.99);
    state.counters["p50_ms"] = p50;
    state.counters["p99_ms"] = p99;
    state.counters["max_ms"] = Percentile(latencies, 1.0);
    std::printf("steady stream of %d small policies at %d/s, publish to commit: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
                count, rate, p50, p99, Percentile(latencies, 1.0));
  }
}

long ResidentKiB(int pid, const char* field) {
  std::ifstream status(fs::path("/proc") / std::to_string(pid) / "status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
  }
  return 0;
}

std::string FileDocument(int files) {
  std::string document = "<policy>";
  for (int i = 0; i < files; ++i) document += "<file filename=\"C:\\Data\\large" + std::to_string(i) + ".txt\"/>";
  return document + "</policy>";
}

std::unique_ptr<EventData> FilePolicyOf(const std::string& document) {
  auto record = std::make_unique<EventData>(u"OVX.Service", u"ApplyFileHardenPolicy", u"");
  record->Sender = u"OVX.Service";
  record->SetPayload(document.data(), static_cast<std::uint32_t>(document.size()));
  return record;
}

// The host's resident memory: idle, when a large file policy is committed, and then while it
// waits for the next policy.
void BM_HostMemoryAfterLargePolicy(benchmark::State& state) {
  const int files = Smoke() ? 20000 : 100000;
  const std::vector<std::chrono::milliseconds> laterChecks =
      Smoke() ? std::vector<std::chrono::milliseconds>{200ms} : std::vector<std::chrono::milliseconds>{1s, 3s, 10s};
  for (auto _ : state) {
    Agent agent;
    if (!agent.Ready()) {
      state.SkipWithError("the host or the driver stand-in did not start");
      return;
    }
    std::this_thread::sleep_for(Smoke() ? 100ms : 1s);
    const long idle = ResidentKiB(agent.HostId(), "VmRSS:");
    CommitJournal journal(agent.Root());
    relaybus::BrokerClient client(agent.Root());
    const auto record = FilePolicyOf(FileDocument(files));
    const auto start = Clock::now();
    if (client.Publish(*record) || !journal.WaitForDirectoryCommit(300s)) {
      state.SkipWithError("the large policy was refused or not committed");
      return;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const long atCommit = ResidentKiB(agent.HostId(), "VmRSS:");
    std::vector<long> later;
    const auto committed = Clock::now();
    for (const auto check : laterChecks) {
      std::this_thread::sleep_until(committed + check);
      later.push_back(ResidentKiB(agent.HostId(), "VmRSS:"));
    }
    const long peak = ResidentKiB(agent.HostId(), "VmHWM:");
    state.counters["idle_MiB"] = idle / 1024.0;
    state.counters["at_commit_MiB"] = atCommit / 1024.0;
    state.counters["later_MiB"] = later.back() / 1024.0;
    state.counters["peak_MiB"] = peak / 1024.0;
    state.counters["later_over_idle"] = static_cast<double>(later.back()) / static_cast<double>(idle);
    state.counters["per_file_us"] = seconds * 1e6 / files;
    std::printf("host resident memory with a %d-file policy (%.1f s, %.1f us per file from publish to commit): idle %.1f "
                "MiB, at the commit %.1f MiB, peak %.1f MiB",
                files, seconds, seconds * 1e6 / files, idle / 1024.0, atCommit / 1024.0, peak / 1024.0);
    for (std::size_t i = 0; i < later.size(); ++i) {
      std::printf(", %.1f s later %.1f MiB", std::chrono::duration<double>(laterChecks[i]).count(), later[i] / 1024.0);
    }
    std::printf(" (goal: within 2x of idle a few seconds after)\n");
  }
}

// Keys as policy_bench writes them: two values each.
std::string RegistryDocument(int keys) {
  std::string document = "<policy>";
  for (int i = 0; i < keys; ++i) {
    document += "<key name=\"HKEY_LOCAL_MACHINE\\SOFTWARE\\Bench\\Key" + std::to_string(i) +
                "\"><value name=\"Run\"/><value name=\"Path\"/></key>";
  }
  return document + "</policy>";
}

bool FitsTheBroker(const EventData& record) {
  return relaybus::wire::ToArchive(record).size() <= static_cast<std::size_t>(relaybus::wire::kMaxMessageBytes);
}

// The largest count (to within 100) whose record stays within the broker's limit on a message.
int LargestAccepted(const std::function<std::string(int)>& document) {
  const auto fits = [&](int count) { return FitsTheBroker(*FilePolicyOf(document(count))); };
  int low = 1;
  int high = 1;
  while (fits(high)) {
    low = high;
    high *= 2;
  }
  while (high - low > 100) {
    const int middle = low + (high - low) / 2;
    (fits(middle) ? low : high) = middle;
  }
  return low;
}

// The largest file and registry policies the broker takes, and what it answers to a larger one
// (ovxctl refuses such a record itself, before the broker sees it, naming the same limit). The
// smoke run only sends one record over the limit.
void BM_LargestPolicy(benchmark::State& state) {
  for (auto _ : state) {
    const int files = Smoke() ? 0 : LargestAccepted(FileDocument);
    const int keys = Smoke() ? 0 : LargestAccepted(RegistryDocument);
    Agent agent;
    if (!agent.Ready()) {
      state.SkipWithError("the host or the driver stand-in did not start");
      return;
    }
    relaybus::BrokerClient client(agent.Root());
    // Under another type, so that nobody applies them.
    auto largest = FilePolicyOf(FileDocument(files));
    largest->Type = u"Unheard";
    auto over = FilePolicyOf(FileDocument(Smoke() ? 500000 : files + 100));
    over->Type = u"Unheard";
    // Nobody subscribes to that type: the broker answers a record it read "untaken".
    const auto read = [](const std::optional<std::string>& answer) {
      return !answer || relaybus::BrokerClient::Untaken(*answer);
    };
    const auto accepted = Smoke() ? std::nullopt : client.Publish(*largest);
    const auto refusal = FitsTheBroker(*over) ? std::optional<std::string>("(fits)") : client.Publish(*over);
    if (!read(accepted) || read(refusal)) {
      state.SkipWithError("the largest record was refused, or a larger one accepted");
      return;
    }
    state.counters["largest_file_policy"] = files;
    state.counters["largest_registry_policy"] = keys;
    std::printf("largest policy within the broker's %lld-byte limit on a record: %d files (%.1f MiB of document) or %d "
                "keys with two values each (%.1f MiB); beyond it the broker answers: %s\n",
                static_cast<long long>(relaybus::wire::kMaxMessageBytes), files, FileDocument(files).size() / 1048576.0,
                keys, RegistryDocument(keys).size() / 1048576.0, refusal->c_str());
  }
}

}  // namespace

BENCHMARK(BM_PoliciesToCommit)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_SteadyStreamLatency)->Arg(100)->Arg(500)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_HostMemoryAfterLargePolicy)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_LargestPolicy)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_MAIN();
