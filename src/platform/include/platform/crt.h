// The runtime library's path splitting.
#pragma once
#include <cstddef>

#include "platform/types.h"

namespace platform {

using errno_t = int;
constexpr errno_t EINVAL_CODE = 22;
constexpr errno_t ERANGE_CODE = 34;

// Splits a path into drive ("X:"), folder (up to and including the last \ or /), file name and
// extension (from the last dot of the rest). A part that does not fit empties every output and
// returns ERANGE; a null output with a non-zero size, or the reverse, returns EINVAL.
errno_t _wsplitpath_s(const WCHAR* path, WCHAR* drive, std::size_t driveSize, WCHAR* dir, std::size_t dirSize,
                      WCHAR* fname, std::size_t fnameSize, WCHAR* ext, std::size_t extSize);

}  // namespace platform
