/*
 * Turns SIGINT and SIGTERM into a byte on a pipe, so that a thread can block in Wait until a stop
 * signal comes or Cancel is called. The constructor makes the pipe, points the global write end at
 * it and installs the handler, keeping the previous actions. Wait restores those actions after the
 * first stop. The destructor restores them and closes both ends. The handler writes to one global
 * descriptor, which the most recently built object sets.
 */
#include "platform/agent/stop_request.h"

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace platform::agent {
namespace {

constexpr char kStop = 's';
constexpr char kCancel = 'c';
int gWriteEnd = -1;  // the running object's pipe, written by the signal handler

void OnSignal(int) {
  // errno is saved and put back because the handler can interrupt code that is about to read
  // errno.
  const int saved = errno;
  [[maybe_unused]] const auto written = ::write(gWriteEnd, &kStop, 1);
  errno = saved;
}

}  // namespace

struct StopRequests::State {
  int pipe[2] = {-1, -1};
  struct sigaction previousInt {};
  struct sigaction previousTerm {};
  bool catching = false;

  void Restore() {
    if (!catching) return;
    ::sigaction(SIGINT, &previousInt, nullptr);
    ::sigaction(SIGTERM, &previousTerm, nullptr);
    catching = false;
  }
};

StopRequests::StopRequests() : state_(std::make_unique<State>()) {
  // Without a pipe no handler is installed, and Wait returns false at once.
  if (::pipe2(state_->pipe, O_CLOEXEC) != 0) return;
  gWriteEnd = state_->pipe[1];
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  // SA_RESTART resumes most interrupted calls; Wait's read still loops on EINTR.
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, &state_->previousInt);
  ::sigaction(SIGTERM, &action, &state_->previousTerm);
  state_->catching = true;
}

StopRequests::~StopRequests() {
  state_->Restore();
  gWriteEnd = -1;
  for (int fd : state_->pipe) {
    if (fd >= 0) ::close(fd);
  }
}

bool StopRequests::Wait() {
  if (state_->pipe[0] < 0) return false;
  char what = 0;
  ssize_t count;
  do {
    count = ::read(state_->pipe[0], &what, 1);
  } while (count < 0 && errno == EINTR);
  // Cancel's 'c', end of file and a failed read all give false.
  if (count != 1 || what != kStop) return false;
  // One request is enough: a second signal ends the process as it would without this object.
  state_->Restore();
  return true;
}

void StopRequests::Cancel() {
  if (state_->pipe[1] >= 0) {
    [[maybe_unused]] const auto written = ::write(state_->pipe[1], &kCancel, 1);
  }
}

std::uint32_t OwnProcessId() { return static_cast<std::uint32_t>(::getpid()); }

// SIGTERM is one of the two signals StopRequests catches.
bool RequestStop(std::uint32_t pid) { return ::kill(static_cast<pid_t>(pid), SIGTERM) == 0; }

// There is no named stop event here, so the name is empty.
std::u16string StopEventName(std::uint32_t) { return {}; }

}  // namespace platform::agent
