// The module library's two exports, the only names it makes visible.
#include <memory>
#include <new>

#include "framework/event_archive.h"
#include "module/hardening.h"
#include "platform/export.h"

namespace {
constexpr int kModuleInterfaceVersion = 1001;
// Links the event record's archive registration into the library, so that loading the library
// registers the record with the serialization library.
[[maybe_unused]] const bool eventArchiveRegistered = EventArchiveRegistered();
}  // namespace

extern "C" OVX_EXPORT int Execute(const char16_t* moduleName) {
  std::unique_ptr<Hardening> module(new (std::nothrow) Hardening(WString(moduleName)));
  if (!module) return -1;
  // An interruption of the host's thread leaves through here; the object is destroyed on the way.
  module->Execute();
  module.reset();
  return 0;
}

extern "C" OVX_EXPORT int ReturnAPIInterfaceVersion() { return kModuleInterfaceVersion; }
