// Settings of the hardening module that are fixed when the module is built.
#pragma once
#include "platform/types.h"

namespace settings {

// LegacyVendorKeyName: the key directly under HKEY_LOCAL_MACHINE\SOFTWARE (and its
// Wow6432Node twin) that an older vendor's update agent owns. A registry policy that asks to
// harden this whole key is not applied while that update agent is installed, so that the
// agent can still update itself. Default: "Halvorn".
inline constexpr WStringView kLegacyVendorKeyName = u"Halvorn";

}  // namespace settings
