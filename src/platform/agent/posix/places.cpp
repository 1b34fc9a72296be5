#include "platform/agent/places.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>

#include "platform/agent/log_file.h"
#include "platform/posix/machine.h"

namespace platform::agent {

std::optional<Places> CurrentPlaces() {
  const auto machine = posix::CurrentMachine();
  if (!machine) return std::nullopt;
  return Places{.identity = MachineIdentity() != nullptr ? MachineIdentity() : machine->Root().string(),
                .data = machine->Root(),
                .logs = machine->LogsFolder(),
                .policies = machine->Root() / "policies"};
}

const char* MachineIdentity() {
  const char* variable = std::getenv(posix::kMachineVariable);
  return variable != nullptr && *variable != '\0' ? variable : nullptr;
}

bool SelectMachine(const std::string& folder) {
  return folder.empty() || ::setenv(posix::kMachineVariable, folder.c_str(), 1) == 0;
}

int OpenLogForAppend(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
}

bool IsOpenFileAt(int fd, const std::filesystem::path& path) {
  struct stat open {};
  struct stat atPath {};
  return ::fstat(fd, &open) == 0 && ::stat(path.c_str(), &atPath) == 0 && atPath.st_dev == open.st_dev &&
         atPath.st_ino == open.st_ino;
}

}  // namespace platform::agent
