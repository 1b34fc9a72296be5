// Unix stream sockets for the emulated devices: the client side (CreateFileW, DeviceIoControl)
// and the server side (DeviceServer) share the addressing, the full reads and writes and the
// peer check. Internal to the POSIX emulation.
#pragma once
#ifndef OVX_PLATFORM_EMULATION
#error "The emulated machine's internals: only the stand-ins, tools and tests reach them (ovxplatform_posix)"
#endif
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>

namespace platform::posix::unixsocket {

// Owns one file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// A stream socket connected to the socket file at `path`; an invalid Fd with errno set when
// nothing listens there.
Fd Connect(const std::filesystem::path& path);

// A stream socket bound to `path`, which must not exist yet; an invalid Fd with errno set.
Fd Bind(const std::filesystem::path& path);

// Exactly `size` bytes, retrying after signals and short transfers. ReadFull is false at the
// end of the stream (errno 0) or on an error; WriteFull never raises SIGPIPE.
bool ReadFull(int fd, void* data, std::size_t size);
bool WriteFull(int fd, const void* data, std::size_t size);

// The user on the other end of a connected socket.
std::optional<uid_t> PeerUid(int fd);

// A peer is trusted when it runs as this process's user, or as root (the real driver's side).
bool TrustedPeer(int fd);
// The same, with this process's user read once by the caller.
bool TrustedPeer(int fd, uid_t self);

}  // namespace platform::posix::unixsocket
