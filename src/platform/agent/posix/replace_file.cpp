#include "platform/agent/replace_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace platform::agent {
namespace {

bool Failed(const char* doing, const std::filesystem::path& path, int error, std::string& reason) {
  reason = std::string(doing) + " " + path.string() + ": " + std::generic_category().message(error);
  return false;
}

}  // namespace

bool ReplaceWholeFile(const std::filesystem::path& path, std::string_view contents, std::string& reason) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) return Failed("cannot replace", path, EISDIR, reason);
  std::filesystem::path temporary = path;
  temporary += ".new";
  constexpr int kCreateNew = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(temporary.c_str(), kCreateNew, 0600);
  if (fd < 0 && errno == EEXIST) {
    // A file left by a process that stopped half-way, or a link planted there: taken away, not
    // written through.
    if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) return Failed("cannot remove", temporary, errno, reason);
    fd = ::open(temporary.c_str(), kCreateNew, 0600);
  }
  if (fd < 0) return Failed("cannot create", temporary, errno, reason);
  for (std::string_view left = contents; !left.empty();) {
    const ssize_t written = ::write(fd, left.data(), left.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      const int error = written < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(temporary.c_str());
      return Failed("cannot write", temporary, error, reason);
    }
    left.remove_prefix(static_cast<std::size_t>(written));
  }
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return Failed("cannot write", temporary, error, reason);
  }
  // Renaming a file onto one that exists makes ext4 write the new file out at once and wait for
  // the disk: half a millisecond and more per policy on the machines we measure. Exchanging the
  // two names and removing the old file after is as atomic for a reader and does not wait. A
  // power loss may then leave the new file empty; nothing here is synced, and that is not claimed.
  if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) {
    ::unlink(temporary.c_str());
    return true;
  }
  // Nothing there yet to exchange with, or a file system that cannot exchange: a plain rename.
  if (::rename(temporary.c_str(), path.c_str()) == 0) return true;
  const int error = errno;
  ::unlink(temporary.c_str());
  return Failed("cannot replace", path, error, reason);
}

}  // namespace platform::agent
