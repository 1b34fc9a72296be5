// Fault injection for tests: make a named platform call fail with a chosen Win32 error, so that
// tests reach the failure paths of the code above the platform layer. The same faults can be set
// for a whole process through the environment variable OVX_FAULTS (see docs/machine-folder.md).
// Only builds made with OVX_FAULT_INJECTION have it; shipping builds neither offer this header
// nor read the variable.
#pragma once
#include <cstdint>
#include <string_view>

#include "platform/fault_hook.h"
#include "platform/types.h"

#if !OVX_FAULT_INJECTION
#error "platform/faults.h needs a build with OVX_FAULT_INJECTION=ON"
#endif

namespace platform::faults {

struct Fault {
  std::string_view call;     // the Win32 name, e.g. "RegOpenKeyExW"
  DWORD error;               // the code the call fails with
  WStringView match = {};    // only calls whose name argument equals this (case ignored); empty: any
  unsigned skip = 0;         // matching calls that pass before the first failure
  unsigned times = 1;        // failures before the fault is spent; 0: always
};

// Names one injected fault, so that it can be removed without touching the others.
using FaultId = std::uint64_t;

FaultId Inject(const Fault& fault);
void Remove(FaultId id);
// Removes every fault, those read from OVX_FAULTS included.
void ClearAll();

// Removes its own fault when a test scope ends; faults set by others stay.
class ScopedFault {
 public:
  explicit ScopedFault(const Fault& fault) : id_(Inject(fault)) {}
  ScopedFault(const ScopedFault&) = delete;
  ScopedFault& operator=(const ScopedFault&) = delete;
  ~ScopedFault() { Remove(id_); }

 private:
  FaultId id_;
};

}  // namespace platform::faults
