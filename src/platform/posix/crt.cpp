#include "platform/crt.h"

#include <cerrno>

#include "platform/faults.h"

namespace platform {
namespace {

struct Output {
  WCHAR* buffer;
  std::size_t size;
};

void EmptyAll(const Output (&outputs)[4]) {
  for (const Output& out : outputs) {
    if (out.buffer != nullptr && out.size > 0) out.buffer[0] = 0;
  }
}

// Copies a part; false when it and its terminator do not fit. A part nobody asked for
// (null buffer) always fits.
bool Put(const Output& out, WStringView part) {
  if (out.buffer == nullptr) return true;
  if (part.size() + 1 > out.size) return false;
  part.copy(out.buffer, part.size());
  out.buffer[part.size()] = 0;
  return true;
}

}  // namespace

errno_t _wsplitpath_s(const WCHAR* path, WCHAR* drive, std::size_t driveSize, WCHAR* dir, std::size_t dirSize,
                      WCHAR* fname, std::size_t fnameSize, WCHAR* ext, std::size_t extSize) {
  const Output outputs[4] = {{drive, driveSize}, {dir, dirSize}, {fname, fnameSize}, {ext, extSize}};
  if (auto e = faults::Take("_wsplitpath_s", path != nullptr ? WStringView(path) : WStringView())) {
    EmptyAll(outputs);
    errno = static_cast<int>(*e);
    return static_cast<errno_t>(*e);
  }
  bool mismatched = false;
  for (const Output& out : outputs) mismatched = mismatched || ((out.buffer == nullptr) != (out.size == 0));
  if (path == nullptr || mismatched) {
    EmptyAll(outputs);
    errno = EINVAL_CODE;
    return EINVAL_CODE;
  }

  WStringView rest(path);
  WStringView drivePart;
  // Any character followed by a colon is a drive, as the runtime sees it ("1:" included).
  if (rest.size() >= 2 && rest[1] == u':') {
    drivePart = rest.substr(0, 2);
    rest.remove_prefix(2);
  }
  const std::size_t slash = rest.find_last_of(u"\\/");
  const std::size_t nameStart = slash == WStringView::npos ? 0 : slash + 1;
  WStringView dirPart = rest.substr(0, nameStart);
  WStringView name = rest.substr(nameStart);
  const std::size_t dot = name.rfind(u'.');
  WStringView extPart = dot == WStringView::npos ? WStringView() : name.substr(dot);
  WStringView fnamePart = name.substr(0, dot == WStringView::npos ? name.size() : dot);

  if (!Put(outputs[0], drivePart) || !Put(outputs[1], dirPart) || !Put(outputs[2], fnamePart) ||
      !Put(outputs[3], extPart)) {
    // No half-filled results: a caller that ignores the code sees empty parts, not a wrong path.
    EmptyAll(outputs);
    errno = ERANGE_CODE;
    return ERANGE_CODE;
  }
  return 0;
}

}  // namespace platform
