// Applying large policies as the module runs on the example machine (quillog.dll loaded,
// LogLevelOverride "trace", the driver stand-in in its own process), beside floors measured
// in the same run that contain none of the code being judged:
//
//   registry policy: pugixml's parse of the same document (the faster of two ways: each parse
//                    in what the heap has left, or each while the one before is still held, so
//                    that the allocator's memory is warm whatever the module left behind)
//                    + the same requests sent bare to a null device
//                    + the same log lines written with plain write() to a file opened once
//   file policy:     the same, + one lean configuration load per path (the same registry
//                    calls, the same OVXConfig.xml parsed from a buffer), since every path
//                    expansion makes a configuration load
//
// Warm: the best of three policies in one process, at every size, after one more that is not
// counted. The first policy of a size takes memory that neither the module nor the driver
// stand-in has touched yet, and a first touch costs microseconds a page here (at 100,000 keys,
// a third of the policy's time). The second still takes new memory in the driver stand-in,
// which holds the committed set while it gathers the next: the third is the first in the
// steady state of an agent that applies policies of that size.
// The floor's requests, log writes and configuration loads are measured once after each of the
// three, each part's best kept; its parse after all three.
// Cold: the first policy in a fresh process, and that process's peak resident memory; its floor
// is measured in another fresh process.
//
// Also printed: the parse floor as measured before it took the faster of the two ways
// ("old_floor_parse_ms"); the floor the earlier benchmark used ("old_floor": parse + the same requests
// sent bare to the driver stand-in [+ the module's own configuration loads]) and the driver
// stand-in's share (driver_replay_ms: the same requests sent bare to it); the policy not
// counted, the first of its size ("first_module_ms").
//
// Goals: registry policy at 10,000 keys within 1.5x of its floor; file policy at 10,000 files
// within 2x; peak memory of the module's process at 100,000 entries under 64 MiB.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <pugixml.hpp>

#include "bench_support.h"
#include "config/agent_configuration.h"
#include "driver/driver_contract.h"
#include "module/hardening.h"
#include "platform/posix/child_process.h"

