#include "platform/agent/service.h"

namespace platform::agent {

// No service manager here: the program always runs from its console (or its parent).
int RunAsServiceOrConsole(RunMode, const std::u16string&, std::chrono::milliseconds, const std::function<int()>& body,
                          const std::function<void(const std::string&)>&) {
  return body();
}

}  // namespace platform::agent
