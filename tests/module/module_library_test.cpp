// The module library loaded through the dynamic loader, as the service host loads it, on a
// fresh machine whose registry points at the broker stand-in, driven through the broker.
#include <chrono>
#include <fstream>
#include <sstream>

#include <boost/thread/thread.hpp>
#include <gtest/gtest.h>

#include "framework/event_queue.h"
#include "platform/agent_keys.h"
#include "platform/dynlib.h"
#include "platform/faults.h"
#include "test_machine.h"
#include "xplat/event_signal.h"

namespace {

using ovx::testing::BinDir;
using ovx::testing::TestMachine;
using ExecuteFunction = int (*)(const char16_t*);
using VersionFunction = int (*)();

// Registry text in .reg form for the agent key, with lines joined by CRLF and each backslash in a
// value doubled; its Path names C:\Agent, the folder where InstallBroker and the missing-broker
// cases place Relaybus.dll.
const std::string kAgentSettings = ovx::testing::MachineKeyLine(kAgentKey) +
                                   "\r\n\"Path\"=\"C:\\\\Agent\"\r\n\"LogLevelOverride\"=\"all\"\r\n";

// Counts the lines of `text` that begin with `prefix`, because rfind starting at position 0 can
// only match there. The journal checks depend on this: a prefix such as "register X" never counts
// a line "unregister X".
std::size_t LinesStartingWith(const std::string& text, const std::string& prefix) {
  std::istringstream lines(text);
  std::size_t count = 0;
  for (std::string line; std::getline(lines, line);) count += line.rfind(prefix, 0) == 0 ? 1 : 0;
  return count;
}

using ovx::testing::Occurrences;

// Writes the registry settings and installs the logging library on the fresh machine, then loads
// the library by path and looks up Execute as the host does. Tests that need the event queue call
// InstallBroker before Start.
class ModuleLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    machine.WriteRegistry(kAgentSettings);
    machine.InstallLibrary("libquillog.so", "C:\\Windows\\System32\\quillog.dll");
    const WString path = (BinDir() / "libovxhardening.so").u16string();
    library = platform::LoadLibraryW(path.c_str());
    ASSERT_NE(library, nullptr);
    execute = platform::GetProcAddressAs<ExecuteFunction>(library, "Execute");
    ASSERT_NE(execute, nullptr);
  }

  // The observer is unregistered first, while the broker library that supplied the queue is still
  // loaded, since the observer member is destroyed after TearDown. The module library is freed
  // last.
  void TearDown() override {
    if (queue != nullptr) queue->UnregisterForEvent(u"OVX.Service.RequestPolicy", &observer);
    if (broker != nullptr) platform::FreeLibrary(broker);
    if (library != nullptr) platform::FreeLibrary(library);
  }

  // Puts the broker library at the agent path, takes the queue from its factory export and
  // subscribes the observer to RequestPolicy events, so that requests the module sends are held
  // for NextRequest. It is called before Start so that no request goes out before the subscription
  // exists.
  void InstallBroker() {
    machine.InstallLibrary("libRelaybus.so", "C:\\Agent\\Relaybus.dll");
    broker = platform::LoadLibraryW(u"C:\\Agent\\Relaybus.dll");
    ASSERT_NE(broker, nullptr);
    queue = platform::GetProcAddressAs<GetEventQueueInstanceFunction>(broker, kEventQueueFactoryName)();
    ASSERT_TRUE(queue->RegisterForEvent(u"OVX.Service.RequestPolicy", &observer));
  }

  void Start() {
    // Runs Execute on its own thread as the host would. `result` keeps -2 unless Execute returns,
    // and `interrupted` records a boost interruption that escapes it.
    thread = boost::thread([this] {
      try {
        result = execute(u"Hardening");
      } catch (const boost::thread_interrupted&) {
        interrupted = true;
      }
    });
  }

  // The next policy request the module sent, or null after `seconds`.
  std::unique_ptr<EventData> NextRequest(int seconds = 10) {
    // Polls until the deadline; each empty pull waits up to 100 ms on the observer's signal
    // instead of spinning. The record is copied before ReleaseEvent hands it back to the queue, so
    // the caller never holds the queue's own record.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      if (EventData* record = queue->PullEvent(&observer)) {
        auto copy = CopyEventData(*record);
        queue->ReleaseEvent(record);
        return copy;
      }
      observer.Wait(100);
    }
    return nullptr;
  }

  void Publish(const WString& source, const WString& type) {
    EventData record(source, type, u"");
    record.Sender = u"OVX.Service";
    ASSERT_TRUE(queue->SendEvent(&record));
  }

  // False when the thread is still running after `seconds`, so a module that never stops fails the
  // test instead of hanging it.
  bool Join(int seconds) { return thread.try_join_for(boost::chrono::seconds(seconds)); }
  std::string Log() const { return machine.ReadFileText("logs/quillog.log"); }
  std::string Broker() const { return machine.ReadFileText("logs/relaybus.log"); }

  TestMachine machine;
  platform::HMODULE library = nullptr;
  platform::HMODULE broker = nullptr;
  ExecuteFunction execute = nullptr;
  EventQueue* queue = nullptr;
  xplat::WinEventSignal observer{u"observer"};
  boost::thread thread;
  // -2 is a value the tests never expect from Execute, so it marks "did not return" as distinct
  // from 0 for a normal stop.
  int result = -2;
  bool interrupted = false;
};

