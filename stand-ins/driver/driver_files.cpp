/*
 * Creates and writes the driver folder's files relative to an open folder descriptor, turning each
 * host errno into a Win32 code plus a reason string. WriteNewFile creates the file with
 * CreateNewFile, then FillNewFile writes it through WriteAll and closes it, removing the file on
 * any failure so that no partial file stays under its name.
 */
#include "driver_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "platform/fault_hook.h"
#include "platform/posix/host_error.h"
#include "platform/types.h"

namespace ovx::standin {

namespace fs = std::filesystem;

std::uint32_t HostFailure(int error, std::string_view doing, std::string_view name, std::string& reason) {
  reason = std::string(doing) + " " + std::string(name) + ": " + std::generic_category().message(error);
  return platform::posix::Win32ErrorFromErrno(error);
}

std::uint32_t WriteAll(int fd, std::string_view data, std::u16string_view role, std::string_view name,
                       std::string& reason) {
  // The injected fault comes before any byte is written, so the file is still empty when
  // FillNewFile removes it.
  if (auto error = platform::faults::Take("DriverStandIn.WriteFile", role)) {
    reason = "cannot write " + std::string(name) + ": injected fault";
    return *error;
  }
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return HostFailure(errno, "cannot write", name, reason);
    // A zero-byte write with data left counts as EIO, so the loop cannot spin forever.
    if (written == 0) return HostFailure(EIO, "cannot write", name, reason);
    // For a short write, such as 60 of 100 bytes, the remaining 40 bytes are tried again.
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return platform::ERROR_SUCCESS;
}

int CreateNewFile(int folder, const std::string& name) {
  // O_EXCL makes the open fail whenever the name exists, even as a link.
  return ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

std::uint32_t WriteNewFile(int folder, const std::string& name, std::string_view text, std::u16string_view role,
                           std::string& reason) {
  const int fd = CreateNewFile(folder, name);
  if (fd < 0) return HostFailure(errno, "cannot create", name, reason);
  return FillNewFile(folder, fd, name, text, role, reason);
}

std::uint32_t FillNewFile(int folder, int fd, const std::string& name, std::string_view text, std::u16string_view role,
                          std::string& reason) {
  std::uint32_t error = WriteAll(fd, text, role, name, reason);
  // A close failure is reported only when the write succeeded, so the first failure's reason is
  // kept.
  if (::close(fd) != 0 && error == platform::ERROR_SUCCESS) error = HostFailure(errno, "cannot write", name, reason);
  if (error != platform::ERROR_SUCCESS) ::unlinkat(folder, name.c_str(), 0);
  return error;
}

void MakeDriverFolder(const fs::path& path) {
  if (::mkdir(path.c_str(), 0700) == 0) return;
  const int error = errno;
  struct stat status {};
  // EEXIST is accepted only for a real directory: lstat does not follow a link, so a link to a
  // folder is refused.
  if (error == EEXIST && ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) return;
  throw std::runtime_error(path.string() + (error == EEXIST ? std::string(" is not a folder (a symbolic link is not followed)")
                                                            : ": " + std::generic_category().message(error)));
}

}  // namespace ovx::standin
