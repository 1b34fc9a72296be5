// Applying large policies on an emulated machine with the driver loaded in-process: the time
// per entry of the module's whole path (parse, expand, convert, pack, send, commit) beside the
// floor measured in the same run, and the peak resident memory.
//
//   registry policy: within 2x of (parse floor + the same requests sent bare)
//   file policy:     within 1.5x of (parse floor + the same requests sent bare + one
//                    configuration load per path, which every path expansion makes)
//   peak memory:     under 64 MiB
//
// "The same requests sent bare": the exact requests the module sent for the policy (packed
// offline from the parsed lists), each through its own device open, request and close, as the
// module sends them. So the floor holds the driver's own cost of taking those bytes, and the
// ratio shows what the module adds: parsing, expansion, conversion, packing and logging.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <benchmark/benchmark.h>
#include <pugixml.hpp>

#include "config/agent_configuration.h"
#include "driver/driver_contract.h"
#include "platform/posix/child_process.h"
#include "logging/logger.h"
#include "module/commit_requests.h"
#include "module/hardening.h"
#include "platform/device.h"
#include "platform/handles.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::size_t EntryCount() { return std::getenv("OVX_BENCH_SMOKE") != nullptr ? 200 : 10000; }

// A fresh copy of the example machine, named by OVX_MACHINE for this process.
struct BenchMachine {
  fs::path root;
  BenchMachine() {
    std::random_device random;
    root = fs::temp_directory_path() / ("ovx-bench-" + std::to_string(random()));
    fs::copy(fs::path(OVX_SOURCE_DIR) / "examples" / "machine", root, fs::copy_options::recursive);
    setenv("OVX_MACHINE", root.c_str(), 1);
  }
  ~BenchMachine() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

BenchMachine& Machine() {
  static BenchMachine machine;
  return machine;
}

// The driver runs as its own process, as the real driver lives outside the module's process:
// this process's time and memory are the module's (and this harness's).
platform::posix::ChildProcess& Driver() {
  static platform::posix::ChildProcess* driver = [] {
    BenchMachine& machine = Machine();
    auto* child = new platform::posix::ChildProcess(fs::path(OVX_BIN_DIR) / "ovx-driver",
                                                 {"--machine", machine.root.string()}, machine.root / "driver.out");
    if (!platform::posix::WaitUntil([&] { return child->Output().find("serving") != std::string::npos; },
                                 std::chrono::seconds(10))) {
      std::fprintf(stderr, "driver stand-in did not start: %s\n", child->Output().c_str());
      std::exit(1);
    }
    return child;
  }();
  return *driver;
}

std::string FilePolicy(std::size_t count) {
  std::string text = "<policy>";
  for (std::size_t i = 0; i < count; ++i) {
    text += "<file filename=\"%PersistPath%\\data\\file" + std::to_string(i) + ".dat\"/>";
  }
  return text + "</policy>";
}

std::string RegistryPolicy(std::size_t count) {
  std::string text = "<policy>";
  for (std::size_t i = 0; i < count; ++i) {
    text += "<key name=\"HKEY_LOCAL_MACHINE\\SOFTWARE\\Bench\\Key" + std::to_string(i) +
            "\"><value name=\"Run\"/><value name=\"Path\"/></key>";
  }
  return text + "</policy>";
}

void SetPayload(EventData& record, const std::string& document) {
  record.SetPayload(document.data(), static_cast<std::uint32_t>(document.size()));
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Best of a few runs, to keep the floor free of one-off noise.
template <typename Work>
double BestSeconds(Work work, int runs) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    work();
    best = std::min(best, Seconds(Clock::now() - start));
  }
  return best;
}

double ParseFloor(const std::string& document) {
  return BestSeconds([&] {
    pugi::xml_document parsed;
    benchmark::DoNotOptimize(parsed.load_buffer(document.data(), document.size()));
  }, 3);
}

bool SendBare(std::uint32_t command, std::vector<std::uint8_t>& bytes) {
  platform::UniqueFile device(platform::CreateFileW(ovxdriver::kDeviceName, platform::GENERIC_READ | platform::GENERIC_WRITE, 0,
                                                    nullptr, platform::CREATE_ALWAYS, platform::FILE_ATTRIBUTE_NORMAL, nullptr));
  platform::DWORD returned = 0;
  return platform::DeviceIoControl(device.get(), command, bytes.empty() ? nullptr : bytes.data(),
                                   static_cast<platform::DWORD>(bytes.size()), nullptr, 0, &returned, nullptr) != 0;
}

double Replay(std::vector<PackedRequest>& requests) {
  return BestSeconds([&] {
    for (auto& request : requests) SendBare(request.command, request.bytes);
  }, 3);
}

double ConfigurationLoads(std::size_t count) {
  return BestSeconds([&] {
    for (std::size_t i = 0; i < count; ++i) {
      AgentConfiguration configuration;
      benchmark::DoNotOptimize(configuration.persistFolder);
    }
  }, 3);
}

// The process's peak resident memory, from the kernel's account of it (VmHWM).
long PeakResidentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

