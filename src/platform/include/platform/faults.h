// Fault injection: make a named platform call fail with a chosen Win32 error, so that tests
// reach the failure paths of the code above the platform layer. The same faults can be set for
// a whole process through the environment variable OVX_FAULTS (see docs/machine-folder.md).
#pragma once
#include <optional>
#include <string_view>

#include "platform/types.h"

namespace platform::faults {

struct Fault {
  std::string_view call;     // the Win32 name, e.g. "RegOpenKeyExW"
  DWORD error;               // the code the call fails with
  WStringView match = {};    // only calls whose name argument equals this (case ignored); empty: any
  unsigned skip = 0;         // matching calls that pass before the first failure
  unsigned times = 1;        // failures before the fault is spent; 0: always
};

void Inject(const Fault& fault);
void ClearAll();

// Used by the implementations: the error to fail this call with, if a fault applies.
std::optional<DWORD> Take(std::string_view call, WStringView argument = {});

// Clears the faults when a test scope ends.
class ScopedFault {
 public:
  explicit ScopedFault(const Fault& fault) { Inject(fault); }
  ScopedFault(const ScopedFault&) = delete;
  ScopedFault& operator=(const ScopedFault&) = delete;
  ~ScopedFault() { ClearAll(); }
};

}  // namespace platform::faults
