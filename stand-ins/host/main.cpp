// The agent's service host, as far as the hardening module needs one: it loads the module
// library, checks its interface version, runs Execute on a thread of its own, and when asked to
// stop (platform/agent/stop_request.h: SIGINT or SIGTERM, on Windows a console control event,
// the process's stop event or the service's stop control) publishes
// "OVX.Service.TerminateThread" and waits for Execute to end. On Windows it runs as a service
// when the Service Control Manager starts it (platform/agent/service.h), else from the console.
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <CLI/CLI.hpp>
#include <boost/thread/thread.hpp>

#include "framework/ovx_module.h"
#include "platform/agent/places.h"
#include "platform/agent/service.h"
#include "platform/agent/stop_request.h"
#include "platform/dynlib.h"
#include "platform/errors.h"
#include "policy_service.h"
#include "platform/text.h"

namespace {

constexpr int kSupportedInterfaceVersion = 1001;
// How long the host waits for the module to take a terminate event before it publishes another.
constexpr boost::chrono::milliseconds kTerminateRepeat{1000};
// Allocations from this size on get a mapping of their own (see main).
constexpr int kLargeBufferBytes = 256 * 1024;

enum ExitCode : int {
  kExitOk = 0,
  kExitExecuteFailed = 1,
  kExitLoadFailed = 2,
  kExitVersionRefused = 3,
  kExitStopTimedOut = 4,
  kExitBrokerUnavailable = 5,
};

using ExecuteFunction = int (*)(const char16_t*);
using VersionFunction = int (*)();

// The service's name for the Service Control Manager; a service of its own process answers to
// whatever name it was installed under.
constexpr const char16_t* kServiceName = u"ovx-host";
// Beyond the module's own stop time, what the host needs to close the broker and unload.
constexpr std::chrono::seconds kStopMargin{5};

void Say(const std::string& line) {
  std::printf("host: %s\n", line.c_str());
  std::fflush(stdout);
}

int Serve(const std::string& modulePath, const std::string& moduleName, double stopTimeoutSeconds);

}  // namespace

int main(int argc, char** argv) {
  // Policies arrive in buffers of up to megabytes, decoded and parsed on several threads. After
  // the first such buffer is freed glibc raises its mmap threshold above it and serves later
  // ones from per-thread arenas, which keep what is freed: the host's RSS then follows the
  // largest backlog it ever had, not what it holds. A fixed threshold keeps large buffers in
  // mappings of their own, returned to the system as soon as they are freed.
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, kLargeBufferBytes);
#endif
  CLI::App app{"Service host: runs one agent module on a thread of its own until it is asked to stop."};
  std::string modulePath;
  std::string moduleName = "Hardening";
  std::string machine;
  double stopTimeoutSeconds = 40;
  app.add_option("--module", modulePath, "Full path of the module library to load")->required();
  app.add_option("--name", moduleName, "The module's name, passed to Execute");
  app.add_option("--machine", machine, "Emulated machine folder (default: $OVX_MACHINE)");
  app.add_option("--stop-timeout", stopTimeoutSeconds, "Seconds to wait for Execute after a stop request");
  bool console = false;
  app.add_flag("--console", console, "Run from the console even when started as a service");
  CLI11_PARSE(app, argc, argv);
  if (!platform::agent::SelectMachine(machine)) {
    Say("--machine names an emulated machine; this host serves the machine it runs on");
    return kExitLoadFailed;
  }
  const auto stopWait = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::duration<double>(stopTimeoutSeconds)) + kStopMargin;
  return platform::agent::RunAsServiceOrConsole(
      console ? platform::agent::RunMode::kConsole : platform::agent::RunMode::kServiceOrConsole, kServiceName,
      stopWait, [&] { return Serve(modulePath, moduleName, stopTimeoutSeconds); }, Say);
}

