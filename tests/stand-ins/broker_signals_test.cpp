// The broker and its clients in a process whose threads are interrupted by signals (a fuzzer's
// or a profiler's timer: a handler installed without SA_RESTART makes every wait that a signal
// reaches end with EINTR), and in a process that ends without closing the broker.
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "broker_client.h"
#include "broker_wire.h"
#include "framework/event_queue.h"
#include "platform/agent/places.h"
#include "test_machine.h"
#include "xplat/event_signal.h"

extern "C" EventQueue* GetEventQueueInstance();

namespace {

using namespace std::chrono_literals;

constexpr int kSignal = SIGUSR1;

void Ignore(int) {}

// Sends kSignal, again and again, to every other thread of this process, the broker's own
// threads and the test's waiting one among them, until it ends.
class SignalStorm {
 public:
  SignalStorm() {
    struct sigaction action {};
    action.sa_handler = Ignore;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: an interrupted wait fails with EINTR
    sigaction(kSignal, &action, &previous_);
    thread_ = std::thread([this] { Run(); });
  }
  ~SignalStorm() {
    running_ = false;
    thread_.join();
    // Signals sent but not yet handled are dropped first: the previous action may end the process.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(kSignal, &ignore, nullptr);
    sigaction(kSignal, &previous_, nullptr);
  }
  SignalStorm(const SignalStorm&) = delete;
  SignalStorm& operator=(const SignalStorm&) = delete;

  std::size_t Sent() const { return sent_; }

 private:
  void Run() {
    const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
    while (running_) {
      std::error_code error;
      for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        const pid_t tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
        if (tid == self) continue;
        if (::syscall(SYS_tgkill, ::getpid(), tid, kSignal) == 0) ++sent_;
      }
      std::this_thread::sleep_for(200us);
    }
  }

  struct sigaction previous_ {};
  std::atomic<bool> running_{true};
  std::atomic<std::size_t> sent_{0};
  std::thread thread_;
};

class BrokerUnderSignals : public ::testing::Test {
 protected:
  void SetUp() override {
    queue_ = GetEventQueueInstance();
    ASSERT_TRUE(queue_->Open(nullptr));
    const auto places = platform::agent::CurrentPlaces();
    ASSERT_TRUE(places.has_value());
    data_ = places->data;
  }
  void TearDown() override { queue_->Close(); }

  ovx::testing::TestMachine machine_;
  EventQueue* queue_ = nullptr;
  std::filesystem::path data_;
};

std::unique_ptr<EventData> Policy(const std::string& payload) {
  auto record = std::make_unique<EventData>(u"OVX.Service", u"ApplyFileHardenPolicy", u"Storm");
  record->SetPayload(payload.data(), static_cast<std::uint32_t>(payload.size()));
  return record;
}

TEST_F(BrokerUnderSignals, EveryRequestIsAnsweredWhileSignalsInterruptTheWaits) {
  relaybus::BrokerClient watcher(data_);
  relaybus::BrokerClient client(data_);
  ASSERT_TRUE(watcher.Subscribe("OVX.Service.ApplyFileHardenPolicy", 5000ms));
  // Large enough that the broker's workers take a while to decode it while the client waits.
  const auto policy = Policy(std::string(2 << 20, 'p'));
  struct Case {
    const char* what;
    std::function<bool()> completes;
  } const cases[] = {
      {"ping", [&] { return client.Ping(10000ms); }},
      {"status", [&] { return client.Status(10000ms).has_value(); }},
      {"subscribe", [&] { return client.Subscribe("Storm.Test", 10000ms); }},
      {"publish", [&] { return !client.Publish(*policy, 20000ms).has_value(); }},
      {"receive", [&] { return watcher.Next(20000ms) != nullptr; }},
      // Nothing arrives: the wait ends when its time is up, however often it was interrupted.
      {"wait out", [&] { return client.Next(50ms) == nullptr; }},
  };
  SignalStorm storm;
  for (int round = 0; round < 5; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      EXPECT_TRUE(c.completes());
    }
  }
  EXPECT_GT(storm.Sent(), 0u);
}

TEST_F(BrokerUnderSignals, AProcessThatEndsWithoutClosingTheBrokerEndsCleanly) {
  // Closed before the child forks: the child opens the broker itself and never closes it.
  queue_->Close();
  const std::filesystem::path data = data_;
  EXPECT_EXIT(
      {
        GetEventQueueInstance()->Open(nullptr);
        // A peer keeps the broker's thread busy (each refused message is logged, and the log
        // looks up the machine) while the process ends.
        std::atomic<int> answered{0};
        std::thread([data, &answered] {
          relaybus::BrokerClient peer(data);
          for (;;) {
            if (peer.Request({"nonsense"}, 1000ms)) ++answered;
          }
        }).detach();
        while (answered < 100) std::this_thread::sleep_for(1ms);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
