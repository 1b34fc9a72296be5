#include "unix_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace platform::posix::unixsocket {
namespace {

// sun_path holds about 108 bytes; a machine folder may lie deeper than that. A longer path is
// reached through the folder's descriptor in /proc, which stays open until the call is done.
struct Address {
  sockaddr_un address{};
  socklen_t length = 0;
  Fd folder;
};

bool MakeAddress(const std::filesystem::path& path, Address& out) {
  std::string text = path.native();
  if (text.size() >= sizeof(out.address.sun_path)) {
    std::filesystem::path parent = path.parent_path();
    if (parent.empty()) parent = ".";
    out.folder = Fd(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!out.folder) return false;
    text = "/proc/self/fd/" + std::to_string(out.folder.get()) + "/" + path.filename().native();
    if (text.size() >= sizeof(out.address.sun_path)) {
      errno = ENAMETOOLONG;
      return false;
    }
  }
  out.address.sun_family = AF_UNIX;
  std::memcpy(out.address.sun_path, text.c_str(), text.size() + 1);
  out.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + text.size() + 1);
  return true;
}

}  // namespace

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Fd Connect(const std::filesystem::path& path) {
  Address address;
  if (!MakeAddress(path, address)) return Fd();
  Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) return Fd();
  int result;
  do {
    result = ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address.address), address.length);
  } while (result != 0 && errno == EINTR);
  if (result != 0) return Fd();
  return socket;
}

Fd Bind(const std::filesystem::path& path) {
  Address address;
  if (!MakeAddress(path, address)) return Fd();
  Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) return Fd();
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address.address), address.length) != 0) return Fd();
  return socket;
}

bool ReadFull(int fd, void* data, std::size_t size) {
  auto* at = static_cast<unsigned char*>(data);
  while (size > 0) {
    ssize_t got = ::recv(fd, at, size, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Nothing yet: wait in poll, not in recv. A Unix stream socket has one wait queue for
      // "something to read" and "room to write", and recv's sleep answers both, so a thread
      // asleep in recv for an answer is also woken, for nothing, when the peer takes in the
      // request this side sent. poll's sleep is woken only for what it asked.
      pollfd readable{fd, POLLIN, 0};
      if (::poll(&readable, 1, -1) < 0 && errno != EINTR) return false;
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got == 0) errno = 0;
    if (got <= 0) return false;
    at += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

bool WriteFull(int fd, const void* data, std::size_t size) {
  const auto* at = static_cast<const unsigned char*>(data);
  while (size > 0) {
    ssize_t sent = ::send(fd, at, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    at += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

std::optional<uid_t> PeerUid(int fd) {
  ucred credentials{};
  socklen_t length = sizeof(credentials);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return std::nullopt;
  return credentials.uid;
}

bool TrustedPeer(int fd) { return TrustedPeer(fd, ::geteuid()); }

bool TrustedPeer(int fd, uid_t self) {
  std::optional<uid_t> uid = PeerUid(fd);
  return uid && (*uid == self || *uid == 0);
}

}  // namespace platform::posix::unixsocket
