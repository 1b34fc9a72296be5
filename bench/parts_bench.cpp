// The module's parts on their own, each beside its floor measured in the same run:
//
//   configuration load     vs  a lean load (the same registry calls, OVXConfig.xml parsed from a buffer)
//   log line via quillog   vs  the same line written with plain write() to a file opened once
//   event record save+load vs  the serialization library's text archive of a std::string of the same bytes
//   LogMsg (formatting)    vs  vswprintf of the same message
//
// The event record and LogMsg make no system calls: they are timed in the thread's CPU time.
//   a filter-suppressed message, with a one-name and a four-name filter (goal: 10 ns or less)
//
// Goals: configuration load 1.5x, log line 2x, event record 3x, LogMsg 1.3x.
#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cwchar>
#include <sstream>
#include <string>
#include <vector>

#include <boost/archive/text_iarchive.hpp>
#include <boost/archive/text_oarchive.hpp>
#include <boost/serialization/string.hpp>
#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "config/agent_configuration.h"
#include "framework/event_archive.h"
#include "logging/logger.h"
#include "platform/agent_keys.h"
#include "platform/registry.h"

namespace {

using namespace bench;

int Runs() { return Smoke() ? 1 : 5; }

void ReportPair(benchmark::State& state, const char* unit, double scale, double module, double floor) {
  state.counters[std::string("module_") + unit] = module * scale;
  state.counters[std::string("floor_") + unit] = floor * scale;
  state.counters["ratio"] = module / floor;
}

// Module and floor take turns, a batch each, so that both see the same load on the machine;
// each keeps its best batch.
void BM_ConfigurationLoad(benchmark::State& state) {
  Machine();
  const int loads = Smoke() ? 5 : 100;
  double module = 1e9;
  double lean = 1e9;
  for (auto _ : state) {
    for (int run = 0; run < Runs() * 3; ++run) {
      module = std::min(module, BestSeconds([&] {
        for (int i = 0; i < loads; ++i) {
          AgentConfiguration configuration;
          benchmark::DoNotOptimize(configuration.persistFolder);
        }
      }, 1) / loads);
      lean = std::min(lean, BestSeconds([&] {
        for (int i = 0; i < loads; ++i) LeanConfigurationLoad();
      }, 1) / loads);
    }
  }
  ReportPair(state, "us", 1e6, module, lean);
}

// A line as the module writes them, with a path and a number.
constexpr char16_t kLogFormat[] = u"HandleDirectoryElement: %ws matched %d files";
constexpr wchar_t kWideLogFormat[] = L"HandleDirectoryElement: %ls matched %d files";
constexpr char16_t kLogPath[] = u"C:\\ProgramData\\Quorvex\\QVAgent\\data\\persist\\data\\file12345.dat";
constexpr wchar_t kWideLogPath[] = L"C:\\ProgramData\\Quorvex\\QVAgent\\data\\persist\\data\\file12345.dat";

void BM_LogLine(benchmark::State& state) {
  Machine();
  CLogger logger(u"Hardening");
  const int messages = Smoke() ? 20 : 500;
  double module = 1e9;
  double floor = 1e9;
  for (auto _ : state) {
    for (int run = 0; run < Runs() * 3; ++run) {
      const LogMark before = MarkLog();
      const auto start = Clock::now();
      for (int i = 0; i < messages; ++i) logger.LogMsg(loglevel::kNormal, kLogFormat, kLogPath, i);
      module = std::min(module, Seconds(Clock::now() - start));
      const std::vector<std::string> lines = LogLinesSince(before);
      if (lines.size() != static_cast<std::size_t>(messages)) {
        state.SkipWithError("the module log did not get every line");
        return;
      }
      floor = std::min(floor, PlainWrites(lines));
    }
  }
  ReportPair(state, "ns_per_line", 1e9 / messages, module, floor);
}

// A record as the service sends a policy: a 4 KiB payload and four strings.
void FillArchiveRecord(EventData& record) {
  record.Source = u"OVX.Service";
  record.Type = u"ApplyFileHardenPolicy";
  record.Subject = u"Hardening";
  record.Sender = u"OVX.Service";
  std::string payload(4096, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 131 + 7);
  record.SetPayload(payload.data(), static_cast<std::uint32_t>(payload.size()));
}

void BM_EventArchive(benchmark::State& state) {
  EventData record;
  FillArchiveRecord(record);
  // The same bytes as one std::string: the payload and the strings' UTF-16 units.
  std::string same(reinterpret_cast<const char*>(record.Payload), record.PayloadLength);
  for (const WString* text : {&record.Source, &record.Type, &record.Sender, &record.Subject}) {
    same.append(reinterpret_cast<const char*>(text->data()), text->size() * sizeof(char16_t));
  }
  // Small batches, module and floor in turns, the best of each in the thread's CPU time.
  const int rounds = Smoke() ? 5 : 20;
  double module = 1e9;
  double floor = 1e9;
  for (auto _ : state) {
    for (int run = 0; run < (Smoke() ? 1 : 100); ++run) {
      module = std::min(module, BestCpuSeconds([&] {
        for (int i = 0; i < rounds; ++i) {
          std::stringstream stream;
          {
            boost::archive::text_oarchive out(stream);
            out << record;
          }
          EventData loaded;
          boost::archive::text_iarchive in(stream);
          in >> loaded;
          benchmark::DoNotOptimize(loaded.PayloadLength);
        }
      }, 1) / rounds);
      floor = std::min(floor, BestCpuSeconds([&] {
        for (int i = 0; i < rounds; ++i) {
          std::stringstream stream;
          {
            boost::archive::text_oarchive out(stream);
            out << same;
          }
          std::string loaded;
          boost::archive::text_iarchive in(stream);
          in >> loaded;
          benchmark::DoNotOptimize(loaded.size());
        }
      }, 1) / rounds);
    }
  }
  ReportPair(state, "us", 1e6, module, floor);
}

// Formats in full and sends nowhere: the formatting alone.
class FormattingOnlyLogger final : public CLogger {
 public:
  FormattingOnlyLogger() : CLogger(u"Hardening", NoLibrary{}) {}
};

[[gnu::noinline]] int WideFormat(wchar_t* buffer, std::size_t capacity, const wchar_t* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const int written = std::vswprintf(buffer, capacity, format, arguments);
  va_end(arguments);
  return written;
}

void BM_LogMsgFormatting(benchmark::State& state) {
  FormattingOnlyLogger logger;
  CLogger* through = &logger;  // through the virtual slot, as callers reach it
  // Small batches, module and floor in turns, the best of each in the thread's CPU time.
  const int messages = Smoke() ? 100 : 200;
  double module = 1e9;
  double floor = 1e9;
  for (auto _ : state) {
    for (int run = 0; run < (Smoke() ? 1 : 200); ++run) {
      module = std::min(module, BestCpuSeconds([&] {
        for (int i = 0; i < messages; ++i) through->LogMsg(loglevel::kNormal, kLogFormat, kLogPath, i);
      }, 1) / messages);
      floor = std::min(floor, BestCpuSeconds([&] {
        for (int i = 0; i < messages; ++i) {
          wchar_t buffer[CLogger::kMessageCapacity];
          benchmark::DoNotOptimize(WideFormat(buffer, CLogger::kMessageCapacity, kWideLogFormat, kWideLogPath, i));
          benchmark::ClobberMemory();
        }
      }, 1) / messages);
    }
  }
  ReportPair(state, "ns", 1e9, module, floor);
}

// The module's logger with LogLevelFilter set so that its messages are dropped.
void BM_SuppressedMessage(benchmark::State& state, const char16_t* filter) {
  Machine();
  platform::HKEY key = nullptr;
  platform::RegOpenKeyExW(platform::HKEY_LOCAL_MACHINE, kAgentKey, 0, platform::KEY_ALL_ACCESS, &key);
  const std::u16string text(filter);
  platform::RegSetValueExW(key, u"LogLevelFilter", 0, platform::REG_SZ, reinterpret_cast<const platform::BYTE*>(text.c_str()),
                           static_cast<platform::DWORD>((text.size() + 1) * sizeof(char16_t)));
  CLogger logger(u"Hardening");
  platform::RegSetValueExW(key, u"LogLevelFilter", 0, platform::REG_SZ, reinterpret_cast<const platform::BYTE*>(u""), 2);
  platform::RegCloseKey(key);
  CLogger* through = &logger;
  for (auto _ : state) through->LogMsg(loglevel::kNormal, kLogFormat, kLogPath, 1);
  state.counters["goal_ns"] = 10;
}

}  // namespace

BENCHMARK(BM_ConfigurationLoad)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LogLine)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EventArchive)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LogMsgFormatting)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SuppressedMessage, one_name, u"Other");
BENCHMARK_CAPTURE(BM_SuppressedMessage, four_names, u"Updater,Scanner,Reporter,Other");

int main(int argc, char** argv) {
  return bench::RunBenchmarks(argc, argv);
}
