// The module library's two exports, the only names it makes visible.
#include <memory>
#include <new>

#include <boost/thread/exceptions.hpp>

#include "framework/event_archive.h"
#include "module/hardening.h"
#include "platform/export.h"

namespace {
constexpr int kModuleInterfaceVersion = 1001;
constexpr int kExecuteFailed = -1;
// Links the event record's archive registration into the library, so that loading the library
// registers the record with the serialization library.
[[maybe_unused]] const bool eventArchiveRegistered = EventArchiveRegistered();
}  // namespace

extern "C" OVX_EXPORT int Execute(const char16_t* moduleName) {
  // The host calls through a C interface: the one exception it expects back is the thread
  // library's interruption of a pause between send attempts. Anything else, an allocation
  // failure while the module is built above all, ends here as -1; the object, if there is
  // one, is destroyed on the way.
  try {
    std::unique_ptr<Hardening> module(new (std::nothrow) Hardening(WString(moduleName)));
    if (!module) return kExecuteFailed;
    module->Execute();
    module.reset();
    return 0;
  } catch (const boost::thread_interrupted&) {
    throw;
  } catch (...) {
    return kExecuteFailed;
  }
}

extern "C" OVX_EXPORT int ReturnAPIInterfaceVersion() { return kModuleInterfaceVersion; }
