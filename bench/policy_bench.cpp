// Applying large policies on an emulated machine with the driver loaded in-process: the time
// per entry of the module's whole path (parse, expand, convert, pack, send, commit) beside the
// floor measured in the same run, and the peak resident memory.
//
//   registry policy: within 2x of (parse floor + the same number of bare device round trips)
//   file policy:     within 1.5x of (parse floor + round trips + one configuration load per path)
//   peak memory:     under 64 MiB
#include <sys/resource.h>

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
#include "driver_stand_in.h"
#include "logging/logger.h"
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

ovx::standin::DriverStandIn& Driver() {
  static ovx::standin::DriverStandIn* driver = [] {
    Machine();
    auto* d = new ovx::standin::DriverStandIn();
    d->Start();
    return d;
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

double RoundTrips(std::size_t count) {
  return BestSeconds([&] {
    for (std::size_t i = 0; i < count; ++i) {
      platform::UniqueFile device(platform::CreateFileW(ovxdriver::kDeviceName, platform::GENERIC_READ | platform::GENERIC_WRITE,
                                                        0, nullptr, platform::CREATE_ALWAYS, platform::FILE_ATTRIBUTE_NORMAL,
                                                        nullptr));
      platform::DWORD returned = 0;
      platform::DeviceIoControl(device.get(), ovxdriver::INFO, nullptr, 0, nullptr, 0, &returned, nullptr);
    }
  }, count > 1 ? 3 : 1);
}

double ConfigurationLoads(std::size_t count) {
  return BestSeconds([&] {
    for (std::size_t i = 0; i < count; ++i) {
      AgentConfiguration configuration;
      benchmark::DoNotOptimize(configuration.persistFolder);
    }
  }, 1);
}

std::size_t RequestCount(const std::filesystem::path& journal, std::uintmax_t fromOffset) {
  std::ifstream in(journal);
  in.seekg(static_cast<std::streamoff>(fromOffset));
  std::size_t lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  return lines;
}

long PeakResidentKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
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
  const auto journal = Driver().JournalPath();
  double total = 0;
  std::size_t runs = 0;
  std::size_t requests = 0;
  for (auto _ : state) {
    EventData record(u"OVX.Service", u"ApplyRegistryHardenPolicy", u"");
    SetPayload(record, document);
    const auto before = fs::exists(journal) ? fs::file_size(journal) : 0;
    const auto start = Clock::now();
    if (module.hardening->ParseRegData(&record)) module.hardening->DoRegistryHardening();
    total += Seconds(Clock::now() - start);
    ++runs;
    state.PauseTiming();
    requests = RequestCount(journal, before);
    state.ResumeTiming();
  }
  const double floor = ParseFloor(document) + RoundTrips(requests);
  Report(state, total / static_cast<double>(runs), floor, 2.0, keys * 2);
  state.counters["requests"] = static_cast<double>(requests);
}

void BM_ApplyFilePolicy(benchmark::State& state) {
  Module module;
  const std::size_t files = EntryCount();
  const std::string document = FilePolicy(files);
  const auto journal = Driver().JournalPath();
  double total = 0;
  std::size_t runs = 0;
  std::size_t requests = 0;
  for (auto _ : state) {
    EventData record(u"OVX.Service", u"ApplyFileHardenPolicy", u"");
    SetPayload(record, document);
    const auto before = fs::exists(journal) ? fs::file_size(journal) : 0;
    const auto start = Clock::now();
    if (module.hardening->ParseData(&record)) {
      module.hardening->DoFileHardening();
      module.hardening->DoDirectoryHardening();
    }
    total += Seconds(Clock::now() - start);
    ++runs;
    state.PauseTiming();
    requests = RequestCount(journal, before);
    state.ResumeTiming();
  }
  const double floor = ParseFloor(document) + RoundTrips(requests) + ConfigurationLoads(files);
  Report(state, total / static_cast<double>(runs), floor, 1.5, files);
  state.counters["requests"] = static_cast<double>(requests);
}

// One bare request: open the device, one control request, close it.
void BM_DeviceRoundTrip(benchmark::State& state) {
  Driver();
  for (auto _ : state) benchmark::DoNotOptimize(RoundTrips(1));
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
BENCHMARK(BM_ConfigurationLoad)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ApplyRegistryPolicy)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ApplyFilePolicy)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