namespace {

using namespace bench;

enum class Kind { Registry, File };

const char* KindName(Kind kind) { return kind == Kind::Registry ? "registry" : "file"; }

std::vector<long> Sizes() {
  if (Smoke()) return {200};
  return {1000, 10000, 100000};
}

std::string Document(Kind kind, std::size_t count) {
  std::string text = "<policy>";
  for (std::size_t i = 0; i < count; ++i) {
    if (kind == Kind::Registry) {
      text += "<key name=\"HKEY_LOCAL_MACHINE\\SOFTWARE\\Bench\\Key" + std::to_string(i) +
              "\"><value name=\"Run\"/><value name=\"Path\"/></key>";
    } else {
      text += "<file filename=\"%PersistPath%\\data\\file" + std::to_string(i) + ".dat\"/>";
    }
  }
  return text + "</policy>";
}

struct ModuleRun {
  double parse = 0;
  double total = 0;
};

// The policy as the module receives it from the broker.
std::unique_ptr<EventData> PolicyRecord(Kind kind, const std::string& document) {
  auto record = std::make_unique<EventData>(
      u"OVX.Service", kind == Kind::Registry ? u"ApplyRegistryHardenPolicy" : u"ApplyFileHardenPolicy", u"");
  record->SetPayload(document.data(), static_cast<std::uint32_t>(document.size()));
  return record;
}

// One policy through the module, timed from the parse to the last commit. When `requests` is
// given, the lists are packed (outside the timing) as the commit will send them.
ModuleRun ApplyOnce(Hardening& module, Kind kind, EventData& record, std::vector<PackedRequest>* requests) {
  ModuleRun run;
  auto start = Clock::now();
  if (kind == Kind::Registry) {
    if (!module.ParseRegData(&record)) {
      std::fprintf(stderr, "registry policy refused\n");
      std::exit(1);
    }
  } else {
    module.ParseData(&record);
  }
  run.parse = Seconds(Clock::now() - start);
  if (requests != nullptr) {
    requests->clear();
    auto add = [requests](PackResult packed) {
      requests->insert(requests->end(), packed.requests.begin(), packed.requests.end());
    };
    if (kind == Kind::Registry) {
      add(PackRegistryList(module.RegistryList));
    } else {
      add(PackFileList(module.FileList, FileListKind::Files));
      add(PackFileList(module.DirectoryList, FileListKind::Directories));
    }
  }
  start = Clock::now();
  if (kind == Kind::Registry) {
    module.DoRegistryHardening();
  } else {
    module.DoFileHardening();
    module.DoDirectoryHardening();
  }
  run.total = run.parse + Seconds(Clock::now() - start);
  return run;
}

double ConfigurationLoads(std::size_t count) {
  return BestSeconds([&] {
    for (std::size_t i = 0; i < count; ++i) {
      AgentConfiguration configuration;
      benchmark::DoNotOptimize(configuration.persistFolder);
    }
  }, Smoke() ? 1 : 3);
}

double LeanLoads(std::size_t count, int runs) {
  return BestSeconds([&] {
    for (std::size_t i = 0; i < count; ++i) LeanConfigurationLoad();
  }, runs);
}

struct FloorParts {
  double parse = 0;
  double nullDevice = 1e9;
  double logWrites = 1e9;
  double leanLoads = 0;    // file policies only: every path expansion makes a configuration load
  double parseUnheld = 0;  // the parse as the earlier floor measured it
  double Total() const { return parse + nullDevice + logWrites + leanLoads; }
};

// The floor's parts that take the machine's time as the module's policy does (device requests,
// log writes, configuration loads), each measured once; taken after each of the module's
// policies, in turn with them, so that a slow spell of the machine (a run here is sometimes a
// third slower throughout, the module's parse in its own process included) weighs on both sides.
void MeasureFloorRound(Kind kind, std::size_t count, const std::vector<PackedRequest>& requests,
                       const std::vector<std::string>& lines, FloorParts& best) {
  best.nullDevice = std::min(best.nullDevice, Replay(kNullDevice, requests, 1));
  best.logWrites = std::min(best.logWrites, PlainWrites(lines, 1));
  if (kind == Kind::File) best.leanLoads = std::min(best.leanLoads, LeanLoads(count, 1));
}

// What a warm run leaves for the cold floor's process: the requests and the log lines.
fs::path SavedRun(Kind kind, std::size_t count, const char* what) {
  return Machine().root / ("bench-" + std::string(KindName(kind)) + "-" + std::to_string(count) + "." + what);
}

void SaveRun(Kind kind, std::size_t count, const std::vector<PackedRequest>& requests,
             const std::vector<std::string>& lines) {
  std::ofstream out(SavedRun(kind, count, "requests"), std::ios::binary);
  for (const auto& request : requests) {
    const std::uint32_t header[2] = {request.command, static_cast<std::uint32_t>(request.bytes.size())};
    out.write(reinterpret_cast<const char*>(header), sizeof header);
    out.write(reinterpret_cast<const char*>(request.bytes.data()), static_cast<std::streamsize>(request.bytes.size()));
  }
  std::ofstream log(SavedRun(kind, count, "log"), std::ios::binary);
  for (const auto& line : lines) log << line;
}

bool LoadRun(Kind kind, std::size_t count, std::vector<PackedRequest>& requests, std::vector<std::string>& lines) {
  std::ifstream in(SavedRun(kind, count, "requests"), std::ios::binary);
  if (!in) return false;
  for (std::uint32_t header[2]; in.read(reinterpret_cast<char*>(header), sizeof header);) {
    PackedRequest request{header[0], std::vector<std::uint8_t>(header[1])};
    in.read(reinterpret_cast<char*>(request.bytes.data()), header[1]);
    requests.push_back(std::move(request));
  }
  std::ifstream log(SavedRun(kind, count, "log"), std::ios::binary);
  for (std::string line; std::getline(log, line);) lines.push_back(line + '\n');
  return !requests.empty();
}

// Empty commits, so that what the driver stand-in holds from one benchmark does not weigh on
// the next.
void ClearDriver() {
  for (std::uint32_t commit : {ovxdriver::COMMIT_REGISTRY_LIST, ovxdriver::COMMIT_FILES_LIST,
                               ovxdriver::COMMIT_DIRECTORY_LIST}) {
    SendBare(ovxdriver::kDeviceName, commit, {});
  }
}

// The module log's lines since `start`: at least one for each of the policy's `count` entries,
// or nothing when some are missing (the log rotated twice meanwhile), so that no floor goes
// without its log writes.
std::optional<std::vector<std::string>> PolicyLines(const LogMark& start, std::size_t count) {
  std::vector<std::string> lines = LogLinesSince(start);
  if (lines.size() < count) return std::nullopt;
  return lines;
}

constexpr char kLinesMissing[] = "the module log did not give back a line for every entry";

void BM_WarmPolicy(benchmark::State& state, Kind kind) {
  StartDriver();
  StartNullDevice();
  const auto count = static_cast<std::size_t>(state.range(0));
  const std::string document = Document(kind, count);
  Hardening module(u"Hardening");
  ModuleRun best{0, 1e9};
  std::vector<PackedRequest> requests;
  // The first policy of this size is not counted: it takes memory that neither the module nor
  // the driver stand-in has touched yet. Its lines are the floor's (a later policy may find the
  // log rotated twice under it; the lines are the same but for their times).
  const LogMark logStart = MarkLog();
  const ModuleRun first = ApplyOnce(module, kind, *PolicyRecord(kind, document), &requests);
  const std::optional<std::vector<std::string>> policyLines = PolicyLines(logStart, count);
  if (!policyLines) {
    state.SkipWithError(kLinesMissing);
    return;
  }
  const std::vector<std::string>& lines = *policyLines;
  FloorParts floor;
  if (kind == Kind::File) floor.leanLoads = 1e9;
  for (auto _ : state) {
    const auto record = PolicyRecord(kind, document);
    const ModuleRun run = ApplyOnce(module, kind, *record, &requests);
    if (run.total < best.total) best = run;
    MeasureFloorRound(kind, count, requests, lines, floor);
  }
  SaveRun(kind, count, requests, lines);
  floor.parseUnheld = ParseFloorUnheld(document);
  floor.parse = std::min(ParseFloor(document), floor.parseUnheld);
  const bool oldFloorAffordable = count <= 10000 || Smoke();
  const double driverReplay = oldFloorAffordable ? Replay(ovxdriver::kDeviceName, requests) : 0;
  state.counters["module_ms"] = best.total * 1e3;
  state.counters["floor_ms"] = floor.Total() * 1e3;
  state.counters["ratio"] = best.total / floor.Total();
  state.counters["module_parse_ms"] = best.parse * 1e3;
  state.counters["first_module_ms"] = first.total * 1e3;
  state.counters["floor_parse_ms"] = floor.parse * 1e3;
  state.counters["old_floor_parse_ms"] = floor.parseUnheld * 1e3;
  state.counters["floor_null_device_ms"] = floor.nullDevice * 1e3;
  state.counters["floor_log_write_ms"] = floor.logWrites * 1e3;
  if (kind == Kind::File) state.counters["floor_lean_loads_ms"] = floor.leanLoads * 1e3;
  state.counters["log_lines"] = static_cast<double>(lines.size());
  state.counters["requests"] = static_cast<double>(requests.size());
  if (oldFloorAffordable) {
    const double configurationLoads = kind == Kind::File ? ConfigurationLoads(count) : 0;
    const double oldFloor = floor.parse + driverReplay + configurationLoads;
    state.counters["driver_replay_ms"] = driverReplay * 1e3;
    state.counters["old_floor_ms"] = oldFloor * 1e3;
    state.counters["old_ratio"] = best.total / oldFloor;
  }
  state.counters["process_peak_rss_MiB"] = static_cast<double>(PeakResidentKiB()) / 1024.0;
  ClearDriver();
}

// Runs this program again as a fresh process for one cold measurement: {seconds, peak KiB}.
std::pair<double, double> RunChild(const std::string& mode, Kind kind, std::size_t count) {
  const auto [status, output] = platform::posix::RunProgram(
      fs::read_symlink("/proc/self/exe"), {},
      {{"OVX_BENCH_CHILD", mode + " " + KindName(kind) + " " + std::to_string(count)},
       {"OVX_MACHINE", Machine().root.string()}},
      std::chrono::minutes(10));
  double seconds = 0;
  double peak = 0;
  const auto at = output.find("seconds=");
  if (status != 0 || at == std::string::npos ||
      std::sscanf(output.c_str() + at, "seconds=%lf peak_kib=%lf", &seconds, &peak) != 2) {
    std::fprintf(stderr, "cold %s run failed (%d): %s\n", mode.c_str(), status, output.c_str());
    std::exit(1);
  }
  return {seconds, peak};
}

// The requests and log lines of one policy, saved for the cold floor's process when no warm run
// of the same size has saved them (a run of the cold benchmarks alone); without them that floor
// would hold only the parse.
bool EnsureSavedRun(Kind kind, std::size_t count) {
  if (fs::exists(SavedRun(kind, count, "requests"))) return true;
  Hardening module(u"Hardening");
  const LogMark logStart = MarkLog();
  const auto record = PolicyRecord(kind, Document(kind, count));
  std::vector<PackedRequest> requests;
  ApplyOnce(module, kind, *record, &requests);
  ClearDriver();
  const std::optional<std::vector<std::string>> lines = PolicyLines(logStart, count);
  if (!lines) return false;
  SaveRun(kind, count, requests, *lines);
  return true;
}

void BM_ColdPolicy(benchmark::State& state, Kind kind) {
  StartDriver();
  StartNullDevice();
  const auto count = static_cast<std::size_t>(state.range(0));
  if (!EnsureSavedRun(kind, count)) {
    state.SkipWithError(kLinesMissing);
    return;
  }
  std::pair<double, double> module;
  std::pair<double, double> floor;
  for (auto _ : state) {
    module = RunChild("module", kind, count);
    floor = RunChild("floor", kind, count);
  }
  ClearDriver();
  state.counters["module_ms"] = module.first * 1e3;
  state.counters["floor_ms"] = floor.first * 1e3;
  state.counters["ratio"] = module.first / floor.first;
  state.counters["module_peak_rss_MiB"] = module.second / 1024.0;
  state.counters["floor_peak_rss_MiB"] = floor.second / 1024.0;
}

// The fresh process of a cold measurement: "module KIND COUNT" or "floor KIND COUNT".
int RunAsChild(const char* description) {
  std::istringstream words(description);
  std::string mode;
  std::string kindName;
  std::size_t count = 0;
  words >> mode >> kindName >> count;
  const Kind kind = kindName == "registry" ? Kind::Registry : Kind::File;
  double seconds = 0;
  if (mode == "module") {
    // The module object is built first, as the host builds it before any policy arrives. As in
    // the host, the policy then exists only as the record's payload.
    Hardening module(u"Hardening");
    const auto record = PolicyRecord(kind, Document(kind, count));
    seconds = ApplyOnce(module, kind, *record, nullptr).total;
  } else {
    const std::string document = Document(kind, count);
    std::vector<PackedRequest> requests;
    std::vector<std::string> lines;
    if (!LoadRun(kind, count, requests, lines)) {
      std::fprintf(stderr, "no saved requests for the cold floor\n");
      return 1;
    }
    const auto start = Clock::now();
    {
      pugi::xml_document parsed;
      parsed.load_buffer(document.data(), document.size());
    }
    for (const auto& request : requests) SendBare(kNullDevice, request.command, request.bytes);
    const fs::path path = Machine().root / "logs" / "cold-write-floor.log";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    for (const auto& line : lines) benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
    ::close(fd);
    if (kind == Kind::File) {
      for (std::size_t i = 0; i < count; ++i) LeanConfigurationLoad();
    }
    seconds = Seconds(Clock::now() - start);
    fs::remove(path);
  }
  std::printf("seconds=%.9f peak_kib=%ld\n", seconds, PeakResidentKiB());
  return 0;
}

void Register() {
  for (Kind kind : {Kind::Registry, Kind::File}) {
    for (long size : Sizes()) {
      const int warmRuns = Smoke() ? 1 : 3;
      benchmark::RegisterBenchmark((std::string("WarmPolicy/") + KindName(kind)).c_str(), BM_WarmPolicy, kind)
          ->Arg(size)
          ->Iterations(warmRuns)
          ->Unit(benchmark::kMillisecond);
    }
  }
  for (Kind kind : {Kind::Registry, Kind::File}) {
    for (long size : Sizes()) {
      benchmark::RegisterBenchmark((std::string("ColdPolicy/") + KindName(kind)).c_str(), BM_ColdPolicy, kind)
          ->Arg(size)
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  bench::ServeNullDeviceIfAsked();
  bench::Machine();
  if (const char* child = std::getenv("OVX_BENCH_CHILD")) return RunAsChild(child);
  Register();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
