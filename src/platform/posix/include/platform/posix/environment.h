// The emulated process environment, for the other calls of the emulation that read it (DLL
// search, known folders) without touching the last error or the faults of the public calls.
#pragma once
#ifndef OVX_PLATFORM_EMULATION
#error "The emulated machine's internals: only the stand-ins, tools and tests reach them (ovxplatform_posix)"
#endif
#include <optional>

#include "platform/types.h"

namespace platform::posix {

// The variable as GetEnvironmentVariableW sees it: the process's own value, name compared
// without regard to case, else the machine's default from machine.json. Nullopt when missing.
std::optional<WString> LookupVariable(WStringView name);

// The drive ("C:") of the SystemDrive variable; C: when it is missing or no drive. It stands in
// for the process's current drive, which the emulation does not keep.
WString SystemDrive();

}  // namespace platform::posix