struct Module {
  std::unique_ptr<Hardening> hardening;
  Module() {
    Driver();
    hardening = std::make_unique<Hardening>(u"Hardening");
  }
};

void Report(benchmark::State& state, double perRun, double floor, double target, std::size_t entries) {
  state.counters["ns_per_entry"] = perRun / static_cast<double>(entries) * 1e9;
  state.counters["floor_ns_per_entry"] = floor / static_cast<double>(entries) * 1e9;
  state.counters["ratio"] = perRun / floor;
  state.counters["target_ratio"] = target;
  state.counters["peak_rss_MiB"] = static_cast<double>(PeakResidentKiB()) / 1024.0;
}

void BM_ApplyRegistryPolicy(benchmark::State& state) {
  Module module;
  const std::size_t keys = EntryCount();
  const std::string document = RegistryPolicy(keys);
  double best = 1e9;  // the best run, as the floors are the best of theirs
  double bestParse = 0;
  PackResult packed;
  for (auto _ : state) {
    EventData record(u"OVX.Service", u"ApplyRegistryHardenPolicy", u"");
    SetPayload(record, document);
    const auto start = Clock::now();
    const bool parsed = module.hardening->ParseRegData(&record);
    const double parse = Seconds(Clock::now() - start);
    if (parsed) {
      state.PauseTiming();
      packed = PackRegistryList(module.hardening->RegistryList);
      state.ResumeTiming();
      const auto commitStart = Clock::now();
      module.hardening->DoRegistryHardening();
      const double run = parse + Seconds(Clock::now() - commitStart);
      if (run < best) {
        best = run;
        bestParse = parse;
      }
    }
  }
  const double floor = ParseFloor(document) + Replay(packed.requests);
  Report(state, best, floor, 2.0, keys * 2);
  state.counters["parse_ms"] = bestParse * 1e3;
  state.counters["requests"] = static_cast<double>(packed.requests.size());
}

void BM_ApplyFilePolicy(benchmark::State& state) {
  Module module;
  const std::size_t files = EntryCount();
  const std::string document = FilePolicy(files);
  double best = 1e9;  // the best run, as the floors are the best of theirs
  double bestParse = 0;
  PackResult packedFiles;
  PackResult packedDirectories;
  for (auto _ : state) {
    EventData record(u"OVX.Service", u"ApplyFileHardenPolicy", u"");
    SetPayload(record, document);
    const auto start = Clock::now();
    const bool parsed = module.hardening->ParseData(&record);
    const auto parseEnd = Clock::now();
    if (parsed) {
      state.PauseTiming();
      packedFiles = PackFileList(module.hardening->FileList, FileListKind::Files);
      packedDirectories = PackFileList(module.hardening->DirectoryList, FileListKind::Directories);
      state.ResumeTiming();
      const auto commitStart = Clock::now();
      module.hardening->DoFileHardening();
      module.hardening->DoDirectoryHardening();
      const double commit = Seconds(Clock::now() - commitStart);
      if (Seconds(parseEnd - start) + commit < best) {
        best = Seconds(parseEnd - start) + commit;
        bestParse = Seconds(parseEnd - start);
      }
    }
  }
  auto requests = packedFiles.requests;
  requests.insert(requests.end(), packedDirectories.requests.begin(), packedDirectories.requests.end());
  const double parseFloor = ParseFloor(document);
  const double replay = Replay(requests);
  const double loads = ConfigurationLoads(files);
  const double floor = parseFloor + replay + loads;
  Report(state, best, floor, 1.5, files);
  state.counters["parse_ms"] = bestParse * 1e3;
  state.counters["commit_ms"] = (best - bestParse) * 1e3;
  state.counters["floor_parse_ms"] = parseFloor * 1e3;
  state.counters["floor_replay_ms"] = replay * 1e3;
  state.counters["floor_loads_ms"] = loads * 1e3;
  state.counters["requests"] = static_cast<double>(requests.size());
}

// One bare request: open the device, one control request without data, close it.
void BM_DeviceRoundTrip(benchmark::State& state) {
  Driver();
  std::vector<std::uint8_t> none;
  for (auto _ : state) benchmark::DoNotOptimize(SendBare(ovxdriver::INFO, none));
}

// One full 4096-byte list request, opened and closed like a bare one.
void BM_DeviceFullRequest(benchmark::State& state) {
  Driver();
  const PackResult packed = PackFileList({FileEntry{16, WString(2039, u'x')}}, FileListKind::Files);
  std::vector<std::uint8_t> request = packed.requests.front().bytes;
  for (auto _ : state) benchmark::DoNotOptimize(SendBare(ovxdriver::HARDEN_FILES, request));
}

// One load of the agent configuration, which every path expansion repeats.
void BM_ConfigurationLoad(benchmark::State& state) {
  Machine();
  for (auto _ : state) {
    AgentConfiguration configuration;
    benchmark::DoNotOptimize(configuration.persistFolder);
  }
}

BENCHMARK(BM_DeviceRoundTrip)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DeviceFullRequest)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConfigurationLoad)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ApplyRegistryPolicy)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ApplyFilePolicy)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
