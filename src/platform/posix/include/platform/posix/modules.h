// Libraries loaded through LoadLibraryW, for the calls that ask about a module handle.
#pragma once
#ifndef OVX_PLATFORM_EMULATION
#error "The emulated machine's internals: only the stand-ins, tools and tests reach them (ovxplatform_posix)"
#endif
#include <optional>

#include "platform/types.h"

namespace platform::posix {

// The path a live module was loaded from (a Windows path, or a host path for a module loaded
// by one); nullopt for a handle LoadLibraryW did not return or that has been freed.
std::optional<WString> LoadedModulePath(HMODULE module);

}  // namespace platform::posix
