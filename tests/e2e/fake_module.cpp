// A module library whose interface version and Execute result a test chooses, through the
// environment, to reach the host's refusals; or, with FAKE_MODULE_LATE_START_MS, a module that
// starts that late (it subscribes to the terminate event only then) and runs until terminated.
#include <chrono>
#include <cstdlib>
#include <thread>

#include "framework/ovx_module.h"
#include "platform/export.h"

namespace {
int FromEnvironment(const char* name, int fallback) {
  const char* text = std::getenv(name);
  return text != nullptr ? std::atoi(text) : fallback;
}
}  // namespace

extern "C" OVX_EXPORT int ReturnAPIInterfaceVersion() { return FromEnvironment("FAKE_MODULE_VERSION", 1001); }

extern "C" OVX_EXPORT int Execute(const char16_t* name) {
  if (const int late = FromEnvironment("FAKE_MODULE_LATE_START_MS", -1); late >= 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(late));
    OVXModule module(name);
    module.Execute();  // until a terminate event
  }
  return FromEnvironment("FAKE_MODULE_RESULT", 0);
}
