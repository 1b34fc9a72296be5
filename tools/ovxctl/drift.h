// The comparison `verify` makes and `status` summarises: what the machine's current policies
// would commit now, computed by the module's own code, against what the driver holds.
#pragma once
#include "holdings.h"
#include "ovxctl.h"
#include "policy_offline.h"

namespace ovxctl {

// One kind's comparison: {"kind", "policyFile", "present", and when present "digest",
// "writtenAt", "accepted", "lists": {list: {"committedAt", "expected", "held", "missing",
// "unexpected"}}, "agree", "causes"}.
json CompareKind(OfflineModule& module, const Machine& machine, PolicyKind kind, const Holdings& holdings);

}  // namespace ovxctl
