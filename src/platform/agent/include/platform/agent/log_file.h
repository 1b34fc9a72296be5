// The agent's log files: opened once, appended to with whole lines by several processes.
#pragma once
#ifndef OVX_AGENT_MACHINE
#error "The agent's machine: only the stand-ins, tools and tests reach it (ovxplatform_agent)"
#endif
#include <filesystem>

namespace platform::agent {

// Opens `path` for appending (created when missing), in binary mode and not inherited by
// child processes. A file descriptor of the runtime library, or -1.
int OpenLogForAppend(const std::filesystem::path& path);

// Whether `path` still names the file open as `fd`: another process may have rotated it.
bool IsOpenFileAt(int fd, const std::filesystem::path& path);

}  // namespace platform::agent