TEST_F(ModuleLibrary, ExportsTheInterfaceVersion) {
  auto version = platform::GetProcAddressAs<VersionFunction>(library, "ReturnAPIInterfaceVersion");
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(version(), 1001);
}

// The module requests the file policy first and then the registry policy. An UpdatePolicy
// notification brings two more requests, and TerminateThread ends the thread with 0. Standard
// output is captured over the whole run, so the banner is counted across all of it.
TEST_F(ModuleLibrary, RequestsPoliciesAnswersUpdatesAndStopsOnTerminate) {
  InstallBroker();
  ::testing::internal::CaptureStdout();
  Start();
  for (const char16_t* subject : {u"OVX.Service.ApplyFileHardenPolicy", u"OVX.Service.ApplyRegistryHardenPolicy"}) {
    auto request = NextRequest();
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->Source, u"OVX.Service");
    EXPECT_EQ(request->Type, u"RequestPolicy");
    EXPECT_EQ(request->Subject, subject);
    EXPECT_EQ(request->Sender, u"Hardening");
  }
  Publish(u"OVX.Service", u"UpdatePolicy");
  ASSERT_NE(NextRequest(), nullptr);
  ASSERT_NE(NextRequest(), nullptr);
  Publish(u"OVX.Service", u"TerminateThread");
  ASSERT_TRUE(Join(10));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(Occurrences(out, "**** Running Hardening Thread ****\n"), 2u);

  const std::string log = Log();
  for (const char* line : {"Enter Hardening::Hardening()", "Enter Execute()", "Received UpdatePolicy notification.",
                           "Execute: Received TERMINATE_THREAD event", "Exit Execute()",
                           "Exit Hardening::~Hardening()"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  const std::string journal = Broker();
  // In the broker's journal the TerminateThread and Upgrade subscriptions are each unregistered
  // twice, while each policy subscription is registered and unregistered once.
  for (const char* name : {"OVX.Service.TerminateThread Hardening", "OVX.Upgrade.Hardening Hardening"}) {
    EXPECT_EQ(LinesStartingWith(journal, std::string("unregister ") + name), 2u) << journal;
  }
  for (const char* name : {"OVX.Service.ApplyFileHardenPolicy Hardening", "OVX.Service.UpdatePolicy Hardening",
                           "OVX.Service.ApplyRegistryHardenPolicy Hardening"}) {
    EXPECT_EQ(LinesStartingWith(journal, std::string("register ") + name), 1u) << journal;
    EXPECT_EQ(LinesStartingWith(journal, std::string("unregister ") + name), 1u) << journal;
  }
}

// Both start-up requests are awaited first, so that the upgrade event, whose type is the module's
// own name, arrives after the module has sent them.
TEST_F(ModuleLibrary, UpgradeEventForThisModuleStopsIt) {
  InstallBroker();
  Start();
  ASSERT_NE(NextRequest(), nullptr);
  ASSERT_NE(NextRequest(), nullptr);
  Publish(u"OVX.Upgrade", u"Hardening");
  ASSERT_TRUE(Join(10));
  EXPECT_EQ(result, 0);
  EXPECT_NE(Log().find("Execute: Received Upgrade Module event Hardening"), std::string::npos) << Log();
}

TEST_F(ModuleLibrary, RefusedSubscriptionStopsWithoutRequestingPolicies) {
  InstallBroker();
  // The broker refuses the UpdatePolicy subscription. The module then ends on its own with 0,
  // sends no request and logs the critical line before it leaves Execute. The journal still shows
  // the registry policy subscription being made.
  platform::faults::ScopedFault fault({"EventQueue.RegisterForEvent", 0, u"OVX.Service.UpdatePolicy"});
  Start();
  ASSERT_TRUE(Join(10));
  EXPECT_EQ(result, 0);
  EXPECT_EQ(queue->PullEvent(&observer), nullptr);
  const std::string log = Log();
  const auto critical = log.find("ERROR: Hardening unable to register for events - terminating");
  ASSERT_NE(critical, std::string::npos) << log;
  EXPECT_NE(log.find("Exit Execute()", critical), std::string::npos);
  EXPECT_NE(Broker().find("register OVX.Service.ApplyRegistryHardenPolicy Hardening"), std::string::npos);
}

// The host interrupts the module's thread to stop it while it pauses between start-up requests:
// that interruption is the one exception that comes back out of Execute, after the module has
// been destroyed.
TEST_F(ModuleLibrary, InterruptionBetweenStartupAttemptsReachesTheHostThread) {
  InstallBroker();
  // RequestPolicy sends are refused, so the module keeps making start-up attempts. Once the
  // journal shows two refusals, the thread is between attempts and is interrupted. boost delivers
  // an interruption only at an interruption point, such as a boost sleep or wait.
  platform::faults::ScopedFault refuse({"EventQueue.SendEvent", 1, u"OVX.Service.RequestPolicy", 0, 0});
  Start();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (Occurrences(Broker(), "refuse send OVX.Service.RequestPolicy") < 2 && std::chrono::steady_clock::now() < deadline) {
    boost::this_thread::sleep_for(boost::chrono::milliseconds(50));
  }
  ASSERT_GE(Occurrences(Broker(), "refuse send OVX.Service.RequestPolicy"), 2u) << Broker();
  thread.interrupt();
  ASSERT_TRUE(Join(5));
  EXPECT_TRUE(interrupted);
  EXPECT_EQ(result, -2);  // Execute did not return
  EXPECT_NE(Log().find("Exit Hardening::~Hardening()"), std::string::npos) << Log();
}

struct MissingBrokerCase {
  const char* name;
  const char* installedAs;  // a library without the factory, or nothing
  const char* consoleLine;  // how standard output begins
};
// gtest prints a parameter through PrintTo, so failures name the case instead of dumping its
// bytes.
void PrintTo(const MissingBrokerCase& c, std::ostream* out) { *out << c.name; }

// Reuses ModuleLibrary's loading but never calls InstallBroker, so `queue` and `broker` stay null
// and TearDown skips them.
class ModuleWithoutBroker : public ModuleLibrary, public ::testing::WithParamInterface<MissingBrokerCase> {};

// Without a queue no subscription can be made, so the module stops on its own at once: it
// requests nothing, logs the critical line, is destroyed and Execute returns 0.
TEST_P(ModuleWithoutBroker, StopsCleanlyOnItsOwn) {
  const auto& c = GetParam();
  // For WithoutFactory, a library that lacks the queue factory is installed under the broker's
  // name; for Missing, nothing is installed there.
  if (c.installedAs != nullptr) machine.InstallLibrary(c.installedAs, "C:\\Agent\\Relaybus.dll");
  ::testing::internal::CaptureStdout();
  Start();
  ASSERT_TRUE(Join(5));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(result, 0);
  EXPECT_FALSE(interrupted);
  // rfind at position 0 is a starts-with test, so standard output must begin with the case's line.
  EXPECT_EQ(out.rfind(c.consoleLine, 0), 0u) << out;
  // Neither case is reported as an access refusal, and the module never reaches its running
  // banner.
  EXPECT_EQ(out.find("Relaybus.dll not loaded, access denied."), std::string::npos);
  EXPECT_EQ(out.find("Running Hardening Thread"), std::string::npos) << out;
  const std::string log = Log();
  const auto critical = log.find("ERROR: Hardening unable to register for events - terminating");
  EXPECT_NE(critical, std::string::npos) << log;
  EXPECT_NE(log.find("Exit Hardening::~Hardening()", critical), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Broker, ModuleWithoutBroker,
                         ::testing::Values(MissingBrokerCase{"Missing", nullptr, "Relaybus.dll not loaded.\n"},
                                           MissingBrokerCase{"WithoutFactory", "libquillog.so", "Error in XML"}),
                         [](const auto& tested) { return std::string(tested.param.name); });

}  // namespace