namespace {

int Serve(const std::string& modulePath, const std::string& moduleName, double stopTimeoutSeconds) {

  const WString wideModulePath = platform::FromUtf8(modulePath);
  // The module's own dependencies are found beside it, not only beside the host.
  platform::HMODULE module =
      platform::LoadLibraryExW(wideModulePath.c_str(), nullptr, platform::LOAD_WITH_ALTERED_SEARCH_PATH);
  if (module == nullptr) {
    Say("cannot load module library " + modulePath + " (error " + std::to_string(platform::GetLastError()) + ")");
    return kExitLoadFailed;
  }
  auto version = platform::GetProcAddressAs<VersionFunction>(module, "ReturnAPIInterfaceVersion");
  auto execute = platform::GetProcAddressAs<ExecuteFunction>(module, "Execute");
  if (version == nullptr || execute == nullptr) {
    Say("module library " + modulePath + " lacks Execute or ReturnAPIInterfaceVersion");
    return kExitLoadFailed;
  }
  if (const int found = version(); found != kSupportedInterfaceVersion) {
    Say("module interface version " + std::to_string(found) + " is not supported (expected " +
        std::to_string(kSupportedInterfaceVersion) + ")");
    return kExitVersionRefused;
  }

  // Stop requests are caught from here on, before the broker's threads and the module thread
  // exist: a request that comes as soon as the broker answers must not end the process by the
  // signal's default, with its endpoint left behind.
  platform::agent::StopRequests stopRequests;

  // The host reaches the broker the way every module does, opens it to the machine's other
  // processes, and plays the agent's service that hands out the current policies.
  BrokerBinding broker;
  std::unique_ptr<host::PolicyService> policyService;
  if (broker.Queue != nullptr) {
    if (!broker.Queue->Open(nullptr)) {
      // Most likely another host serves this machine: a second module would fight the first
      // over the driver, and nothing could steer this one.
      Say("broker endpoint could not be opened (another host may serve this machine); not starting the module");
      broker.Queue->Close();
      platform::FreeLibrary(module);
      return kExitBrokerUnavailable;
    }
    if (auto places = platform::agent::CurrentPlaces()) {
      policyService = std::make_unique<host::PolicyService>(broker.Queue, places->policies, Say);
    }
  }

  boost::thread moduleThread;
  int executeResult = 0;
  const WString name = platform::FromUtf8(moduleName);
  moduleThread = boost::thread([&] {
    try {
      executeResult = execute(name.c_str());
    } catch (const boost::thread_interrupted&) {
      Say("module thread interrupted while pausing between attempts");
    }
    // Execute may also end on its own (an upgrade event): stop waiting for a request then.
    stopRequests.Cancel();
  });
  Say("module " + moduleName + " running");

  const auto stopDeadline =
      boost::chrono::steady_clock::now() + boost::chrono::milliseconds(static_cast<long>(stopTimeoutSeconds * 1000));
  bool stopped = false;
  if (stopRequests.Wait()) {
    Say("stop requested");
    EventData terminate(u"OVX.Service", u"TerminateThread", u"");
    terminate.Sender = u"OVX.Service";
    if (broker.Queue == nullptr || !broker.Queue->SendEvent(&terminate)) {
      Say("no broker: the terminate event cannot be published");
    }
    // A module still pausing between its start-up requests would otherwise hold the stop.
    moduleThread.interrupt();
    // A module stopped while it was starting may not have subscribed to the terminate event
    // yet, and nobody took it: publish it again now and then until the module ends (the first
    // one it gets stops it).
    while (!(stopped = moduleThread.try_join_for(kTerminateRepeat)) && broker.Queue != nullptr &&
           boost::chrono::steady_clock::now() + kTerminateRepeat < stopDeadline) {
      broker.Queue->SendEvent(&terminate);
    }
  }

  if (!stopped) stopped = moduleThread.try_join_until(stopDeadline);
  if (!stopped) {
    Say("module did not stop within " + std::to_string(stopTimeoutSeconds) + " seconds");
    std::fflush(stdout);
    std::_Exit(kExitStopTimedOut);
  }
  // The door closes first: the policy service then keeps every policy a peer was told it took.
  if (broker.Queue != nullptr) broker.Queue->Close();
  policyService.reset();
  if (broker.Library != nullptr) platform::FreeLibrary(broker.Library);
  platform::FreeLibrary(module);
  if (executeResult != 0) {
    Say("Execute returned " + std::to_string(executeResult));
    return kExitExecuteFailed;
  }
  Say("module stopped");
  return kExitOk;
}

}  // namespace
