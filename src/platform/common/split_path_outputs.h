// The runtime's _wsplitpath_s contract on its four output buffers, shared by both
// implementations: argument checks, and every output emptied on any failure.
#pragma once
#include <cerrno>
#include <cstddef>
#include <optional>

#include "platform/crt.h"
#include "platform/fault_hook.h"

namespace platform::splitpath {

struct Output {
  WCHAR* buffer;
  std::size_t size;
};

class Outputs {
 public:
  Outputs(WCHAR* drive, std::size_t driveSize, WCHAR* dir, std::size_t dirSize, WCHAR* fname, std::size_t fnameSize,
          WCHAR* ext, std::size_t extSize)
      : parts_{{drive, driveSize}, {dir, dirSize}, {fname, fnameSize}, {ext, extSize}} {}

  const Output& operator[](std::size_t i) const { return parts_[i]; }

  // An injected fault, a null path, or a buffer without a size (or the reverse): the error
  // to return, with every output emptied and errno set. Nothing when the call may go on.
  std::optional<errno_t> Refusal(const WCHAR* path) const {
    if (auto e = faults::Take("_wsplitpath_s", path != nullptr ? WStringView(path) : WStringView())) {
      return Fail(static_cast<errno_t>(*e));
    }
    bool mismatched = false;
    for (const Output& out : parts_) mismatched = mismatched || ((out.buffer == nullptr) != (out.size == 0));
    if (path == nullptr || mismatched) return Fail(EINVAL_CODE);
    return std::nullopt;
  }

  // Empties every output and sets errno; returns the error for the caller to return.
  errno_t Fail(errno_t error) const {
    for (const Output& out : parts_) {
      if (out.buffer != nullptr && out.size > 0) out.buffer[0] = 0;
    }
    errno = error;
    return error;
  }

 private:
  Output parts_[4];
};

}  // namespace platform::splitpath
