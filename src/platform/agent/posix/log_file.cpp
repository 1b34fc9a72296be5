/*
 * Works with log files through POSIX calls. A file is opened append-only without following links,
 * and folders are made owner-only, parents first. A write is repeated until every byte is taken. A
 * file is known by its device and inode. LogRemovalWatch keeps a nonblocking inotify queue: Arm
 * watches the file for attribute, move and delete events and checks that the path still names it.
 * Quiet asks whether any event is queued, and Drain empties the queue. Every method first calls
 * Own, which uses a fork counter to replace a queue inherited from a parent.
 */
#include "platform/agent/log_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace platform::agent {

int OpenLogForAppend(const std::filesystem::path& path) {
  // O_APPEND sends every write to the current end, even when several processes append.
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
}

bool CreateAgentFolder(const std::filesystem::path& folder) {
  if (folder.empty()) return false;
  // Only a missing parent leads to recursion; parent_path() == folder stops at the root. The
  // recursive result is ignored: the final stat decides, so an existing folder (EEXIST) still
  // counts.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno == ENOENT && folder.has_relative_path() &&
      folder.parent_path() != folder) {
    CreateAgentFolder(folder.parent_path());
    ::mkdir(folder.c_str(), 0700);
  }
  struct stat status {};
  return ::stat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

void CloseLog(int fd) { ::close(fd); }

bool AppendToLog(int fd, const char* data, std::size_t size) {
  for (std::size_t written = 0; written < size;) {
    const ssize_t count = ::write(fd, data + written, size - written);
    if (count < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as failure, so the loop cannot spin forever.
    if (count <= 0) return false;
    written += static_cast<std::size_t>(count);
  }
  return true;
}

bool StateOfOpenLog(int fd, LogFileState& state) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return false;
  // A link count of 0 means the file was removed from every folder.
  state = {status.st_nlink > 0, static_cast<std::int64_t>(status.st_size), static_cast<std::uint64_t>(status.st_dev),
           static_cast<std::uint64_t>(status.st_ino)};
  return true;
}

bool IsLogAt(const std::filesystem::path& path, const LogFileState& state) {
  struct stat status {};
  // lstat compares a link at path as itself, so a link to the open log does not match.
  return ::lstat(path.c_str(), &status) == 0 && static_cast<std::uint64_t>(status.st_dev) == state.volume &&
         static_cast<std::uint64_t>(status.st_ino) == state.index;
}

namespace {

// Counts forks: a child shares its parent's watch queue, and must neither read nor change it.
std::atomic<unsigned> forks{0};
// The handler runs only in children. If it cannot be registered, Arm refuses to watch, since an
// inherited queue could not be told apart.
const bool forksCounted = [] { return ::pthread_atfork(nullptr, nullptr, [] { forks.fetch_add(1); }) == 0; }();

}  // namespace

LogRemovalWatch::LogRemovalWatch() { Own(); }

LogRemovalWatch::~LogRemovalWatch() {
  if (queue_ >= 0) ::close(queue_);
}

bool LogRemovalWatch::Arm(const std::filesystem::path& path, const LogFileState& state) {
  Disarm();
  if (queue_ < 0 || !forksCounted) return false;
  // Unlinking one of several hard links changes the link count, which inotify reports as
  // IN_ATTRIB.
  watch_ = ::inotify_add_watch(queue_, path.c_str(), IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF | IN_DONT_FOLLOW);
  if (watch_ < 0) return false;
  // Replaced between the open and the watch: watching someone else's file would tell nothing.
  if (!IsLogAt(path, state)) {
    Disarm();
    return false;
  }
  return true;
}

void LogRemovalWatch::Disarm() {
  if (!Own()) return;
  if (watch_ >= 0) ::inotify_rm_watch(queue_, watch_);
  watch_ = -1;
  // Drops the events of the removed watch, so they do not make the next Quiet false.
  Drain();
}

bool LogRemovalWatch::Quiet() {
  if (watch_ < 0 || !Own()) return false;
  int queued = 0;
  // FIONREAD gives the bytes queued; if ioctl fails the watch is not quiet, and the caller checks
  // the file itself.
  return ::ioctl(queue_, FIONREAD, &queued) == 0 && queued == 0;
}

void LogRemovalWatch::Drain() {
  if (queue_ < 0 || !Own()) return;
  alignas(struct inotify_event) char events[4096];
  // The queue is nonblocking: read returns -1 once it is empty.
  while (::read(queue_, events, sizeof events) > 0) {
  }
}

// False when the queue was inherited through a fork: it is dropped (closing our descriptor
// leaves the parent's queue as it is) and a new one made, unarmed.
bool LogRemovalWatch::Own() {
  const unsigned now = forks.load();
  if (queue_ >= 0 && generation_ == now) return true;
  const bool inherited = queue_ >= 0;
  if (inherited) ::close(queue_);
  queue_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  watch_ = -1;
  generation_ = now;
  // False also when no new queue could be made.
  return !inherited && queue_ >= 0;
}

}  // namespace platform::agent
