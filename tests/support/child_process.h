// The platform's child processes, under the names the tests use.
#pragma once
#include "platform/posix/child_process.h"

namespace ovx::testing {
using platform::posix::ChildProcess;
using platform::posix::RunProgram;
using platform::posix::WaitUntil;
}  // namespace ovx::testing
