// What the benchmarks share: a fresh copy of the example machine with the agent's libraries
// installed as the installer puts them, the driver stand-in and a null device beside it,
// floors that contain none of the code being judged, and the process's peak memory.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <algorithm>
#include <string>
#include <vector>

#include "module/commit_requests.h"
#include "platform/types.h"

namespace bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// True under CTest's smoke run: small sizes, one repetition.
bool Smoke();

// Google Benchmark's run of what is registered; under the smoke run each benchmark gets one
// short pass, which only shows that it still works.
int RunBenchmarks(int argc, char** argv);

// Copies the example machine to `root`, with the dates an installed machine's files would have.
void CopyExampleMachine(const fs::path& root);

// The example machine, copied for this process tree and named by OVX_MACHINE, with
// quillog.dll and Relaybus.dll installed (so the module logs as on the example machine:
// LogLevelOverride "trace"). A child process started with OVX_MACHINE set reuses its parent's
// machine instead of making one.
struct BenchMachine {
  fs::path root;
  bool owner = false;
  BenchMachine();
  ~BenchMachine();
  fs::path ModuleLog() const { return root / "logs" / "quillog.log"; }
};
BenchMachine& Machine();

// The driver stand-in (its own process, as the real driver lives outside the module's process).
void StartDriver();

// A device that accepts every request and does nothing, served by a process of its own with
// the same wire form as every emulated device: \\.\OVXNULL.
constexpr char16_t kNullDevice[] = u"\\\\.\\OVXNULL";
void StartNullDevice();
// In the process started to be the null device: serves until killed and never returns.
void ServeNullDeviceIfAsked();

// Each request through its own device open, request and close, as the module sends them.
bool SendBare(const char16_t* device, std::uint32_t command, const std::vector<std::uint8_t>& bytes);
// The best of `runs` (0: of 3, or 1 in a smoke run).
double Replay(const char16_t* device, const std::vector<PackedRequest>& requests, int runs = 0);

// Where the module log stands, and its lines written since then (each with its line feed),
// across one rotation of the log to quillog.log.1.
struct LogMark {
  std::uint64_t file = 0;  // inode
  std::uint64_t size = 0;
};
LogMark MarkLog();
std::vector<std::string> LogLinesSince(const LogMark& mark);
// The same lines written with one plain write() each to a file opened once; best of `runs` as
// for Replay.
double PlainWrites(const std::vector<std::string>& lines, int runs = 0);

// pugixml's parse of the same document from a buffer, each parse while the one before is held.
double ParseFloor(const std::string& document);
// The same, each parse in whatever memory the heap has left (the earlier floor).
double ParseFloorUnheld(const std::string& document);

// A configuration load with none of the module's code: the same registry calls in the same
// order, the same OVXConfig.xml read into pugixml from a buffer.
void LeanConfigurationLoad();

// Best of `runs`, to keep a floor free of one-off noise.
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

// For work that makes no system calls: the calling thread's CPU time, which a machine shared
// with other busy processes does not inflate the way it inflates wall time.
double ThreadCpuSeconds();

template <typename Work>
double BestCpuSeconds(Work work, int runs) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    const double start = ThreadCpuSeconds();
    work();
    best = std::min(best, ThreadCpuSeconds() - start);
  }
  return best;
}

// The process's peak resident memory, from the kernel's account of it (VmHWM).
long PeakResidentKiB();

}  // namespace bench
