// One driver request as the module sends it (open the device, one control request, close it)
// through the driver stand-in, beside the same request through a null device measured in the
// same run, and the cost per request as the driver's committed set grows.
//
//   full request:   a 4096-byte HARDEN_FILES request through ovx-driver, within 2x of the null
//                   device (a bare server that accepts, reads the request and answers success)
//   committed set:  a small policy (one 4096-byte batch and its commit) costs the same per
//                   request with 1k and with 100k entries committed in another list
//
// The driver and the null device (bench_support.h) each run as a process of their own, as the real
// driver lives outside the module's, and are reached through the same CreateFileW and
// DeviceIoControl calls.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "driver/driver_contract.h"
#include "bench_support.h"
#include "platform/posix/child_process.h"
#include "platform/text.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// A fresh driver stand-in process for one benchmark: it starts with nothing committed.
std::unique_ptr<platform::posix::ChildProcess> StartDriver() {
  bench::BenchMachine& machine = bench::Machine();
  static int starts = 0;
  // Its own output file: the line it prints once serving must not be an earlier driver's.
  auto child = std::make_unique<platform::posix::ChildProcess>(
      fs::path(OVX_BIN_DIR) / "ovx-driver", std::vector<std::string>{"--machine", machine.root.string()},
      machine.root / ("driver-" + std::to_string(++starts) + ".out"));
  if (!platform::posix::WaitUntil([&] { return child->Output().find("serving") != std::string::npos; },
                                  std::chrono::seconds(10))) {
    std::fprintf(stderr, "driver stand-in did not start: %s\n", child->Output().c_str());
    std::exit(1);
  }
  return child;
}

// A file request of exactly 4096 bytes: one record with the longest name that fits.
Bytes FullFileRequest() {
  Bytes bytes = ovxdriver::BuildFileRequest({{16, WString(2039, u'x')}});
  if (bytes.size() != 4096) {
    std::fprintf(stderr, "the full request has %zu bytes\n", bytes.size());
    std::exit(1);
  }
  return bytes;
}

// Commits `count` registry entries, sent in requests of at most 4096 bytes as the module packs
// them.
void CommitRegistry(std::size_t count) {
  std::vector<ovxdriver::RegistryRecord> batch;
  auto send = [](const std::vector<ovxdriver::RegistryRecord>& records) {
    Bytes request = ovxdriver::BuildRegistryRequest(records);
    if (!bench::SendBare(ovxdriver::kDeviceName, ovxdriver::HARDEN_REGISTRY, request)) std::fprintf(stderr, "batch refused\n");
  };
  for (std::size_t i = 0; i < count; ++i) {
    batch.push_back({u"\\Registry\\Machine\\SOFTWARE\\Bench\\Key" + platform::FromUtf8(std::to_string(i)), u"",
                     u"Run", u""});
    // Records of one size: the batch is full when one more would not fit.
    if (ovxdriver::BuildRegistryRequest(batch).size() + 200 > 4096) {
      send(batch);
      batch.clear();
    }
  }
  if (!batch.empty()) send(batch);
  Bytes none;
  if (!bench::SendBare(ovxdriver::kDeviceName, ovxdriver::COMMIT_REGISTRY_LIST, none)) std::fprintf(stderr, "commit refused\n");
}

// One full request through the driver stand-in and through the null device, alternately, so
// that both see the same load. The driver's gathered batches are committed (untimed) now and
// then, as the module commits after its batches.
void BM_FullRequest(benchmark::State& state) {
  auto driver = StartDriver();
  bench::StartNullDevice();
  Bytes request = FullFileRequest();
  Bytes none;
  double module = 0;
  double floor = 0;
  std::size_t requests = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    benchmark::DoNotOptimize(bench::SendBare(ovxdriver::kDeviceName, ovxdriver::HARDEN_FILES, request));
    const auto middle = Clock::now();
    benchmark::DoNotOptimize(bench::SendBare(bench::kNullDevice, ovxdriver::HARDEN_FILES, request));
    floor += Micros(Clock::now() - middle);
    module += Micros(middle - start);
    if (++requests % 1000 == 0) {
      state.PauseTiming();
      bench::SendBare(ovxdriver::kDeviceName, ovxdriver::COMMIT_FILES_LIST, none);
      state.ResumeTiming();
    }
  }
  state.counters["module_us"] = module / static_cast<double>(requests);
  state.counters["floor_us"] = floor / static_cast<double>(requests);
  state.counters["ratio"] = module / floor;
  state.counters["target_ratio"] = 2.0;
}

// Mean microseconds per request of a small file policy (one full batch and its commit) while
// the registry list holds what was committed before; its null-device floor alongside.
struct PolicyCost {
  double module = 0;
  double floor = 0;
};

PolicyCost SmallPolicies(std::size_t rounds) {
  Bytes request = FullFileRequest();
  Bytes none;
  PolicyCost cost;
  for (std::size_t i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    bench::SendBare(ovxdriver::kDeviceName, ovxdriver::HARDEN_FILES, request);
    bench::SendBare(ovxdriver::kDeviceName, ovxdriver::COMMIT_FILES_LIST, none);
    const auto middle = Clock::now();
    bench::SendBare(bench::kNullDevice, ovxdriver::HARDEN_FILES, request);
    bench::SendBare(bench::kNullDevice, ovxdriver::COMMIT_FILES_LIST, none);
    cost.module += Micros(middle - start) / 2;
    cost.floor += Micros(Clock::now() - middle) / 2;
  }
  cost.module /= static_cast<double>(rounds);
  cost.floor /= static_cast<double>(rounds);
  return cost;
}

void BM_CommittedSetGrowth(benchmark::State& state) {
  const std::size_t small = bench::Smoke() ? 100 : 1000;
  const std::size_t large = bench::Smoke() ? 1000 : 100000;
  const std::size_t rounds = bench::Smoke() ? 20 : 200;
  PolicyCost atSmall;
  PolicyCost atLarge;
  for (auto _ : state) {
    state.PauseTiming();
    auto driver = StartDriver();
    CommitRegistry(small);
    state.ResumeTiming();
    atSmall = SmallPolicies(rounds);
    state.PauseTiming();
    CommitRegistry(large);
    state.ResumeTiming();
    atLarge = SmallPolicies(rounds);
  }
  state.counters["small_set"] = static_cast<double>(small);
  state.counters["large_set"] = static_cast<double>(large);
  state.counters["module_us_small"] = atSmall.module;
  state.counters["module_us_large"] = atLarge.module;
  state.counters["floor_us_small"] = atSmall.floor;
  state.counters["floor_us_large"] = atLarge.floor;
  state.counters["ratio_small"] = atSmall.module / atSmall.floor;
  state.counters["ratio_large"] = atLarge.module / atLarge.floor;
  state.counters["growth"] = atLarge.module / atSmall.module;
}

}  // namespace

BENCHMARK(BM_FullRequest)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CommittedSetGrowth)->Unit(benchmark::kMillisecond)->Iterations(1);

int main(int argc, char** argv) {
  bench::ServeNullDeviceIfAsked();
  bench::Machine();
  return bench::RunBenchmarks(argc, argv);
}
