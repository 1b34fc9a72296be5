// A module library whose interface version and Execute result a test chooses, through the
// environment, to reach the host's refusals.
#include <cstdlib>

#include "platform/export.h"

namespace {
int FromEnvironment(const char* name, int fallback) {
  const char* text = std::getenv(name);
  return text != nullptr ? std::atoi(text) : fallback;
}
}  // namespace

extern "C" OVX_EXPORT int ReturnAPIInterfaceVersion() { return FromEnvironment("FAKE_MODULE_VERSION", 1001); }

extern "C" OVX_EXPORT int Execute(const char16_t*) { return FromEnvironment("FAKE_MODULE_RESULT", 0); }
