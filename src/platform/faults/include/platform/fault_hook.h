// The question every platform call asks first: should this call fail, and with which Win32
// error? Builds without OVX_FAULT_INJECTION answer "no" inline, so the hook compiles to nothing.
// The definition comes with the CMake target ovxplatform_fault_hook.
#pragma once
#include <optional>
#include <string_view>

#include "platform/types.h"

#ifndef OVX_FAULT_INJECTION
#error "platform/fault_hook.h needs the target ovxplatform_fault_hook (OVX_FAULT_INJECTION)"
#endif

namespace platform::faults {

#if OVX_FAULT_INJECTION
// The error to fail this call with, if an injected fault applies (platform/faults.h).
std::optional<DWORD> Take(std::string_view call, WStringView argument = {});
#else
constexpr std::optional<DWORD> Take(std::string_view, WStringView = {}) { return std::nullopt; }
#endif

}  // namespace platform::faults
